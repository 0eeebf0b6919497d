#include "app/kvtapp.h"
#include "app/kvtclock.h"
#include "app/kvtnowindow.h"
#include "app/kvtstartup.h"
#include "ui/kvtui.h"

int main(int argc, char* argv[]) {
  const bool noWindow = kvtNoWindowRequested(argc, argv);

  // Tests of the whole program cut its network time-outs (a 60 s source-table deadline, a
  // skeleton host's 10 s of silence) to this many milliseconds, so that a misbehaving peer
  // shows its effect within seconds. Time-outs shorter than this are kept.
  const int timeoutCapMs = qEnvironmentVariableIntValue("KVT_TEST_TIMEOUT_CAP_MS");
  if (timeoutCapMs > 0) {
    kvtClock::setTimeoutHook([timeoutCapMs](int ms) { return qMin(ms, timeoutCapMs); });
  }

  kvtApp::setGuiFactory(&kvtMakeGuiApplication);
  kvtApp app(argc, argv, !noWindow);
  kvtNameStore();
  kvtWriteFirstRunDefaults();

  if (noWindow) {
    return kvtNoWindowRun(app);
  }
  return kvtWindowRun(app);
}
