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

// Multiple-message flag of another system's MSM (or an MSM1/2): ends the open epoch when it
// is that epoch's last message.
int closeByOtherSystem(RTCM3ParserData* h, int system, unsigned epoch, bool sync) {
  if (sync) {
    return 0;
  }
  RTCM3EpochData& o = h->openEpoch;
  if (o.week == 0) {
    return 0;
  }
  double t;
  if (system == 108) {
    // GLONASS time of day: compare by the GPS time it gives, without moving the running time.
    int week = h->gpsWeek, second = h->gpsSecond;
    updatetime(&week, &second, static_cast<int>(epoch & 0x7FFFFFF));
    if (week != o.week) {
      return 0;
    }
    t = second * 1000.0;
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
  r.skip(12);                     // DF003 station ID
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
  if (table == nullptr || msm < 3) {
    return closeByOtherSystem(h, system, epoch, sync);
  }
  if (system != 108 && h->gpsWeek == 0) {
    return 0;
  }

  int sats[64];
  for (int i = 0, k = 0; i < 64; ++i) {
    if (satMask & (1ull << (63 - i))) sats[k++] = i + 1;
  }
  int sigs[32];
  for (int i = 0, k = 0; i < 32; ++i) {
    if (sigMask & (1u << (31 - i))) sigs[k++] = i + 1;
  }

  // Satellite data: rough range in whole ms (255: none), extended information, rough range
  // modulo 1 ms in 1/1024 ms; the rough phase range rate is not needed.
  unsigned roughMs[64];
  unsigned extInfo[64];
  unsigned roughFrac[64];
  for (int i = 0; i < nSat; ++i) roughMs[i] = msm >= 4 ? r.u(8) : 0;      // DF397
  for (int i = 0; i < nSat; ++i) extInfo[i] = msm == 5 || msm == 7 ? r.u(4) : 15;
  for (int i = 0; i < nSat; ++i) roughFrac[i] = r.u(10);                  // DF398
  if (msm == 5 || msm == 7) r.skip(14 * nSat);                            // DF399

  // Signal data, field by field over all cells.
  const bool fine = msm >= 6;
  double pr[maxCells];
  double cp[maxCells];
  double cnr[maxCells];
  for (int c = 0; c < nCell; ++c) {
    const int v = r.s(fine ? 20 : 15);  // DF405 2^-29 ms / DF400 2^-24 ms
    pr[c] = v == (fine ? -524288 : -16384) ? NAN : std::ldexp(static_cast<double>(v), fine ? -29 : -24);
  }
  for (int c = 0; c < nCell; ++c) {
    const int v = r.s(fine ? 24 : 22);  // DF406 2^-31 ms / DF401 2^-29 ms
    cp[c] = v == (fine ? -8388608 : -2097152) ? NAN : std::ldexp(static_cast<double>(v), fine ? -31 : -29);
  }
  r.skip((fine ? 10 : 4) * nCell);  // DF407 / DF402 lock time
  r.skip(nCell);                    // DF420 half-cycle ambiguity
  for (int c = 0; c < nCell; ++c) {
    if (msm == 3) {
      cnr[c] = 0;
    } else {
      cnr[c] = fine ? r.u(10) / 16.0 : r.u(6);  // DF408 2^-4 dB-Hz / DF403 dB-Hz
    }
  }

  bool flushed;
  if (system == 108) {
    flushed = startGlonassEpoch(h, static_cast<int>(epoch & 0x7FFFFFF));
  } else {
    flushed = startGpsEpoch(h, epoch);
  }

  RTCM3EpochData& e = h->openEpoch;
  int cell = 0;
  for (int i = 0; i < nSat; ++i) {
    const int prn = sats[i];
    int key = -1, satId = 0;
    char sys = RTCM3_GPS;
    double lambda1 = gpsLambda1, lambda2 = gpsLambda2;
    if (system == 107) {
      if (prn < 40) {
        key = prn;
        satId = prn;
      }
    } else if (system == 108) {
      if (prn <= 27) {  // slots 25-27 carry satellites in test as well
        key = 64 + prn;
        satId = prn + 37;
        sys = RTCM3_GLONASS;
        if (extInfo[i] <= 13) {
          h->gloChannel[prn] = static_cast<unsigned char>(extInfo[i] + 1);
        }
        if (h->gloChannel[prn] != 0) {
          lambda1 = glonassLambda(1, h->gloChannel[prn] - 1);
          lambda2 = glonassLambda(2, h->gloChannel[prn] - 1);
        } else {
          lambda1 = lambda2 = 0;  // no phase without the channel
        }
      }
    } else {
      const int sbasPrn = prn + 119;
      if (sbasPrn <= 143) {
        key = sbasPrn - 80;
      } else if (sbasPrn <= 158) {
        key = 92 + sbasPrn - 144;
      }
      satId = sbasPrn;
    }
    const unsigned long long rowBits = nSig == 0 ? 0 : (cellMask >> ((nSat - 1 - i) * nSig)) &
                                                       (nSig >= 64 ? ~0ull : ((1ull << nSig) - 1));
    if (key < 0) {
      cell += __builtin_popcountll(rowBits);
      continue;
    }
    const int k = entryFor(e, key, satId, sys, true);
    const bool rough = roughMs[i] != 255;
    const double range = rough ? (roughMs[i] + roughFrac[i] / 1024.0) * lightMs : 0.0;
    int bestRank[3] = {99, 99, 99};
    for (int g = 0; g < nSig; ++g) {
      if (!(rowBits & (1ull << (nSig - 1 - g)))) continue;
      const int c = cell++;
      const SignalRole& role = table->s[sigs[g]];
      if (role.band == 0) continue;
      if (role.codeSlot >= 0 && rough && !std::isnan(pr[c]) && !(e.measFlags[k] & (1 << role.codeSlot))) {
        e.meas[k][role.codeSlot] = range + pr[c] * lightMs;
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
      const double lambda = role.band == 1 ? lambda1 : lambda2;
      if (rough && !std::isnan(cp[c]) && lambda > 0) {
        e.meas[k][phaseSlot] = (range + cp[c] * lightMs) / lambda;
        e.measFlags[k] |= 1 << phaseSlot;
      }
      if (cnr[c] > 0) {
        e.meas[k][cnrSlot] = cnr[c];
        e.measFlags[k] |= 1 << cnrSlot;
        snr = snrIndex(cnr[c]);
      }
    }
  }
  // MSM4-7 carry whole milliseconds of range; MSM3 ranges are modulo one light-millisecond.
  return finishEpoch(h, sync, flushed, msm >= 4 || nSat == 0 ? 1 : 0);
}

}  // namespace rtcm3detail
