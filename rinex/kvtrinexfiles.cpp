#include "rinex/kvtrinexfiles.h"

#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtsettings.h"
#include "core/kvtutils.h"
#include "rinex/kvtrinexsource.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

const char kvtRinexFiles::versionLine2[] =
    "     2.11           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE";
const char kvtRinexFiles::wavelengthLine[] =
    "     1     1                                                WAVELENGTH FACT L1/2";
const char kvtRinexFiles::pgmLabel[] = "PGM / RUN BY / DATE";
const char kvtRinexFiles::typesLabel[] = "# / TYPES OF OBSERV";
const char kvtRinexFiles::firstObsLabel[] = "TIME OF FIRST OBS";
const char kvtRinexFiles::endLabel[] = "END OF HEADER";

void kvtRinexFiles::logMessage(const QByteArray& msg) {
  if (kvtApp* app = kvtApp::instance()) {
    QMetaObject::invokeMethod(app, "slotMessage", Qt::QueuedConnection, Q_ARG(QByteArray, msg));
  }
}

namespace {

const QLatin1String pgmLabel(kvtRinexFiles::pgmLabel);
const QLatin1String typesLabel(kvtRinexFiles::typesLabel);
const QLatin1String firstObsLabel(kvtRinexFiles::firstObsLabel);
const QLatin1String endLabel(kvtRinexFiles::endLabel);

// A RINEX header holds a few hundred lines at most; the reply's own header comes on top.
const int maxSkeletonLines = 1000;

// Names from the caster or the mountpoint must never leave the RINEX directory.
QString fileNamePart(const QByteArray& text) {
  return kvtFileNamePart(text);
}

struct SkeletonResult {
  bool connected = false;  // headerLines are replaced by lines
  bool success = false;    // at least one line was read
  QStringList lines;
  bool tableRead = false;  // the caster answered with a table
  QString country;         // of the stream's STR record, as it stands
  QByteArray problem;      // for the log, empty when there is nothing to say
};

// The line's second ';'-separated field is name, and another field follows it. Read in
// place: the table holds a line for every stream of the caster, and every stream looks
// for its own, so splitting each line would cost every stream a list per line.
bool secondFieldIs(const QString& line, const QString& name) {
  const qsizetype start = line.indexOf(QLatin1Char(';')) + 1;
  if (start == 0 || line.size() - start <= name.size()) {
    return false;
  }
  const QStringView field = QStringView(line).sliced(start, name.size());
  return field == name && line.at(start + name.size()) == QLatin1Char(';');
}

// Finds the stream's record in the source table (its country and its network) and, when
// asked for, the address of the station's skeleton in the network's skeleton directory.
// False when there is nothing to download; reads nothing itself.
bool lookUpSkeleton(const QStringList& table, const QUrl& mountPoint, bool wantSkeleton,
                    SkeletonResult& result, QUrl& url) {
  const QString mountName = mountPoint.path().mid(1);
  QString network;
  bool haveNetwork = false;
  for (const QString& line : table) {
    if (line.startsWith(QLatin1String("STR")) && secondFieldIs(line, mountName)) {
      const QStringList fields = line.split(QLatin1Char(';'));
      if (fields.size() > 7) {
        network = fields.at(7);
        haveNetwork = true;
        if (fields.size() > 8) {
          result.country = fields.at(8).trimmed();
        }
        break;
      }
    }
  }
  if (!haveNetwork || !wantSkeleton) {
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
  url = QUrl(directory + QLatin1Char('/') + mountName.left(4).toLower() + QLatin1String(".skl"));
  if (url.port() == -1) {
    url.setPort(80);
  }
  return true;
}

// The look-up in the caster's source table (read from the caster when it is not cached)
// and the download of the skeleton it finds. Runs on the download's own thread; every
// wait in it ends at a stop request.
SkeletonResult fetchSkeleton(const QUrl& mountPoint, bool wantSkeleton) {
  SkeletonResult result;
  kvtRinexSource* source = kvtRinexSource::installed();
  if (source == nullptr) {
    return result;  // nothing reaches the caster: no skeleton of its
  }
  QStringList table;
  QByteArray tableProblem;
  result.tableRead = source->fullTable(mountPoint, table, tableProblem);
  if (!tableProblem.isEmpty()) {
    result.problem = "RINEX skeleton: source " + tableProblem;
  }
  QUrl url;
  if (!lookUpSkeleton(table, mountPoint, wantSkeleton, result, url)) {
    return result;
  }
  const QByteArray where = "RINEX skeleton " + kvtPrintable(url.toEncoded(QUrl::RemoveUserInfo)) + ": ";

  int linesRead = 0;
  bool inHeader = false;
  QByteArray readProblem;
  const auto onLine = [&](const QByteArray& received) {
    if (linesRead >= maxSkeletonLines) {
      result.problem = where + "more than " + QByteArray::number(maxSkeletonLines) + " lines";
      return false;
    }
    QByteArray line = received;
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
        result.lines.append(QLatin1String(kvtRinexFiles::versionLine2));
        result.lines.append(pgmLabel);
      }
    } else if (text.contains(endLabel)) {
      result.lines.append(typesLabel);
      result.lines.append(QLatin1String(kvtRinexFiles::wavelengthLine));
      result.lines.append(firstObsLabel);
      result.lines.append(text);
      inHeader = false;
      return false;
    } else {
      result.lines.append(text);
    }
    return true;
  };
  switch (source->fetchLines(url, onLine, readProblem)) {
    case kvtRinexSource::Fetch::NoConnection:
      result.problem = where + "no connection";
      return result;
    case kvtRinexSource::Fetch::Stopped:
      return result;
    case kvtRinexSource::Fetch::Read:
      break;
  }
  result.connected = true;
  if (!readProblem.isEmpty() && result.problem.isEmpty()) {
    result.problem = where + readProblem;
  }
  if (inHeader) {
    // A reply that ended inside the header: the header still ends as every header does,
    // or the files would begin with one that no reader takes (nor a continuation).
    result.lines.append(typesLabel);
    result.lines.append(QLatin1String(kvtRinexFiles::wavelengthLine));
    result.lines.append(firstObsLabel);
    result.lines.append(QString(60, QLatin1Char(' ')) + endLabel);
  }
  result.success = linesRead > 0;
  return result;
}

}  // namespace

