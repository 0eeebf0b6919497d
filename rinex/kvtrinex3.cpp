#include "rinex/kvtrinex3.h"

#include "app/kvtoutput.h"

#include <QDate>

#include <cmath>
#include <cstdio>

namespace {

// A header line: its 60 characters of content and its label.
QByteArray headerLine(const QByteArray& content, const char* label) {
  QByteArray l = content.left(60);
  l += QByteArray(60 - l.size(), ' ');
  l += label;
  l += '\n';
  return l;
}

// printf-style text in the C locale.
template <typename... Args>
QByteArray fmt(const char* format, Args... args) {
  QByteArray out;
  kvtAppendC(out, format, args...);
  return out;
}

QByteArray padded(const QString& s, int width) {
  QByteArray b = s.toLatin1().left(width);
  return b + QByteArray(width - b.size(), ' ');
}

constexpr char kinds[4] = {'C', 'L', 'D', 'S'};

}  // namespace

QString kvtRinex3Format::longFileName(const QString& station, const QString& countryCode, const QDateTime& start,
                                      int periodMinutes, int samplingSeconds) {
  QString st = station.left(4).toUpper();
  while (st.size() < 4) st += QLatin1Char('X');
  QString cc = countryCode.left(3).toUpper();
  if (cc.size() != 3) cc = QStringLiteral("XXX");
  const QDateTime t = start.toUTC();
  const QString when = QStringLiteral("%1%2%3%4")
                           .arg(t.date().year(), 4, 10, QLatin1Char('0'))
                           .arg(t.date().dayOfYear(), 3, 10, QLatin1Char('0'))
                           .arg(t.time().hour(), 2, 10, QLatin1Char('0'))
                           .arg(t.time().minute(), 2, 10, QLatin1Char('0'));
  QString period;
  if (periodMinutes % 1440 == 0) {
    period = QStringLiteral("%1D").arg(periodMinutes / 1440, 2, 10, QLatin1Char('0'));
  } else if (periodMinutes % 60 == 0) {
    period = QStringLiteral("%1H").arg(periodMinutes / 60, 2, 10, QLatin1Char('0'));
  } else {
    period = QStringLiteral("%1M").arg(periodMinutes, 2, 10, QLatin1Char('0'));
  }
  const QString sampling = samplingSeconds > 0 ? QStringLiteral("%1S").arg(samplingSeconds, 2, 10, QLatin1Char('0'))
                                               : QStringLiteral("00U");
  return QStringLiteral("%1%2_R_%3_%4_%5_MO.rnx").arg(st + QStringLiteral("00"), cc, when, period, sampling);
}

void kvtRinex3Format::addTypes(const kvtSatObs& obs) {
  QStringList& list = obsTypes[obs.satSys];
  for (int i = 0; i < obs.numSignals; ++i) {
    const kvtSignal& s = obs.sig[i];
    const bool has[4] = {s.hasCode, s.hasPhase, s.hasDoppler, s.hasSnr};
    for (int k = 0; k < 4; ++k) {
      const QString t = QLatin1Char(kinds[k]) + QString::fromLatin1(s.rnxType, 2);
      if (has[k] && !list.contains(t)) {
        list << t;
      }
    }
  }
  if (obs.satSys == 'R' && obs.gloChannel != -100) {
    gloChannels['R'][obs.satNum] = obs.gloChannel;
  }
}

