#pragma once

#include "core/kvtoutput.h"

#include <QDate>
#include <QString>

#include <memory>

// The daily file of a raw pass-through stream: the stream's bytes unchanged, one file per
// local day, <rnxPath>/<station>_yyMMdd (the working directory when "rnxPath" is empty),
// rolled over on the first block after midnight. A day's file is continued, never emptied,
// when the stream or the program starts again.
class kvtRawFile {
public:
  explicit kvtRawFile(const QString& staID);
  kvtRawFile(const kvtRawFile&) = delete;
  kvtRawFile& operator=(const kvtRawFile&) = delete;
  ~kvtRawFile();

  // Writes the block whole, into the file of the current local date.
  void write(const char* data, qint64 size);
  // Makes sure that the open file is the one of the current local date.
  void reopen();

private:
  QString directory;  // "rnxPath" expanded; empty for the working directory
  QString fileName;   // directory + station name, without the date suffix
  bool off = false;   // "rnxPath" expands to nothing: no raw file
  std::unique_ptr<kvtOutputFile> outFile;  // receives whole blocks
  QDate fileDate;
};
