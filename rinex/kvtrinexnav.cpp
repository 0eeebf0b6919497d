#include "rinex/kvtrinexnav.h"

#include "core/kvtclock.h"
#include "core/kvtutils.h"

#include <QDate>
#include <QFile>
#include <QTime>

#include <algorithm>
#include <cmath>

namespace {

constexpr double week = 604800.0;
const QDate origin(1980, 1, 6);

// Calendar of seconds since 1980-01-06 in a record's own time scale.
QDateTime calendar(double t) {
  return QDateTime(origin, QTime(0, 0), Qt::UTC).addSecs(static_cast<qint64>(std::llround(t)));
}

// A value as Fortran's Dn.d in the C locale, right-aligned in width (D19.12, D17.10, D16.9).
void appendValue(QByteArray& out, double v, int width, int decimals) {
  const QByteArray text = QByteArray::number(v, 'E', decimals);
  for (qsizetype i = text.size(); i < width; ++i) out += ' ';
  out += text;
}

void appendInt(QByteArray& out, long long v, int width, bool zeroPad = false) {
  out += QByteArray::number(v).rightJustified(width, zeroPad ? '0' : ' ');
}

// Header line: the text in 60 columns, then the label.
QByteArray headerLine(const QByteArray& text, const char* label) {
  return text.leftJustified(60, ' ', true) + label + '\n';
}

// "G01 2024 03 13 18 00 00" (RINEX 3) or " 1 24  3 13 18  0  0.0" (RINEX 2).
void appendEpoch(QByteArray& out, const kvtEphemeris& e, int version) {
  const QDateTime t = calendar(e.toc);
  const QDate d = t.date();
  const QTime h = t.time();
  if (version == 3) {
    out += e.satSys;
    appendInt(out, e.satNum, 2, true);
    out += ' ';
    appendInt(out, d.year(), 4);
    for (int v : {d.month(), d.day(), h.hour(), h.minute(), h.second()}) {
      out += ' ';
      appendInt(out, v, 2, true);
    }
    return;
  }
  appendInt(out, e.satNum, 2);
  out += ' ';
  appendInt(out, d.year() % 100, 2, true);
  for (int v : {d.month(), d.day(), h.hour(), h.minute()}) {
    out += ' ';
    appendInt(out, v, 2);
  }
  out += QByteArray::number(h.second(), 'f', 1).rightJustified(5, ' ');
}

void appendLine(QByteArray& out, int version, std::initializer_list<double> values) {
  out += version == 3 ? "    " : "   ";
  for (double v : values) appendValue(out, v, 19, 12);
  out += '\n';
}

// Seconds of the week of t, in the time scale of t.
double ofWeek(double t) {
  const double s = std::fmod(t, week);
  return s < 0 ? s + week : s;
}

// The values of the record's lines as numbers (D or E exponent), from column start on.
double fieldAt(const QByteArray& line, int start, int index) {
  QByteArray f = line.mid(start + 19 * index, 19).trimmed();
  f.replace('D', 'E');
  f.replace('d', 'E');
  return f.toDouble();
}

}  // namespace

