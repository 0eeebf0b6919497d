#pragma once

// Small helpers shared by the RINEX writer tests: records at calendar times, feeding them
// the way the retrieval thread does, reading the files back.

#include "core/kvtconst.h"
#include "core/kvtsettings.h"
#include "rinex/kvtrinex.h"
#include "rinex/kvtrinex3.h"
#include "support/fakecaster.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <QTime>
#include <QVariantMap>

#include <memory>

// A record at a GPS-time calendar instant plus a fraction of a second.
inline Observation obsAt(const QDate& date, const QTime& time, double fraction = 0.0,
                         char satSys = 'G', int satNum = 5) {
  Observation obs;
  const qint64 days = QDate(1980, 1, 6).daysTo(date);
  obs.GPSWeek = int(days / 7);
  obs.GPSWeeks = double((days % 7) * 86400 + QTime(0, 0).secsTo(time)) + fraction;
  obs.satSys = satSys;
  obs.satNum = satNum;
  return obs;
}

inline const QDate& testDay() {
  static const QDate day(2007, 5, 14);  // a Monday, day of year 134
  return day;
}

// The trigger of a record that was not copied: writes what is due at its time.
// A skeleton download started by it is waited for (as the next records would), so that
// what is due is in the file afterwards.
inline void trigger(kvtRinex& rnx, const Observation& obs) {
  rnx.dumpEpoch(obs.GPSWeek, obs.GPSWeeks);
  if (rnx.waitingForSkeleton()) {
    for (int i = 0; i < 6000 && rnx.waitingForSkeleton(); ++i) {
      QThread::msleep(5);
      rnx.dumpEpoch(obs.GPSWeek, obs.GPSWeeks);
    }
  }
}

// What the retrieval thread does for every good record (with "rnxSampl" 0).
inline void feed(kvtRinex& rnx, const Observation& obs) {
  rnx.deepCopy(&obs);
  trigger(rnx, obs);
}

// Replaces the whole configuration.
inline void configure(const QVariantMap& values) {
  kvtSettings settings;
  settings.clear();
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    settings.setValue(it.key(), it.value());
  }
  settings.sync();
}

// The lines of a file without their line feeds (a missing file gives none).
inline QStringList fileLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  QString all = QString::fromLatin1(file.readAll());
  if (all.endsWith(QLatin1Char('\n'))) {
    all.chop(1);
  }
  return all.isEmpty() ? QStringList() : all.split(QLatin1Char('\n'));
}

// The lines after END OF HEADER (all lines when there is no header).
inline QStringList bodyLines(const QString& path) {
  const QStringList lines = fileLines(path);
  for (int i = 0; i < lines.size(); ++i) {
    if (lines.at(i).contains(QLatin1String("END OF HEADER"))) {
      return lines.mid(i + 1);
    }
  }
  return lines;
}

// The epoch lines of a file, that is its lines that start with " yy MM dd hh mm " (RINEX 2)
// or "> yyyy" (RINEX 3).
inline QStringList epochLines(const QString& path) {
  static const QRegularExpression epoch(QStringLiteral("^(( \\d\\d){5} |> \\d{4} )"));
  QStringList result;
  for (const QString& line : fileLines(path)) {
    if (epoch.match(line).hasMatch()) {
      result.append(line);
    }
  }
  return result;
}

inline int countLines(const QString& path, const QString& text) {
  int n = 0;
  for (const QString& line : fileLines(path)) {
    n += line.contains(text) ? 1 : 0;
  }
  return n;
}

// A mountpoint entry as the window stores it.
inline QString mountEntry(const QString& host, const QString& mount,
                          const QString& nmea = QStringLiteral("no")) {
  return QStringLiteral("//user:pass@%1:2101/%2 RTCM_3.0 52.40 13.07 %3").arg(host, mount, nmea);
}

// A port on 127.0.0.1 where nothing listens.
inline quint16 closedPort() {
  static const quint16 port = FakeCaster::freePort();
  return port;
}

// A writer for a stream of a caster on 127.0.0.1 (by default one that refuses connections,
// so that every new file gets the default header after one quick failed fetch).
inline std::unique_ptr<kvtRinex> makeWriter(const QByteArray& station = "WXYZ0",
                                            const QByteArray& nmea = "no",
                                            quint16 port = closedPort(),
                                            const QByteArray& format = "RTCM_3.0") {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(port);
  url.setPath(QLatin1Char('/') + QString::fromLatin1(station));
  return std::make_unique<kvtRinex>(station, url, format, "52.40", "13.07", nmea);
}

// The full observation of a record: its time and satellite, with its C1, L1 and S1 as the
// signal 1C.
inline kvtSatObs* fullObservation(const Observation& obs) {
  auto* full = new kvtSatObs;
  full->satSys = obs.satSys;
  full->satNum = obs.satNum;
  full->GPSWeek = obs.GPSWeek;
  full->GPSWeeks = obs.GPSWeeks;
  full->numSignals = 1;
  kvtSignal& s = full->sig[0];
  s = kvtSignal{};
  s.rnxType[0] = '1';
  s.rnxType[1] = 'C';
  s.hasCode = s.hasPhase = s.hasSnr = true;
  s.code = obs.C1;
  s.phase = obs.L1;
  s.snr = obs.S1;
  s.lockTime = -1;
  return full;
}

// What the retrieval thread does for every good record with "rnxVersion" 3. A look-up at
// the caster started by it is waited for, so that what is due is in the file afterwards.
// The writer takes the record.
inline void feed(kvtRinex3& rnx, kvtSatObs* full) {
  rnx.add(full);
  for (int i = 0; i < 6000 && rnx.waitingForSkeleton(); ++i) {
    QThread::msleep(5);
    rnx.writeDue();
  }
}

inline void feed(kvtRinex3& rnx, const Observation& obs) {
  feed(rnx, fullObservation(obs));
}

// A writer of either RINEX version (2 or 3) for the same stream, fed as the retrieval
// thread feeds it.
struct AnyRinexWriter {
  std::unique_ptr<kvtRinex> v2;
  std::unique_ptr<kvtRinex3> v3;
  void setReconnectFlag(bool flag) {
    if (v2) v2->setReconnectFlag(flag);
    if (v3) v3->setReconnectFlag(flag);
  }
  void finish() {
    if (v2) v2->finish();
    if (v3) v3->finish();
  }
};

inline void feed(AnyRinexWriter& rnx, const Observation& obs) {
  if (rnx.v2) feed(*rnx.v2, obs);
  if (rnx.v3) feed(*rnx.v3, obs);
}

inline std::unique_ptr<AnyRinexWriter> makeAnyWriter(int version, const QByteArray& station = "WXYZ0",
                                                     const QByteArray& nmea = "no",
                                                     quint16 port = closedPort(),
                                                     const QByteArray& format = "RTCM_3.0") {
  auto rnx = std::make_unique<AnyRinexWriter>();
  if (version == 3) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port);
    url.setPath(QLatin1Char('/') + QString::fromLatin1(station));
    rnx->v3 = std::make_unique<kvtRinex3>(station, url, format, "52.40", "13.07", nmea);
  } else {
    rnx->v2 = makeWriter(station, nmea, port, format);
  }
  return rnx;
}
