// Feeds arbitrary bytes to the chunked-transfer decoder, in one block and again in pieces
// whose sizes come from the input itself; both runs must end alike with the same payload.
#include "stream/kvtchunked.h"

#include <cstdint>
#include <cstdio>

namespace {

kvtChunkDecoder::Status decodeAll(const uint8_t* data, size_t size, bool pieces, QByteArray& out) {
  kvtChunkDecoder decoder;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t pos = 0;
  kvtChunkDecoder::Status status = kvtChunkDecoder::Status::More;
  while (pos < size && status == kvtChunkDecoder::Status::More) {
    size_t n = size - pos;
    if (pieces) {
      n = 1 + static_cast<unsigned char>(bytes[pos]) % 13u;  // a piece size taken from the stream
      if (n > size - pos) n = size - pos;
    }
    status = decoder.feed(bytes + pos, static_cast<qint64>(n), out);
    pos += n;
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray whole;
  QByteArray split;
  const kvtChunkDecoder::Status a = decodeAll(data, size, false, whole);
  const kvtChunkDecoder::Status b = decodeAll(data, size, true, split);
  if (a != b || whole != split || whole.size() > static_cast<qsizetype>(size)) {
    std::fprintf(stderr, "whole and split feeding differ\n");
    __builtin_trap();
  }
  return 0;
}
