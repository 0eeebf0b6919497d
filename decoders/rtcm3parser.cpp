#include "decoders/rtcm3parser.h"

#include "core/kvtclock.h"
#include "core/kvtutils.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int months[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr uint32_t crcPoly = 0x1864CFB;

// t[k][a]: the CRC register after byte a followed by k zero bytes (a x^(24 + 8k) mod P).
// Twelve bytes at a time the register meets twelve independent look-ups instead of a chain
// of twelve dependent ones.
struct CrcTables {
  uint32_t t[12][256];
  constexpr CrcTables() : t() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t crc = b << 16;
      for (int k = 0; k < 8; ++k) {
        crc <<= 1;
        if (crc & 0x1000000) {
          crc ^= crcPoly;
        }
      }
      t[0][b] = crc & 0xFFFFFF;
    }
    for (int k = 1; k < 12; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t v = t[k - 1][b];
        t[k][b] = ((v << 8) & 0xFFFFFF) ^ t[0][v >> 16];
      }
    }
  }
};
constexpr CrcTables crcTables;

// Field widths and scales (RTCM 10403 data-field numbers in the comments).
constexpr double prUnit = 0.02;             // DF011, DF041, DF017, DF047: 0.02 m
constexpr double phaseUnit = 0.0005;        // DF012, DF018, DF042, DF048: 0.0005 m
constexpr double cnrUnit = 0.25;            // DF015, DF020, DF045, DF050: 0.25 dB-Hz
constexpr double gpsAmbiguity = 299792.458; // DF014: light milliseconds
constexpr double gloAmbiguity = 599584.916; // DF044: two light milliseconds
constexpr double speedOfLight = 299792458.0;
constexpr double gpsLambda1 = 0.19029367279836487;
constexpr double gpsLambda2 = 0.24421021342456825;

// GLONASS wavelengths by frequency channel field (channel + 7, 0-31).
struct GloLambdas {
  double l1[32];
  double l2[32];
  constexpr GloLambdas() : l1(), l2() {
    for (int k = 0; k < 32; ++k) {
      l1[k] = speedOfLight / ((k - 7) * 562500.0 + 1602000000.0);
      l2[k] = speedOfLight / ((k - 7) * 437500.0 + 1246000000.0);
    }
  }
};
constexpr GloLambdas gloLambdas;

constexpr int gpsHeaderBits = 64;  // 12 + 12 + 30 + 1 + 5 + 1 + 3
constexpr int gloHeaderBits = 61;  // 12 + 12 + 27 + 1 + 5 + 1 + 3
constexpr int gpsL1Bits = 74;      // 6 + 1 + 24 + 20 + 7 + 8 + 8
constexpr int gloL1Bits = 79;      // 6 + 1 + 5 + 25 + 20 + 7 + 7 + 8
constexpr int l2Bits = 51;         // 2 + 14 + 20 + 7 + 8

constexpr unsigned invalidPhase = 0x80000;  // DF012/DF018/DF042/DF048 raw bits
constexpr unsigned invalidL2Diff = 0x2000;  // DF017/DF047 raw bits
constexpr unsigned invalidPr = 0x80000;     // DF011/DF041 value

int snrIndex(unsigned cn) {
  int idx = static_cast<int>(cn / 24);
  if (idx < 1) {
    idx = 1;
  }
  if (idx > 9) {
    idx = 9;
  }
  return idx;
}

// The open epoch becomes the done one; the done one's record is the next open epoch.
void completeEpoch(RTCM3ParserData* h) {
  h->openIndex ^= 1;
}

// Empties the open epoch. Its entries keep their old values: an entry is set afresh, all of
// it, when a satellite takes it (entryFor), and entries from numSats on mean nothing.
void clearOpenEpoch(RTCM3ParserData* h) {
  RTCM3EpochData& o = h->openEpoch();
  for (int i = 0; i < o.numSats; ++i) {
    o.entryByKey[o.keyOfEntry[i]] = 0;
  }
  o.week = 0;
  o.numSats = 0;
  o.msOfWeek = 0.0;
}

}  // namespace

