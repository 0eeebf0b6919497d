/*
 * Looks for the window-less option, names and seeds the configuration store, and raises the
 * process's limit of open files. The option scan reads plain argv, so it can run before any Qt
 * object exists. The result of kvtRaiseOpenFileLimit can go straight into kvtOpenFileLimitMessage,
 * which words a negative limit as none.
 */
#include "app/kvtstartup.h"

#include "app/kvtsettings.h"

#include <QCoreApplication>
#include <cstring>

#include <sys/resource.h>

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

long long kvtRaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return -1;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The new value is taken over only on success, so a refused request returns the old soft
    // limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return -1;
  }
  return static_cast<long long>(limit.rlim_cur);
}

QByteArray kvtOpenFileLimitMessage(long long limit, int perStream) {
  if (limit < 0) {
    return QByteArrayLiteral("Open files: no limit");
  }
  // Standard streams, the log, the ASCII file, the binary port and its clients and the
  // toolkit's own descriptors come first.
  constexpr long long reserved = 64;
  // Limit 1024 with perStream 2 gives (1024 - 64) / 2 = 480 streams. A limit below 64 gives 0, and
  // a perStream of 0 counts as 1, which avoids a division by zero.
  const long long streams = qMax(0LL, limit - reserved) / qMax(perStream, 1);
  return "Open files: limit " + QByteArray::number(limit) + ", room for " +
         QByteArray::number(streams) + " streams";
}
