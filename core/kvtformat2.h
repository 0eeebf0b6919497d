#pragma once

#include "core/kvtlossoflock.h"
#include "core/kvtoutput.h"
#include "core/kvtsatobs.h"

#include <QByteArray>

#include <cstdint>
#include <cstring>

class Observation;

// Format 2 of the synchronized outputs ("outFormat" 2): one record per satellite and epoch
// with every observation of every system and signal, as RINEX 3 names them. The binary port
// sends the record as it stands (after the byte B, within the epoch's A and C); the ASCII
// file's line is formatted from the same record. Little-endian; no field is aligned:
//
//   offset size type     field
//   0      2    uint16   version: 2
//   2      2    uint16   length of the whole record in bytes, these fields included
//   4      1    uint8    header length: offset of the first observation (48)
//   5      1    uint8    observation length: bytes per observation (12)
//   6      1    uint8    N: number of observations
//   7      1    char     system: G GPS, R GLONASS, E Galileo, C BeiDou, J QZSS, S SBAS
//   8      1    uint8    satellite number as in RINEX 3 (PRN; SBAS PRN - 100; GLONASS slot)
//   9      1    int8     GLONASS frequency channel -7..13; -100 not known or not GLONASS
//   10     2    uint16   0
//   12     4    int32    GPS week
//   16     8    float64  second of the GPS week
//   24     24   char     station: at most 20 characters, zero-terminated, zeros behind
//   48     12*N          the observations, each:
//                          0  3 char     RINEX 3 code ("C1C", "L2W", "D5Q", "S7I")
//                          3  1 uint8    loss-of-lock indicator of a phase (L): bit 0 lost
//                                        lock since the previous observation, bit 1
//                                        half-cycle ambiguity; 0 for other kinds
//                          4  8 float64  value: code m, phase cycles, Doppler Hz, C/N0 dB-Hz
//
// A reader takes the observations at the header length and steps by the observation
// length, and skips a record by its length: a later version may add fields behind those of
// this one, in the header, in each observation, or both.
namespace kvtFormat2 {

constexpr uint16_t version = 2;
constexpr int headerLength = 48;
constexpr int entryLength = 12;
// Each signal gives at most its code, phase, Doppler and strength.
constexpr int maxEntries = 4 * KVT_MAX_SIGNALS;
constexpr int maxRecordLength = headerLength + maxEntries * entryLength;
constexpr int stationOffset = 24;
constexpr int stationSize = 24;
constexpr int maxStationLength = 20;

// The record of full at out (room for maxRecordLength bytes), with the loss-of-lock bits
// lli[i] of the phase of full.sig[i] (lli may be null: none) and no station (stamp() puts
// it in); returns its length, 0 (nothing written) for a satellite without any observation.
// Values that are not finite are left out.
int put(char* out, const kvtSatObs& full, const unsigned char* lli);
// The record of a format 1 record's values (its RINEX 3 signals as kvtSatObsFromObservation
// gives them, no loss-of-lock bits), with its station.
int putObservation(char* out, const Observation& obs);

// The station name into a record: stationSize bytes, at most maxStationLength characters.
void stamp(char* record, const char* name, int length);

inline uint16_t readU16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
inline int32_t readI32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline double readF64(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline int length(const char* record) { return readU16(record + 2); }
// GPSWeek * 604800 + floor(GPSWeeks + 0.5), as for a format 1 record.
long wholeSecondEpoch(const char* record);

// Whether the size bytes at data are whole records one after another, each of this version
// and consistent in itself (lengths, counts, a plain station name and system letter).
bool validRecords(const char* data, int size);

// Appends the record's line (line feed included):
//   STATION SAT WEEK SOW N, then N times " CODE VALUE", then " LLI:" and one digit per phase
// (SAT: system letter and two digits; SOW with 7 decimals, values with 3; C locale).
void appendLine(const char* record, QByteArray& out);
// The same into a buffer with room for maxLineLength characters, without the general
// formatter; returns the end of the line, or null for a value that needs that formatter
// (the caller then takes appendLine).
constexpr int maxLineLength = 2 * kvtPutMaxChars * 4 + maxEntries * (5 + kvtPutMaxChars) + 8 + maxEntries;
char* putLine(char* out, const char* record);

}  // namespace kvtFormat2

// One stream's full observations as format 2 records, one after another, with the
// loss-of-lock indicators of their phases: the indicator of a phase tells what happened
// since the previous observation of that signal given to this object.
class kvtFormat2Records {
public:
  // Appends full's record to out (nothing for a satellite without any observation).
  void append(const kvtSatObs& full, QByteArray& out);
  void clear() { lossOfLock.clear(); }

private:
  kvtLossOfLock lossOfLock;
};
