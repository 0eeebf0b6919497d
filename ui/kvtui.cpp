#include "ui/kvtui.h"

#include "core/kvtapp.h"
#include "core/kvtsettings.h"
#include "chain/kvtstartup.h"
#include "ui/kvtwindow.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

#include <unistd.h>

namespace {

QtMessageHandler previousHandler = nullptr;

// The toolkit ends the process with a fatal message when it reaches no display; its own
// text suggests reinstalling, which never helps. Said plainly instead, with status 2.
void displayFailureHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  if (type == QtFatalMsg) {
    const QByteArray display = qgetenv("DISPLAY");
    kvtPrintError(QStringLiteral("cannot open the window: no display could be reached%1; to run "
                                 "without a window use -nw")
                      .arg(display.isEmpty() ? QString()
                                             : QStringLiteral(" at DISPLAY=") + QString::fromLocal8Bit(display)));
    ::_exit(kvtExit::unusable);
  }
  if (previousHandler) {
    previousHandler(type, context, msg);
  }
}

}  // namespace

// Outside any namespace: the macro declares the resource's initializer.
static void initKvtResource() {
  Q_INIT_RESOURCE(kvt);
}

void kvtInitResources() {
  static const bool done = (initKvtResource(), true);
  Q_UNUSED(done);
}

QCoreApplication* kvtMakeGuiApplication(int& argc, char** argv) {
  previousHandler = qInstallMessageHandler(&displayFailureHandler);
  auto* app = new QApplication(argc, argv);
  qInstallMessageHandler(previousHandler);
  return app;
}

int kvtWindowRun(kvtApp& app) {
  kvtInitResources();
  {
    kvtSettings settings;
    const QString fontString = settings.value(QStringLiteral("font")).toString();
    QFont font;
    if (!fontString.isEmpty() && font.fromString(fontString)) {
      QApplication::setFont(font);
    }
  }
  QApplication::setWindowIcon(QIcon(QStringLiteral(":ntrip-logo.png")));

  kvtWindow window;
  window.show();
  return app.exec();
}
