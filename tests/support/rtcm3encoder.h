#pragma once

#include <QByteArray>
#include <QVector>

// Builds RTCM 3 observation frames 1002/1004/1010/1012 field by field, with raw field
// values, so tests can write what no capture holds: invalid markers, ambiguity 0, slot 0,
// any synchronous flag and any epoch. The CRC is computed bit by bit from its definition,
// independently of the decoder's table.
namespace rtcm3enc {

// Raw data fields of one satellite (GLONASS widths where they differ in brackets).
struct Sat {
  int id = 1;              // DF009 satellite ID / DF038 slot
  int l1Code = 0;          // DF010 / DF039: 0 C/A, 1 P
  int channel = 7;         // DF040: frequency channel + 7 (GLONASS only)
  unsigned pr1 = 0;        // DF011 24 bits [DF041 25 bits], 0.02 m
  int phase1 = 0;          // DF012 / DF042 20 bits signed, 0.0005 m
  int lock1 = 0;           // DF013 / DF043 7 bits
  unsigned amb = 0;        // DF014 8 bits [DF044 7 bits], 299792.458 m [599584.916 m]
  unsigned cnr1 = 0;       // DF015 / DF045 8 bits, 0.25 dB-Hz
  int l2Code = 0;          // DF016 / DF046 2 bits
  int diff2 = 0;           // DF017 / DF047 14 bits signed, 0.02 m
  int phase2 = 0;          // DF018 / DF048 20 bits signed, 0.0005 m
  int lock2 = 0;           // DF019 / DF049 7 bits
  unsigned cnr2 = 0;       // DF020 / DF050 8 bits

  // Raw markers of values that are not available.
  static constexpr unsigned invalidPr = 0x80000;
  static constexpr int invalidPhase = -0x80000;  // raw bits 0x80000
  static constexpr int invalidDiff2 = -0x2000;   // raw bits 0x2000
};

// Payload of one observation message. epoch: ms of the GPS week (1002/1004) or ms of the
// Moscow day (1010/1012). announcedSats < 0 announces sats.size().
QByteArray payload(int type, unsigned epoch, bool sync, const QVector<Sat>& sats,
                   int stationId = 0, int announcedSats = -1);

// Preamble, length, payload, CRC-24Q.
QByteArray frame(const QByteArray& payload);

// frame(payload(...)).
QByteArray message(int type, unsigned epoch, bool sync, const QVector<Sat>& sats, int stationId = 0);

// CRC-24Q bit by bit.
unsigned crc24q(const QByteArray& bytes);

// A GPS satellite whose L1 pseudorange is `metres` (split into ambiguity and remainder),
// with L1 phase `phaseCycles` cycles and C/N0 `cnr` raw.
Sat gpsSat(int id, double metres, double phaseMinusRangeMetres = 0.0, unsigned cnr = 0);

// Multiple Signal Messages (MSM1-7, any system) with raw field values. Widths follow the
// MSM number of the type: MSM1-3 carry no whole milliseconds, MSM5/7 the extended
// information and rates, MSM6/7 the finer fields.
struct MsmSat {
  int id = 1;                // satellite mask position 1-64
  unsigned roughMs = 70;     // DF397 8 bits, 255 none
  unsigned ext = 15;         // extended information 4 bits (GLONASS: channel + 7)
  unsigned roughFrac = 0;    // DF398 10 bits, 1/1024 ms
  int roughRate = 0;         // DF399 14 bits signed, m/s
};

struct MsmCell {
  int sat = 1;           // MsmSat::id
  int sig = 2;           // signal mask position 1-32
  int finePr = 0;        // DF400 15 bits 2^-24 ms / DF405 20 bits 2^-29 ms
  int finePhase = 0;     // DF401 22 bits 2^-29 ms / DF406 24 bits 2^-31 ms
  unsigned lock = 0;     // DF402 4 bits / DF407 10 bits
  unsigned halfCycle = 0;
  unsigned cnr = 0;      // DF403 6 bits dB-Hz / DF408 10 bits 2^-4 dB-Hz
  int rate = 0;          // DF404 15 bits 0.0001 m/s
};

struct Msm {
  int type = 1077;
  unsigned epoch = 0;    // GPS TOW ms; GLONASS: day of week << 27 | ms of the Moscow day
  bool sync = false;
  QVector<MsmSat> sats;  // ascending id
  QVector<int> sigs;     // ascending
  QVector<MsmCell> cells;
  int stationId = 0;

  // Raw markers of values that are not available.
  static constexpr int invalidFinePr4 = -16384;
  static constexpr int invalidFinePr7 = -524288;
  static constexpr int invalidFinePhase4 = -2097152;
  static constexpr int invalidFinePhase7 = -8388608;
};

QByteArray msmPayload(const Msm& m);

// frame(msmPayload(m)).
QByteArray msmMessage(const Msm& m);

// A 1005 station frame: the antenna reference point (ECEF, m) of station stationId.
QByteArray stationPosition(int stationId, double x, double y, double z);

// A 1020 GLONASS ephemeris frame carrying a slot and channel field (channel + 7); the other
// fields are zero.
QByteArray glonassEphemeris(int slot, int channelField);

}  // namespace rtcm3enc
