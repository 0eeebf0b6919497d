#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class kvtOutputFile;

// How much of the log a line is: standard error can be limited to warnings and errors.
enum class kvtLogLevel { Info, Warning, Error };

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
  // Lines below this level are not echoed to standard error (they still reach the log
  // file; with no log file that can be opened, standard error keeps every line).
  void setStderrLevel(kvtLogLevel level);
  // The level of a message: errors are the failures said through slotError; a message is
  // informational when it is one of the lines that tell what runs (start, stop, reload,
  // status endpoint, descriptor limit, a stream that delivers or is back, NATS connected),
  // and a warning otherwise (whatever went wrong with a stream, a record, a file).
  static kvtLogLevel levelOf(const QByteArray& msg);
  // The stamp that begins a log line, by "logTimeFormat": "yy-MM-dd hh:mm:ss " in local
  // time, or ISO 8601 in UTC ("2027-01-05T00:40:42Z "). The window's log view uses it too.
  QByteArray stampNow();
  static QByteArray stamp(const QDateTime& utcNow, bool utc);
  // The log file is chosen anew at the next message and continued (a reload).
  void reopenLog();

  // A line that is never condensed (the start, stop and reload lines).
  void logAlways(const QByteArray& msg);

  // The same message is written at most once a minute: its repeats within the minute are
  // counted and said in one line when the minute is over.
  static constexpr qint64 repeatWindowMs = 60000;

signals:
  // Every failure passed to slotError, for a log view that shows them as well.
  void newError(QByteArray msg);

public slots:
  void slotMessage(QByteArray msg);
  // Writes the count of every message whose minute is over (a timer calls it), or of every
  // message with repeats (the end of a run).
  void flushRepeats(bool all = false);
  // A failure someone must see: the log line, and the same line on standard error.
  void slotError(QByteArray msg);
  void quit();

private:
  void openLog();
  QByteArray stampedLine(const QByteArray& msg) const;
  void writeLine(const QByteArray& line, bool toStderr, kvtLogLevel level);

  std::unique_ptr<QCoreApplication> ownedApp;
  std::unique_ptr<kvtOutputFile> logFile;
  bool logFileFlag = false;
  bool logToStderr = false;  // no log file could be opened: every line goes to standard error
  bool echoToStderr = false;  // every line goes to standard error as well
  kvtLogLevel stderrLevel = kvtLogLevel::Info;  // of the echo
  bool utcStamps = false;     // "logTimeFormat" utc
  QString version;
  // True when msg is a repeat within its minute (counted, not to be written).
  bool countRepeat(const QByteArray& msg, kvtLogLevel level);

  struct Repeat {
    qint64 sinceMs = 0;  // when the minute began (the line written then)
    qint64 count = 0;    // repeats not written since
    kvtLogLevel level = kvtLogLevel::Info;
  };
  QHash<QByteArray, Repeat> repeats;
  // Guards the log file, the flags above and the repeats, and orders whole lines in the log;
  // held across the line's write to the log file.
  QMutex mutex;
};

// Reports a failure of an output or of the set-up: through kvtApp::slotError when there is
// an application object (queued when called from another thread), else on standard error.
void kvtReportFailure(const QByteArray& msg);

// Writes the bytes to standard error in one write.
void kvtWriteStderr(const QByteArray& bytes);