namespace {

// Reading back what a file holds before it is continued: its header from the start (a
// header is a few kB) and its last epochs from a bounded tail, so that continuing a day's
// file does not read the day.
const qint64 maxHeaderBytes = 256 * 1024;
const qint64 maxTailBytes = 1024 * 1024;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The label of a header line, columns 61 to 80.
bool hasLabelAt61(const char* line, qsizetype length, const char* label) {
  const qsizetype n = qsizetype(qstrlen(label));
  return length >= 60 + n && std::memcmp(line + 60, label, size_t(n)) == 0;
}

// The length of the whole header at the start of head (through the line end of its END
// OF HEADER line); 0 when head does not begin with a whole header. Sets typesCount from a
// RINEX 2 "# / TYPES OF OBSERV" line. The lines before the end are not judged: a personal
// skeleton may begin with any of its lines.
qsizetype wholeHeaderLength(const QByteArray& head, int& typesCount) {
  qsizetype pos = 0;
  while (pos < head.size()) {
    const qsizetype end = head.indexOf('\n', pos);
    if (end < 0) {
      return 0;  // a line cut
    }
    const char* line = head.constData() + pos;
    qsizetype length = end - pos;
    if (length > 0 && line[length - 1] == '\r') {
      --length;
    }
    if (typesCount == 0 && hasLabelAt61(line, length, kvtRinexFiles::typesLabel)) {
      typesCount = QByteArray(line, 6).trimmed().toInt();
    }
    if (hasLabelAt61(line, length, kvtRinexFiles::endLabel)) {
      return end + 1;
    }
    pos = end + 1;
  }
  return 0;
}

// The number of lines of the epoch record that begins with this line, 0 when the line
// begins none. RINEX 2: " yy mm dd hh mm ss.sssssss  f nnn" with twelve satellites to a
// line and linesPerSat lines of each; RINEX 3: "> yyyy mm dd hh mm ss.sssssss  f nnn" and
// a line for each satellite. Event records (flags above 1) have n lines after them.
qsizetype epochRecordLines(const char* line, qsizetype length, int version, int linesPerSat) {
  if (version == 3) {
    if (length < 35 || line[0] != '>' || line[1] != ' ' || !isDigit(line[2]) || !isDigit(line[5]) ||
        line[21] != '.' || !isDigit(line[31]) || !isDigit(line[34])) {
      return 0;
    }
    return 1 + QByteArray(line + 32, 3).trimmed().toInt();
  }
  if (length < 32) {
    return 0;
  }
  for (int field = 0; field < 5; ++field) {
    if (line[3 * field] != ' ' || !isDigit(line[3 * field + 1]) || !isDigit(line[3 * field + 2])) {
      return 0;
    }
  }
  if (line[15] != ' ' || line[18] != '.' || !isDigit(line[28]) || !isDigit(line[31])) {
    return 0;
  }
  const int flag = line[28] - '0';
  const int count = QByteArray(line + 29, 3).trimmed().toInt();
  if (flag > 1) {
    return 1 + count;
  }
  return (count > 0 ? 1 + (count - 1) / 12 : 1) + qsizetype(count) * linesPerSat;
}

}  // namespace