namespace kvtRinexNavFormat {

bool carries(int version, char fileType, char satSys) {
  if (version == 3) {
    return satSys == 'G' || satSys == 'R' || satSys == 'E' || satSys == 'C' || satSys == 'J';
  }
  return fileType == 'G' ? satSys == 'R' : satSys == 'G';
}

QByteArray record(const kvtEphemeris& e, int version) {
  QByteArray out;
  out.reserve(8 * 81);
  appendEpoch(out, e, version);
  if (e.satSys == 'R') {
    // RINEX 3: the frame time in seconds of the UTC week; RINEX 2 in seconds of the day.
    const double frame = version == 3 ? ofWeek(e.frameTime) : std::fmod(ofWeek(e.frameTime), 86400.0);
    for (double v : {-e.tauN, e.gammaN, frame}) appendValue(out, v, 19, 12);
    out += '\n';
    appendLine(out, version, {e.pos[0], e.vel[0], e.acc[0], double(e.healthFlag)});
    appendLine(out, version, {e.pos[1], e.vel[1], e.acc[1], double(e.channel)});
    appendLine(out, version, {e.pos[2], e.vel[2], e.acc[2], double(e.ageDays)});
    return out;
  }
  for (double v : {e.af0, e.af1, e.af2}) appendValue(out, v, 19, 12);
  out += '\n';
  const bool beidou = e.satSys == 'C';
  const bool galileo = e.satSys == 'E';
  // Transmission time: the stream's time as it brought the record, of the record's week.
  const double tot = ofWeek(beidou ? e.received - 14.0 : e.received);
  appendLine(out, version, {double(e.iode), e.crs, e.deltaN, e.m0});
  appendLine(out, version, {e.cuc, e.e, e.cus, e.sqrtA});
  appendLine(out, version, {e.toe, e.cic, e.omega0, e.cis});
  appendLine(out, version, {e.i0, e.crc, e.omega, e.omegaDot});
  appendLine(out, version,
             {e.idot, galileo ? e.dataSources : beidou ? 0.0 : e.codesL2, double(e.week), beidou || galileo ? 0.0 : e.l2pFlag});
  appendLine(out, version, {e.accuracy, e.health, e.tgd[0], galileo || beidou ? e.tgd[1] : double(e.iodc)});
  appendLine(out, version, {tot, beidou ? double(e.iodc) : galileo ? 0.0 : e.fitInterval});
  return out;
}

QByteArray header(int version, char fileType, const QString& program, const QString& user, const QDateTime& createdUtc,
                  const QList<QByteArray>& comments, const Corrections& corrections) {
  QByteArray out;
  if (version == 3) {
    out += headerLine("     3.04           N: GNSS NAV DATA    M: MIXED", "RINEX VERSION / TYPE");
  } else if (fileType == 'G') {
    out += headerLine("     2.11           G: GLONASS NAV DATA", "RINEX VERSION / TYPE");
  } else {
    out += headerLine("     2.11           N: GPS NAV DATA", "RINEX VERSION / TYPE");
  }
  const QByteArray created = createdUtc.toString(QStringLiteral("yyyyMMdd hhmmss")).toLatin1() + " UTC";
  out += headerLine(program.leftJustified(20, QLatin1Char(' '), true).toLatin1() +
                        user.leftJustified(20, QLatin1Char(' '), true).toLatin1() + created.leftJustified(20, ' ', true),
                    "PGM / RUN BY / DATE");
  for (const QByteArray& c : comments) {
    out += headerLine(c, "COMMENT");
  }
  if (corrections.glonass && version == 3) {
    // GLONASS to UTC(SU) and to GPS time, without a drift; the reference time is not told.
    QByteArray glut = "GLUT ";
    appendValue(glut, corrections.tauC, 17, 10);
    appendValue(glut, 0.0, 16, 9);
    glut += "      0    0        3 ";  // 1X,I6,1X,I4,1X,A5,1X,I2,1X: UTC(SU) is 3
    out += headerLine(glut, "TIME SYSTEM CORR");
    QByteArray glgp = "GLGP ";
    appendValue(glgp, corrections.tauGps, 17, 10);
    appendValue(glgp, 0.0, 16, 9);
    glgp += "      0    0        0 ";
    out += headerLine(glgp, "TIME SYSTEM CORR");
  } else if (corrections.glonass && fileType == 'G') {
    QByteArray corr;
    const QDate d = corrections.reference.date();
    appendInt(corr, d.year(), 6);
    appendInt(corr, d.month(), 6);
    appendInt(corr, d.day(), 6);
    corr += "   ";
    appendValue(corr, -corrections.tauC, 19, 12);
    out += headerLine(corr, "CORR TO SYSTEM TIME");
  }
  out += headerLine(QByteArray(), "END OF HEADER");
  return out;
}

// GLONASS: tb as the record's time tells it (keys read back from a file are the same).
static int glonassIssue(long long toc) {
  return int(std::llround(std::fmod(double(toc) + 10800.0, 86400.0) / 900.0));
}

Key keyOf(const kvtEphemeris& e) {
  const long long toc = std::llround(e.toc);
  return Key(e.satSys, e.satNum, toc, e.satSys == 'R' ? glonassIssue(toc) : e.iode,
             e.satSys == 'E' ? int(e.dataSources) : 0);
}

std::set<Key> keysOfFile(const QByteArray& text, int version, char fileType) {
  std::set<Key> keys;
  const QList<QByteArray> lines = text.split('\n');
  qsizetype i = 0;
  while (i < lines.size() && !lines[i].mid(60).startsWith(QByteArray(kvtRinexFiles::endLabel))) ++i;
  ++i;
  const int start = version == 3 ? 4 : 3;
  while (i < lines.size()) {
    const QByteArray& first = lines[i];
    char sys;
    int sat, year, values;
    QByteArray date;
    if (version == 3) {
      if (first.size() < 23 || first[0] == ' ') {
        ++i;
        continue;
      }
      sys = first[0];
      sat = first.mid(1, 2).toInt();
      year = first.mid(4, 4).toInt();
      date = first.mid(9, 14);
    } else {
      if (first.size() < 22 || first[1] == ' ') {
        ++i;
        continue;
      }
      sys = fileType == 'G' ? 'R' : 'G';
      sat = first.left(2).trimmed().toInt();
      year = first.mid(3, 2).toInt();
      year += year < 80 ? 2000 : 1900;
      date = first.mid(6, 16);
    }
    values = sys == 'R' || sys == 'S' ? 4 : 8;
    const QList<QByteArray> f = date.simplified().split(' ');
    if (f.size() < 5 || i + values > lines.size()) break;  // a record cut: not the file's
    const QDateTime t(QDate(year, f[0].toInt(), f[1].toInt()),
                      QTime(f[2].toInt(), f[3].toInt(), int(f[4].toDouble())), Qt::UTC);
    const long long toc = QDateTime(origin, QTime(0, 0), Qt::UTC).secsTo(t);
    int issue;
    int source = 0;
    if (sys == 'R') {
      issue = glonassIssue(toc);
    } else {
      issue = int(std::llround(fieldAt(lines[i + 1], start, 0)));
      if (sys == 'E') source = int(std::llround(fieldAt(lines[i + 5], start, 1)));
    }
    keys.insert(Key(sys, sat, toc, issue, source));
    i += values;
  }
  return keys;
}

}  // namespace kvtRinexNavFormat