namespace rtcm3detail {

bool startEpoch(RTCM3ParserData* h, int week, double t) {
  bool flushed = false;
  {
    const RTCM3EpochData& o = h->openEpoch();
    if (o.week != 0 && (o.msOfWeek != t || o.week != week)) {
      completeEpoch(h);
      clearOpenEpoch(h);
      flushed = true;
    }
  }
  RTCM3EpochData& o = h->openEpoch();  // another record once the previous epoch completed
  o.msOfWeek = t;
  o.week = week;
  return flushed;
}

// A satellite seen again in the same epoch (a repeated or second message) takes its old
// entry, so the record never holds one satellite twice and never runs out of entries.
// An MSM gives more signals at a finer resolution than a legacy message, so within one
// epoch the MSM's values of a satellite stand whichever message came first.
int entryFor(RTCM3EpochData& e, int key, int satId, char system, bool msm) {
  int i = e.entryByKey[key] - 1;
  if (i < 0) {
    i = e.numSats++;  // distinct keys never exceed RTCM3_MAX_SATS
    e.entryByKey[key] = static_cast<unsigned char>(i + 1);
    e.keyOfEntry[i] = static_cast<unsigned char>(key);
  } else if (!msm && e.fromMsm[i]) {
    return -1;
  }
  // From a zero copy: vector stores rather than the string instruction a memset becomes.
  struct Slots {
    double v[RTCM3_NUM_SLOTS];
  };
  const Slots none{};
  std::memcpy(e.meas[i], &none, sizeof none);
  e.measFlags[i] = 0;
  e.snrIndexL1[i] = 0;
  e.snrIndexL2[i] = 0;
  e.satIds[i] = satId;
  e.satSystems[i] = system;
  e.fromMsm[i] = msm ? 1 : 0;
  e.numSignals[i] = 0;
  e.legacyCodes[i] = 0;
  e.gloChannel[i] = -100;
  return i;
}

int finishEpoch(RTCM3ParserData* h, bool sync, bool flushed, int ambCount) {
  if (!sync && !flushed) {
    completeEpoch(h);
    clearOpenEpoch(h);
  }
  if (!sync || flushed) {
    return ambCount > 0 ? 1 : 2;
  }
  return 0;
}

void closeEpoch(RTCM3ParserData* h) {
  completeEpoch(h);
  clearOpenEpoch(h);
}

double glonassLambda(int band, int channelField) {
  return band == 2 ? gloLambdas.l2[channelField & 31] : gloLambdas.l1[channelField & 31];
}

}  // namespace rtcm3detail

namespace {

// Minimum lock time (s) of the 7-bit legacy lock-time indicator (DF013, DF019, DF043, DF049).
double legacyLockTime(unsigned i) {
  if (i < 24) return i;
  if (i < 48) return 2.0 * i - 24;
  if (i < 72) return 4.0 * i - 120;
  if (i < 96) return 8.0 * i - 408;
  if (i < 120) return 16.0 * i - 1176;
  if (i < 127) return 32.0 * i - 3096;
  return 937;
}

// A legacy message's code, phase and strength of one band as one signal.
kvtSignal legacySignal(const RTCM3EpochData& e, int k, const char* type, int codeSlot, int phaseSlot,
                       int snrSlot) {
  kvtSignal s{};
  s.rnxType[0] = type[0];
  s.rnxType[1] = type[1];
  s.lockTime = legacyLockTime(e.legacyLock[k][type[0] == '2' ? 1 : 0]);
  const int f = e.measFlags[k];
  s.hasCode = (f >> codeSlot) & 1;
  s.code = e.meas[k][codeSlot];
  s.hasPhase = (f >> phaseSlot) & 1;
  s.phase = e.meas[k][phaseSlot];
  s.hasSnr = (f >> snrSlot) & 1;
  s.snr = e.meas[k][snrSlot];
  return s;
}

}  // namespace

int entrySignals(const RTCM3EpochData& e, int i, kvtSignal out[KVT_MAX_SIGNALS]) {
  const unsigned codes = e.legacyCodes[i];
  if ((codes & RTCM3_LEGACY_L1) == 0) {
    std::memcpy(out, e.sig[i], e.numSignals[i] * sizeof(kvtSignal));
    return e.numSignals[i];
  }
  int n = 0;
  const bool l1p = (codes & 2) != 0;
  out[n++] = legacySignal(e, i, l1p ? "1P" : "1C", l1p ? RTCM3_P1 : RTCM3_C1, l1p ? RTCM3_L1P : RTCM3_L1C,
                          l1p ? RTCM3_S1P : RTCM3_S1C);
  if (codes & RTCM3_LEGACY_L2) {
    const unsigned code2 = (codes >> 3) & 3;
    const bool l2p = code2 != 0;
    static const char* const gpsL2[4] = {"2X", "2P", "2D", "2W"};
    const char* type = e.satSystems[i] == RTCM3_GLONASS ? (l2p ? "2P" : "2C") : gpsL2[code2];
    out[n++] = legacySignal(e, i, type, l2p ? RTCM3_P2 : RTCM3_C2, l2p ? RTCM3_L2P : RTCM3_L2C,
                            l2p ? RTCM3_S2P : RTCM3_S2C);
  }
  return n;
}

