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
  if (!QCoreApplication::instance()) {
    if (GUIenabled && guiFactory) {
      ownedApp.reset(guiFactory(argc, argv));
    } else {
      ownedApp = std::make_unique<QCoreApplication>(argc, argv);
    }
  }
  theApp = this;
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
  QString path = settings.value(QStringLiteral("logFile")).toString();
  if (path.isEmpty()) {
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
}

QByteArray kvtApp::stampedLine(const QByteArray& msg) const {
  const QDateTime now = kvtClock::currentDateTime();
  QByteArray line = now.toString(QStringLiteral("yy-MM-dd hh:mm:ss ")).toLatin1();
  line.append(msg.constData(), static_cast<int>(qstrnlen(msg.constData(), msg.size())));
  line.append('\n');
  return line;
}

void kvtApp::writeLine(const QByteArray& line, bool toStderr) {
  bool onStderr = false;
  if (logFile && !logFile->write(line)) {
    // A line the log cannot take is not lost: it goes to standard error.
    kvtWriteStderr(line);
    onStderr = true;
  }
  if (!onStderr && (toStderr || logToStderr || echoToStderr)) {
    kvtWriteStderr(line);
  }
}

namespace {
QByteArray repeatedText(qint64 count) {
  return count == 1 ? QByteArrayLiteral(" (repeated once within a minute)")
                    : " (repeated " + QByteArray::number(count) + " times within a minute)";
}
}  // namespace

bool kvtApp::countRepeat(const QByteArray& msg) {
  const qint64 now = kvtClock::currentDateTimeUtc().toMSecsSinceEpoch();
  const QByteArray key(msg.constData(), qsizetype(qstrnlen(msg.constData(), size_t(msg.size()))));
  auto it = repeats.find(key);
  if (it != repeats.end() && now - it->sinceMs < repeatWindowMs && now >= it->sinceMs) {
    ++it->count;
    return true;
  }
  if (it != repeats.end() && it->count > 0) {
    writeLine(stampedLine(key + repeatedText(it->count)), false);
  }
  repeats.insert(key, Repeat{now, 0});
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
      writeLine(stampedLine(it.key() + repeatedText(it->count)), false);
    }
    it = repeats.erase(it);
  }
}

void kvtApp::logAlways(const QByteArray& msg) {
  QMutexLocker lock(&mutex);
  if (!logFileFlag) {
    openLog();
  }
  writeLine(stampedLine(msg), false);
}

void kvtApp::slotMessage(QByteArray msg) {
  QMutexLocker lock(&mutex);
  if (!logFileFlag) {
    openLog();
  }
  if (countRepeat(msg)) {
    return;
  }
  writeLine(stampedLine(msg), false);
}

void kvtApp::slotError(QByteArray msg) {
  {
    QMutexLocker lock(&mutex);
    if (!logFileFlag) {
      openLog();
    }
    if (countRepeat(msg)) {
      return;
    }
    writeLine(stampedLine(msg), true);
  }
  emit newError(msg);
}