// The number of lines of the navigation record that begins with this line, 0 when the
// line begins none. RINEX 3: "G01 yyyy mm dd hh mm ss" and 7 more lines (GLONASS, SBAS: 3);
// RINEX 2: "nn yy mm dd hh mm ss.s" and 7 (GPS) or 3 (GLONASS) more.
qsizetype navRecordLines(const char* line, qsizetype length, int version, char fileType) {
  if (version == 3) {
    if (length < 23 || line[0] == 0 || !std::strchr("GRECJSI", line[0]) || !isDigit(line[1]) ||
        !isDigit(line[2]) || line[3] != ' ' || !isDigit(line[4])) {
      return 0;
    }
    return line[0] == 'R' || line[0] == 'S' ? 4 : 8;
  }
  if (length < 22 || (line[0] != ' ' && !isDigit(line[0])) || !isDigit(line[1]) || line[2] != ' ') {
    return 0;
  }
  return fileType == 'G' ? 4 : 8;
}

kvtRinexFiles::Continuation kvtRinexFiles::prepareContinuation(const QString& path, int version,
                                                               const QByteArray& label, char fileType) {
  const QByteArray name = QFile::encodeName(path);
  const QByteArray where = label + ": RINEX file " + name;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    kvtReportFailure(where + ": cannot be read to be continued (" + file.errorString().toUtf8() +
                     "), its epochs of this interval are dropped");
    return Continuation::Unusable;
  }
  const qint64 size = file.size();
  if (size == 0) {
    return Continuation::Anew;
  }
  int typesCount = 0;
  const qsizetype headerLength = wholeHeaderLength(file.read(maxHeaderBytes), typesCount);
  if (headerLength == 0) {
    // Not readable as RINEX, but what it holds is not thrown away: set aside for a person.
    file.close();
    const QByteArray aside = name + ".damaged";
    if (::rename(name.constData(), aside.constData()) == 0) {
      logMessage(where + " has no whole header: it is begun anew, its " + QByteArray::number(size) +
                 " bytes kept in " + aside);
    } else {
      kvtReportFailure(where + " has no whole header: it is begun anew, its " + QByteArray::number(size) +
                       " bytes dropped (cannot be kept in " + aside + ": " + kvtErrorText(errno) + ")");
    }
    return Continuation::Anew;
  }
  const int linesPerSat = typesCount > 0 ? (typesCount + 4) / 5 : 2;

  // The epoch records of the tail, one after the other from the first epoch line in it:
  // the file is continued after the last whole one.
  const qint64 from = std::max<qint64>(headerLength, size - maxTailBytes);
  if (!file.seek(from)) {
    kvtReportFailure(where + ": cannot be read to be continued, its epochs of this interval are dropped");
    return Continuation::Unusable;
  }
  const QByteArray tail = file.read(size - from);
  file.close();
  if (tail.size() != size - from) {
    kvtReportFailure(where + ": cannot be read to be continued, its epochs of this interval are dropped");
    return Continuation::Unusable;
  }
  qsizetype pos = 0;
  if (from > headerLength) {
    // The tail begins inside a line: the next line is the first one whole.
    const qsizetype firstEnd = tail.indexOf('\n');
    pos = firstEnd < 0 ? tail.size() : firstEnd + 1;
  }
  qsizetype wholeEnd = -1;  // the end of the last whole epoch record, -1: none seen
  qsizetype need = 0;       // lines still to come of the record begun, 0: none begun
  while (pos < tail.size()) {
    const qsizetype end = tail.indexOf('\n', pos);
    if (end < 0) {
      break;  // a line cut
    }
    if (need == 0) {
      const qsizetype lines = fileType == 'O'
                                  ? epochRecordLines(tail.constData() + pos, end - pos, version, linesPerSat)
                                  : navRecordLines(tail.constData() + pos, end - pos, version, fileType);
      if (lines > 0) {
        need = lines;
      }
    }
    pos = end + 1;
    if (need > 0 && --need == 0) {
      wholeEnd = pos;
    }
  }
  qint64 keep = 0;
  if (wholeEnd >= 0) {
    keep = from + wholeEnd;
  } else if (from == headerLength) {
    keep = headerLength;  // no whole epoch after the header
  } else {
    // A megabyte without a whole epoch record is none of this program's files: it is
    // left as it is.
    return Continuation::Continue;
  }
  if (keep == size) {
    return Continuation::Continue;
  }
  if (::truncate(name.constData(), keep) != 0) {
    kvtReportFailure(where + ": its last epoch is cut and cannot be cut off (" + kvtErrorText(errno) +
                     "), its epochs of this interval are dropped");
    return Continuation::Unusable;
  }
  logMessage(where + ": cut back to its last whole epoch (" + QByteArray::number(size - keep) +
             " bytes of a cut epoch dropped)");
  return Continuation::Continue;
}