namespace {

using rtcm3detail::entryFor;
using rtcm3detail::finishEpoch;

// 128 bits of a payload for fields at fixed offsets (known when the code is compiled).
struct BitWindow {
  unsigned long long hi;
  unsigned long long lo;

  explicit BitWindow(const RTCM3BitReader& r) { r.window(hi, lo); }

  // n bits (1 to 32) at bit offset off (off + n <= 128) of the window.
  unsigned get(int off, int n) const {
    unsigned long long v;
    if (off + n <= 64) {
      v = hi << off;
    } else if (off >= 64) {
      v = lo << (off - 64);
    } else {
      v = (hi << off) | (lo >> (64 - off));
    }
    return static_cast<unsigned>(v >> (64 - n));
  }
};

// Bit offsets of the satellite fields from the satellite ID on (RTCM 10403 DF numbers).
template <bool glonass>
struct SatLayout;

template <>
struct SatLayout<false> {  // 1002 / 1004
  static constexpr int id = 0, idBits = 6;           // DF009
  static constexpr int l1Code = 6;                   // DF010
  static constexpr int pr1 = 7, pr1Bits = 24;        // DF011
  static constexpr int phase1 = 31;                  // DF012, 20 bits
  static constexpr int amb = 58, ambBits = 8;        // DF014 (DF013 lock time before it)
  static constexpr int cn1 = 66;                     // DF015, 8 bits
  static constexpr int l1Bits = gpsL1Bits;
};

template <>
struct SatLayout<true> {  // 1010 / 1012
  static constexpr int id = 0, idBits = 6;           // DF038
  static constexpr int l1Code = 6;                   // DF039
  static constexpr int channel = 7;                  // DF040, 5 bits
  static constexpr int pr1 = 12, pr1Bits = 25;       // DF041
  static constexpr int phase1 = 37;                  // DF042, 20 bits
  static constexpr int amb = 64, ambBits = 7;        // DF044 (DF043 lock time before it)
  static constexpr int cn1 = 71;                     // DF045, 8 bits
  static constexpr int l1Bits = gloL1Bits;
};

// L2 block, from its code indicator on: DF016 2, DF017 14, DF018 20, DF019 7, DF020 8
// (GLONASS DF046 to DF050 alike).
constexpr int l2CodeAt = 0, l2DiffAt = 2, l2PhaseAt = 16, cn2At = 43;

// One satellite's observables into its entry. l1 is the window at the satellite's ID,
// l2 the window at its L2 block. Returns 1 when an ambiguity was applied to a valid L1
// pseudorange.
template <bool glonass, bool withL2>
int decodeObservables(const BitWindow& l1, const BitWindow& l2, double* meas, int& flagsOut,
                      int& snr1, int& snr2) {
  using L = SatLayout<glonass>;
  const bool l1p = l1.get(L::l1Code, 1) != 0;
  const int code1 = l1p ? RTCM3_P1 : RTCM3_C1;
  const int phase1 = l1p ? RTCM3_L1P : RTCM3_L1C;
  const int noise1 = l1p ? RTCM3_S1P : RTCM3_S1C;
  unsigned channelField = 0;
  if constexpr (glonass) {
    channelField = l1.get(L::channel, 5);  // channel + 7
  }
  const unsigned r1 = l1.get(L::pr1, L::pr1Bits);
  const unsigned p1raw = l1.get(L::phase1, 20);
  const int p1 = (p1raw & 0x80000) ? static_cast<int>(p1raw) - 0x100000 : static_cast<int>(p1raw);
  const unsigned amb = l1.get(L::amb, L::ambBits);
  const unsigned cn1 = l1.get(L::cn1, 8);
  const double modulus = glonass ? gloAmbiguity : gpsAmbiguity;
  const double pr = r1 * prUnit;
  int flags = 0;

  // Phases and the L2 code are given relative to the L1 pseudorange: without it they
  // cannot be built. An ambiguity is applied to a valid pseudorange only.
  const bool rangeValid = r1 != invalidPr;
  const bool ambApplied = rangeValid && amb != 0;
  if (rangeValid) {
    meas[code1] = ambApplied ? pr + amb * modulus : pr;
    flags |= 1 << code1;
    if (p1raw != invalidPhase) {
      double phase = pr + p1 * phaseUnit;
      if (ambApplied) {
        phase += amb * modulus;
      }
      meas[phase1] = phase / (glonass ? gloLambdas.l1[channelField] : gpsLambda1);
      flags |= 1 << phase1;
    }
  }
  if (cn1 != 0) {
    meas[noise1] = cn1 * cnrUnit;
    flags |= 1 << noise1;
    snr1 = snrIndex(cn1);
  }

  if constexpr (withL2) {
    const bool l2p = l2.get(l2CodeAt, 2) != 0;
    const int code2 = l2p ? RTCM3_P2 : RTCM3_C2;
    const int phase2 = l2p ? RTCM3_L2P : RTCM3_L2C;
    const int noise2 = l2p ? RTCM3_S2P : RTCM3_S2C;
    const unsigned draw = l2.get(l2DiffAt, 14);
    const int d = (draw & 0x2000) ? static_cast<int>(draw) - 0x4000 : static_cast<int>(draw);
    const unsigned p2raw = l2.get(l2PhaseAt, 20);
    const int p2 = (p2raw & 0x80000) ? static_cast<int>(p2raw) - 0x100000 : static_cast<int>(p2raw);
    const unsigned cn2 = l2.get(cn2At, 8);
    if (rangeValid && draw != invalidL2Diff) {
      meas[code2] = pr + d * prUnit + amb * modulus;
      flags |= 1 << code2;
    }
    if (rangeValid && p2raw != invalidPhase) {
      meas[phase2] = (pr + p2 * phaseUnit + amb * modulus) /
                     (glonass ? gloLambdas.l2[channelField] : gpsLambda2);
      flags |= 1 << phase2;
    }
    if (cn2 != 0) {
      meas[noise2] = cn2 * cnrUnit;
      flags |= 1 << noise2;
      snr2 = snrIndex(cn2);
    }
  }
  flagsOut = flags;
  return ambApplied ? 1 : 0;
}

// The satellites of one GPS (glonass false) or GLONASS message into the open epoch; the
// reader stands at the first satellite. Returns the satellites with an applied ambiguity.
template <bool glonass, bool withL2>
int decodeSatellites(RTCM3ParserData* h, RTCM3BitReader& r, int n) {
  using L = SatLayout<glonass>;
  int ambCount = 0;
  RTCM3EpochData& e = h->openEpoch();
  for (int i = 0; i < n; ++i) {
    const BitWindow l1(r);
    r.skip(L::l1Bits);
    const int id = static_cast<int>(l1.get(L::id, L::idBits));
    if constexpr (glonass) {
      if (id == 0 || id > 24) {
        // Slot 0 (unknown) and slots above 24 are read through and dropped.
        r.skip(withL2 ? l2Bits : 0);
        continue;
      }
      const unsigned channelField = l1.get(L::channel, 5);
      if (channelField <= 20) {
        h->gloChannel[id] = static_cast<unsigned char>(channelField + 1);
      }
    }
    const BitWindow l2 = withL2 ? BitWindow(r) : l1;
    if constexpr (withL2) {
      r.skip(l2Bits);
    }
    const int k = glonass ? entryFor(e, 64 + id, id + 37, RTCM3_GLONASS, false)
                          : entryFor(e, id, id < 40 ? id : id + 80, RTCM3_GPS, false);
    if (k < 0) {
      // An MSM of this epoch has given the satellite.
      double scratch[RTCM3_NUM_SLOTS];
      int flags = 0, snr1 = 0, snr2 = 0;
      ambCount += decodeObservables<glonass, withL2>(l1, l2, scratch, flags, snr1, snr2);
      continue;
    }
    ambCount += decodeObservables<glonass, withL2>(l1, l2, e.meas[k], e.measFlags[k],
                                                   e.snrIndexL1[k], e.snrIndexL2[k]);
    // The same values are the entry's signals: which codes they are called by.
    unsigned codes = RTCM3_LEGACY_L1 | (l1.get(L::l1Code, 1) << 1);
    if constexpr (withL2) {
      codes |= RTCM3_LEGACY_L2 | (l2.get(l2CodeAt, 2) << 3);
    }
    e.legacyCodes[k] = static_cast<unsigned char>(codes);
    e.legacyLock[k][0] = static_cast<unsigned char>(l1.get(L::amb - 7, 7));  // DF013 / DF043
    if constexpr (withL2) {
      e.legacyLock[k][1] = static_cast<unsigned char>(l2.get(l2PhaseAt + 20, 7));  // DF019 / DF049
    }
    if constexpr (glonass) {
      e.gloChannel[k] = static_cast<signed char>(static_cast<int>(l1.get(L::channel, 5)) - 7);
    }
  }
  return ambCount;
}

// 1002 / 1004. The reader stands behind the message type.
int decodeGps(RTCM3ParserData* h, RTCM3BitReader& r, int type) {
  const bool withL2 = type == 1004;
  const long bits = static_cast<long>(h->payloadLen) * 8;
  if (bits < gpsHeaderBits) {
    return 0;
  }
  const int station = static_cast<int>(r.u(12));  // DF003
  const unsigned tow = r.u(30); // DF004
  const bool sync = r.u(1) != 0;  // DF005
  const int n = static_cast<int>(r.u(5));  // DF006
  r.skip(4);                    // DF007, DF008
  // A frame shorter than its satellites need is skipped before it changes anything.
  if (bits < gpsHeaderBits + static_cast<long>(n) * (gpsL1Bits + (withL2 ? l2Bits : 0))) {
    return 0;
  }

  bool flushed = false;
  if (!rtcm3detail::admitStation(h, station, RTCM3_TIME_GPS, tow) ||
      !rtcm3detail::openMessageEpoch(h, RTCM3_TIME_GPS, tow, flushed)) {
    return 0;
  }
  const int ambCount = withL2 ? decodeSatellites<false, true>(h, r, n)
                              : decodeSatellites<false, false>(h, r, n);
  return finishEpoch(h, sync, flushed, ambCount);
}

// 1010 / 1012.
int decodeGlonass(RTCM3ParserData* h, RTCM3BitReader& r, int type) {
  const bool withL2 = type == 1012;
  const long bits = static_cast<long>(h->payloadLen) * 8;
  if (bits < gloHeaderBits) {
    return 0;
  }
  const int station = static_cast<int>(r.u(12));  // DF003
  const int tk = static_cast<int>(r.u(27));  // DF034
  const bool sync = r.u(1) != 0;          // DF005
  const int n = static_cast<int>(r.u(5)); // DF035
  r.skip(4);                              // DF036, DF037
  if (bits < gloHeaderBits + static_cast<long>(n) * (gloL1Bits + (withL2 ? l2Bits : 0))) {
    return 0;
  }

  bool flushed = false;
  if (!rtcm3detail::admitStation(h, station, RTCM3_TIME_GLONASS, static_cast<unsigned>(tk)) ||
      !rtcm3detail::openMessageEpoch(h, RTCM3_TIME_GLONASS, static_cast<unsigned>(tk), flushed)) {
    return 0;
  }
  const int ambCount = withL2 ? decodeSatellites<true, true>(h, r, n)
                              : decodeSatellites<true, false>(h, r, n);
  return finishEpoch(h, sync, flushed, ambCount);
}

}  // namespace

