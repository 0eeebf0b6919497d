#include "app/kvtapp.h"
#include "app/kvtnowindow.h"
#include "app/kvtsettings.h"
#include "app/kvtstartup.h"
#include "ui/kvtwindow.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

namespace {
QCoreApplication* makeGuiApplication(int& argc, char** argv) {
  return new QApplication(argc, argv);
}
}  // namespace

int main(int argc, char* argv[]) {
  const bool noWindow = kvtNoWindowRequested(argc, argv);

  kvtApp::setGuiFactory(&makeGuiApplication);
  kvtApp app(argc, argv, !noWindow);
  kvtNameStore();
  kvtWriteFirstRunDefaults();

  if (noWindow) {
    return kvtNoWindowRun(app);
  }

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
