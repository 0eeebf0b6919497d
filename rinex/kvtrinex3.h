#pragma once

#include "core/kvtsatobs.h"
#include "rinex/kvtlaterecords.h"
#include "core/kvtlossoflock.h"
#include "rinex/kvtrinexfiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <vector>

// RINEX 3.04 observation data from full observations: the long file name, the header with
// the observation types of every system from the signals seen, and the epoch records ('>')
// with every satellite and signal, each phase with its loss-of-lock indicator
// (kvtLossOfLock). Numbers are formatted in the C locale.
class kvtRinex3Format {
public:
  struct Header {
    QString markerName;
    QString observer;
    QString agency;
    QString receiverNumber, receiverType, receiverVersion;
    QString antennaNumber, antennaType;
    double approxXyz[3] = {0, 0, 0};
    double antennaHen[3] = {0, 0, 0};
    QString program = QStringLiteral("KVT");
    QString runBy;
    QStringList comments;
  };

  // Learns the observation types of the signals of obs (first seen, in the order of the
  // system's bands and attributes); the header lists these.
  void addTypes(const kvtSatObs& obs);
  // The types of one system ("C1C", "L1C", "D1C", "S1C", ...).
  QStringList types(char system) const { return obsTypes.value(system); }

  // Takes the observation types of an existing file's header ("SYS / # / OBS TYPES") and
  // its GLONASS channels, in place of those learned; false when it lists no types.
  bool readTypes(const QByteArray& header);
  // Forgets the types and GLONASS channels learned (the lock-time history stays).
  void clearTypes();

  // The header; TIME OF FIRST OBS from firstEpoch (GPS time). Lines of a skeleton take
  // the place of the station's generated lines of their labels (MARKER NAME, OBSERVER /
  // AGENCY, REC # / TYPE / VERS, ANT # / TYPE, APPROX POSITION XYZ, ANTENNA: DELTA H/E/N)
  // and come with the header as they stand, except those of the labels the writer makes
  // itself (version, program, observation types, phase shifts, GLONASS lines, first and
  // last observation, satellite counts, wavelength factors, end of header).
  QByteArray header(const Header& h, const QDateTime& firstEpoch, const QStringList& skeleton = {}) const;

  // Types of any system are known (learned or read).
  bool hasTypes() const { return !obsTypes.isEmpty(); }

  // The header lists every system and observation type of the satellites, and the channel
  // of every GLONASS satellite whose channel they tell. Allocates nothing.
  bool covers(const kvtSatObs* const* sats, std::size_t n);
  // What of the satellites the header does not list, for the log: "E C1X L1X, R09 channel".
  QByteArray notCovered(const kvtSatObs* const* sats, std::size_t n);

  // One epoch record of observations of one time (every satellite once, in the order given),
  // values of the known types only; satellites of a system without known types are left
  // out (and an epoch of those alone).
  QByteArray epoch(const std::vector<const kvtSatObs*>& sats) {
    QByteArray out;
    appendEpoch(sats.data(), sats.size(), out);
    return out;
  }
  // The same, appended to out; allocates nothing but out's growth (and a satellite's first
  // lock-time entry).
  void appendEpoch(const kvtSatObs* const* sats, std::size_t n, QByteArray& out) {
    appendEpoch(sats, n, out, false);
  }

  // An epoch held while a new file's header waits for its types, appended to held in a
  // compact form: per satellite its present values only, and the loss-of-lock indicator of
  // each phase taken now (in the order appendEpoch would take it, as the held epochs are
  // the next ones written). A tenth or less of the records' size.
  void holdEpoch(const kvtSatObs* const* sats, std::size_t n, std::vector<unsigned char>& held);
  // Learns the types of the held epochs (addTypes), or appends them as epoch records with
  // their indicators taken at holding.
  void addHeldTypes(const std::vector<unsigned char>& held);
  void appendHeld(const std::vector<unsigned char>& held, QByteArray& out);
  // Time (ms since the GPS epoch) of the first held epoch; held not empty.
  static qint64 firstHeldMs(const std::vector<unsigned char>& held);
  // Of size held bytes, how many make whole epochs (what a cut read leaves usable).
  static std::size_t wholeHeldBytes(const unsigned char* held, std::size_t size);

private:
  // lliGiven: each phase's indicator stands in its signal's lossCount (held epochs).
  void appendEpoch(const kvtSatObs* const* sats, std::size_t n, QByteArray& out, bool lliGiven);
  // Calls f(sats, n) for every held epoch, the satellites rebuilt in scratch.
  template <typename F>
  static void forEachHeld(const std::vector<unsigned char>& held, F f);
  void indexTypes();

