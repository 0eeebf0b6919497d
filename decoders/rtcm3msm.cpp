// RTCM 3 Multiple Signal Messages (MSM, types 1071-1137) into the epoch record.
//
// GPS (1073-1077), GLONASS (1083-1087) and SBAS (1103-1107) MSM3-7 give observations; the
// signals are placed the way RINEX 2.11 names them (as RTKLIB convbin -v 2.11 does):
//   GPS      1C -> C1; 1P, 1W -> P1; 2P, 2W -> P2; 2S, 2L, 2X -> C2
//   GLONASS  1C -> C1; 1P -> P1; 2P -> P2; 2C -> C2
//   SBAS     1C -> C1
// L1/S1 (and L2/S2) come from the satellite's first L1 (L2) signal in the order
//   GPS L1: 1C 1P 1W 1S 1L 1X    GPS L2: 2P 2W 2C 2S 2L 2X
//   GLONASS L1: 1C 1P            GLONASS L2: 2P 2C
// Other systems' MSM and MSM1/2 carry nothing into the record, but their multiple-message
// flag still ends the epoch they belong to.
#include "decoders/rtcm3parser.h"

#include <cmath>

namespace {

constexpr double lightMs = 299792.458;  // metres per millisecond of range
constexpr double gpsLambda1 = 299792458.0 / 1575420000.0;
constexpr double gpsLambda2 = 299792458.0 / 1227600000.0;

constexpr int headerBits = 169;  // 73 fixed + 64 satellite mask + 32 signal mask
constexpr int maxCells = 64;

// Role of one signal ID (1-32) of a system's signal mask.
struct SignalRole {
  signed char band;      // 1 L1, 2 L2, 0 not carried into the record
  signed char codeSlot;  // RTCM3Slot of its code, -1 none
  signed char rank;      // order among the band's signals for phase and strength (0 first)
};

struct SignalTable {
  SignalRole s[33];
};

constexpr SignalTable makeGps() {
  SignalTable t{};
  for (auto& r : t.s) r = {0, -1, 0};
  t.s[2] = {1, RTCM3_C1, 0};   // 1C
  t.s[3] = {1, RTCM3_P1, 1};   // 1P
  t.s[4] = {1, RTCM3_P1, 2};   // 1W
  t.s[30] = {1, -1, 3};        // 1S
  t.s[31] = {1, -1, 4};        // 1L
  t.s[32] = {1, -1, 5};        // 1X
  t.s[9] = {2, RTCM3_P2, 0};   // 2P
  t.s[10] = {2, RTCM3_P2, 1};  // 2W
  t.s[8] = {2, -1, 2};         // 2C
  t.s[15] = {2, RTCM3_C2, 3};  // 2S
  t.s[16] = {2, RTCM3_C2, 4};  // 2L
  t.s[17] = {2, RTCM3_C2, 5};  // 2X
  return t;
}

constexpr SignalTable makeGlonass() {
  SignalTable t{};
  for (auto& r : t.s) r = {0, -1, 0};
  t.s[2] = {1, RTCM3_C1, 0};  // 1C
  t.s[3] = {1, RTCM3_P1, 1};  // 1P
  t.s[9] = {2, RTCM3_P2, 0};  // 2P
  t.s[8] = {2, RTCM3_C2, 1};  // 2C
  return t;
}

constexpr SignalTable makeSbas() {
  SignalTable t{};
  for (auto& r : t.s) r = {0, -1, 0};
  t.s[2] = {1, RTCM3_C1, 0};  // 1C
  return t;
}

constexpr SignalTable gpsSignals = makeGps();
constexpr SignalTable glonassSignals = makeGlonass();
constexpr SignalTable sbasSignals = makeSbas();

// Bits per satellite and per cell by MSM number (1-7).
constexpr int satBits[8] = {0, 10, 10, 10, 18, 36, 18, 36};
constexpr int cellBits[8] = {0, 15, 22 + 4 + 1, 15 + 22 + 4 + 1, 15 + 22 + 4 + 1 + 6,
                             15 + 22 + 4 + 1 + 6 + 15, 20 + 24 + 10 + 1 + 10,
                             20 + 24 + 10 + 1 + 10 + 15};

int snrIndex(double dbHz) {
  int idx = static_cast<int>(dbHz / 6.0);
  if (idx < 1) idx = 1;
  if (idx > 9) idx = 9;
  return idx;
}

// RINEX 3 codes of the signal IDs (1-32) of each system's signal mask.
struct SystemCodes {
  char system;
  const char* type[33];
};

constexpr SystemCodes gpsCodes{'G', {nullptr, nullptr, "1C", "1P", "1W", nullptr, nullptr, nullptr, "2C", "2P", "2W",
                                     nullptr, nullptr, nullptr, nullptr, "2S", "2L", "2X", nullptr, nullptr, nullptr,
                                     nullptr, "5I", "5Q", "5X", nullptr, nullptr, nullptr, nullptr, nullptr, "1S", "1L",
                                     "1X"}};
constexpr SystemCodes glonassCodes{'R', {nullptr, nullptr, "1C", "1P", nullptr, nullptr, nullptr, nullptr, "2C", "2P"}};
constexpr SystemCodes galileoCodes{'E', {nullptr, nullptr, "1C", "1A", "1B", "1X", "1Z", nullptr, "6C", "6A", "6B",
                                         "6X", "6Z", nullptr, "7I", "7Q", "7X", nullptr, "8I", "8Q", "8X", nullptr,
                                         "5I", "5Q", "5X"}};
constexpr SystemCodes sbasCodes{'S', {nullptr, nullptr, "1C", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, "5I", "5Q", "5X"}};
constexpr SystemCodes qzssCodes{'J', {nullptr, nullptr, "1C", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      "6S", "6L", "6X", nullptr, nullptr, nullptr, "2S", "2L", "2X", nullptr, nullptr,
                                      nullptr, nullptr, "5I", "5Q", "5X", nullptr, nullptr, nullptr, nullptr, nullptr,
                                      "1S", "1L", "1X"}};
constexpr SystemCodes beidouCodes{'C', {nullptr, nullptr, "2I", "2Q", "2X", nullptr, nullptr, nullptr, "6I", "6Q",
                                        "6X", nullptr, nullptr, nullptr, "7I", "7Q", "7X"}};

const SystemCodes* codesOf(int system) {
  switch (system) {
    case 107: return &gpsCodes;
    case 108: return &glonassCodes;
    case 109: return &galileoCodes;
    case 110: return &sbasCodes;
    case 111: return &qzssCodes;
    case 112: return &beidouCodes;
    default: return nullptr;
  }
}

// Carrier wavelength (m) of a band of a system; 0 unknown (GLONASS without its channel).
double wavelength(int system, char band, int gloChannel) {
  constexpr double c = 299792458.0;
  switch (system) {
    case 108:
      if (gloChannel == -100) return 0;
      return band == '1' ? rtcm3detail::glonassLambda(1, gloChannel + 7)
                         : band == '2' ? rtcm3detail::glonassLambda(2, gloChannel + 7) : 0;
    case 112:
      return band == '2' ? c / 1561.098e6 : band == '7' ? c / 1207.14e6 : band == '6' ? c / 1268.52e6 : 0;
    default:
      switch (band) {
        case '1': return c / 1575.42e6;
        case '2': return c / 1227.60e6;
        case '5': return c / 1176.45e6;
        case '6': return c / 1278.75e6;
        case '7': return c / 1207.14e6;
        case '8': return c / 1191.795e6;
        default: return 0;
      }
  }
}

// Minimum lock time (s) of the 4-bit indicator DF402 and of the 10-bit DF407.
double lockTime4(unsigned i) {
  return i == 0 ? 0.0 : std::ldexp(1.0, static_cast<int>(i) + 4) / 1000.0;
}

double lockTime10(unsigned i) {
  if (i < 64) return i / 1000.0;
  if (i > 704) return -1.0;  // reserved
  if (i == 704) return 67108864 / 1000.0;
  // From 64 on, each block of 32 doubles the step: 2i - 64, 4i - 256, 8i - 768, ...
  const int block = static_cast<int>(i - 64) / 32 + 1;  // 1..20
  const long long step = 1LL << block;
  // Offsets make the piecewise linear function continuous at each block start: block b
  // starts at 64 + 32 (b - 1) with the value 64 + 32 (2 + 4 + ... + 2^(b-1)).
  const long long start = 64 + 32LL * (block - 1);
  const long long value = 64 + 32 * ((1LL << block) - 2);
  const long long offset = value - step * start;
  return static_cast<double>(step * static_cast<long long>(i) + offset) / 1000.0;
}

// The lock times of every indicator value, computed once by the functions above.
struct LockTimes {
  double of4[16];
  double of10[1024];
  LockTimes() {
    for (unsigned i = 0; i < 16; ++i) of4[i] = lockTime4(i);
    for (unsigned i = 0; i < 1024; ++i) of10[i] = lockTime10(i);
  }
};
const LockTimes lockTimes;

// The RINEX 2.11 slots of a GPS, GLONASS or SBAS entry from its signals.
void deriveRinex2(RTCM3EpochData& e, int k, const SignalTable& table) {
  int bestRank[3] = {99, 99, 99};
  for (int j = 0; j < e.numSignals[k]; ++j) {
    const kvtSignal& sg = e.sig[k][j];
    const SignalRole& role = table.s[e.sigIds[k][j]];
    if (role.band == 0) continue;
    if (role.codeSlot >= 0 && sg.hasCode && !(e.measFlags[k] & (1 << role.codeSlot))) {
      e.meas[k][role.codeSlot] = sg.code;
      e.measFlags[k] |= 1 << role.codeSlot;
    }
    if (role.rank >= bestRank[role.band]) continue;
    bestRank[role.band] = role.rank;
    const int phaseSlot = role.band == 1 ? RTCM3_L1C : RTCM3_L2C;
    const int cnrSlot = role.band == 1 ? RTCM3_S1C : RTCM3_S2C;
    int& snr = role.band == 1 ? e.snrIndexL1[k] : e.snrIndexL2[k];
    e.measFlags[k] &= ~((1 << phaseSlot) | (1 << cnrSlot));
    e.meas[k][phaseSlot] = 0;
    e.meas[k][cnrSlot] = 0;
    snr = 0;
    if (sg.hasPhase) {
      e.meas[k][phaseSlot] = sg.phase;
      e.measFlags[k] |= 1 << phaseSlot;
    }
    if (sg.hasSnr) {
      e.meas[k][cnrSlot] = sg.snr;
      e.measFlags[k] |= 1 << cnrSlot;
      snr = snrIndex(sg.snr);
    }
  }
}

// Multiple-message flag of another system's MSM (or an MSM1/2): ends the open epoch when it
// is that epoch's last message.
int closeByOtherSystem(RTCM3ParserData* h, int system, unsigned epoch, bool sync) {
  if (sync) {
    return 0;
  }
  const RTCM3EpochData& o = h->openEpoch();
  if (o.week == 0) {
    return 0;
  }
  double t;
  if (system == 108) {
    // GLONASS time of day: compare by the GPS time it gives, without moving the running time.
    int week = h->gpsWeek, second = h->gpsSecond;
    const int tk = static_cast<int>(epoch & 0x7FFFFFF);
    updatetime(&week, &second, tk);
    if (week != o.week) {
      return 0;
    }
    t = second * 1000.0 + tk % 1000;
  } else {
    unsigned tow = epoch;
    if (system == 112) {
      tow = (tow + 14000u) % 604800000u;  // BeiDou time runs 14 s behind GPS time
    }
    t = static_cast<double>(tow);
  }
  if (t != o.msOfWeek) {
    return 0;
  }
  rtcm3detail::closeEpoch(h);
  return 1;
}

}  // namespace

