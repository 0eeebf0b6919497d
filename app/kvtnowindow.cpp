#include "app/kvtnowindow.h"

#include "app/kvtapp.h"

int kvtNoWindowRun(kvtApp& app) {
  Q_UNUSED(app);
  return 0;
}
