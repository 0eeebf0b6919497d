#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

// The program's application object: the Qt application (a display-less QCoreApplication
// without a window, a QApplication from the window layer with one), the version text and
// the log sink that every component sends its messages to.
class kvtApp : public QObject {
  Q_OBJECT

public:
  // The window layer registers how to make a graphical application; the core never
  // links Qt Widgets.
  using GuiFactory = QCoreApplication* (*)(int& argc, char** argv);
  static void setGuiFactory(GuiFactory factory);

  // Uses an application object that exists already (tests), otherwise creates one.
  kvtApp(int& argc, char* argv[], bool GUIenabled);
  ~kvtApp() override;

  static kvtApp* instance();
  static const char* const versionText;

  QString kvtVersion() const { return version; }
  int exec();

public slots:
  void slotMessage(QByteArray msg);
  void quit();

private:
  std::unique_ptr<QCoreApplication> ownedApp;
  std::unique_ptr<QFile> logFile;
  bool logFileFlag = false;
  QString version;
  QMutex mutex;
};