// A download on a thread of its own, so that the retrieval thread goes on handing its
// records to the synchronizer meanwhile.
struct kvtRinexFiles::SkeletonDownload {
  std::unique_ptr<QThread> thread;  // none when the look-up needed no network
  std::atomic<bool> done{false};
  bool wantSkeleton = true;
  SkeletonResult result;  // written by the thread before done
  QMutex wakeMutex;
  QAbstractEventDispatcher* dispatcher = nullptr;  // while the thread runs

  void stop() {
    if (thread == nullptr) {
      return;  // ended without a thread
    }
    thread->requestInterruption();
    QMutexLocker lock(&wakeMutex);
    if (dispatcher != nullptr) {
      dispatcher->wakeUp();
    }
  }
};

kvtRinexFiles::kvtRinexFiles(const QByteArray& stationID, const QUrl& mountPoint,
                             const QByteArray& format, int version, char fileType)
    : stationID(stationID),
      mountPoint(mountPoint),
      streamFormat(format.left(6)),
      version(version),
      fileType(fileType),
      outStream(stationID + (fileType != 'O' ? (version == 3 ? ": RINEX 3 navigation file" : ": RINEX navigation file")
                                             : (version == 3 ? ": RINEX 3 file" : ": RINEX file")),
                fileType != 'O' ? QByteArrayLiteral("records") : QByteArrayLiteral("epochs")) {
  kvtSettings settings;
  scriptName = settings.value(QStringLiteral("rnxScript")).toString();
  expandEnvVar(scriptName);

  const QString version_ =
      kvtApp::instance() ? kvtApp::instance()->kvtVersion() : QString::fromLatin1(kvtApp::versionText);
  programName = version_.leftJustified(20, QLatin1Char(' '), true);

  userName = QStringLiteral("${USER}");
  expandEnvVar(userName);
  userName = userName.leftJustified(20, QLatin1Char(' '), true);

  // A directory that is missing or cannot be written is said at start, not at the first
  // epoch.
  rinexDir = settings.value(QStringLiteral("rnxPath")).toString();
  expandEnvVar(rinexDir);
  quietDirectory = rinexDir.isEmpty();
  if (!rinexDir.isEmpty()) {
    kvtEnsureDirectory(rinexDir, QByteArrayLiteral("RINEX directory"));
    if (!rinexDir.endsWith(QDir::separator())) {
      rinexDir += QDir::separator();
    }
  }
  intervalSetting = settings.value(QStringLiteral("rnxIntr")).toString();
  sampling = settings.boundedInt(QStringLiteral("rnxSampl"), 0, 0, 86400);
  append = settings.appendFiles();

  // Streams whose names share the station part are told apart by the rest of their name.
  const QByteArray firstFour = stationID.left(4);
  int sharing = 0;
  const QStringList mountPoints = settings.value(QStringLiteral("mountPoints")).toStringList();
  const QString stationText = QString::fromLatin1(firstFour);
  for (const QString& entry : mountPoints) {
    if (entry.contains(stationText)) {
      ++sharing;
    }
  }
  if (sharing > 1) {
    suffix = QLatin1Char('_') + fileNamePart(stationID.mid(4));
  }
  const QString skeletonExtension = settings.value(QStringLiteral("rnxSkel")).toString();
  if (!skeletonExtension.isEmpty()) {
    skeletonName = rinexDir + fileNamePart(firstFour) + suffix + QLatin1Char('.') + skeletonExtension;
  }
  // File names have four characters of station: a shorter name is padded with X (x for a
  // name in lower case). The long names are in upper case.
  stationPart = fileNamePart(firstFour);
  if (version == 3) {
    stationPart = stationPart.toUpper();
  }
  const bool lower = std::any_of(stationPart.cbegin(), stationPart.cend(), [](QChar c) { return c.isLower(); }) &&
                     !std::any_of(stationPart.cbegin(), stationPart.cend(), [](QChar c) { return c.isUpper(); });
  while (stationPart.size() < 4) {
    stationPart += QLatin1Char(lower ? 'x' : 'X');
  }
}

