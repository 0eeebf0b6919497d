/*
 * Turns an Observation into a list of signals, treating zeros as absent. Each band's code goes in
 * before its phase and strength, which then join that code's entry or start their own.
 */
#include "core/kvtsatobs.h"

#include "core/kvtconst.h"

namespace {

kvtSignal& addSignal(kvtSatObs& full, const char* type) {
  for (int i = 0; i < full.numSignals; ++i) {
    if (full.sig[i].rnxType[0] == type[0] && full.sig[i].rnxType[1] == type[1]) return full.sig[i];
  }
  // No bound check: one record yields at most four distinct codes, below KVT_MAX_SIGNALS.
  kvtSignal& s = full.sig[full.numSignals++];
  s = kvtSignal{};
  s.rnxType[0] = type[0];
  s.rnxType[1] = type[1];
  // The zero left by the reset would count as a told lock time of 0 s, which kvtLossOfLock::lli
  // flags as a slip at every later epoch.
  s.lockTime = -1.0;
  return s;
}

void addCode(kvtSatObs& full, const char* type, double code) {
  if (code == 0.0) return;
  kvtSignal& s = addSignal(full, type);
  s.hasCode = true;
  s.code = code;
}

// The band's phase and strength on the signal of type (made when absent).
void addPhase(kvtSatObs& full, const char* type, double phase, double snr) {
  if (phase == 0.0 && snr == 0.0) return;
  kvtSignal& s = addSignal(full, type);
  if (phase != 0.0) {
    s.hasPhase = true;
    s.phase = phase;
  }
  if (snr != 0.0) {
    s.hasSnr = true;
    s.snr = snr;
  }
}

}  // namespace

void kvtSatObsFromObservation(const Observation& obs, kvtSatObs& full) {
  full = kvtSatObs{};
  full.satSys = obs.satSys;
  full.satNum = obs.satNum;
  full.GPSWeek = obs.GPSWeek;
  full.GPSWeeks = obs.GPSWeeks;
  if (obs.satSys == 'S') {
    addCode(full, "1C", obs.C1);
    addPhase(full, "1C", obs.L1, obs.S1);
    return;
  }
  const bool glonass = obs.satSys == 'R';
  const char* const p1 = glonass ? "1P" : "1W";
  const char* const p2 = glonass ? "2P" : "2W";
  const char* const c2 = glonass ? "2C" : "2X";
  addCode(full, "1C", obs.C1);
  addCode(full, p1, obs.P1);
  // With neither code present the phase goes to 1C; only P1 without C1 moves it to p1.
  addPhase(full, obs.C1 != 0.0 || obs.P1 == 0.0 ? "1C" : p1, obs.L1, obs.S1);
  addCode(full, p2, obs.P2);
  addCode(full, c2, obs.C2);
  // Here the P code wins: P2 and C2 both present gives p2, as does neither.
  addPhase(full, obs.P2 != 0.0 || obs.C2 == 0.0 ? p2 : c2, obs.L2, obs.S2);
}
