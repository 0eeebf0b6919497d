#include "rinex/kvtrinex.h"

#include "app/kvtapp.h"
#include "app/kvtclock.h"
#include "app/kvtsettings.h"
#include "app/kvtutils.h"
#include "net/kvtgetthread.h"
#include "net/kvtsourcetable.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QMutexLocker>
#include <QProcess>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const char versionLine[] =
    "     2.11           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE";
const char typesLine[] =
    "     8    C1    C2    P1    P2    L1    L2    S1    S2      # / TYPES OF OBSERV";
const char wavelengthLine[] =
    "     1     1                                                WAVELENGTH FACT L1/2";

const QLatin1String pgmLabel("PGM / RUN BY / DATE");
const QLatin1String typesLabel("# / TYPES OF OBSERV");
const QLatin1String firstObsLabel("TIME OF FIRST OBS");
const QLatin1String endLabel("END OF HEADER");

const int skeletonTimeOut = 10000;  // ms, for the request and for every wait for data

// Names from the caster or the mountpoint must never leave the RINEX directory.
QString fileNamePart(const QByteArray& text) {
  QString part = QString::fromLatin1(text);
  part.replace(QLatin1Char('/'), QLatin1Char('_'));
  return part;
}

// The exact time of a record in whole microseconds since the GPS epoch.
long long exactMicroseconds(int week, double weekSeconds) {
  return static_cast<long long>(week) * 604800000000LL + std::llround(weekSeconds * 1e6);
}

QDateTime nominalTimeOf(const Observation& obs) {
  return dateAndTimeFromGPSweek(obs.GPSWeek, std::floor(obs.GPSWeeks + 0.5));
}

void logMessage(const QByteArray& msg) {
  if (kvtApp* app = kvtApp::instance()) {
    QMetaObject::invokeMethod(app, "slotMessage", Qt::QueuedConnection, Q_ARG(QByteArray, msg));
  }
}

}  // namespace

kvtRinex::kvtRinex(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format,
                   const QByteArray& latitude, const QByteArray& longitude,
                   const QByteArray& nmea)
    : stationID(stationID),
      outStream(stationID + ": RINEX file", QByteArrayLiteral("epochs")),
      mountPoint(mountPoint),
      streamFormat(format.left(6)),
      latitude(latitude),
      longitude(longitude),
      nmea(nmea) {
  kvtSettings settings;
  scriptName = settings.value(QStringLiteral("rnxScript")).toString();
  expandEnvVar(scriptName);

  const QString version =
      kvtApp::instance() ? kvtApp::instance()->kvtVersion() : QString::fromLatin1(kvtApp::versionText);
  programName = version.leftJustified(20, QLatin1Char(' '), true);

  userName = QStringLiteral("${USER}");
  expandEnvVar(userName);
  userName = userName.leftJustified(20, QLatin1Char(' '), true);

  // A directory that is missing or cannot be written is said at start, not at the first
  // epoch.
  QString directory = settings.value(QStringLiteral("rnxPath")).toString();
  expandEnvVar(directory);
  if (!directory.isEmpty()) {
    kvtEnsureDirectory(directory, QByteArrayLiteral("RINEX directory"));
  }
}

kvtRinex::~kvtRinex() {
  outStream.close();
  for (Observation* obs : pendingObs) {
    delete obs;
  }
}

void kvtRinex::setReconnectFlag(bool flag) {
  reconnectFlag = flag;
}

void kvtRinex::deepCopy(const Observation* obs) {
  pendingObs.push_back(new Observation(*obs));
}