namespace {

// Zeroes an epoch record but for its measurements and signals: an entry's are set afresh
// when a satellite takes it, and left alone the pages of the entries no epoch ever uses
// are never touched (with every system's signals they are most of a decoder's memory).
void clearEpochRecord(RTCM3EpochData& e) {
  e.week = 0;
  e.numSats = 0;
  e.msOfWeek = 0.0;
  std::memset(e.measFlags, 0, sizeof(e.measFlags));
  std::memset(e.satIds, 0, sizeof(e.satIds));
  std::memset(e.snrIndexL1, 0, sizeof(e.snrIndexL1));
  std::memset(e.snrIndexL2, 0, sizeof(e.snrIndexL2));
  std::memset(e.satSystems, 0, sizeof(e.satSystems));
  std::memset(e.fromMsm, 0, sizeof(e.fromMsm));
  std::memset(e.numSignals, 0, sizeof(e.numSignals));
  std::memset(e.legacyCodes, 0, sizeof(e.legacyCodes));
  std::memset(e.gloChannel, 0, sizeof(e.gloChannel));
  std::memset(e.entryByKey, 0, sizeof(e.entryByKey));
  std::memset(e.keyOfEntry, 0, sizeof(e.keyOfEntry));
}

}  // namespace

void initRTCM3ParserData(RTCM3ParserData* data) {
  std::memset(data->frameBuf, 0, sizeof(data->frameBuf));
  data->frameBufLen = 0;
  data->bytesNeeded = 0;
  data->skipLen = 0;
  data->gpsWeek = 0;
  data->gpsSecond = 0;
  clearEpochRecord(data->epochs[0]);
  clearEpochRecord(data->epochs[1]);
  data->openIndex = 0;
  data->payloadLen = 0;
  std::memset(data->gloChannel, 0, sizeof(data->gloChannel));
  std::memset(static_cast<void*>(&data->station), 0, sizeof(data->station));
  RTCM3StreamState& st = data->stream;
  std::memset(static_cast<void*>(&st), 0, sizeof(st));
  st.stationId = -1;
  st.newStationId = -1;
  st.newStationFrom = -1;
  st.newStationTo = -1;
  st.stationSaidAt = -1;
  for (long long& t : st.timeSaidAt) {
    t = -1;
  }
  data->notes = nullptr;
  data->ephemerides = nullptr;
  const QDateTime now = kvtClock::currentDateTimeUtc();
  const QDate d = now.date();
  // GPS time runs ahead of UTC by the leap seconds since 1980.
  const long long a = now.toSecsSinceEpoch() - 315964800LL + gnumleap(d.year(), d.month(), d.day());
  data->gpsWeek = static_cast<int>(a / 604800);
  data->gpsSecond = static_cast<int>(a % 604800);
}

