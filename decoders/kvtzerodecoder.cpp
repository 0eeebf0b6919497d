/*
 * Ignores the station and the bytes, appending nothing to any list.
 */
#include "decoders/kvtzerodecoder.h"

kvtZeroDecoder::kvtZeroDecoder(const QString&) {}

kvtZeroDecoder::~kvtZeroDecoder() = default;

void kvtZeroDecoder::Decode(char*, int) {}
