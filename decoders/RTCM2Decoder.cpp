#include "decoders/RTCM2Decoder.h"

RTCM2Decoder::RTCM2Decoder() = default;
RTCM2Decoder::~RTCM2Decoder() = default;

void RTCM2Decoder::Decode(char* buffer, int bufLen) {
  Q_UNUSED(buffer);
  Q_UNUSED(bufLen);
}
