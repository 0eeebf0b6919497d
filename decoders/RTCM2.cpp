#include "decoders/RTCM2.h"

#include "core/kvtconst.h"

#include <array>
#include <cmath>

namespace rtcm2 {

const char* const errWideUnsigned = "Error: can't handle >32 bits in RTCM2packet::getUnsignedBits";
const char* const errShortUnsigned = "Error: Packet too short in RTCM2packet::getUnsignedBits";
const char* const errWideSigned = "Error: can't handle >32 bits in RTCM2packet::getBits";
const char* const errShortSigned = "Error: Packet too short in RTCM2packet::getBits";

namespace {

// Six data bits of a 6-of-8 byte arrive least significant first: swap[b] is b reversed.
constexpr std::array<uint8_t, 64> makeSwap() {
  std::array<uint8_t, 64> t{};
  for (unsigned b = 0; b < 64; ++b) {
    unsigned r = 0;
    for (unsigned k = 0; k < 6; ++k) {
      if (b & (1u << k)) r |= 1u << (5 - k);
    }
    t[b] = static_cast<uint8_t>(r);
  }
  return t;
}

// byteParity[i] is 1 when i has an odd number of set bits.
constexpr std::array<uint8_t, 256> makeByteParity() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned p = 0;
    for (unsigned k = 0; k < 8; ++k) p ^= (i >> k) & 1u;
    t[i] = static_cast<uint8_t>(p);
  }
  return t;
}

constexpr std::array<uint8_t, 64> swap = makeSwap();
constexpr std::array<uint8_t, 256> byteParity = makeByteParity();

// Bits of the register (D29*, D30*, d1..d24) that enter D25 .. D30 (ICD-GPS-200).
constexpr uint32_t parityMask[6] = {0xBB1F3480, 0x5D8F9A40, 0xAEC7CD00,
                                    0x5763E680, 0x6BB1F340, 0x8B7A89C0};

constexpr uint32_t dataBitsMask = 0x3FFFFFC0;
constexpr uint32_t lastD30 = 0x40000000;
constexpr uint32_t preamble = 0x66;

inline unsigned parity32(uint32_t v) {
  return byteParity[v & 0xFF] ^ byteParity[(v >> 8) & 0xFF] ^ byteParity[(v >> 16) & 0xFF] ^
         byteParity[v >> 24];
}

inline uint32_t shiftIn(uint32_t bits, unsigned char byte) {
  return (bits << 6) | swap[byte & 0x3F];
}

inline bool sixOfEight(unsigned char byte) { return (byte & 0x40) != 0; }

// Six parity bits from the register, D25 most significant, compared with bits 5-0.
inline bool parityMatches(uint32_t bits) {
  uint32_t w = bits;
  if (w & lastD30) w ^= dataBitsMask;
  unsigned computed = 0;
  for (uint32_t mask : parityMask) computed = (computed << 1) | parity32(w & mask);
  return computed == (bits & 0x3F);
}

// Preamble of the word in the register, complemented back when D30* was set.
inline bool preambleAt(uint32_t bits) {
  uint32_t pre = (bits >> 22) & 0xFF;
  if (bits & lastD30) pre ^= 0xFF;
  return pre == preamble;
}

}  // namespace

// ---- ThirtyBitWord ------------------------------------------------------------------

void ThirtyBitWord::append(unsigned char byte) {
  if (!sixOfEight(byte)) {
    failFlag = true;
    return;
  }
  wordBits = shiftIn(wordBits, byte);
}

uint32_t ThirtyBitWord::decoded(uint32_t bits) {
  uint32_t w = bits;
  if (w & lastD30) w ^= dataBitsMask;
  return w & 0x3FFFFFFF;
}

bool ThirtyBitWord::validParity() const { return parityMatches(wordBits); }

uint32_t ThirtyBitWord::value() const { return parityMatches(wordBits) ? decoded(wordBits) : 0; }

bool ThirtyBitWord::isHeader() const { return preambleAt(wordBits) && parityMatches(wordBits); }

void ThirtyBitWord::getHeader(std::string& buf) {
  size_t pos = 0;
  getHeader(buf, pos);
  buf.erase(0, pos);
}

void ThirtyBitWord::get(std::string& buf) {
  size_t pos = 0;
  get(buf, pos);
  buf.erase(0, pos);
}

void ThirtyBitWord::getHeader(const std::string& buf, size_t& pos) {
  uint32_t bits = wordBits;
  const size_t end = buf.size();
  for (size_t k = pos; k < end; ++k) {
    const auto byte = static_cast<unsigned char>(buf[k]);
    if (sixOfEight(byte)) bits = shiftIn(bits, byte);
    // Bytes without the 6-of-8 mark still count towards the five before the first test.
    if (k - pos >= 4 && preambleAt(bits) && parityMatches(bits)) {
      wordBits = bits;
      pos = k + 1;
      failFlag = false;
      return;
    }
  }
  failFlag = true;
}

