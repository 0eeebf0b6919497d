#include "rinex/kvtrinex.h"

#include "app/kvtapp.h"
#include "app/kvtclock.h"
#include "app/kvtsettings.h"
#include "app/kvtutils.h"
#include "net/kvtgetthread.h"
#include "net/kvtreplyreader.h"
#include "net/kvtsocketwait.h"
#include "net/kvtsourcetable.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QAbstractEventDispatcher>
#include <QMutexLocker>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <atomic>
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

const int skeletonTimeOut = 10000;   // ms, for the request and for every wait for data
const int skeletonDeadline = 30000;  // ms, the whole reply
// A RINEX header holds a few hundred lines at most; the reply's own header comes on top.
const kvtReplyReader::Limits skeletonLimits{256 * 1024, 16 * 1024, skeletonDeadline, skeletonTimeOut};
const int maxSkeletonLines = 1000;

// Names from the caster or the mountpoint must never leave the RINEX directory.
QString fileNamePart(const QByteArray& text) {
  return kvtFileNamePart(text);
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

namespace {

struct SkeletonResult {
  bool connected = false;  // headerLines are replaced by lines
  bool success = false;    // at least one line was read
  QStringList lines;
  QByteArray problem;      // for the log, empty when there is nothing to say
};

// Finds the network's skeleton directory in the caster's source table and reads the
// station's skeleton from there. Runs on the download's own thread; every wait in it ends
// at a stop request.
SkeletonResult fetchSkeleton(const QUrl& mountPoint) {
  SkeletonResult result;
  QStringList table;
  QByteArray tableProblem;
  // A table not cached yet is asked for over TLS when the stream is (in the NTRIP 1 form,
  // which the writer knows no better than).
  kvtSourceTable::getFullTable(mountPoint.host(), mountPoint.port(), table, false, &tableProblem,
                               kvtGetThread::usesTls(mountPoint));
  if (!tableProblem.isEmpty()) {
    result.problem = "RINEX skeleton: source " + tableProblem;
  }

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
    return result;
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
    return result;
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
  const QByteArray where = "RINEX skeleton " + kvtPrintable(url.toEncoded(QUrl::RemoveUserInfo)) + ": ";

  QByteArray noLatitude, noLongitude, noNmea;
  QString msg;
  std::unique_ptr<QTcpSocket> socket(
      kvtGetThread::request(url, noLatitude, noLongitude, noNmea, skeletonTimeOut, msg));
  if (!socket) {
    if (!kvtSocketWait::stopRequested()) {
      result.problem = where + "no connection";
    }
    return result;
  }

  result.connected = true;
  kvtReplyReader reader(socket.get(), skeletonLimits);
  int linesRead = 0;
  bool inHeader = false;
  for (;;) {
    if (linesRead >= maxSkeletonLines) {
      result.problem = where + "more than " + QByteArray::number(maxSkeletonLines) + " lines";
      break;
    }
    QByteArray line;
    const kvtReplyReader::Status got = reader.readLine(line);
    if (got != kvtReplyReader::Status::Ok &&
        !(got == kvtReplyReader::Status::Closed && !line.isEmpty())) {
      if (reader.failed()) {
        result.problem = where + reader.problem();
      }
      break;
    }
    if (line.endsWith('\n')) {
      line.chop(1);  // the line feed
    }
    if (line.endsWith('\r')) {
      line.chop(1);  // the header's lines end with a line feed alone
    }
    ++linesRead;

    const QString text = QString::fromLatin1(line);
    if (!inHeader) {
      if (text.contains(QLatin1String("RINEX VERSION"))) {
        inHeader = true;
        result.lines.append(QLatin1String(versionLine));
        result.lines.append(pgmLabel);
      }
    } else if (text.contains(endLabel)) {
      result.lines.append(typesLabel);
      result.lines.append(QLatin1String(wavelengthLine));
      result.lines.append(firstObsLabel);
      result.lines.append(text);
      break;
    } else {
      result.lines.append(text);
    }
    if (got == kvtReplyReader::Status::Closed) {
      break;  // the connection ended inside a line: what came is the last line
    }
  }
  result.success = linesRead > 0;
  return result;
}

}  // namespace

// A download on a thread of its own, so that the retrieval thread goes on handing its
// records to the synchronizer meanwhile.
struct kvtRinex::SkeletonDownload {
  std::unique_ptr<QThread> thread;
  std::atomic<bool> done{false};
  SkeletonResult result;  // written by the thread before done
  QMutex wakeMutex;
  QAbstractEventDispatcher* dispatcher = nullptr;  // while the thread runs

  void stop() {
    thread->requestInterruption();
    QMutexLocker lock(&wakeMutex);
    if (dispatcher != nullptr) {
      dispatcher->wakeUp();
    }
  }
};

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
  if (download != nullptr) {
    // The epochs held for the skeleton were due already: they go under the header known
    // so far rather than being lost with the copies still open.
    finishDownload(!download->done.load(), true);
    dumpEpoch(lastDumpWeek, lastDumpSeconds);
    if (download != nullptr) {
      finishDownload(true, true);  // those held epochs began yet another file
    }
  }
  if (outStream.isOpen() && outStream.size() == 0 && headerPending) {
    // Created, but none of its epochs could be written: no empty file is left behind.
    outStream.close();
    QFile::remove(QFile::decodeName(rinexFileName));
  }
  outStream.close();
  for (Observation* obs : pendingObs) {
    delete obs;
  }
}

