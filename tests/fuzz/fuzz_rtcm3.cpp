// Feeds arbitrary bytes to the RTCM 3 decoder, in one block and again in pieces whose sizes
// come from the input itself; both runs must give the same records.
#include "decoders/RTCM3Decoder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> decodeAll(const uint8_t* data, size_t size, bool pieces) {
  RTCM3Decoder decoder;
  decoder.setFullObservations(true);
  std::vector<char> bytes(data, data + size);
  size_t pos = 0;
  while (pos < size) {
    size_t n = size - pos;
    if (pieces) {
      n = 1 + static_cast<unsigned char>(bytes[pos]) % 61u;  // a piece size taken from the stream
      if (n > size - pos) n = size - pos;
    }
    decoder.Decode(bytes.data() + pos, static_cast<int>(n));
    pos += n;
  }
  std::vector<unsigned char> images;
  for (Observation* obs : decoder.obsList) {
    const auto* p = reinterpret_cast<const unsigned char*>(obs);
    images.insert(images.end(), p, p + sizeof(Observation));
    delete obs;
  }
  decoder.obsList.clear();
  // The full observations: their systems, numbers and signal counts join the images.
  for (kvtSatObs* full : decoder.satObsList) {
    images.push_back(static_cast<unsigned char>(full->satSys));
    images.push_back(static_cast<unsigned char>(full->satNum));
    images.push_back(static_cast<unsigned char>(full->numSignals));
    delete full;
  }
  decoder.satObsList.clear();
  return images;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Noise completes many epochs without ambiguity; their line would flood the fuzzer's log.
  RTCM3Decoder::setWarningOutput(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> whole = decodeAll(data, size, false);
  const std::vector<unsigned char> split = decodeAll(data, size, true);
  if (whole != split) {
    __builtin_trap();
  }
  return 0;
}
