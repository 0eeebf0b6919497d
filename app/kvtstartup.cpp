#include "app/kvtstartup.h"

#include "app/kvtsettings.h"

#include <QCoreApplication>
#include <cstring>

bool kvtNoWindowRequested(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-nw") == 0) {
      return true;
    }
  }
  return false;
}

void kvtNameStore() {
  QCoreApplication::setOrganizationName(QString::fromLatin1(kvtSettings::organizationName));
  QCoreApplication::setOrganizationDomain(QString::fromLatin1(kvtSettings::organizationDomain));
  QCoreApplication::setApplicationName(QString::fromLatin1(kvtSettings::applicationName));
}

void kvtWriteFirstRunDefaults() {
  kvtSettings settings;
  if (!settings.allKeys().isEmpty()) {
    return;  // any key at all: the store is the user's, however incomplete
  }
  settings.setValue(QStringLiteral("casterHost"), QStringLiteral("rtk2go.com"));
  settings.setValue(QStringLiteral("casterPort"), 80);
  settings.setValue(QStringLiteral("rnxIntr"), QStringLiteral("15 min"));
  settings.setValue(QStringLiteral("rnxSkel"), QStringLiteral("SKL"));
  settings.setValue(QStringLiteral("waitTime"), 2);
}