namespace rtcm3detail {

int decodeMsm(RTCM3ParserData* h, RTCM3BitReader& r, int type) {
  const long bits = static_cast<long>(h->payloadLen) * 8;
  if (bits < headerBits) {
    return 0;
  }
  const int system = type / 10;  // 107 GPS, 108 GLONASS, 110 SBAS, ...
  const int msm = type % 10;
  const int station = static_cast<int>(r.u(12));  // DF003
  const unsigned epoch = r.u(30); // DF004 GPS TOW ms; GLONASS DF416 day (3) + DF034 (27)
  const bool sync = r.u(1) != 0;  // DF393 multiple message bit
  r.skip(3 + 7 + 2 + 2 + 1 + 3);  // DF409 IODS, reserved, DF411, DF412, DF417, DF418
  const unsigned long long satMask = (static_cast<unsigned long long>(r.u(32)) << 32) | r.u(32);
  const unsigned sigMask = r.u(32);
  const int nSat = __builtin_popcountll(satMask);
  const int nSig = __builtin_popcount(sigMask);
  if (nSat * nSig > maxCells) {
    return 0;  // beyond what the message format allows
  }
  unsigned long long cellMask = 0;
  if (nSat * nSig > 0) {
    const int n = nSat * nSig;
    cellMask = n > 32 ? (static_cast<unsigned long long>(r.u(n - 32)) << 32) | r.u(32) : r.u(n);
  }
  const int nCell = __builtin_popcountll(cellMask);
  // A frame shorter than its masks need is skipped before it changes anything.
  if (bits < headerBits + nSat * nSig + static_cast<long>(nSat) * satBits[msm] +
                 static_cast<long>(nCell) * cellBits[msm]) {
    return 0;
  }

  const SignalTable* table = system == 107   ? &gpsSignals
                             : system == 108 ? &glonassSignals
                             : system == 110 ? &sbasSignals
                                             : nullptr;
  const SystemCodes* codes = codesOf(system);
  const char timeSystem = codes == nullptr ? 0 : codes->system;
  // The epoch in the terms of openMessageEpoch: GLONASS ms of the Moscow day, BeiDou time
  // (14 s behind GPS time) as GPS time.
  const unsigned epochField = system == 108   ? (epoch & 0x7FFFFFF)
                              : system == 112 ? (epoch + 14000u) % 604800000u
                                              : epoch;
  if (!admitStation(h, station, timeSystem, epochField)) {
    return 0;
  }
  if (codes == nullptr || msm < 3) {
    return closeByOtherSystem(h, system, epoch, sync);
  }
  if (system != 108 && h->gpsWeek == 0) {
    return 0;
  }

  // The satellites and signals of the masks, first bit first: one step per bit set.
  int sats[64];
  int listed = 0;
  for (unsigned long long m = satMask; m != 0;) {
    const int i = __builtin_clzll(m);
    sats[listed++] = i + 1;
    m &= ~(1ull << (63 - i));
  }
  int sigs[32];
  listed = 0;
  for (unsigned m = sigMask; m != 0;) {
    const int i = __builtin_clz(m);
    sigs[listed++] = i + 1;
    m &= ~(1u << (31 - i));
  }

  // Satellite data: rough range in whole ms (255: none), extended information, rough range
  // modulo 1 ms in 1/1024 ms, rough phase range rate in m/s (-8192: none).
  const bool rates = msm == 5 || msm == 7;
  unsigned roughMs[64];
  unsigned extInfo[64];
  unsigned roughFrac[64];
  int roughRate[64];
  for (int i = 0; i < nSat; ++i) roughMs[i] = msm >= 4 ? r.u(8) : 0;  // DF397
  for (int i = 0; i < nSat; ++i) extInfo[i] = rates ? r.u(4) : 15;
  for (int i = 0; i < nSat; ++i) roughFrac[i] = r.u(10);              // DF398
  for (int i = 0; i < nSat; ++i) roughRate[i] = rates ? r.s(14) : -8192;  // DF399

  // Signal data, field by field over all cells.
  const bool fine = msm >= 6;
  double pr[maxCells];
  double cp[maxCells];
  double cnr[maxCells];
  double lock[maxCells];
  bool half[maxCells];
  double rate[maxCells];
  // Scaling by a power of two is exact: a product with the constant, no library call.
  const double prScale = fine ? 0x1p-29 : 0x1p-24;
  const double cpScale = fine ? 0x1p-31 : 0x1p-29;
  for (int c = 0; c < nCell; ++c) {
    const int v = r.s(fine ? 20 : 15);  // DF405 2^-29 ms / DF400 2^-24 ms
    pr[c] = v == (fine ? -524288 : -16384) ? NAN : static_cast<double>(v) * prScale;
  }
  for (int c = 0; c < nCell; ++c) {
    const int v = r.s(fine ? 24 : 22);  // DF406 2^-31 ms / DF401 2^-29 ms
    cp[c] = v == (fine ? -8388608 : -2097152) ? NAN : static_cast<double>(v) * cpScale;
  }
  for (int c = 0; c < nCell; ++c) {
    lock[c] = fine ? lockTimes.of10[r.u(10)] : lockTimes.of4[r.u(4)];  // DF407 / DF402
  }
  // DF420, one bit per cell: up to 32 cells in one read.
  for (int c = 0; c < nCell; c += 32) {
    const int n = nCell - c < 32 ? nCell - c : 32;
    const unsigned bitsOf = r.u(n);
    for (int j = 0; j < n; ++j) half[c + j] = ((bitsOf >> (n - 1 - j)) & 1u) != 0;
  }
  for (int c = 0; c < nCell; ++c) {
    if (msm == 3) {
      cnr[c] = 0;
    } else {
      cnr[c] = fine ? r.u(10) / 16.0 : r.u(6);  // DF408 2^-4 dB-Hz / DF403 dB-Hz
    }
  }
  for (int c = 0; c < nCell; ++c) {
    const int v = rates ? r.s(15) : -16384;  // DF404 0.0001 m/s
    rate[c] = v == -16384 ? NAN : v * 0.0001;
  }

  bool flushed = false;
  if (!openMessageEpoch(h, timeSystem, epochField, flushed)) {
    return 0;
  }

  // Code and wavelength of each signal of the mask, looked up once per message (GLONASS
  // wavelengths depend on the satellite's channel: per satellite below).
  const char* sigType[32];
  double sigLambda[32];
  for (int g = 0; g < nSig; ++g) {
    sigType[g] = codes->type[sigs[g]];
    sigLambda[g] = sigType[g] != nullptr && system != 108 ? wavelength(system, sigType[g][0], -100) : 0;
  }

  RTCM3EpochData& e = h->openEpoch();
  int cell = 0;
  for (int i = 0; i < nSat; ++i) {
    const int prn = sats[i];
    int key = -1, satId = prn;
    char sys = codes->system;
    int channel = -100;
    switch (system) {
      case 107:
        if (prn < 40) key = prn;
        sys = RTCM3_GPS;
        break;
      case 108:
        if (prn <= 27) {  // slots 25-27 carry satellites in test as well
          key = 64 + prn;
          satId = prn + 37;
          if (extInfo[i] <= 13) {
            h->gloChannel[prn] = static_cast<unsigned char>(extInfo[i] + 1);
          }
          if (h->gloChannel[prn] != 0) channel = h->gloChannel[prn] - 8;
        }
        break;
      case 110:
        satId = prn + 119;
        if (satId <= 143) {
          key = satId - 80;
        } else if (satId <= 158) {
          key = 92 + satId - 144;
        }
        sys = RTCM3_GPS;
        break;
      case 109:
        if (prn <= 36) key = 106 + prn;
        break;
      case 111:
        if (prn <= 10) key = 142 + prn;
        break;
      case 112:
        key = prn <= 63 ? 152 + prn : -1;
        break;
      default:
        break;
    }
    const unsigned long long rowBits = nSig == 0 ? 0 : (cellMask >> ((nSat - 1 - i) * nSig)) & ((1ull << nSig) - 1);
    if (key < 0) {
      cell += __builtin_popcountll(rowBits);
      continue;
    }
    const int k = entryFor(e, key, satId, sys, true);
    e.gloChannel[k] = static_cast<signed char>(channel);
    const bool rough = roughMs[i] != 255;
    const double range = rough ? (roughMs[i] + roughFrac[i] / 1024.0) * lightMs : 0.0;
    for (int g = 0; g < nSig; ++g) {
      if (!(rowBits & (1ull << (nSig - 1 - g)))) continue;
      const int c = cell++;
      const char* type = sigType[g];
      if (type == nullptr || e.numSignals[k] >= KVT_MAX_SIGNALS) continue;
      const double lambda = system == 108 ? wavelength(system, type[0], channel) : sigLambda[g];
      e.sigIds[k][e.numSignals[k]] = static_cast<unsigned char>(sigs[g]);
      kvtSignal& sg = e.sig[k][e.numSignals[k]++];
      sg = kvtSignal{};
      sg.rnxType[0] = type[0];
      sg.rnxType[1] = type[1];
      if (rough && !std::isnan(pr[c])) {
        sg.hasCode = true;
        sg.code = range + pr[c] * lightMs;
      }
      if (rough && !std::isnan(cp[c]) && lambda > 0) {
        sg.hasPhase = true;
        sg.phase = (range + cp[c] * lightMs) / lambda;
      }
      if (roughRate[i] != -8192 && !std::isnan(rate[c]) && lambda > 0) {
        sg.hasDoppler = true;
        sg.doppler = -(roughRate[i] + rate[c]) / lambda;
      }
      if (cnr[c] > 0) {
        sg.hasSnr = true;
        sg.snr = cnr[c];
      }
      sg.lockTime = lock[c];
      sg.halfCycle = half[c];
    }
    if (table != nullptr) {
      deriveRinex2(e, k, *table);
    }
  }
  // MSM4-7 carry whole milliseconds of range; MSM3 ranges are modulo one light-millisecond.
  return finishEpoch(h, sync, flushed, msm >= 4 || nSat == 0 ? 1 : 0);
}

}  // namespace rtcm3detail