void ThirtyBitWord::get(const std::string& buf, size_t& pos) {
  if (buf.size() - pos < 5) {
    failFlag = true;
    return;
  }
  uint32_t bits = wordBits;
  for (size_t k = pos; k < pos + 5; ++k) {
    const auto byte = static_cast<unsigned char>(buf[k]);
    if (sixOfEight(byte)) bits = shiftIn(bits, byte);
  }
  wordBits = bits;
  pos += 5;
  failFlag = false;
}

// ---- RTCM2packet --------------------------------------------------------------------

void RTCM2packet::clear() {
  ThirtyBitWord::clear();
  header1_ = 0;
  header2_ = 0;
  dataWords.clear();
}

uint32_t RTCM2packet::dataWord(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= dataWords.size()) return 0;
  return dataWords[static_cast<size_t>(i)];
}

void RTCM2packet::getPacket(std::string& buf) {
  size_t pos = 0;
  getPacket(buf, pos);
  buf.erase(0, pos);
}

void RTCM2packet::getPacket(const std::string& buf, size_t& pos) {
  const uint32_t savedBits = wordBits;
  const size_t start = pos;

  // The register after the bytes [start, to): what a search from start has seen at to.
  auto advanced = [&](size_t to) {
    uint32_t bits = savedBits;
    for (size_t k = start; k < to; ++k) {
      const auto byte = static_cast<unsigned char>(buf[k]);
      if (sixOfEight(byte)) bits = shiftIn(bits, byte);
    }
    return bits;
  };

  getHeader(buf, pos);
  if (failFlag) {
    clear();
    // No header anywhere: every position has been tested. Keep the last four bytes (a
    // header may end in the next block) and advance the register over the others, so the
    // next search tests exactly the positions a search over all bytes would.
    const size_t keepFrom = buf.size() - start > 4 ? buf.size() - 4 : start;
    wordBits = advanced(keepFrom);
    pos = keepFrom;
    failFlag = true;
    return;
  }
  header1_ = decoded(wordBits);
  const size_t headerEnd = pos;

  // Not all words have arrived: the packet is read again from its start with the next
  // block. The search then resumes at the header's first byte with the register it had
  // there, which finds the same header; the bytes before it are dropped.
  auto incomplete = [&]() {
    clear();
    pos = headerEnd - 5;
    wordBits = advanced(pos);
    failFlag = true;
  };

  get(buf, pos);
  if (failFlag) return incomplete();
  if (!parityMatches(wordBits)) return clear();
  header2_ = decoded(wordBits);

  const size_t n = static_cast<size_t>(nDataWords());
  dataWords.resize(n);
  for (size_t i = 0; i < n; ++i) {
    get(buf, pos);
    if (failFlag) return incomplete();
    if (!parityMatches(wordBits)) return clear();
    dataWords[i] = decoded(wordBits);
  }
}

uint32_t RTCM2packet::extract(unsigned start, unsigned n) const {
  if (n == 0) return 0;
  auto data = [this](size_t w) { return static_cast<uint64_t>((dataWords[w] >> 6) & 0xFFFFFF); };
  size_t word = start / 24;
  unsigned have = 24 - start % 24;  // bits of the first word from start on
  uint64_t acc = data(word) & ((uint64_t(1) << have) - 1);
  while (have < n) {  // n <= 32: at most two more words
    acc = (acc << 24) | data(++word);
    have += 24;
  }
  return static_cast<uint32_t>(acc >> (have - n));
}

uint32_t RTCM2packet::getUnsignedBits(unsigned start, unsigned n) const {
  if (n > 32) throw errWideUnsigned;
  if (static_cast<int64_t>(start) + n - 1 >= static_cast<int64_t>(24 * dataWords.size())) {
    throw errShortUnsigned;
  }
  return extract(start, n);
}

int32_t RTCM2packet::getBits(unsigned start, unsigned n) const {
  if (n > 32) throw errWideSigned;
  if (static_cast<int64_t>(start) + n - 1 >= static_cast<int64_t>(24 * dataWords.size())) {
    throw errShortSigned;
  }
  if (n == 0) return 0;
  uint32_t u = extract(start, n);
  if (n < 32 && (u & (1u << (n - 1)))) u |= ~((1u << n) - 1);
  return static_cast<int32_t>(u);
}

// ---- RTCM2_Obs ----------------------------------------------------------------------

namespace {
constexpr double zCountUnit = 0.6;       // s, modified Z-count
constexpr double timeOfMeasUnit = 1e-6;  // s, GNSS time of measurement
constexpr double phaseUnit = 1.0 / 256;  // cycles, message 18
constexpr double rangeUnit = 0.02;       // m, message 19
constexpr double ambiguity = 8388608.0;  // 2^23 cycles: the span of the phase field
}  // namespace

RTCM2_Obs::RTCM2_Obs() { entryOf.fill(-1); }

bool RTCM2_Obs::valid() const { return allGPS() && (gpsOnly || allGLONASS()); }

