#include "ui/kvtui.h"

#include "app/kvtapp.h"
#include "app/kvtsettings.h"
#include "ui/kvtwindow.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

// Outside any namespace: the macro declares the resource's initializer.
static void initKvtResource() {
  Q_INIT_RESOURCE(kvt);
}

void kvtInitResources() {
  static const bool done = (initKvtResource(), true);
  Q_UNUSED(done);
}

QCoreApplication* kvtMakeGuiApplication(int& argc, char** argv) {
  return new QApplication(argc, argv);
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
