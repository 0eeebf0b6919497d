/*
 * Finds recorded data, the built executable and peer programs for tests, and rewrites the settings
 * file. The lookups report a miss as an empty value and leave the caller to fail or skip, whereas
 * a settings file that cannot be written aborts the process.
 */
#include "support/testdata.h"

#include "core/kvtsettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QtGlobal>

QString kvtTestDataPath(const QString& relative) {
  const QString path =
      QDir::cleanPath(QStringLiteral(KVT_SOURCE_DIR "/../shared/data/") + relative);
  if (!QFileInfo::exists(path)) {
    qWarning("test data missing: %s (expected beside the checkout, in ../shared/data)",
             qPrintable(path));
    return QString();
  }
  return path;
}

QByteArray kvtTestData(const QString& relative) {
  const QString path = kvtTestDataPath(relative);
  if (path.isEmpty()) {
    return QByteArray();
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return QByteArray();
  }
  return file.readAll();
}

QString kvtBinaryPath() {
#ifdef KVT_BINARY
  return QStringLiteral(KVT_BINARY);
#else
  return QString();
#endif
}

QString kvtFindProgram(const QString& name) {
  return QStandardPaths::findExecutable(name);
}

void kvtWriteConfig(const QStringList& generalLines) {
  kvtSettings::secureStore();
  QFile file(kvtSettings::fileName());
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    qFatal("cannot write %s", qPrintable(kvtSettings::fileName()));
  }
  file.write("[General]\n");
  for (const QString& line : generalLines) {
    file.write(line.toUtf8());
    file.write("\n");
  }
  file.close();
  // QSettings caches a store per process and re-reads it only when its size or time
  // changed: give every rewrite a distinct modification time.
  static qint64 generation = 0;
  // Opened again only after the close, because flushing the lines later would reset the time;
  // ReadWrite keeps the content just written.
  QFile stamp(kvtSettings::fileName());
  if (stamp.open(QIODevice::ReadWrite)) {
    // The first call stamps now - 3599 s, the second now - 3598 s, so rewrites of equal size
    // within one clock tick still differ by a second.
    stamp.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600 + ++generation),
                      QFileDevice::FileModificationTime);
  }
}