kvtRinexFiles::~kvtRinexFiles() {
  if (download != nullptr) {
    finishDownload(true, true);
  }
  if (outStream.isOpen() && outStream.size() == 0 && headerPending) {
    // Created, but none of its epochs could be written: no empty file is left behind.
    outStream.close();
    QFile::remove(QFile::decodeName(rinexFileName));
  }
  outStream.close();
}

QString kvtRinexFiles::longFileName(const QString& station, const QString& countryCode, const QDateTime& start,
                                    int periodMinutes, qint64 samplingMs, const QString& suffix) {
  QString st = station.left(4).toUpper();
  while (st.size() < 4) st += QLatin1Char('X');
  QString cc = countryCode.toUpper();
  const bool plain = cc.size() == 3 && std::all_of(cc.cbegin(), cc.cend(), [](QChar c) {
                       return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                              (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
                     });
  if (!plain) cc = QStringLiteral("XXX");
  const QString when = QStringLiteral("%1%2%3%4")
                           .arg(start.date().year(), 4, 10, QLatin1Char('0'))
                           .arg(start.date().dayOfYear(), 3, 10, QLatin1Char('0'))
                           .arg(start.time().hour(), 2, 10, QLatin1Char('0'))
                           .arg(start.time().minute(), 2, 10, QLatin1Char('0'));
  QString period;
  if (periodMinutes % 1440 == 0) {
    period = QStringLiteral("%1D").arg(periodMinutes / 1440, 2, 10, QLatin1Char('0'));
  } else if (periodMinutes % 60 == 0) {
    period = QStringLiteral("%1H").arg(periodMinutes / 60, 2, 10, QLatin1Char('0'));
  } else {
    period = QStringLiteral("%1M").arg(periodMinutes, 2, 10, QLatin1Char('0'));
  }
  // Seconds, minutes and hours below 100 of them; frequencies of whole Hz below 100 Hz.
  QString sampling = QStringLiteral("00U");
  if (samplingMs > 0 && samplingMs < 1000) {
    if (1000 % samplingMs == 0) {
      sampling = QStringLiteral("%1Z").arg(1000 / samplingMs, 2, 10, QLatin1Char('0'));
    }
  } else if (samplingMs > 0 && samplingMs % 1000 == 0) {
    const qint64 seconds = samplingMs / 1000;
    if (seconds < 100) {
      sampling = QStringLiteral("%1S").arg(seconds, 2, 10, QLatin1Char('0'));
    } else if (seconds % 60 == 0 && seconds / 60 < 100) {
      sampling = QStringLiteral("%1M").arg(seconds / 60, 2, 10, QLatin1Char('0'));
    } else if (seconds % 3600 == 0 && seconds / 3600 < 100) {
      sampling = QStringLiteral("%1H").arg(seconds / 3600, 2, 10, QLatin1Char('0'));
    }
  }
  return QStringLiteral("%1%2_S_%3_%4_%5_MO.rnx")
      .arg(st + QStringLiteral("00") + cc, suffix, when, period, sampling);
}

QString kvtRinexFiles::longNavFileName(const QString& station, const QString& countryCode, const QDateTime& start,
                                       int periodMinutes, const QString& suffix) {
  // The observation file's name without its sampling field, of type MN.
  QString name = longFileName(station, countryCode, start, periodMinutes, 0, suffix);
  name.replace(name.size() - QStringLiteral("_00U_MO.rnx").size(), QStringLiteral("_00U_MO.rnx").size(),
               QStringLiteral("_MN.rnx"));
  return name;
}

void kvtRinexFiles::resolveFileName(const QDateTime& t, bool following) {
  const QString& path = rinexDir;
  const QString& interval = intervalSetting;
  const int h = t.time().hour();
  const int m = t.time().minute();
  const QChar hourLetter(QLatin1Char(char('A' + h)));
  QDateTime nextFullHour = t;
  nextFullHour.setTime(QTime(0, 0));
  nextFullHour = nextFullHour.addSecs(3600 * (h + 1));

  QString intervalPart;
  QDateTime start = t;  // of the interval
  int periodMinutes = 1440;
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
    start.setTime(QTime(h, startMinute));
    periodMinutes = n;
  } else if (interval == QLatin1String("1 hour")) {
    intervalPart = QString(hourLetter);
    nextCloseEpoch = nextFullHour;
    start.setTime(QTime(h, 0));
    periodMinutes = 60;
  } else {
    intervalPart = QStringLiteral("0");
    QDateTime next = t;
    next.setTime(QTime(0, 0));
    nextCloseEpoch = next.addDays(1);
    start.setTime(QTime(0, 0));
  }

  const QString dayOfYear = QStringLiteral("%1").arg(t.date().dayOfYear(), 3, 10, QLatin1Char('0'));
  const QString year = QStringLiteral("%1").arg(t.date().year() % 100, 2, 10, QLatin1Char('0'));
  const QString name = path + stationPart + dayOfYear + intervalPart + suffix + QLatin1Char('.') + year +
                       QLatin1Char(fileType);
  intervalKey = QFile::encodeName(name);
  if (version == 3 && fileType != 'O') {
    rinexFileName = QFile::encodeName(path + longNavFileName(stationPart, country, start, periodMinutes, suffix));
  } else if (version == 3) {
    // Every epoch of the stream kept: the stream's own rate, 1 Hz until it is seen.
    const qint64 samplingMs = sampling > 0 ? qint64(sampling) * 1000 : (epochStepMs > 0 ? epochStepMs : 1000);
    rinexFileName =
        QFile::encodeName(path + longFileName(stationPart, country, start, periodMinutes, samplingMs, suffix));
  } else {
    rinexFileName = intervalKey;
  }
  if (following && version == 3 && fileType == 'O') {
    // A file that follows another of its interval: its name tells the minute it begins;
    // where a file has that name already, a number after the station tells them apart.
    const qint64 samplingMs = sampling > 0 ? qint64(sampling) * 1000 : (epochStepMs > 0 ? epochStepMs : 1000);
    QDateTime begins = t;
    begins.setTime(QTime(h, m));
    for (int n = 1; n < 1000; ++n) {
      const QString more = n == 1 ? suffix : suffix + QStringLiteral("_%1").arg(n);
      const QString name = path + longFileName(stationPart, country, begins, periodMinutes, samplingMs, more);
      if (!QFile::exists(name)) {
        rinexFileName = QFile::encodeName(name);
        break;
      }
    }
  }
}

