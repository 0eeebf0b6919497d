// Feeds arbitrary bytes to the RTCM 3 decoder, in one block and again in pieces whose sizes
// come from the input itself; both runs must give the same records and ephemerides. Every
// ephemeris is of a known system and satellite, and its navigation records (RINEX 3 and 2)
// have the lines of their system.
#include "core/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "rinex/kvtrinexnav.h"

#include <cmath>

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
  for (const kvtEphemeris& e : decoder.ephemerides) {
    const bool glonass = e.satSys == 'R';
    if (!std::strchr("GRECJ", e.satSys) || e.satSys == 0 || e.satNum < 1 || e.satNum > 63 ||
        !std::isfinite(e.toc) || !std::isfinite(e.gpsTime)) {
      __builtin_trap();
    }
    for (int version : {3, 2}) {
      const QByteArray record = kvtRinexNavFormat::record(e, version);
      if (record.count('\n') != (glonass ? 4 : 8)) __builtin_trap();
      images.insert(images.end(), record.constData(), record.constData() + record.size());
    }
  }
  decoder.ephemerides.clear();
  return images;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Noise completes many epochs without ambiguity; their line would flood the fuzzer's log.
  RTCM3Decoder::setWarningOutput(nullptr);
  // Ephemerides without observations take the clock's time: one instant for both runs.
  kvtClock::setFixed(QDateTime(QDate(2024, 6, 5), QTime(12, 0), Qt::UTC));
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
