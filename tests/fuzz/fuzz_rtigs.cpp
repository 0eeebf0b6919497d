// Feeds arbitrary bytes to the RTIGS decoder in pieces chosen by the input itself and
// checks that the buffer stays bounded and every record is a plausible GPS observation with
// its full observation.
#include "decoders/RTIGSDecoder.h"

#include "fullobscheck.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RTIGSDecoder dec;
  dec.setFullObservations(true);
  std::vector<char> bytes(data + 1, data + size);
  const size_t step = 1 + data[0] % 97;  // 1 gives byte-by-byte feeding
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    const size_t n = bytes.size() - pos < step ? bytes.size() - pos : step;
    dec.Decode(bytes.data() + pos, static_cast<int>(n));
    if (dec.bufferedBytes() >= 12 + 255 * 21) __builtin_trap();
    checkFullObservations(dec);
    for (Observation* obs : dec.obsList) {
      if (obs->satSys != 'G' || obs->satNum < 1 || obs->satNum > 32) __builtin_trap();
      if (obs->GPSWeeks < 0 || obs->GPSWeeks >= 604800) __builtin_trap();
      delete obs;
    }
    dec.obsList.clear();
  }
  return 0;
}
