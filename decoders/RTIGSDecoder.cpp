#include "decoders/RTIGSDecoder.h"

RTIGSDecoder::RTIGSDecoder() = default;
RTIGSDecoder::~RTIGSDecoder() = default;

void RTIGSDecoder::Decode(char* buffer, int bufLen) {
  Q_UNUSED(buffer);
  Q_UNUSED(bufLen);
}