void RTCM2_Obs::clear() {
  epochSecOfHour = 0.0;
  numSat = 0;
  satList.clear();
  rangeC1.clear();
  rangeP1.clear();
  rangeP2.clear();
  phaseL1.clear();
  phaseL2.clear();
  lossL1.clear();
  lossL2.clear();
  phaseSeen.clear();
  entryOf.fill(-1);
  partsSeen = 0;
}

int RTCM2_Obs::satIndex(int satNum) {
  int16_t& entry = entryOf[static_cast<size_t>(satNum) & 0xFF];
  if (entry >= 0) return entry;
  entry = static_cast<int16_t>(numSat);
  satList.push_back(satNum);
  rangeC1.push_back(0.0);
  rangeP1.push_back(0.0);
  rangeP2.push_back(0.0);
  phaseL1.push_back(0.0);
  phaseL2.push_back(0.0);
  lossL1.push_back(0);
  lossL2.push_back(0);
  phaseSeen.push_back(0);
  return numSat++;
}

void RTCM2_Obs::extract(const RTCM2packet& p) {
  const int type = p.msgType();
  if (!p.valid() || (type != 18 && type != 19) || p.nDataWords() < 2) return;

  if (valid()) clear();

  double t = p.modZCount() * zCountUnit + p.getUnsignedBits(4, 20) * timeOfMeasUnit;
  t = std::floor(t * 100 + 0.5) / 100;

  const bool onL2 = p.getUnsignedBits(0, 1) != 0;
  if (p.getUnsignedBits(1, 1) != 0) return;

  // The system bit of the first satellite classifies the whole message.
  const bool glonass = p.getUnsignedBits(26, 1) != 0;
  gpsOnly = gpsOnly && !glonass;

  if (!glonass) {
    if (numSat > 0 && epochSecOfHour != t) clear();
    epochSecOfHour = t;
  } else if (!anyGPS()) {
    return;
  }

  partsSeen |= static_cast<uint8_t>(1u << ((type == 18 ? 2 : 0) + (onL2 ? 1 : 0) + (glonass ? 4 : 0)));

  const int nSat = (p.nDataWords() - 1) / 2;
  for (int i = 0; i < nSat; ++i) {
    const unsigned base = 24 + 48 * static_cast<unsigned>(i);
    // multiple message bit, code indicator, system bit, 5-bit ID, 3 quality bits, and
    // (message 18) the 5-bit cumulative loss-of-continuity indicator
    const uint32_t head = p.getUnsignedBits(base, 16);
    const bool pCode = (head >> 14) & 1u;
    int id = static_cast<int>((head >> 8) & 0x1F);
    if (id == 0) id = 32;  // the 5-bit field carries satellite 32 as 0
    const auto k = static_cast<size_t>(satIndex(glonass ? id + 200 : id));
    if (type == 18) {
      const double phase = -static_cast<double>(p.getBits(base + 16, 32)) * phaseUnit;
      (onL2 ? phaseL2 : phaseL1)[k] = phase;
      (onL2 ? lossL2 : lossL1)[k] = static_cast<uint8_t>(head & 0x1F);
      phaseSeen[k] |= onL2 ? 2 : 1;
    } else {
      const double range = p.getUnsignedBits(base + 16, 32) * rangeUnit;
      if (onL2) {
        rangeP2[k] = range;
      } else if (pCode) {
        rangeP1[k] = range;
      } else {
        rangeC1[k] = range;
      }
    }
  }
}

void RTCM2_Obs::resolveEpoch(int refWeek, double refSecs, int& epochWeek,
                             double& epochSecs) const {
  epochWeek = refWeek;
  // The hour that puts the epoch nearest to the reference time.
  epochSecs = epochSecOfHour + std::floor((refSecs - epochSecOfHour) / 3600 + 0.5) * 3600;
  if (epochSecs < 0) {
    --epochWeek;
    epochSecs += 604800;
  }
  if (epochSecs > 604800) {
    ++epochWeek;
    epochSecs -= 604800;
  }
}

double RTCM2_Obs::resolvedPhase(int i, const std::vector<double>& phase, uint8_t seenBit,
                                double lambda) const {
  if (!valid() || i < 0 || i >= numSat) return 0.0;
  const auto k = static_cast<size_t>(i);
  if (!(phaseSeen[k] & seenBit)) return 0.0;
  const double range = rangeC1[k] != 0.0 ? rangeC1[k] : rangeP1[k];
  if (range == 0.0) return 0.0;
  const double ph = phase[k];
  return ph + std::floor((range / lambda - ph) / ambiguity + 0.5) * ambiguity;
}

double RTCM2_Obs::resolvedPhase_L1(int i) const {
  return resolvedPhase(i, phaseL1, 1, t_CST::lambda1);
}

double RTCM2_Obs::resolvedPhase_L2(int i) const {
  return resolvedPhase(i, phaseL2, 2, t_CST::lambda2);
}

}  // namespace rtcm2