int CRC24(long size, const unsigned char* buf) {
  const auto& t = crcTables.t;
  uint32_t crc = 0;
  long i = 0;
  // Twelve bytes b0..b11 move the register c to (c ^ b0b1b2) x^96 + b3 x^88 + ... + b11 x^24
  // mod P: twelve independent lookups, so that the chain from one register value to the
  // next is one lookup long per twelve bytes.
  for (; i + 12 <= size; i += 12) {
    const uint32_t v = crc ^ ((static_cast<uint32_t>(buf[i]) << 16) | (static_cast<uint32_t>(buf[i + 1]) << 8) |
                              buf[i + 2]);
    crc = t[11][v >> 16] ^ t[10][(v >> 8) & 0xFF] ^ t[9][v & 0xFF] ^ t[8][buf[i + 3]] ^ t[7][buf[i + 4]] ^
          t[6][buf[i + 5]] ^ t[5][buf[i + 6]] ^ t[4][buf[i + 7]] ^ t[3][buf[i + 8]] ^ t[2][buf[i + 9]] ^
          t[1][buf[i + 10]] ^ t[0][buf[i + 11]];
  }
  for (; i < size; ++i) {
    crc = ((crc << 8) & 0xFFFFFF) ^ t[0][((crc >> 16) ^ buf[i]) & 0xFF];
  }
  return static_cast<int>(crc);
}

