#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class kvtOutputFile;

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

  // Every log line also goes to standard error, in the same format (the run without a
  // window, whose standard error a service manager keeps).
  void setEchoToStderr(bool echo);
  // The log file is chosen anew at the next message and continued (a reload).
  void reopenLog();

signals:
  // Every failure passed to slotError, for a log view that shows them as well.
  void newError(QByteArray msg);

public slots:
  void slotMessage(QByteArray msg);
  // A failure someone must see: the log line, and the same line on standard error.
  void slotError(QByteArray msg);
  void quit();

private:
  void openLog();
  QByteArray stampedLine(const QByteArray& msg) const;
  void writeLine(const QByteArray& line, bool toStderr);

  std::unique_ptr<QCoreApplication> ownedApp;
  std::unique_ptr<kvtOutputFile> logFile;
  bool logFileFlag = false;
  bool logToStderr = false;  // no log file could be opened: every line goes to standard error
  bool echoToStderr = false;  // every line goes to standard error as well
  QString version;
  QMutex mutex;
};

// Reports a failure of an output or of the set-up: through kvtApp::slotError when there is
// an application object (queued when called from another thread), else on standard error.
void kvtReportFailure(const QByteArray& msg);

// Writes the bytes to standard error in one write.
void kvtWriteStderr(const QByteArray& bytes);
