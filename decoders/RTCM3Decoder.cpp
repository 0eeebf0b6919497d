#include "decoders/RTCM3Decoder.h"

RTCM3Decoder::RTCM3Decoder() = default;
RTCM3Decoder::~RTCM3Decoder() = default;

void RTCM3Decoder::Decode(char* buffer, int bufLen) {
  Q_UNUSED(buffer);
  Q_UNUSED(bufLen);
}
