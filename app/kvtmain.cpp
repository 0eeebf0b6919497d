#include "app/kvtapp.h"
#include "app/kvtnowindow.h"
#include "app/kvtstartup.h"
#include "ui/kvtui.h"

int main(int argc, char* argv[]) {
  const bool noWindow = kvtNoWindowRequested(argc, argv);

  kvtApp::setGuiFactory(&kvtMakeGuiApplication);
  kvtApp app(argc, argv, !noWindow);
  kvtNameStore();
  kvtWriteFirstRunDefaults();

  if (noWindow) {
    return kvtNoWindowRun(app);
  }
  return kvtWindowRun(app);
}
