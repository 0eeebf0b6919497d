#include "decoders/kvtzerodecoder.h"

#include "app/kvtclock.h"
#include "app/kvtsettings.h"
#include "app/kvtutils.h"

#include <QDir>

kvtZeroDecoder::kvtZeroDecoder(const QString& staID) {
  QString path = kvtSettings().value(QStringLiteral("rnxPath")).toString();
  expandEnvVar(path);
  if (!path.isEmpty() && !path.endsWith(QDir::separator())) {
    path += QDir::separator();
  }
  // A "/" in the name would lead out of the directory.
  fileName = path + QString(staID).replace(QLatin1Char('/'), QLatin1Char('_'));
  reopen();
}

kvtZeroDecoder::~kvtZeroDecoder() = default;

void kvtZeroDecoder::reopen() {
  const QDate today = kvtClock::currentDateTime().date();
  if (outFile && today == fileDate) {
    return;
  }
  outFile.reset(new QFile(fileName + QLatin1Char('_') + today.toString(QStringLiteral("yyMMdd"))));
  outFile->open(QIODevice::WriteOnly | QIODevice::Truncate);  // a failure just loses the bytes
  fileDate = today;
}

void kvtZeroDecoder::Decode(char* buffer, int bufLen) {
  reopen();
  if (outFile->isOpen()) {
    outFile->write(buffer, bufLen);
    outFile->flush();
  }
}
