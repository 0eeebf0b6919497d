#pragma once

#include "decoders/gpsdecoder.h"

#include <QString>

// Raw pass-through (formats SP3 and ZERO): decodes nothing and makes no record; the stream
// hands its bytes as they came to its raw daily file (kvtRawFile).
class kvtZeroDecoder : public GPSDecoder {
public:
  explicit kvtZeroDecoder(const QString& staID);
  kvtZeroDecoder(const kvtZeroDecoder&) = delete;
  kvtZeroDecoder& operator=(const kvtZeroDecoder&) = delete;
  ~kvtZeroDecoder() override;

  void Decode(char* buffer, int bufLen) override;
};