int GetMessage(RTCM3ParserData* handle) {
  unsigned char* buf = handle->frameBuf;
  const int len = handle->frameBufLen;
  int pos = handle->skipLen;
  handle->skipLen = 0;
  handle->bytesNeeded = 0;
  for (;;) {
    // The next preamble candidate, found by memchr rather than byte by byte; no candidate
    // at all drops every byte searched.
    const void* d = pos < len ? std::memchr(buf + pos, 0xD3, static_cast<size_t>(len - pos)) : nullptr;
    if (d == nullptr) {
      pos = len;
      handle->bytesNeeded = 3;
      break;
    }
    pos = static_cast<int>(static_cast<const unsigned char*>(d) - buf);
    if (len - pos < 3) {
      handle->bytesNeeded = 3;
      break;
    }
    handle->payloadLen = ((buf[pos + 1] & 3) << 8) | buf[pos + 2];
    if (len - pos < handle->payloadLen + 6) {
      handle->bytesNeeded = handle->payloadLen + 6;
      break;
    }
    const unsigned char* c = buf + pos + 3 + handle->payloadLen;
    const int sent = (c[0] << 16) | (c[1] << 8) | c[2];
    if (CRC24(handle->payloadLen + 3, buf + pos) == sent) {
      // The next search starts behind this whole frame: its last payload bytes and its CRC
      // are no candidates, and a 0xD3 among them would hold the stream back for up to
      // 1029 bytes while the false frame fills up.
      handle->skipLen = handle->payloadLen + 6;
      break;
    }
    ++pos;
  }
  // One move per search, of what is left from the candidate on.
  if (pos > 0) {
    if (pos < len) {
      std::memmove(buf, buf + pos, static_cast<size_t>(len - pos));
    }
    handle->frameBufLen = len - (pos < len ? pos : len);
  }
  return handle->bytesNeeded == 0 ? 1 : 0;
}

namespace {

// 1020 GLONASS ephemeris: only the satellite's frequency channel is kept.
void decodeGlonassChannel(RTCM3ParserData* h, RTCM3BitReader& r) {
  if (h->payloadLen < 45) {  // 360 bits
    return;
  }
  const int slot = static_cast<int>(r.u(6));  // DF038
  const unsigned channelField = r.u(5);       // DF040
  if (slot >= 1 && slot <= 27 && channelField <= 20) {
    h->gloChannel[slot] = static_cast<unsigned char>(channelField + 1);
  }
}

}  // namespace

