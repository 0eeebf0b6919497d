#pragma once

#include "decoders/gpsdecoder.h"

// Decoder for RTIGS observation records (type 200).
class RTIGSDecoder : public GPSDecoder {
public:
  RTIGSDecoder();
  ~RTIGSDecoder() override;
  void Decode(char* buffer, int bufLen) override;
};