void kvtRinex::resolveFileName(const QDateTime& t) {
  kvtSettings settings;

  QString path = settings.value(QStringLiteral("rnxPath")).toString();
  expandEnvVar(path);
  if (!path.isEmpty() && !path.endsWith(QDir::separator())) {
    path += QDir::separator();
  }

  const QString interval = settings.value(QStringLiteral("rnxIntr")).toString();
  const int h = t.time().hour();
  const int m = t.time().minute();
  const QChar hourLetter(QLatin1Char(char('A' + h)));
  QDateTime nextFullHour = t;
  nextFullHour.setTime(QTime(0, 0));
  nextFullHour = nextFullHour.addSecs(3600 * (h + 1));

  QString intervalPart;
  const int minPos = interval.indexOf(QLatin1String("min"));
  if (minPos >= 0) {
    bool ok = false;
    int n = interval.left(minPos).trimmed().toInt(&ok);
    // Values outside 1 to 60 are not offered; read them as the nearest usable one.
    const int usable = std::clamp(ok ? n : 1, 1, 60);
    if (usable != n) {
      logMessage(stationID + ": RINEX file interval \"" + interval.toLatin1() + "\" read as " +
                 QByteArray::number(usable) + " min");
      n = usable;
    }
    int startMinute;
    if (m < 60 - n) {
      // Intervals start at multiples of n; with an n that does not divide the hour the
      // last full multiple before 60 - n ends at 60 - n.
      startMinute = (m / n) * n;
      QDateTime next = t;
      next.setTime(QTime(h, std::min(startMinute + n, 60 - n)));
      nextCloseEpoch = next;
    } else {
      startMinute = 60 - n;
      nextCloseEpoch = nextFullHour;
    }
    intervalPart = QString(hourLetter) + QStringLiteral("%1").arg(startMinute, 2, 10, QLatin1Char('0'));
  } else if (interval == QLatin1String("1 hour")) {
    intervalPart = QString(hourLetter);
    nextCloseEpoch = nextFullHour;
  } else {
    intervalPart = QStringLiteral("0");
    QDateTime next = t;
    next.setTime(QTime(0, 0));
    nextCloseEpoch = next.addDays(1);
  }

  const QByteArray stationPart = stationID.left(4);
  int sharing = 0;
  const QStringList mountPoints = settings.value(QStringLiteral("mountPoints")).toStringList();
  for (const QString& entry : mountPoints) {
    if (entry.contains(QString::fromLatin1(stationPart))) {
      ++sharing;
    }
  }
  QString suffix;
  if (sharing > 1) {
    suffix = QLatin1Char('_') + fileNamePart(stationID.mid(4));
  }
  const QString stationName = fileNamePart(stationPart) + suffix;

  const QString skeletonExtension = settings.value(QStringLiteral("rnxSkel")).toString();
  if (!skeletonExtension.isEmpty()) {
    skeletonName = path + stationName + QLatin1Char('.') + skeletonExtension;
  }

  const QString dayOfYear = QStringLiteral("%1").arg(t.date().dayOfYear(), 3, 10, QLatin1Char('0'));
  const QString year = QStringLiteral("%1").arg(t.date().year() % 100, 2, 10, QLatin1Char('0'));
  const QString name = path + fileNamePart(stationPart) + dayOfYear + intervalPart + suffix +
                       QLatin1Char('.') + year + QLatin1Char('O');
  rinexFileName = QFile::encodeName(name);
}

void kvtRinex::closeFile() {
  QMutexLocker lock(&mutex);
  if (!outStream.isOpen()) {
    return;  // never opened: no file for the script
  }
  const bool empty = outStream.size() == 0;
  outStream.close();
  if (empty && headerPending) {
    // Created for an interval none of whose epochs could be written.
    QFile::remove(QFile::decodeName(rinexFileName));
    return;
  }
  if (!scriptName.isEmpty()) {
    // Never through a shell: the file name is passed as one argument as it stands.
    QProcess::startDetached(QStringLiteral("nohup"),
                            {scriptName, QFile::decodeName(rinexFileName)});
  }
}

void kvtRinex::writeLine(const char* text, int size) {
  unit.append(text, size);
  unit.append('\n');
}

void kvtRinex::writeHeader(const QDateTime& exactTime, const QDateTime& nominalTime) {
  resolveFileName(nominalTime);
  outStream.close();
  headerWritten = false;
  headerPending = false;

  const QString fileName = QFile::decodeName(rinexFileName);
  const QString directory = QFileInfo(fileName).path();
  kvtSettings settings;
  // A directory already reported as unusable is not reported again for every stream.
  const bool quiet = !settings.value(QStringLiteral("rnxPath")).toString().isEmpty() &&
                     !kvtEnsureDirectory(directory, QByteArrayLiteral("RINEX directory"));

  const bool append = settings.appendFiles();
  if (QFile::exists(fileName) && (reconnectFlag || append)) {
    if (outStream.open(fileName, true, quiet)) {
      headerWritten = true;
      reconnectFlag = false;
    }
    return;
  }

  if (!outStream.open(fileName, false, quiet)) {
    return;  // tried again with the next epoch
  }
  Q_UNUSED(exactTime);  // the header is made with the first epoch that reaches the file
  readSkeleton();
  headerPending = true;
  headerWritten = true;
}