  QMap<char, QStringList> obsTypes;
  // The types of obsTypes for the epoch records, three bytes each, by system letter;
  // rebuilt when the types have changed.
  std::array<QByteArray, 128> typeCodes;
  bool typesChanged = true;
  QMap<char, QMap<int, int>> gloChannels;  // 'R' -> slot -> channel
  // Of every signal by its code: the file's loss-of-lock indicator.
  kvtLossOfLock lossOfLock;
};

// Writes one stream's full observations into RINEX 3.04 files, under the file rules of
// every RINEX writer (kvtRinexFiles): one file per "rnxIntr" interval in "rnxPath" with the
// long RINEX 3 name, appending, rotation, the script on every closed file and the header
// skeleton. A new file's first epochs (up to 30 s of them, or up to its end) are held
// back, in a compact form written aside to a file without a name: its header lists the
// observation types of their signals and goes out with them.
// A system, a type or a GLONASS channel first seen after the header (or not in the header
// of a file continued) ends the file: a new one of the same interval, named for the minute
// it begins, follows with a header that lists all of them (and is held back for its own
// first 30 s), and the log says so once.
class kvtRinex3 {
public:
  kvtRinex3(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format,
            const QByteArray& latitude, const QByteArray& longitude, const QByteArray& nmea);
  // Writes the epochs complete and held, then closes the open file without running the
  // script; the epoch still open is dropped.
  ~kvtRinex3();
  kvtRinex3(const kvtRinex3&) = delete;
  kvtRinex3& operator=(const kvtRinex3&) = delete;

  // Takes the record; the epoch before it is written once a record of a later time comes.
  // A record older than the epoch being gathered (or of one gathered already) is too
  // late: left out and counted in the log.
  void add(kvtSatObs* obs);
  // What the stream told about its station: the headers of new files show it where no
  // skeleton gives it.
  void setStation(const kvtStationInfo& info) { station = info; }
  void setReconnectFlag(bool flag) { files.setReconnectFlag(flag); }
  // The end of the run: writes every epoch still held, also the open one, then closes the
  // open file and runs the script on it.
  void finish();
  // A look-up at the caster (country code, skeleton) runs; the epochs complete meanwhile
  // are held and written by the next add (or writeDue) once it has ended.
  bool waitingForSkeleton() const { return files.waitingForSkeleton(); }
  // Writes the complete epochs that a look-up which has ended held back.
  void writeDue() { writeReady(true); }

  // Records held at most for a look-up: one that outlasts them is given up.
  static constexpr std::size_t maxWaitingObs = 20000;
  // The first epochs of a new file held for its header's types.
  static constexpr qint64 typesWindowMs = 30000;
  // The file's header lacks what the stream has brought: the file ends, and the epochs go
  // on in a file that follows it in the same interval, with the fuller header.

private:
  void writeReady(bool wait);
  // False when the epoch waits for a look-up at the caster.
  bool writeEpoch(std::vector<kvtSatObs*>& epoch);
  void flushHeld();
  static void release(std::vector<kvtSatObs*>& epoch);
  // Moves the epoch gathered to the complete ones, each satellite once: of a repeated
  // record the first one received counts, the others are said in the log.
  void completePending();

  kvtRinexFiles files;
  QByteArray latitude;
  QByteArray longitude;
  QByteArray nmea;
  kvtRinex3Format format;  // of the open file
  std::vector<kvtSatObs*> pending;               // the epoch being gathered
  std::deque<std::vector<kvtSatObs*>> ready;     // complete, not written yet
  std::size_t readyObs = 0;
  // The first epochs of a new file (kvtRinex3Format::holdEpoch): written aside to a file
  // without a name (spillFd, spilled bytes) or, where none can be made, held in memory.
  void openSpill();
  void hold(const std::vector<kvtSatObs*>& epoch);
  // The epochs written aside back into held; the file goes.
  void takeBackSpill();
  bool holding = false;
  std::vector<unsigned char> held;
  int spillFd = -1;
  qint64 spilled = 0;
  qint64 heldStartMs = 0;
  QByteArray unit;  // being formatted
  kvtStationInfo station{};
  qint64 lastCompletedMs = std::numeric_limits<qint64>::min();  // the latest epoch gathered
  kvtLateRecords late;
  // An epoch brought what the open file's header does not list: the file has been closed,
  // and the next one opened is the following one.
  bool followPending = false;
  QByteArray followReason;  // for the log
  QString followsFile;
};
