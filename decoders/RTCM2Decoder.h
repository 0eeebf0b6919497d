#pragma once

#include "decoders/gpsdecoder.h"

// Decoder for RTCM 2.x messages 18 and 19.
class RTCM2Decoder : public GPSDecoder {
public:
  RTCM2Decoder();
  ~RTCM2Decoder() override;
  void Decode(char* buffer, int bufLen) override;
};