kvtRinexNav::kvtRinexNav(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format, int version,
                         char fileType)
    : files(stationID, mountPoint, format, version, fileType), version(version), fileType(fileType) {}

kvtRinexNav::~kvtRinexNav() {
  if (files.waitingForSkeleton()) {
    files.finishDownload(!files.downloadDone(), true);
  }
  writeHeld(false);
}

void kvtRinexNav::add(const kvtEphemeris& e) {
  if (!kvtRinexNavFormat::carries(version, fileType, e.satSys)) {
    return;
  }
  // Held ephemerides may span minutes (while a look-up runs), and so files: one is a
  // repetition only within its minute.
  const std::pair<long long, kvtRinexNavFormat::Key> key(static_cast<long long>(std::floor(e.received / 60.0)),
                                                         kvtRinexNavFormat::keyOf(e));
  if (inHeld.count(key)) {
    return;  // a repetition (one of what the file holds is left out as it is written)
  }
  // The ephemerides of one minute of the stream go together: a minute never spans two
  // files' intervals.
  if (!held.empty() && std::floor(e.received / 60.0) != std::floor(held.front().received / 60.0)) {
    writeHeld(held.size() < maxHeld);
  }
  held.push_back(e);
  inHeld.insert(key);
  if (e.satSys == 'R' && e.hasTimeCorrections && !corrections.glonass) {
    corrections.glonass = true;
    corrections.tauC = e.tauC;
    corrections.tauGps = e.tauGps;
    corrections.reference = calendar(e.toc);
  }
}

bool kvtRinexNav::writeHeld(bool wait) {
  if (held.empty()) {
    return true;
  }
  if (files.waitingForSkeleton()) {
    if (wait && !files.downloadDone()) {
      return false;
    }
    files.finishDownload(!files.downloadDone(), !wait, held.size());
  }
  // Minute by minute (those held while a look-up ran may span several), each into the file
  // of its interval.
  std::size_t from = 0;
  while (from < held.size()) {
    const double minute = std::floor(held[from].received / 60.0);
    std::size_t to = from + 1;
    while (to < held.size() && std::floor(held[to].received / 60.0) == minute) ++to;
    const double t = held[from].received;
    const int w = static_cast<int>(std::floor(t / week));
    const QDateTime nominal = dateAndTimeFromGPSweek(w, std::floor(t - w * week));
    if (files.rotationDue(nominal)) {
      files.closeFile();
      inFile.clear();
    }
    if (!files.fileReady()) {
      if (!files.openFile(nominal)) {
        if (wait) {
          held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(from));
          return false;
        }
        files.finishDownload(true, true);
        files.openFile(nominal);
      }
      inFile.clear();
      if (files.fileReady() && !files.headerDue()) {
        // Continued: what it holds already is not written again.
        QFile existing(files.fileName());
        const QByteArray held = existing.open(QIODevice::ReadOnly) ? existing.read(maxReadBack) : QByteArray();
        if (existing.error() != QFileDevice::NoError) {
          kvtRinexFiles::logMessage(files.station() + ": navigation file " + QFile::encodeName(files.fileName()) +
                                    " continued, but cannot be read back (" + existing.errorString().toUtf8() +
                                    "): ephemerides it holds may be written again");
        } else {
          // A day of every system's ephemerides is a few MB; a file far beyond that is read
          // in part (what lies further may be written again).
          inFile = kvtRinexNavFormat::keysOfFile(held, version, fileType);
        }
      }
    }
    std::stable_sort(held.begin() + static_cast<std::ptrdiff_t>(from), held.begin() + static_cast<std::ptrdiff_t>(to),
                     [](const kvtEphemeris& a, const kvtEphemeris& b) {
                       if (a.gpsTime != b.gpsTime) return a.gpsTime < b.gpsTime;
                       if (a.satSys != b.satSys) return a.satSys < b.satSys;
                       return a.satNum < b.satNum;
                     });
    QByteArray unit;
    if (files.headerDue()) {
      QList<QByteArray> comments;
      comments << files.streamCommentLine().left(60);
      unit = kvtRinexNavFormat::header(version, fileType, files.program(), files.user(),
                                       kvtClock::currentDateTimeUtc(), comments, corrections);
    }
    for (std::size_t i = from; i < to; ++i) {
      if (inFile.insert(kvtRinexNavFormat::keyOf(held[i])).second) {
        unit += kvtRinexNavFormat::record(held[i], version);
      }
    }
    if (!unit.isEmpty()) {
      files.write(unit);
    }
    from = to;
  }
  held.clear();
  inHeld.clear();
  return true;
}

void kvtRinexNav::finish() {
  if (files.waitingForSkeleton()) {
    files.finishDownload(!files.downloadDone(), true);
  }
  writeHeld(false);
  files.finish();
}