void kvtRinexFiles::finish() {
  if (headerWritten || outStream.isOpen()) {
    closeFile();
  }
  lock.reset();
}

bool kvtRinexFiles::takeLock() {
  if (lock != nullptr) {
    return true;
  }
  const QString files = rinexDir + stationPart + suffix;
  auto candidate = std::make_unique<QLockFile>(rinexDir + QLatin1Char('.') + stationPart + suffix +
                                               (version == 3 ? QStringLiteral(".rinex3") : QStringLiteral(".rinex2")) +
                                               (fileType == 'O' ? QString() : QStringLiteral("nav") + QLatin1Char(fileType)) +
                                               QStringLiteral(".lock"));
  // A lock is stale only when its process is gone, however old it is.
  candidate->setStaleLockTime(0);
  if (candidate->tryLock(0)) {
    lock = std::move(candidate);
    if (lockRefused) {
      logMessage(stationID + ": RINEX files " + QFile::encodeName(files) + " taken over");
    }
    lockRefused = false;
    return true;
  }
  if (candidate->error() != QLockFile::LockFailedError) {
    return true;  // a directory that cannot be written: the file's opening says why
  }
  if (!lockRefused) {
    lockRefused = true;
    qint64 pid = 0;
    QString host;
    QString application;
    QByteArray owner = "another writer";
    if (candidate->getLockInfo(&pid, &host, &application)) {
      owner += " (process " + QByteArray::number(pid) + " on " + kvtPrintable(host.toUtf8()) + ')';
    }
    kvtReportFailure(stationID + ": RINEX files " + QFile::encodeName(files) + "... are written by " + owner +
                     ": this stream writes none of them until they are free");
  }
  return false;
}

