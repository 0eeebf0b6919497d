#pragma once

#include "app/kvtsatobs.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <vector>

// RINEX 3.04 observation data from full observations: the long file name, the header with
// the observation types of every system from the signals seen, and the epoch records ('>')
// with every satellite and signal. Loss of lock (LLI bit 0) is set where a signal's lock
// time went down or its phase is new after a gap; LLI bit 1 where the half-cycle ambiguity
// is unresolved. Numbers are formatted in the C locale.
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

  // "SSSSMRCCC_R_YYYYDDDHHMM_PPU_SSU_MO.rnx": station (first four characters of the name,
  // upper case, padded with X), monument/receiver "00", country code (three characters, XXX
  // when not known), data source R (real-time stream), start, period and sampling.
  static QString longFileName(const QString& station, const QString& countryCode, const QDateTime& start,
                              int periodMinutes, int samplingSeconds);

  // Learns the observation types of the signals of obs (first seen, in the order of the
  // system's bands and attributes); the header lists these.
  void addTypes(const kvtSatObs& obs);
  // The types of one system ("C1C", "L1C", "D1C", "S1C", ...).
  QStringList types(char system) const { return obsTypes.value(system); }

  // The header; TIME OF FIRST OBS from firstEpoch (GPS time).
  QByteArray header(const Header& h, const QDateTime& firstEpoch) const;

  // One epoch record of observations of one time (every satellite once, in the order given),
  // values of the learned types only.
  QByteArray epoch(const std::vector<const kvtSatObs*>& sats);

private:
  QMap<char, QStringList> obsTypes;
  QMap<char, QMap<int, int>> gloChannels;  // 'R' -> slot -> channel
  // Last lock time by satellite and signal ("G05 1C").
  QMap<QString, double> lastLock;
};

class kvtOutputFile;

// Writes one stream's full observations into RINEX 3.04 files, one file per "rnxIntr"
// interval in "rnxPath", named by kvtRinex3Format::longFileName. A new file's first epochs
// (up to 30 s of them, or up to its end) are held back: its header lists the observation
// types of their signals and goes out with them. Signals of types first seen later in that
// file are left out of it (the next file lists them).
class kvtRinex3 {
public:
  explicit kvtRinex3(const QByteArray& stationID);
  ~kvtRinex3();
  kvtRinex3(const kvtRinex3&) = delete;
  kvtRinex3& operator=(const kvtRinex3&) = delete;

  // Takes the record; the epoch before it is written once a record of a later time comes.
  void add(kvtSatObs* obs);
  // What the stream told about its station: the headers of new files show it.
  void setStation(const kvtStationInfo& info) { station = info; }

private:
  void writePending();
  void openFile(qint64 t);
  void flushHeld();

  QByteArray stationID;
  std::vector<kvtSatObs*> pending;
  kvtRinex3Format* format = nullptr;  // of the open file
  kvtOutputFile* out = nullptr;
  qint64 fileEndMs = 0;  // GPS ms at which the open file ends
  QByteArray unit;       // being formatted
  std::vector<std::vector<kvtSatObs*>> held;  // first epochs of a new file
  qint64 fileStartMs = 0;
  bool headerDue = false;
  kvtStationInfo station{};
};