void kvtRinex::composeHeader(const QDateTime& exactTime) {
  if (!headerLines.isEmpty()) {
    for (const QString& line : headerLines) {
      if (line.contains(pgmLabel)) {
        writeLine(programLine());
      } else if (line.contains(typesLabel)) {
        writeLine(typesLine, int(sizeof(typesLine) - 1));
      } else if (line.contains(firstObsLabel)) {
        writeLine(firstEpochLine(exactTime));
        writeLine(streamCommentLine());
      } else {
        writeLine(line.toLatin1());
      }
    }
  } else {
    const QString unknown = QStringLiteral("unknown").leftJustified(20);
    const QByteArray zeroes = QByteArray("        0.0000").repeated(3) + QByteArray(18, ' ');
    writeLine(versionLine, int(sizeof(versionLine) - 1));
    writeLine(programLine());
    writeLine(QString::fromLatin1(stationID).leftJustified(60, QLatin1Char(' '), true).toLatin1() +
              "MARKER NAME");
    writeLine(QStringLiteral("unknown             unknown").leftJustified(60).toLatin1() +
              "OBSERVER / AGENCY");
    writeLine((unknown + unknown + unknown).toLatin1() + "REC # / TYPE / VERS");
    writeLine((unknown + unknown).toLatin1() + QByteArray(20, ' ') + "ANT # / TYPE");
    writeLine(zeroes + "APPROX POSITION XYZ");
    writeLine(zeroes + "ANTENNA: DELTA H/E/N");
    writeLine(wavelengthLine, int(sizeof(wavelengthLine) - 1));
    writeLine(typesLine, int(sizeof(typesLine) - 1));
    writeLine(firstEpochLine(exactTime));
    writeLine(streamCommentLine());
    if (nmea == "yes") {
      const QString position = QStringLiteral("NMEA LAT=") + QString::fromLatin1(latitude) +
                               QStringLiteral(" LONG=") + QString::fromLatin1(longitude);
      writeLine(position.leftJustified(60, QLatin1Char(' '), true).toLatin1() + "COMMENT");
    }
    writeLine(QByteArray(60, ' ') + "END OF HEADER");
  }
}

QByteArray kvtRinex::programLine() const {
  const QString date =
      QLocale::system().toString(kvtClock::currentDateTime().date(), QStringLiteral("dd-MMM-yyyy"));
  return (programName + userName + date.leftJustified(20, QLatin1Char(' '), true)).toLatin1() +
         pgmLabel.data();
}

QByteArray kvtRinex::firstEpochLine(const QDateTime& exactTime) const {
  const QDate d = exactTime.date();
  const QTime t = exactTime.time();
  char line[100];
  const int n = kvtFormatC(line, sizeof(line),
                              "  %04d    %02d    %02d    %02d    %02d   %02d.%03d0000     GPS%9s%s",
                              d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(),
                              t.msec(), "", firstObsLabel.data());
  return QByteArray(line, n);
}

QByteArray kvtRinex::streamCommentLine() const {
  const QString comment = QString::fromLatin1(streamFormat) + QLatin1Char(' ') +
                          mountPoint.host() + mountPoint.path();
  return comment.leftJustified(60, QLatin1Char(' '), true).toLatin1() + "COMMENT";
}

void kvtRinex::readSkeleton() {
  if (!skeletonName.isEmpty()) {
    QFile skeleton(skeletonName);
    if (skeleton.open(QIODevice::ReadOnly)) {
      headerLines.clear();
      while (!skeleton.atEnd()) {
        QByteArray line = skeleton.readLine();
        if (line.endsWith('\n')) {
          line.chop(1);
        }
        if (line.endsWith('\r')) {
          line.chop(1);
        }
        headerLines.append(QString::fromLatin1(line));
        if (headerLines.last().contains(endLabel)) {
          break;
        }
      }
      return;
    }
  }

  const QDate today = kvtClock::currentDateTime().date();
  if (!skeletonDate.isValid() || skeletonDate != today) {
    if (downloadSkeleton()) {
      skeletonDate = today;
    }
  }
}

