/*
 * Turns observation values into the byte stream of RTCM 2. obs18 and obs19 have obsData lay the
 * values out as bit fields, pack cuts the fields into 24-bit words, and packet puts two header
 * words in front. word then adds six parity bits to each word and bytesOf spreads the 30 bits over
 * five bytes. The last two parity bits stay in d29_ and d30_ and enter the next word, so words
 * must be built in the order they are sent.
 */
#include "support/rtcm2encoder.h"

#include <cmath>

namespace {

// Data bits (1-based, d1 first) entering each parity bit, ICD-GPS-200 table 20-XIV.
const std::vector<int> parityTerms[6] = {
    {1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23},      // D25, with D29*
    {2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24},      // D26, with D30*
    {1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22},       // D27, with D29*
    {2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23},       // D28, with D30*
    {1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24},   // D29, with D30*
    {3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}};         // D30, with D29*
// Row p belongs to row p of parityTerms: true starts that parity bit from D29*, false from D30*.
const bool withD29[6] = {true, false, true, false, false, true};

unsigned dataBit(uint32_t data24, int k) { return (data24 >> (24 - k)) & 1u; }

}  // namespace

void Rtcm2Encoder::setLastParity(bool d29, bool d30) {
  d29_ = d29;
  d30_ = d30;
}

// Each parity bit starts as D29* or D30* and is flipped by every listed data bit that is 1. D25 is
// computed first and ends in bit 5 of the result, D30 in bit 0. data24 is the source data, before
// any complement.
unsigned Rtcm2Encoder::parity(uint32_t data24, bool d29, bool d30) {
  unsigned result = 0;
  for (int p = 0; p < 6; ++p) {
    unsigned bit = withD29[p] ? d29 : d30;
    for (int k : parityTerms[p]) bit ^= dataBit(data24, k);
    result = (result << 1) | bit;
  }
  return result;
}

uint32_t Rtcm2Encoder::transmitted(uint32_t data24, bool d29, bool d30) {
  const uint32_t sent = d30 ? (~data24 & 0xFFFFFF) : (data24 & 0xFFFFFF);
  return (sent << 6) | parity(data24, d29, d30);
}

QByteArray Rtcm2Encoder::bytesOf(uint32_t word30) {
  QByteArray out;
  for (int g = 4; g >= 0; --g) {
    // The top group, bits 29 to 24, goes out first. A group 100000 is reversed to 000001 and
    // becomes the byte 0x41.
    const unsigned six = (word30 >> (6 * g)) & 0x3F;
    unsigned reversed = 0;  // the first bit sent goes into bit 0 of the byte
    for (int k = 0; k < 6; ++k) {
      if (six & (1u << k)) reversed |= 1u << (5 - k);
    }
    out.append(static_cast<char>(0x40 | reversed));
  }
  return out;
}

QByteArray Rtcm2Encoder::word(uint32_t data24) {
  const uint32_t w = transmitted(data24, d29_, d30_);
  d29_ = (w >> 1) & 1u;
  d30_ = w & 1u;
  return bytesOf(w);
}

QByteArray Rtcm2Encoder::wordEndingWith(bool d30) {
  // d24 is a term of D30 and the start value is even, so the second try flips only d24 and with it
  // D30. The loop therefore ends after at most two tries.
  for (uint32_t data = 0x2A5A5A;; ++data) {
    if (((parity(data, d29_, d30_) & 1u) != 0) == d30) return word(data);
  }
}

QByteArray Rtcm2Encoder::packet(int type, int station, int modZCount,
                                const std::vector<uint32_t>& data, int seq,
                                int nDataWordsField) {
  // A count given by the caller goes into the header even when it differs from the words that
  // follow. The field has five bits, so 32 words would be announced as 0.
  const int n = nDataWordsField < 0 ? static_cast<int>(data.size()) : nDataWordsField;
  const uint32_t h1 = (0x66u << 16) | ((static_cast<uint32_t>(type) & 0x3F) << 10) |
                      (static_cast<uint32_t>(station) & 0x3FF);
  const uint32_t h2 = ((static_cast<uint32_t>(modZCount) & 0x1FFF) << 11) |
                      ((static_cast<uint32_t>(seq) & 7) << 8) |
                      ((static_cast<uint32_t>(n) & 0x1F) << 3);
  QByteArray out = word(h1);
  out += word(h2);
  for (uint32_t d : data) out += word(d);
  return out;
}

std::vector<uint32_t> Rtcm2Encoder::pack(const std::vector<std::pair<uint32_t, int>>& fields) {
  std::vector<uint32_t> words;
  uint32_t current = 0;
  int used = 0;
  for (const auto& [value, width] : fields) {
    for (int b = width - 1; b >= 0; --b) {
      current = (current << 1) | ((value >> b) & 1u);
      if (++used == 24) {
        words.push_back(current);
        current = 0;
        used = 0;
      }
    }
  }
  // With 8 bits used, they move up 16 places and 0xFFFF fills the rest of the word.
  if (used > 0) words.push_back((current << (24 - used)) | ((1u << (24 - used)) - 1));
  return words;
}

uint32_t Rtcm2Encoder::phaseField(double cycles) {
  // The signed step keeps two's complement: 1234.5 cycles give -316032, sent as 0xFFFB2D80.
  return static_cast<uint32_t>(static_cast<int64_t>(std::llround(-cycles * 256.0)));
}

uint32_t Rtcm2Encoder::rangeField(double metres) {
  return static_cast<uint32_t>(std::llround(metres / 0.02));
}

std::vector<uint32_t> Rtcm2Encoder::obsData(int type, bool l2, uint32_t micros,
                                            const std::vector<Rtcm2Sat>& sats, bool multiple,
                                            bool secondFreqBit) const {
  // These four fields fill one word and each satellite adds 48 bits, so pack has nothing to pad
  // here: two satellites make five data words.
  std::vector<std::pair<uint32_t, int>> fields = {
      {l2 ? 1u : 0u, 1}, {secondFreqBit ? 1u : 0u, 1}, {0, 2}, {micros & 0xFFFFF, 20}};
  for (const Rtcm2Sat& s : sats) {
    uint32_t field = 0;
    if (s.rawField) {
      // A negative raw value must pass through a signed integer, because converting a negative
      // double straight to unsigned is undefined.
      field = static_cast<uint32_t>(static_cast<int64_t>(s.value));
    } else {
      field = type == 18 ? phaseField(s.value) : rangeField(s.value);
    }
    fields.push_back({multiple ? 1u : 0u, 1});
    fields.push_back({s.pCode ? 1u : 0u, 1});
    fields.push_back({s.glonass ? 1u : 0u, 1});
    fields.push_back({static_cast<uint32_t>(s.id) & 0x1F, 5});
    fields.push_back({static_cast<uint32_t>(s.quality) & 0xFF, 8});
    fields.push_back({field, 32});
  }
  return pack(fields);
}

QByteArray Rtcm2Encoder::obs18(int modZCount, bool l2, uint32_t micros,
                               const std::vector<Rtcm2Sat>& sats, bool multiple,
                               bool secondFreqBit) {
  return packet(18, stationID, modZCount, obsData(18, l2, micros, sats, multiple, secondFreqBit));
}

QByteArray Rtcm2Encoder::obs19(int modZCount, bool l2, uint32_t micros,
                               const std::vector<Rtcm2Sat>& sats, bool multiple,
                               bool secondFreqBit) {
  return packet(19, stationID, modZCount, obsData(19, l2, micros, sats, multiple, secondFreqBit));
}
