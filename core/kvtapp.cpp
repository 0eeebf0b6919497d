/*
 * Runs the application object and the program's log. A message gets a level, is checked against
 * recent identical ones, and is then stamped and written to the log file, standard error or both.
 * The settings are read when the first message needs them, not at construction, and again after
 * the log has been reopened. One mutex guards the log state and the table of repeats, because
 * messages may come from several threads; the helpers that open, count and write expect their
 * caller to hold it.
 */
#include "core/kvtapp.h"

#include "core/kvtclock.h"
#include "core/kvtoutput.h"
#include "core/kvtsettings.h"
#include "core/kvtutils.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <unistd.h>

namespace {
kvtApp::GuiFactory guiFactory = nullptr;
kvtApp* theApp = nullptr;
}  // namespace

const char* const kvtApp::versionText = "KVT 1.4";

void kvtApp::setGuiFactory(GuiFactory factory) {
  guiFactory = factory;
}

kvtApp::kvtApp(int& argc, char* argv[], bool GUIenabled) : version(QString::fromLatin1(versionText)) {
  // An application object that already exists is used as it is. The GUI factory has an effect only
  // if it was set before this constructor runs.
  if (!QCoreApplication::instance()) {
    if (GUIenabled && guiFactory) {
      ownedApp.reset(guiFactory(argc, argv));
    } else {
      ownedApp = std::make_unique<QCoreApplication>(argc, argv);
    }
  }
  theApp = this;
  // Fires only while the event loop runs. It reports the repeats of a message that never comes
  // again, within about 5 s of the end of their window.
  auto* repeatTimer = new QTimer(this);
  connect(repeatTimer, &QTimer::timeout, this, [this] { flushRepeats(); });
  repeatTimer->start(5000);
}

kvtApp::~kvtApp() {
  if (theApp == this) {
    theApp = nullptr;
  }
  logFile.reset();  // closes the log before the application goes
}

kvtApp* kvtApp::instance() {
  return theApp;
}

int kvtApp::exec() {
  return QCoreApplication::exec();
}

void kvtApp::quit() {
  QCoreApplication::quit();
}

// Callable from any thread. Without an application object the text goes straight to standard
// error, unstamped. From another thread it is queued, so it is logged once the application's event
// loop gets to it, and newError is emitted on that thread. The slot is looked up by its name at
// run time, so renaming it would still compile.
void kvtReportFailure(const QByteArray& msg) {
  kvtApp* app = kvtApp::instance();
  if (!app) {
    kvtWriteStderr(msg + '\n');
    return;
  }
  if (QThread::currentThread() == app->thread()) {
    app->slotError(msg);
  } else {
    QMetaObject::invokeMethod(app, "slotError", Qt::QueuedConnection, Q_ARG(QByteArray, msg));
  }
}

void kvtWriteStderr(const QByteArray& bytes) {
  qsizetype done = 0;
  // write() may take only part of the bytes, so the loop goes on from where it stopped. An
  // interrupted call is repeated; after any other error the rest is dropped, as there is nowhere
  // left to report it.
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += n;
  }
}

void kvtApp::setEchoToStderr(bool echo) {
  QMutexLocker lock(&mutex);
  echoToStderr = echo;
}

void kvtApp::setStderrLevel(kvtLogLevel level) {
  QMutexLocker lock(&mutex);
  stderrLevel = level;
}

kvtLogLevel kvtApp::levelOf(const QByteArray& msg) {
  // Lines of the run itself, said by no stream.
  static const char* const runLines[] = {
      "============ ", "Reload: ", "Status on http", "Open files: ", "Merging the records",
      "NATS: connected to", "NATS: reconnected to"};
  // Lines of a stream ("NAME: ...") that tell it works.
  static const char* const streamLines[] = {"Get Data in ", "Back after reconnecting"};
  for (const char* start : runLines) {
    if (msg.startsWith(start)) {
      return kvtLogLevel::Info;
    }
  }
  // Only the text after the first ": " counts. In "ABCD: Get Data in 2 s" the colon is at 4, so
  // the comparison starts at 6 and gives Info. Whatever matches neither list is a Warning.
  const qsizetype colon = msg.indexOf(": ");
  if (colon > 0) {
    const QByteArrayView text = QByteArrayView(msg).sliced(colon + 2);
    for (const char* start : streamLines) {
      if (text.startsWith(start)) {
        return kvtLogLevel::Info;
      }
    }
  }
  return kvtLogLevel::Warning;
}

QByteArray kvtApp::stamp(const QDateTime& utcNow, bool utc) {
  if (utc) {
    return utcNow.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z' ")).toLatin1();
  }
  return utcNow.toLocalTime().toString(QStringLiteral("yy-MM-dd hh:mm:ss ")).toLatin1();
}

QByteArray kvtApp::stampNow() {
  QMutexLocker lock(&mutex);
  // Opening the log is also what reads the stamp format, so it has to come before the first stamp.
  if (!logFileFlag) {
    openLog();
  }
  return stamp(kvtClock::currentDateTimeUtc(), utcStamps);
}

void kvtApp::reopenLog() {
  QMutexLocker lock(&mutex);
  logFile.reset();
  logFileFlag = false;
  logToStderr = false;
}