bool kvtRinex::downloadSkeleton() {
  QStringList table;
  kvtSourceTable::getFullTable(mountPoint.host(), mountPoint.port(), table, false);

  const QString mountName = mountPoint.path().mid(1);
  QString network;
  bool haveNetwork = false;
  for (const QString& line : table) {
    if (line.startsWith(QLatin1String("STR"))) {
      const QStringList fields = line.split(QLatin1Char(';'));
      if (fields.size() > 7 && fields.at(1) == mountName) {
        network = fields.at(7);
        haveNetwork = true;
        break;
      }
    }
  }
  if (!haveNetwork) {
    return false;
  }

  QString directory;
  for (const QString& line : table) {
    if (line.startsWith(QLatin1String("NET"))) {
      const QStringList fields = line.split(QLatin1Char(';'));
      if (fields.size() > 6 && fields.at(1) == network) {
        directory = fields.at(6).trimmed();
        break;
      }
    }
  }
  if (directory.isEmpty() || directory == QLatin1String("none")) {
    return false;
  }

  // Source tables commonly give web addresses without a scheme; without one the URL
  // would have no host at all.
  if (!directory.contains(QLatin1String("://"))) {
    directory.prepend(QLatin1String("http://"));
  }
  QUrl url(directory + QLatin1Char('/') + mountName.left(4).toLower() + QLatin1String(".skl"));
  if (url.port() == -1) {
    url.setPort(80);
  }

  QByteArray noLatitude, noLongitude, noNmea;
  QString msg;
  QTcpSocket* socket =
      kvtGetThread::request(url, noLatitude, noLongitude, noNmea, skeletonTimeOut, msg);
  if (!socket) {
    return false;
  }

  headerLines.clear();
  int linesRead = 0;
  bool inHeader = false;
  bool finished = false;
  while (!finished) {
    QByteArray line;
    if (socket->canReadLine()) {
      line = socket->readLine();
      line.chop(1);  // the line feed
    } else {
      if (socket->waitForReadyRead(skeletonTimeOut) && socket->bytesAvailable() > 0) {
        continue;
      }
      if (socket->bytesAvailable() == 0) {
        break;
      }
      // The connection ended inside a line: take what came as the last line.
      line = socket->readAll();
      finished = true;
    }
    if (line.endsWith('\r')) {
      line.chop(1);  // the header's lines end with a line feed alone
    }
    ++linesRead;

    const QString text = QString::fromLatin1(line);
    if (!inHeader) {
      if (text.contains(QLatin1String("RINEX VERSION"))) {
        inHeader = true;
        headerLines.append(QLatin1String(versionLine));
        headerLines.append(pgmLabel);
      }
    } else if (text.contains(endLabel)) {
      headerLines.append(typesLabel);
      headerLines.append(QLatin1String(wavelengthLine));
      headerLines.append(firstObsLabel);
      headerLines.append(text);
      finished = true;
    } else {
      headerLines.append(text);
    }
  }
  socket->close();
  delete socket;
  return linesRead > 0;
}

void kvtRinex::writeObservation(const Observation& obs) {
  // The signal-strength column holds one digit, 0 to 9.
  const int snr1 = std::clamp(int(obs.SNR1), 0, 9);
  const int snr2 = std::clamp(int(obs.SNR2), 0, 9);
  kvtAppendC(unit, "%14.3f  %14.3f  %14.3f  %14.3f  %14.3f %d\n%14.3f %d%14.3f%16.3f\n", obs.C1,
             obs.C2, obs.P1, obs.P2, obs.L1, snr1, obs.L2, snr2, obs.S1, obs.S2);
}

