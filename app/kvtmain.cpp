#include "chain/kvtcommands.h"
#include "chain/kvtnowindow.h"
#include "chain/kvtstartup.h"
#include "chain/kvtstreamrinex.h"
#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtsecret.h"
#include "core/kvtsettings.h"
#include "ui/kvtui.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QStringList>
#include <QTimer>

#include <memory>

int main(int argc, char* argv[]) {
  const bool noWindow = kvtNoWindowRequested(argc, argv);
  // Help and version are answered without a display, in either mode.
  const bool window = !noWindow && !kvtInfoRequested(argc, argv);
  if (window && !kvtDisplayConfigured(argc, argv)) {
    // A mistyped option is said as such, not as a missing display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
      arguments << QString::fromLocal8Bit(argv[i]);
    }
    kvtOptions early;
    const int status = kvtParseCommandLine(arguments, early);
    if (status >= 0) {
      return status;
    }
    kvtPrintError(QStringLiteral(
        "no display for the window (DISPLAY is not set); to run without a window use -nw"));
    return kvtExit::unusable;
  }

  // Tests of the whole program cut its network time-outs (a 60 s source-table deadline, a
  // skeleton host's 10 s of silence) to this many milliseconds, so that a misbehaving peer
  // shows its effect within seconds. Time-outs shorter than this are kept.
  const int timeoutCapMs = qEnvironmentVariableIntValue("KVT_TEST_TIMEOUT_CAP_MS");
  if (timeoutCapMs > 0) {
    kvtClock::setTimeoutHook([timeoutCapMs](int ms) { return qMin(ms, timeoutCapMs); });
  }

  kvtApp::setGuiFactory(&kvtMakeGuiApplication);
  kvtApp app(argc, argv, window);

  kvtOptions options;
  int status = kvtParseCommandLine(QCoreApplication::arguments(), options);
  if (status >= 0) {
    return status;
  }
  kvtNameStore();
  if (!options.sourceTable.isEmpty()) {
    return kvtSourceTableCommand(options.sourceTable, options.sourceTableRaw, options.configFile);
  }
  status = kvtPrepareStore(options);
  if (status >= 0) {
    return status;
  }
  if (options.printConfig) {
    return kvtPrintConfigCommand();
  }
  std::unique_ptr<QLockFile> lock;
  status = kvtLockStore(lock);
  if (status >= 0) {
    return status;
  }

  kvtConnectStreamsToRinex();
  // Keys the program does not know are said once, each in a line of its own (a misspelt
  // key would otherwise be ignored without a word): at once without a window, whose run may
  // end before its event loop; with one, when its loop starts, so that its log view has them.
  const QStringList unknownKeys = kvtSettings::unknownKeyMessages();
  // So is a password in clear text in a file that others may read.
  const QByteArray openPasswords = kvtSecret::clearTextPasswordWarning();
  const auto sayUnknownKeys = [unknownKeys, openPasswords] {
    for (const QString& line : unknownKeys) {
      kvtReportFailure(line.toUtf8());
    }
    if (!openPasswords.isEmpty()) {
      kvtReportFailure(openPasswords);
    }
  };
  if (options.noWindow) {
    app.setStderrLevel(options.logLevel);
    sayUnknownKeys();
    return kvtNoWindowRun(app, options);
  }
  QTimer::singleShot(0, &app, sayUnknownKeys);
  return kvtWindowRun(app);
}
