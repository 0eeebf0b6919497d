#pragma once

#include "core/kvtephemeris.h"
#include "rinex/kvtrinexfiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <set>
#include <tuple>
#include <utility>
#include <vector>

// RINEX navigation records and headers of broadcast ephemerides. RINEX 3.04: one mixed
// file (GPS, GLONASS, Galileo, QZSS, BeiDou); RINEX 2.11: a GPS file (N) and a GLONASS file
// (G). Numbers are formatted in the C locale.
namespace kvtRinexNavFormat {

// Whether a file of this version and type ('N', 'G') carries the system's records.
bool carries(int version, char fileType, char satSys);

// The record of one ephemeris (RINEX 3.04: "G01 2024 03 13 18 00 00" and seven lines of
// orbit, GLONASS three; RINEX 2.11: "nn yy mm dd hh mm ss.s" and seven or three lines).
QByteArray record(const kvtEphemeris& e, int version);

// The time-system corrections of a header (GLONASS to UTC and to GPS time), where known.
struct Corrections {
  bool glonass = false;
  double tauC = 0.0;
  double tauGps = 0.0;
  QDateTime reference;  // UTC date of the ephemeris that told them
};

// The header: version and type, program, comments (each up to 60 characters), the
// corrections, END OF HEADER.
QByteArray header(int version, char fileType, const QString& program, const QString& user, const QDateTime& createdUtc,
                  const QList<QByteArray>& comments, const Corrections& corrections);

// What makes a record the same ephemeris: system, satellite, toc, issue (IODE, IODnav,
// AODE; GLONASS tb) and, for Galileo, the data source.
using Key = std::tuple<char, int, long long, int, int>;
Key keyOf(const kvtEphemeris& e);
// The keys of the records of a file's text (the header skipped), for a file continued.
std::set<Key> keysOfFile(const QByteArray& text, int version, char fileType);

}  // namespace kvtRinexNavFormat

// Writes one stream's ephemerides of one navigation file type into RINEX files under the
// rules of every RINEX writer (kvtRinexFiles): one file per "rnxIntr" interval beside the
// observation files, by the stream time at which the ephemerides came; appending,
// rotation, the script on every closed file. Each ephemeris is written once per file (a
// file continued keeps its own), whole; the ephemerides of one minute of the stream are
// held and written together in the order of their clock times, so a file's header can tell
// the time-system corrections that came with them.
class kvtRinexNav {
public:
  kvtRinexNav(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format, int version,
              char fileType);
  // Writes what is held, then closes the open file without running the script.
  ~kvtRinexNav();
  kvtRinexNav(const kvtRinexNav&) = delete;
  kvtRinexNav& operator=(const kvtRinexNav&) = delete;

  // Takes an ephemeris of the stream (of any system: those the file does not carry are
  // left out).
  void add(const kvtEphemeris& e);
  void setReconnectFlag(bool flag) { files.setReconnectFlag(flag); }
  // The end of the run: writes what is held, closes the open file and runs the script.
  void finish();

  // Ephemerides held at most while a look-up at the caster (the country code of the long
  // names) runs: beyond them the look-up is given up.
  static constexpr std::size_t maxHeld = 5000;
  // Bytes of a continued file read for the ephemerides it holds.
  static constexpr qint64 maxReadBack = 64 * 1024 * 1024;

private:
  // Writes the held ephemerides; false while the file waits for a look-up (wait: give it
  // time, else give it up).
  bool writeHeld(bool wait);

  kvtRinexFiles files;
  int version;
  char fileType;
  std::vector<kvtEphemeris> held;
  std::set<kvtRinexNavFormat::Key> inFile;  // the records of the open file
  std::set<std::pair<long long, kvtRinexNavFormat::Key>> inHeld;  // by minute of the stream
  kvtRinexNavFormat::Corrections corrections;
};