namespace {

// A 38-bit two's-complement field (DF025-DF027) in 0.0001 m.
double coordinate(RTCM3BitReader& r) {
  const long long hi = r.s(6);
  const unsigned long long lo = r.u(32);
  return static_cast<double>(hi * 4294967296LL + static_cast<long long>(lo)) * 0.0001;
}

// A counted string (DF029/DF031/DF032/DF228...) into a NUL-terminated field.
bool readText(RTCM3BitReader& r, long bits, char* out, int size) {
  const int n = static_cast<int>(r.u(8));
  if (static_cast<long>(r.bitPos()) + 8L * n > bits) return false;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>(r.u(8));
    if (k < size - 1 && c >= 0x20 && c < 0x7F) out[k++] = c;
  }
  out[k] = 0;
  return true;
}

// 1005/1006 station position, 1007/1008 antenna, 1033 receiver and antenna.
void decodeStation(RTCM3ParserData* h, RTCM3BitReader& r, int type) {
  const long bits = static_cast<long>(h->payloadLen) * 8;
  kvtStationInfo& st = h->station;
  // Another station's description is not this stream's.
  RTCM3BitReader peek = r;
  const int stationId = static_cast<int>(peek.u(12));  // DF003
  if (type == 1005 || type == 1006) {
    if (bits < (type == 1006 ? 168 : 152) || !rtcm3detail::admitStation(h, stationId)) return;
    r.skip(12 + 6 + 4);  // DF003, DF021, DF022-DF024 (with DF141)
    const double x = coordinate(r);
    r.skip(2);           // DF142, DF001
    const double y = coordinate(r);
    r.skip(2);           // DF364
    const double z = coordinate(r);
    st.xyz[0] = x;
    st.xyz[1] = y;
    st.xyz[2] = z;
    st.hasPosition = true;
    if (type == 1006) st.antennaHeight = r.u(16) * 0.0001;  // DF028
    return;
  }
  if (bits < 12 + 12 + 8 || !rtcm3detail::admitStation(h, stationId)) return;
  char antenna[32] = {}, serial[32] = {};
  r.skip(12);  // DF003
  if (!readText(r, bits, antenna, sizeof antenna)) return;
  r.skip(8);  // DF031 setup ID
  if (type == 1007) {
    std::memcpy(st.antennaType, antenna, sizeof antenna);
    return;
  }
  if (!readText(r, bits, serial, sizeof serial)) return;
  if (type == 1008) {
    std::memcpy(st.antennaType, antenna, sizeof antenna);
    std::memcpy(st.antennaSerial, serial, sizeof serial);
    return;
  }
  char receiver[32] = {}, firmware[32] = {}, receiverSerial[32] = {};
  if (!readText(r, bits, receiver, sizeof receiver) || !readText(r, bits, firmware, sizeof firmware) ||
      !readText(r, bits, receiverSerial, sizeof receiverSerial)) {
    return;
  }
  std::memcpy(st.antennaType, antenna, sizeof antenna);
  std::memcpy(st.antennaSerial, serial, sizeof serial);
  std::memcpy(st.receiverType, receiver, sizeof receiver);
  std::memcpy(st.receiverFirmware, firmware, sizeof firmware);
  std::memcpy(st.receiverSerial, receiverSerial, sizeof receiverSerial);
}

}  // namespace

int RTCM3DecodeFrame(RTCM3ParserData* handle, const unsigned char* frame, int readableBytes) {
  if (handle->payloadLen < 2) {
    return 0;
  }
  // The bytes behind the payload (CRC, later bytes) may be loaded along with its last fields.
  RTCM3BitReader r(frame + 3, handle->payloadLen, readableBytes - 3);
  const int type = static_cast<int>(r.u(12));  // DF002
  int result = 0;
  switch (type) {
    case 1002:
    case 1004:
      if (handle->gpsWeek != 0) {
        result = decodeGps(handle, r, type);
      }
      break;
    case 1010:
    case 1012:
      result = decodeGlonass(handle, r, type);
      break;
    case 1020:
      decodeGlonassChannel(handle, r);
      rtcm3detail::decodeEphemeris(handle, frame + 3);
      break;
    case 63:  // BeiDou ephemeris by its draft number
    case 1019:
    case 1042:
    case 1044:
    case 1045:
    case 1046:
      rtcm3detail::decodeEphemeris(handle, frame + 3);
      break;
    case 1005:
    case 1006:
    case 1007:
    case 1008:
    case 1033:
      decodeStation(handle, r, type);
      break;
    default:
      if (type >= 1071 && type <= 1137 && type % 10 != 0 && type % 10 <= 7) {
        result = rtcm3detail::decodeMsm(handle, r, type);
      }
      break;
  }
  return result;
}

