// Feeds arbitrary bytes to the RTCM 2 packet layer and to the decoder in pieces chosen by
// the input itself: the packet buffer stays bounded, bit access inside a packet never
// throws, and every record is a plausible GPS or GLONASS observation with its full observation.
#include "core/kvtclock.h"
#include "decoders/RTCM2.h"
#include "decoders/RTCM2Decoder.h"

#include "fullobscheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A fixed clock keeps runs reproducible (the epochs resolve against it).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvtClock::setFixed(QDateTime(QDate(2009, 12, 18), QTime(23, 12, 0), Qt::UTC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 97;  // 1 gives byte-by-byte feeding
  std::vector<char> bytes(data + 1, data + size);

  rtcm2::RTCM2packet packet;
  std::string buf;
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    const size_t n = bytes.size() - pos < step ? bytes.size() - pos : step;
    buf.append(bytes.data() + pos, n);
    for (;;) {
      packet.getPacket(buf);
      if (packet.valid()) {
        const unsigned bits = 24u * static_cast<unsigned>(packet.nDataWords());
        for (unsigned start = 0; start + 32 <= bits; start += 7) {
          (void)packet.getUnsignedBits(start, 32);
          (void)packet.getBits(start, 32);
        }
      } else if (packet.fail()) {
        break;
      }
    }
    // What stays is an incomplete packet (at most 33 words) or the last four bytes.
    if (buf.size() > 5 * 33) __builtin_trap();
  }

  RTCM2Decoder dec;
  dec.setFullObservations(true);
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    const size_t n = bytes.size() - pos < step ? bytes.size() - pos : step;
    dec.Decode(bytes.data() + pos, static_cast<int>(n));
    checkFullObservations(dec);
    for (Observation* obs : dec.obsList) {
      if (obs->satSys == 'G') {
        if (obs->satNum < 1 || obs->satNum > 32) __builtin_trap();
      } else if (obs->satSys != 'R' || obs->satNum < 1 || obs->satNum > 32) {
        __builtin_trap();
      }
      if (obs->GPSWeeks < 0 || obs->GPSWeeks > 604800) __builtin_trap();
      delete obs;
    }
    dec.obsList.clear();
  }
  return 0;
}
