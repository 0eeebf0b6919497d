#include "decoders/kvtzerodecoder.h"

#include "app/kvtclock.h"
#include "app/kvtsettings.h"
#include "app/kvtutils.h"

#include <QDir>

kvtZeroDecoder::kvtZeroDecoder(const QString& staID) {
  QString path = kvtSettings().value(QStringLiteral("rnxPath")).toString();
  expandEnvVar(path);
  directory = path;
  if (!path.isEmpty() && !path.endsWith(QDir::separator())) {
    path += QDir::separator();
  }
  // A "/" in the name would lead out of the directory.
  fileName = path + QString(staID).replace(QLatin1Char('/'), QLatin1Char('_'));
  outFile = std::make_unique<kvtOutputFile>(staID.toLatin1() + ": raw file", QByteArrayLiteral("blocks"));
  reopen();
}

kvtZeroDecoder::~kvtZeroDecoder() = default;

void kvtZeroDecoder::reopen() {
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

void kvtZeroDecoder::Decode(char* buffer, int bufLen) {
  reopen();
  // One write per block: the file never ends inside a block that failed.
  outFile->write(buffer, bufLen);
}