void kvtApp::openLog() {
  // The log file is chosen once, at the first message.
  logFileFlag = true;
  kvtSettings settings;
  const QString timeFormat = settings.value(QStringLiteral("logTimeFormat")).toString().trimmed().toLower();
  utcStamps = timeFormat == QLatin1String("utc");
  QByteArray timeProblem;
  if (!timeFormat.isEmpty() && !utcStamps && timeFormat != QLatin1String("local")) {
    timeProblem = "Setting \"logTimeFormat\" " + kvtSettingText(timeFormat) +
                  " is neither local nor utc, taken as local";
  }
  QString path = settings.value(QStringLiteral("logFile")).toString();
  if (path.isEmpty()) {
    if (!timeProblem.isEmpty()) {
      writeLine(stampedLine(timeProblem), true, kvtLogLevel::Error);
    }
    return;
  }
  expandEnvVar(path);
  // The log cannot report its own failures: they go to standard error, with the lines
  // that could not be written.
  logFile = std::make_unique<kvtOutputFile>(
      QByteArrayLiteral("Log file"), QByteArrayLiteral("lines"),
      [this](const QByteArray& msg) { kvtWriteStderr(stampedLine(msg)); });
  if (!logFile->open(path, settings.appendFiles(), true)) {
    kvtWriteStderr(stampedLine("Log file " + QFile::encodeName(path) + ": cannot open (" +
                               logFile->errorText() + "), messages go to standard error only"));
    logFile.reset();
    logToStderr = true;
  }
  // Held back until now so that the complaint lands in the log file just opened.
  if (!timeProblem.isEmpty()) {
    writeLine(stampedLine(timeProblem), true, kvtLogLevel::Error);
  }
}

QByteArray kvtApp::stampedLine(const QByteArray& msg) const {
  QByteArray line = stamp(kvtClock::currentDateTimeUtc(), utcStamps);
  // The text ends at its first NUL byte, or at its size if it has none.
  line.append(msg.constData(), static_cast<int>(qstrnlen(msg.constData(), msg.size())));
  line.append('\n');
  return line;
}

void kvtApp::writeLine(const QByteArray& line, bool toStderr, kvtLogLevel level) {
  bool onStderr = false;
  if (logFile && !logFile->write(line)) {
    // A line the log cannot take is not lost: it goes to standard error.
    kvtWriteStderr(line);
    onStderr = true;
  }
  // A line the log file refused has already been printed, so it is not printed twice.
  if (!onStderr && (toStderr || logToStderr || (echoToStderr && level >= stderrLevel))) {
    kvtWriteStderr(line);
  }
}

namespace {
QByteArray repeatedText(qint64 count) {
  return count == 1 ? QByteArrayLiteral(" (repeated once within a minute)")
                    : " (repeated " + QByteArray::number(count) + " times within a minute)";
}
}  // namespace

bool kvtApp::countRepeat(const QByteArray& msg, kvtLogLevel level) {
  const qint64 now = kvtClock::currentDateTimeUtc().toMSecsSinceEpoch();
  const QByteArray key(msg.constData(), qsizetype(qstrnlen(msg.constData(), size_t(msg.size()))));
  auto it = repeats.find(key);
  // The window starts at the first line and repeats do not extend it. A clock set back ends it
  // too; otherwise the negative difference would silence the message until the clock had caught
  // up.
  if (it != repeats.end() && now - it->sinceMs < repeatWindowMs && now >= it->sinceMs) {
    ++it->count;
    return true;
  }
  // The old window's repeats are told before the message itself is written again: one line and two
  // suppressed repeats give "(repeated 2 times within a minute)".
  if (it != repeats.end() && it->count > 0) {
    writeLine(stampedLine(key + repeatedText(it->count)), false, it->level);
  }
  repeats.insert(key, Repeat{now, 0, level});
  return false;
}

void kvtApp::flushRepeats(bool all) {
  QMutexLocker lock(&mutex);
  const qint64 now = kvtClock::currentDateTimeUtc().toMSecsSinceEpoch();
  for (auto it = repeats.begin(); it != repeats.end();) {
    if (!all && now - it->sinceMs < repeatWindowMs && now >= it->sinceMs) {
      ++it;
      continue;
    }
    if (it->count > 0) {
      if (!logFileFlag) {
        openLog();
      }
      writeLine(stampedLine(it.key() + repeatedText(it->count)), false, it->level);
    }
    // Entries without repeats go as well, which keeps the table from growing with every different
    // message.
    it = repeats.erase(it);
  }
}

void kvtApp::logAlways(const QByteArray& msg) {
  QMutexLocker lock(&mutex);
  if (!logFileFlag) {
    openLog();
  }
  writeLine(stampedLine(msg), false, kvtLogLevel::Info);
}

void kvtApp::slotMessage(QByteArray msg) {
  QMutexLocker lock(&mutex);
  if (!logFileFlag) {
    openLog();
  }
  const kvtLogLevel level = levelOf(msg);
  if (countRepeat(msg, level)) {
    return;
  }
  writeLine(stampedLine(msg), false, level);
}

// The lock is released before newError is emitted, so that a directly connected slot may log
// something itself. A suppressed repeat emits nothing.
void kvtApp::slotError(QByteArray msg) {
  {
    QMutexLocker lock(&mutex);
    if (!logFileFlag) {
      openLog();
    }
    if (countRepeat(msg, kvtLogLevel::Error)) {
      return;
    }
    writeLine(stampedLine(msg), true, kvtLogLevel::Error);
  }
  emit newError(msg);
}
