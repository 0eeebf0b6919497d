#pragma once

#include "decoders/gpsdecoder.h"

// Decoder for RTCM 3 messages 1002, 1004, 1010 and 1012.
class RTCM3Decoder : public GPSDecoder {
public:
  RTCM3Decoder();
  ~RTCM3Decoder() override;
  void Decode(char* buffer, int bufLen) override;
};
