#pragma once

#include "decoders/gpsdecoder.h"

#include <QDate>
#include <QFile>
#include <QString>

#include <memory>

// Raw pass-through: decodes nothing and writes the stream's bytes unchanged into one file
// per local day, <rnxPath>/<station>_yyMMdd, rolled over on the first block after midnight.
class kvtZeroDecoder : public GPSDecoder {
public:
  explicit kvtZeroDecoder(const QString& staID);
  ~kvtZeroDecoder() override;

  void Decode(char* buffer, int bufLen) override;
  // Makes sure that the open file is the one of the current local date.
  void reopen();

private:
  QString fileName;  // directory + station name, without the date suffix
  std::unique_ptr<QFile> outFile;
  QDate fileDate;
};