int RTCM3Parser(RTCM3ParserData* handle) {
  while (GetMessage(handle)) {
    // The frame stands at the start of frameBuf.
    const int result = RTCM3DecodeFrame(handle, handle->frameBuf, static_cast<int>(sizeof(handle->frameBuf)));
    if (result != 0) {
      return result;
    }
  }
  return 0;
}

int longyear(int year, int month) {
  if (!(year % 4) && (!(year % 400) || (year % 100))) {
    if (!month || month == 2) {
      return 1;
    }
  }
  return 0;
}

int gnumleap(int year, int month, int day) {
  // The count in force at 00:00 UTC of that day, from the one table of leap seconds. Days
  // since 1970 by the civil calendar (a day beyond its month runs on into the next month).
  // A month beyond December (the next period's form, month 13) runs on into the next year.
  const long long yy = year + (month - 1 >= 0 ? (month - 1) / 12 : (month - 12) / 12);
  const int m = ((month - 1) % 12 + 12) % 12 + 1;
  const long long y = m <= 2 ? yy - 1 : yy;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153LL * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097 + doe - 719468;
  return gpsLeapSeconds(days * 86400000LL);
}

namespace {

// GPS - UTC at the start of the day before (y, m, d).
int leapOfDayBefore(int y, int m, int d) {
  if (d > 1) {
    return gnumleap(y, m, d - 1);
  }
  if (m > 1) {
    return gnumleap(y, m - 1, months[m - 1] + longyear(y, m - 1));
  }
  return gnumleap(y - 1, 12, 31);
}

// GLONASS time of day (UTC + 3 h) in seconds for j = seconds since 1 January 1980 00:00
// Moscow time, counted in GPS time: whole days are taken off by year, month and day, and
// the leap seconds of that day leave the rest. A leap second takes effect at 00:00 UTC,
// which is 03:00 in Moscow: before that hour the previous day's count still holds.
long long moscowSecondOfDay(uint32_t j) {
  // Day j fell in last time, on this thread: j - dayStart lies in [lo, hi) for exactly the
  // values that the walk below puts on that day, so the walk is skipped while it holds.
  thread_local uint32_t dayStart = 0;
  thread_local long long lo = 1;
  thread_local long long hi = 0;
  thread_local long long earlyLeap = 0;
  long long rest = -1;
  if (j >= dayStart && static_cast<long long>(j - dayStart) >= lo &&
      static_cast<long long>(j - dayStart) < hi) {
    rest = static_cast<long long>(j - dayStart);
  } else {
    const uint32_t j0 = j;
    int y = 1980;
    while (static_cast<long long>(j) >= (365LL + longyear(y, 0)) * 86400 + gnumleap(y + 1, 1, 1)) {
      j -= static_cast<uint32_t>((365 + longyear(y, 0)) * 86400);
      ++y;
    }
    int m = 1;
    while (m <= 12 && static_cast<long long>(j) >=
                          (months[m] + longyear(y, m)) * 86400LL + gnumleap(y, m + 1, 1)) {
      j -= static_cast<uint32_t>((months[m] + longyear(y, m)) * 86400);
      ++m;
    }
    int d = 1;
    while (static_cast<long long>(j) >= 86400LL + gnumleap(y, m, d + 1)) {
      j -= 86400u;
      ++d;
    }
    dayStart = j0 - j;
    lo = gnumleap(y, m, d);
    hi = 86400LL + gnumleap(y, m, d + 1);
    earlyLeap = leapOfDayBefore(y, m, d);
    rest = static_cast<long long>(j);
  }
  const long long s = rest - lo;
  return s < 3 * 3600 ? rest - earlyLeap : s;
}

}  // namespace

void updatetime(int* week, int* second, int tk) {
  const uint32_t j = static_cast<uint32_t>(*week) * 604800u + static_cast<uint32_t>(*second) + 442800u;
  const long long s = moscowSecondOfDay(j);
  long long sec = *second;
  if (tk < 300000 && s > 82800) {
    sec += 86400;
  } else if (s < 300 && tk > 82800000) {
    sec -= 86400;
  }
  sec += tk / 1000 - s;
  int w = *week;
  if (sec < 0) {
    sec += 604800;
    --w;
  }
  if (sec > 604799) {
    sec -= 604800;
    ++w;
  }
  *week = w;
  *second = static_cast<int>(sec);
}
