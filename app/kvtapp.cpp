/*
 * Creates or adopts the Qt application object and appends time-stamped lines to a log file. The
 * constructor publishes the object through a file-level pointer that instance() returns and the
 * destructor clears. The log path is read from the settings when the first message arrives, under
 * the same mutex that guards the writes.
 */
#include "app/kvtapp.h"

#include "app/kvtclock.h"
#include "app/kvtsettings.h"
#include "app/kvtutils.h"

#include <QMutexLocker>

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

void kvtApp::slotMessage(QByteArray msg) {
  QMutexLocker lock(&mutex);

  // The log file is chosen once, at the first message.
  if (!logFileFlag) {
    // Set before the path is read, so an empty path or a failed open is not tried again at each
    // message.
    logFileFlag = true;
    kvtSettings settings;
    QString path = settings.value(QStringLiteral("logFile")).toString();
    if (!path.isEmpty()) {
      expandEnvVar(path);
      logFile = std::make_unique<QFile>(path);
      logFile->open(settings.outputFileMode());  // a log that cannot be opened stays silent
    }
  }
  if (!logFile || !logFile->isOpen()) {
    return;
  }

  const QDateTime now = kvtClock::currentDateTime();
  QByteArray line = now.toString(QStringLiteral("yy-MM-dd hh:mm:ss ")).toLatin1();
  // qstrnlen ends the text at the first NUL byte, or at msg.size() when there is none.
  line.append(msg.constData(), static_cast<int>(qstrnlen(msg.constData(), msg.size())));
  line.append('\n');
  logFile->write(line);
  logFile->flush();
}
