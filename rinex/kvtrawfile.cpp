#include "rinex/kvtrawfile.h"

#include "core/kvtclock.h"
#include "core/kvtsettings.h"
#include "core/kvtutils.h"

#include <QDir>

kvtRawFile::kvtRawFile(const QString& staID) {
  kvtSettings settings;
  QString path = settings.expandedPath(QStringLiteral("rnxPath"), "no RINEX or raw files");
  // Empty as configured: the working directory; empty once expanded: no raw file at all.
  off = path.isEmpty() && !settings.value(QStringLiteral("rnxPath")).toString().isEmpty();
  directory = path;
  if (!path.isEmpty() && !path.endsWith(QDir::separator())) {
    path += QDir::separator();
  }
  // No character of the name may lead out of the directory or end the name early.
  fileName = path + kvtFileNamePart(staID.toLatin1());
  outFile = std::make_unique<kvtOutputFile>(staID.toLatin1() + ": raw file", QByteArrayLiteral("blocks"));
  reopen();
}

kvtRawFile::~kvtRawFile() = default;

void kvtRawFile::reopen() {
  if (off) {
    return;
  }
  const QDate today = kvtClock::currentDateTime().date();
  if (outFile->isOpen() && today == fileDate) {
    return;
  }
  // A file that could not be opened is tried again with every block.
  const bool quiet = !directory.isEmpty() &&
                     !kvtEnsureDirectory(directory, QByteArrayLiteral("RINEX directory"));
  // Appended: a restart on the same day keeps what the earlier run saved.
  outFile->open(fileName + QLatin1Char('_') + today.toString(QStringLiteral("yyMMdd")), true, quiet);
  fileDate = today;
}

void kvtRawFile::write(const char* data, qint64 size) {
  if (off) {
    return;
  }
  reopen();
  // One write per block: the file never ends inside a block that failed.
  outFile->write(data, size);
}