QByteArray kvtRinex3Format::header(const Header& h, const QDateTime& firstEpoch) const {
  QByteArray out;
  out += headerLine(fmt("%9.2f%11s%-20s%-20s", 3.04, "", "OBSERVATION DATA", "M"), "RINEX VERSION / TYPE");
  out += headerLine(padded(h.program, 20) + padded(h.runBy, 20) +
                        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd HHmmss")).toLatin1() + " UTC",
                    "PGM / RUN BY / DATE");
  for (const QString& c : h.comments) out += headerLine(padded(c, 60), "COMMENT");
  out += headerLine(padded(h.markerName, 60), "MARKER NAME");
  out += headerLine(padded(h.observer, 20) + padded(h.agency, 40), "OBSERVER / AGENCY");
  out += headerLine(padded(h.receiverNumber, 20) + padded(h.receiverType, 20) + padded(h.receiverVersion, 20),
                    "REC # / TYPE / VERS");
  out += headerLine(padded(h.antennaNumber, 20) + padded(h.antennaType, 20), "ANT # / TYPE");
  out += headerLine(fmt("%14.4f%14.4f%14.4f", h.approxXyz[0], h.approxXyz[1], h.approxXyz[2]), "APPROX POSITION XYZ");
  out += headerLine(fmt("%14.4f%14.4f%14.4f", h.antennaHen[0], h.antennaHen[1], h.antennaHen[2]),
                    "ANTENNA: DELTA H/E/N");
  for (auto it = obsTypes.cbegin(); it != obsTypes.cend(); ++it) {
    const QStringList& t = it.value();
    QByteArray line = fmt("%c  %3d", it.key(), static_cast<int>(t.size()));
    for (int i = 0; i < t.size(); ++i) {
      if (i > 0 && i % 13 == 0) {
        out += headerLine(line, "SYS / # / OBS TYPES");
        line = "      ";
      }
      line += ' ' + t[i].toLatin1();
    }
    out += headerLine(line, "SYS / # / OBS TYPES");
  }
  for (auto it = obsTypes.cbegin(); it != obsTypes.cend(); ++it) {
    out += headerLine(QByteArray(1, it.key()), "SYS / PHASE SHIFT");
  }
  if (obsTypes.contains('R')) {
    const QMap<int, int> ch = gloChannels.value('R');
    QByteArray line = fmt("%3d ", static_cast<int>(ch.size()));
    int n = 0;
    for (auto it = ch.cbegin(); it != ch.cend(); ++it, ++n) {
      if (n > 0 && n % 8 == 0) {
        out += headerLine(line, "GLONASS SLOT / FRQ #");
        line = "    ";
      }
      line += fmt("R%02d %2d ", it.key(), it.value());
    }
    out += headerLine(line, "GLONASS SLOT / FRQ #");
    // Code-phase biases not known: the codes without values.
    out += headerLine(" C1C         C1P         C2C         C2P        ", "GLONASS COD/PHS/BIS");
  }
  const QDateTime t = firstEpoch.toUTC();
  const double sec = t.time().second() + t.time().msec() / 1000.0;
  out += headerLine(fmt("  %4d    %02d    %02d    %02d    %02d   %10.7f     GPS", t.date().year(), t.date().month(),
                        t.date().day(), t.time().hour(), t.time().minute(), sec),
                    "TIME OF FIRST OBS");
  out += headerLine(QByteArray(), "END OF HEADER");
  return out;
}

QByteArray kvtRinex3Format::epoch(const std::vector<const kvtSatObs*>& sats) {
  if (sats.empty()) return QByteArray();
  const kvtSatObs& first = *sats.front();
  // GPS time as a calendar date (the file's time system is GPS).
  const qint64 ms = static_cast<qint64>(first.GPSWeek) * 604800000LL + std::llround(first.GPSWeeks * 1000.0);
  const QDateTime t = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).addMSecs(ms);
  const double sec = t.time().second() + t.time().msec() / 1000.0;
  QByteArray out = fmt("> %4d %02d %02d %02d %02d%11.7f  0%3d\n", t.date().year(), t.date().month(), t.date().day(),
                       t.time().hour(), t.time().minute(), sec, static_cast<int>(sats.size()));
  for (const kvtSatObs* o : sats) {
    QByteArray line = fmt("%c%02d", o->satSys, o->satNum);
    const QStringList& types = obsTypes.value(o->satSys);
    for (const QString& type : types) {
      const QByteArray tb = type.toLatin1();
      const char code[3] = {tb[1], tb[2], 0};
      const kvtSignal* s = o->find(code);
      double v = 0;
      bool has = false;
      int lli = 0;
      if (s != nullptr) {
        switch (tb[0]) {
          case 'C': has = s->hasCode; v = s->code; break;
          case 'L': has = s->hasPhase; v = s->phase; break;
          case 'D': has = s->hasDoppler; v = s->doppler; break;
          case 'S': has = s->hasSnr; v = s->snr; break;
          default: break;
        }
        if (tb[0] == 'L' && has) {
          const QString key = QString::fromLatin1(line.left(3)) + QLatin1Char(' ') + QLatin1String(code);
          const auto last = lastLock.constFind(key);
          if (s->lockTime >= 0 && last != lastLock.cend() && s->lockTime < last.value()) lli |= 1;
          if (s->halfCycle) lli |= 2;
          lastLock[key] = s->lockTime;
        }
      }
      if (has && std::fabs(v) < 1e10) {
        line += fmt("%14.3f%c ", v, lli ? static_cast<char>('0' + lli) : ' ');
      } else {
        line += QByteArray(16, ' ');
      }
    }
    while (line.endsWith(' ')) line.chop(1);
    out += line + '\n';
  }
  return out;
}

#include "app/kvtsettings.h"
#include "app/kvtutils.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

