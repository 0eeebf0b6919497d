#pragma once

#include "core/kvtoutput.h"
#include "decoders/gpsdecoder.h"

#include <QDate>
#include <QString>

#include <memory>

// Raw pass-through: decodes nothing and writes the stream's bytes unchanged into one file
// per local day, <rnxPath>/<station>_yyMMdd, rolled over on the first block after midnight.
// A day's file is continued, never emptied, when the stream or the program starts again.
class kvtZeroDecoder : public GPSDecoder {
public:
  explicit kvtZeroDecoder(const QString& staID);
  kvtZeroDecoder(const kvtZeroDecoder&) = delete;
  kvtZeroDecoder& operator=(const kvtZeroDecoder&) = delete;
  ~kvtZeroDecoder() override;

  void Decode(char* buffer, int bufLen) override;
  // Makes sure that the open file is the one of the current local date.
  void reopen();

private:
  QString directory;  // "rnxPath" expanded; empty for the working directory
  QString fileName;   // directory + station name, without the date suffix
  bool off = false;   // "rnxPath" expands to nothing: no raw file
  std::unique_ptr<kvtOutputFile> outFile;  // receives whole blocks
  QDate fileDate;
};