void kvtRinexFiles::closeFile() {
  headerWritten = false;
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

void kvtRinexFiles::startDownload(bool wantSkeleton) {
  download = std::make_unique<SkeletonDownload>();
  SkeletonDownload* d = download.get();
  d->wantSkeleton = wantSkeleton;
  const QUrl url = mountPoint;
  // With the caster's table cached already (one stream of the caster has read it), the
  // look-up needs no network: it is done here, and a thread is started only for a
  // skeleton to download. Its result is taken over like that of a download that ended.
  QStringList table;
  kvtRinexSource* source = kvtRinexSource::installed();
  if (source == nullptr || source->cachedTable(mountPoint, table)) {
    QUrl skeletonUrl;
    SkeletonResult looked;
    looked.tableRead = source != nullptr;  // without a source there is no table to tell
    if (!lookUpSkeleton(table, mountPoint, wantSkeleton, looked, skeletonUrl)) {
      d->result = std::move(looked);
      d->done.store(true);
      return;
    }
  }
  d->thread.reset(QThread::create([d, url, wantSkeleton] {
    {
      QMutexLocker lock(&d->wakeMutex);
      d->dispatcher = QThread::currentThread()->eventDispatcher();
    }
    d->result = fetchSkeleton(url, wantSkeleton);
    {
      QMutexLocker lock(&d->wakeMutex);
      d->dispatcher = nullptr;
    }
    d->done.store(true);
  }));
  d->thread->start();
}

bool kvtRinexFiles::openFile(const QDateTime& nominalTime, bool following) {
  resolveFileName(nominalTime, following);
  outStream.close();
  headerWritten = false;
  headerPending = false;

  // The long names carry the country code of the stream's source-table entry: the table
  // is looked at before the first file is named (once per interval until it is read).
  if (version == 3 && !countryKnown && countryTriedFor != intervalKey) {
    countryTriedFor = intervalKey;
    startDownload(false);
    return false;
  }

  const QString fileName = QFile::decodeName(rinexFileName);
  const QString directory = QFileInfo(fileName).path();
  // A directory already reported as unusable is not reported again for every stream.
  const bool quiet = !quietDirectory && !kvtEnsureDirectory(directory, QByteArrayLiteral("RINEX directory"));

  if (!takeLock()) {
    headerWritten = true;  // the interval's epochs are lost; the next file tries again
    return true;
  }

  // A following file (the one after a file whose header lacked a signal) is always new.
  if (!following && QFile::exists(fileName) && (reconnectFlag || append)) {
    reconnectFlag = false;
    switch (prepareContinuation(fileName, version, stationID, fileType)) {
      case Continuation::Continue:
        if (outStream.open(fileName, true, quiet)) {
          headerWritten = true;
        }
        return true;
      case Continuation::Unusable:
        headerWritten = true;  // not written into: the interval's epochs are lost
        return true;
      case Continuation::Anew:
        break;  // a new file with its header
    }
  }

  if (fileType == 'O' && !readPersonalSkeleton()) {
    const QDate today = kvtClock::currentDateTime().date();
    if ((!skeletonDate.isValid() || skeletonDate != today) && skeletonTriedFor != intervalKey) {
      skeletonTriedFor = intervalKey;
      startDownload(true);
      return false;
    }
  }

  if (!outStream.open(fileName, false, quiet)) {
    return true;  // tried again with the next epoch
  }
  headerPending = true;
  headerWritten = true;
  return true;
}

void kvtRinexFiles::write(const QByteArray& unit) {
  if (outStream.isOpen()) {
    if (outStream.write(unit)) {
      headerPending = false;
    }
  } else {
    outStream.dropUnit();
  }
}

QByteArray kvtRinexFiles::streamCommentLine() const {
  const QString comment = QString::fromLatin1(streamFormat) + QLatin1Char(' ') +
                          mountPoint.host() + mountPoint.path();
  return comment.leftJustified(60, QLatin1Char(' '), true).toLatin1() + "COMMENT";
}

QByteArray kvtRinexFiles::nmeaCommentLine(const QByteArray& latitude, const QByteArray& longitude) {
  const QString position = QStringLiteral("NMEA LAT=") + QString::fromLatin1(latitude) +
                           QStringLiteral(" LONG=") + QString::fromLatin1(longitude);
  return position.leftJustified(60, QLatin1Char(' '), true).toLatin1() + "COMMENT";
}

QString kvtRinexFiles::skeletonLine(const QString& label) const {
  for (const QString& line : headerLines) {
    if (line.mid(60).startsWith(label)) {
      return line;
    }
  }
  return QString();
}

bool kvtRinexFiles::readPersonalSkeleton() {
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

bool kvtRinexFiles::downloadDone() const {
  return download != nullptr && download->done.load();
}

void kvtRinexFiles::finishDownload(bool giveUp, bool quiet, std::size_t held) {
  if (giveUp) {
    download->stop();
  }
  if (download->thread != nullptr) {
    download->thread->wait();
  }
  SkeletonResult& result = download->result;
  if (giveUp) {
    if (quiet) {
      download.reset();
      return;
    }
    logMessage(stationID + ": RINEX skeleton download given up: " +
               QByteArray::number(qulonglong(held)) + " records waiting for it");
  } else {
    if (result.tableRead && !countryKnown) {
      countryKnown = true;
      if (!result.country.isEmpty()) {
        country = result.country;
      }
    }
    if (download->wantSkeleton) {
      if (result.connected) {
        headerLines = result.lines;
      }
      if (result.success) {
        skeletonDate = kvtClock::currentDateTime().date();
      }
    }
    if (!result.problem.isEmpty()) {
      logMessage(stationID + ": " + result.problem);
    }
  }
  download.reset();
}