qint64 gpsMs(const kvtSatObs& o) {
  return static_cast<qint64>(o.GPSWeek) * 604800000LL + std::llround(o.GPSWeeks * 1000.0);
}

QDateTime gpsDateTime(qint64 ms) {
  return QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).addMSecs(ms);
}

// The file interval of "rnxIntr" in minutes ("N min", "1 hour", otherwise a day).
int intervalMinutes(const QString& interval) {
  const int minPos = interval.indexOf(QLatin1String("min"));
  if (minPos >= 0) {
    bool ok = false;
    const int n = interval.left(minPos).trimmed().toInt(&ok);
    return std::clamp(ok ? n : 1, 1, 60);
  }
  return interval == QLatin1String("1 hour") ? 60 : 1440;
}

}  // namespace

kvtRinex3::kvtRinex3(const QByteArray& id) : stationID(id) {}

kvtRinex3::~kvtRinex3() {
  if (out != nullptr) {
    flushHeld();  // a new file's first epochs are whole; the epoch still open is dropped
  }
  for (kvtSatObs* o : pending) delete o;
  for (auto& e : held) {
    for (kvtSatObs* o : e) delete o;
  }
  delete format;
  delete out;
}

void kvtRinex3::add(kvtSatObs* obs) {
  if (!pending.empty() && gpsMs(*pending.front()) != gpsMs(*obs)) {
    writePending();
  }
  pending.push_back(obs);
}

void kvtRinex3::openFile(qint64 t) {
  flushHeld();
  const kvtSettings settings;
  const int minutes = intervalMinutes(settings.value(QStringLiteral("rnxIntr")).toString());
  const qint64 lengthMs = minutes * 60000LL;
  // Files start at multiples of the interval within the day (GPS time).
  const qint64 dayStart = t - t % 86400000LL;
  const qint64 start = dayStart + ((t - dayStart) / lengthMs) * lengthMs;
  fileStartMs = start;
  fileEndMs = std::min(start + lengthMs, dayStart + 86400000LL);
  QString dir = settings.value(QStringLiteral("rnxPath")).toString();
  expandEnvVar(dir);
  const QString name = QDir(dir).filePath(kvtRinex3Format::longFileName(
      QString::fromLatin1(stationID), QString(), gpsDateTime(start), minutes,
      settings.boundedInt(QStringLiteral("rnxSampl"), 0, 0, 86400)));
  delete out;
  out = new kvtOutputFile("RINEX 3 file", "epochs");
  delete format;
  format = new kvtRinex3Format;
  const bool append = settings.appendFiles() && QFileInfo::exists(name);
  headerDue = out->open(name, append) && !append;
}

// Writes the held epochs of a new file, its header first, in one unit.
void kvtRinex3::flushHeld() {
  if (held.empty()) return;
  for (const auto& e : held) {
    for (const kvtSatObs* o : e) format->addTypes(*o);
  }
  if (headerDue) {
    kvtRinex3Format::Header h;
    h.markerName = QString::fromLatin1(stationID);
    h.program = QStringLiteral("KVT");
    h.comments << QStringLiteral("Observations from a real-time stream");
    h.receiverNumber = QString::fromLatin1(station.receiverSerial);
    h.receiverType = QString::fromLatin1(station.receiverType);
    h.receiverVersion = QString::fromLatin1(station.receiverFirmware);
    h.antennaNumber = QString::fromLatin1(station.antennaSerial);
    h.antennaType = QString::fromLatin1(station.antennaType);
    if (station.hasPosition) {
      for (int k = 0; k < 3; ++k) h.approxXyz[k] = station.xyz[k];
      h.antennaHen[0] = station.antennaHeight;
    }
    unit = format->header(h, gpsDateTime(gpsMs(*held.front().front())));
    headerDue = false;
  }
  for (auto& e : held) {
    unit += format->epoch(std::vector<const kvtSatObs*>(e.begin(), e.end()));
    for (kvtSatObs* o : e) delete o;
  }
  held.clear();
  out->write(unit);
  unit.clear();
}

void kvtRinex3::writePending() {
  const qint64 t = gpsMs(*pending.front());
  if (out == nullptr || t >= fileEndMs || t < fileStartMs) {
    openFile(t);
    held.push_back(pending);
    pending.clear();
    return;
  }
  if (!held.empty()) {
    held.push_back(pending);
    pending.clear();
    if (t - gpsMs(*held.front().front()) >= 30000) {
      flushHeld();
    }
    return;
  }
  unit = format->epoch(std::vector<const kvtSatObs*>(pending.begin(), pending.end()));
  out->write(unit);
  unit.clear();
  for (kvtSatObs* o : pending) delete o;
  pending.clear();
}