void kvtRinex::dumpEpoch(int week, double weekSeconds) {
  // Due: every copy of an epoch before the record just received. Times are compared in
  // whole microseconds, so that copies of one epoch share their time exactly whatever the
  // binary rounding of their seconds (the streams carry milliseconds at best).
  const long long now = exactMicroseconds(week, weekSeconds);
  const auto notDue = [now](const Observation* obs) {
    return exactMicroseconds(obs->GPSWeek, obs->GPSWeeks) >= now;
  };
  const auto firstDue = std::find_if_not(pendingObs.begin(), pendingObs.end(), notDue);
  if (firstDue == pendingObs.end()) {
    return;
  }
  dueObs.clear();
  auto kept = firstDue;
  for (auto it = firstDue; it != pendingObs.end(); ++it) {
    if (notDue(*it)) {
      *kept++ = *it;
    } else {
      dueObs.push_back(*it);
    }
  }
  pendingObs.erase(kept, pendingObs.end());

  // One epoch record per exact epoch, earliest first; within one, the order of arrival.
  const auto earlier = [](const Observation* a, const Observation* b) {
    return exactMicroseconds(a->GPSWeek, a->GPSWeeks) < exactMicroseconds(b->GPSWeek, b->GPSWeeks);
  };
  if (!std::is_sorted(dueObs.begin(), dueObs.end(), earlier)) {
    std::stable_sort(dueObs.begin(), dueObs.end(), earlier);
  }
  for (auto begin = dueObs.begin(); begin != dueObs.end();) {
    const long long t = exactMicroseconds((*begin)->GPSWeek, (*begin)->GPSWeeks);
    auto end = begin;
    while (end != dueObs.end() && exactMicroseconds((*end)->GPSWeek, (*end)->GPSWeeks) == t) {
      ++end;
    }
    writeEpoch(begin, end);
    begin = end;
  }
  for (Observation* obs : dueObs) {
    delete obs;
  }
  dueObs.clear();
}

void kvtRinex::writeEpoch(std::vector<Observation*>::iterator begin,
                          std::vector<Observation*>::iterator end) {
  // A satellite appears once per epoch record: a repeated record of it (a message the
  // stream sent twice) is left out, the first one received is written.
  epochObs.clear();
  QByteArray repeated;
  for (auto it = begin; it != end; ++it) {
    const Observation* obs = *it;
    const bool seen = std::any_of(epochObs.begin(), epochObs.end(), [obs](const Observation* o) {
      return o->satSys == obs->satSys && o->satNum == obs->satNum;
    });
    if (seen) {
      char name[16];
      kvtFormatC(name, sizeof(name), " %c%02d", obs->satSys, int(obs->satNum));
      repeated += name;
    } else {
      epochObs.push_back(obs);
    }
  }

  const Observation& first = *epochObs.front();
  const QDateTime exactTime = dateAndTimeFromGPSweek(first.GPSWeek, first.GPSWeeks);
  const QDateTime nominalTime = nominalTimeOf(first);

  if (nextCloseEpoch.isValid() && nominalTime >= nextCloseEpoch) {
    closeFile();
    headerWritten = false;
  }
  if (!headerWritten) {
    writeHeader(exactTime, nominalTime);
  }

  // The epoch line, the satellite lines and all data lines (and the header of a new file)
  // go to the file in one write: the file holds whole epochs only.
  unit.resize(0);
  if (headerPending) {
    composeHeader(exactTime);
  }

  const QDate d = exactTime.date();
  const QTime t = exactTime.time();
  const double seconds = t.second() + (first.GPSWeeks - std::floor(first.GPSWeeks));

  char line[64];
  const int n = kvtFormatC(line, sizeof(line), " %02d %02d %02d %02d %02d %10.7f  0%3d",
                           d.year() % 100, d.month(), d.day(), t.hour(), t.minute(), seconds,
                           int(epochObs.size()));
  unit.append(line, std::min(n, int(sizeof(line)) - 1));
  if (!repeated.isEmpty()) {
    logMessage(stationID + ": RINEX epoch" + QByteArray(line, 26) + ": repeated" + repeated +
               " left out");
  }
  int onLine = 0;
  for (const Observation* obs : epochObs) {
    if (onLine == 12) {
      unit.append('\n');
      unit.append(32, ' ');
      onLine = 0;
    }
    kvtAppendC(unit, "%c%2d", obs->satSys, int(obs->satNum));
    ++onLine;
  }
  unit.append('\n');

  for (const Observation* obs : epochObs) {
    writeObservation(*obs);
  }

  if (outStream.isOpen()) {
    if (outStream.write(unit)) {
      headerPending = false;
    }
  } else {
    outStream.dropUnit();
  }
}