void kvtRinex::setReconnectFlag(bool flag) {
  reconnectFlag = flag;
}

void kvtRinex::deepCopy(const Observation* obs) {
  if (pendingObs.size() >= 2 * maxPendingObs) {
    // Only a stream that floods one epoch for ever gets here: its copies cannot grow
    // without end.
    if (!pendingFullSaid) {
      logMessage(stationID + ": RINEX: too many records of one epoch, further ones left out");
      pendingFullSaid = true;
    }
    return;
  }
  pendingFullSaid = false;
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

void kvtRinex::finish() {
  // A skeleton still on its way is not waited for: the stop must be quick, and the epochs
  // held for it go under the header known so far.
  if (download != nullptr) {
    finishDownload(!download->done.load(), true);
  }
  // A time one second behind the newest copy makes every copy due, one record per epoch.
  // Held epochs that begin a new file could ask for its skeleton once more: given up too.
  for (int round = 0; round < 3 && !pendingObs.empty(); ++round) {
    const Observation* newest = pendingObs.front();
    for (const Observation* obs : pendingObs) {
      if (obs->GPSWeek > newest->GPSWeek ||
          (obs->GPSWeek == newest->GPSWeek && obs->GPSWeeks > newest->GPSWeeks)) {
        newest = obs;
      }
    }
    dumpEpoch(newest->GPSWeek, newest->GPSWeeks + 1.0);
    if (download != nullptr) {
      finishDownload(true, true);
    }
  }
  if (headerWritten || outStream.isOpen()) {
    closeFile();
    headerWritten = false;
  }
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

bool kvtRinex::writeHeader(const QDateTime& exactTime, const QDateTime& nominalTime) {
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
    return true;
  }

  if (!readPersonalSkeleton()) {
    const QDate today = kvtClock::currentDateTime().date();
    if ((!skeletonDate.isValid() || skeletonDate != today) && skeletonTriedFor != rinexFileName) {
      skeletonTriedFor = rinexFileName;
      download = std::make_unique<SkeletonDownload>();
      SkeletonDownload* d = download.get();
      const QUrl url = mountPoint;
      d->thread.reset(QThread::create([d, url] {
        {
          QMutexLocker lock(&d->wakeMutex);
          d->dispatcher = QThread::currentThread()->eventDispatcher();
        }
        d->result = fetchSkeleton(url);
        {
          QMutexLocker lock(&d->wakeMutex);
          d->dispatcher = nullptr;
        }
        d->done.store(true);
      }));
      d->thread->start();
      return false;
    }
  }

  if (!outStream.open(fileName, false, quiet)) {
    return true;  // tried again with the next epoch
  }
  Q_UNUSED(exactTime);  // the header is made with the first epoch that reaches the file
  headerPending = true;
  headerWritten = true;
  return true;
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
    // Fields the stream told (1005-1033) replace "unknown" and the zeroes.
    const auto told = [&unknown](const char* value) {
      return value[0] ? QString::fromLatin1(value).leftJustified(20, QLatin1Char(' '), true) : unknown;
    };
    writeLine((told(station.receiverSerial) + told(station.receiverType) + told(station.receiverFirmware))
                  .toLatin1() +
              "REC # / TYPE / VERS");
    writeLine((told(station.antennaSerial) + told(station.antennaType)).toLatin1() + QByteArray(20, ' ') +
              "ANT # / TYPE");
    if (station.hasPosition) {
      QByteArray xyz;
      QByteArray hen;
      kvtAppendC(xyz, "%14.4f%14.4f%14.4f", station.xyz[0], station.xyz[1], station.xyz[2]);
      kvtAppendC(hen, "%14.4f%14.4f%14.4f", station.antennaHeight, 0.0, 0.0);
      writeLine(xyz + QByteArray(18, ' ') + "APPROX POSITION XYZ");
      writeLine(hen + QByteArray(18, ' ') + "ANTENNA: DELTA H/E/N");
    } else {
      writeLine(zeroes + "APPROX POSITION XYZ");
      writeLine(zeroes + "ANTENNA: DELTA H/E/N");
    }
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
  // For machines: an English month abbreviation whatever the user's locale.
  const QString date =
      QLocale::c().toString(kvtClock::currentDateTime().date(), QStringLiteral("dd-MMM-yyyy"));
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

bool kvtRinex::readPersonalSkeleton() {
  if (skeletonName.isEmpty()) {
    return false;
  }
  QFile skeleton(skeletonName);
  if (!skeleton.open(QIODevice::ReadOnly)) {
    return false;
  }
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
  return true;
}

bool kvtRinex::waitingForSkeleton() const {
  return download != nullptr;
}

void kvtRinex::finishDownload(bool giveUp, bool quiet) {
  if (giveUp) {
    download->stop();
  }
  download->thread->wait();
  SkeletonResult& result = download->result;
  if (giveUp) {
    if (quiet) {
      download.reset();
      return;
    }
    logMessage(stationID + ": RINEX skeleton download given up: " +
               QByteArray::number(qulonglong(pendingObs.size())) + " records waiting for it");
  } else {
    if (result.connected) {
      headerLines = result.lines;
    }
    if (result.success) {
      skeletonDate = kvtClock::currentDateTime().date();
    }
    if (!result.problem.isEmpty()) {
      logMessage(stationID + ": " + result.problem);
    }
  }
  download.reset();
}

void kvtRinex::writeObservation(const Observation& obs) {
  // The signal-strength column holds one digit, 0 to 9.
  const int snr1 = std::clamp(int(obs.SNR1), 0, 9);
  const int snr2 = std::clamp(int(obs.SNR2), 0, 9);
  // "%14.3f  %14.3f  %14.3f  %14.3f  %14.3f %d\n%14.3f %d%14.3f%16.3f\n", field by field.
  for (const double value : {obs.C1, obs.C2, obs.P1, obs.P2}) {
    kvtAppendFixed(unit, value, 14, 3);
    unit.append("  ", 2);
  }
  kvtAppendFixed(unit, obs.L1, 14, 3);
  unit.append(' ');
  kvtAppendInt(unit, snr1);
  unit.append('\n');
  kvtAppendFixed(unit, obs.L2, 14, 3);
  unit.append(' ');
  kvtAppendInt(unit, snr2);
  kvtAppendFixed(unit, obs.S1, 14, 3);
  kvtAppendFixed(unit, obs.S2, 16, 3);
  unit.append('\n');
}

void kvtRinex::dumpEpoch(int week, double weekSeconds) {
  lastDumpWeek = week;
  lastDumpSeconds = weekSeconds;
  if (download != nullptr) {
    const bool overdue = pendingObs.size() >= maxPendingObs;
    if (!download->done.load() && !overdue) {
      return;  // held until the skeleton is known
    }
    finishDownload(!download->done.load(), false);
  }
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
  auto begin = dueObs.begin();
  while (begin != dueObs.end()) {
    const long long t = exactMicroseconds((*begin)->GPSWeek, (*begin)->GPSWeeks);
    auto end = begin;
    while (end != dueObs.end() && exactMicroseconds((*end)->GPSWeek, (*end)->GPSWeeks) == t) {
      ++end;
    }
    if (!writeEpoch(begin, end)) {
      break;  // the new file waits for its skeleton: this epoch and the later ones are held
    }
    begin = end;
  }
  for (auto it = dueObs.begin(); it != begin; ++it) {
    delete *it;
  }
  pendingObs.insert(pendingObs.begin(), begin, dueObs.end());
  dueObs.clear();
}

bool kvtRinex::writeEpoch(std::vector<Observation*>::iterator begin,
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
  if (!headerWritten && !writeHeader(exactTime, nominalTime)) {
    return false;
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
  return true;
}
