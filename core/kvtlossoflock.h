#pragma once

#include "core/kvtsatobs.h"

#include <QHash>
#include <QtGlobal>

// The loss-of-lock indicator (LLI) of the phase observations a RINEX writer puts into its
// files, and the format 2 records of the synchronized outputs carry, from what the stream
// tells of each signal's tracking:
// - bit 0, lost lock since the signal's previous observation (cycle slip possible): the
//   lock time fell, or it is too short for a lock held since that observation (the
//   indicators give a minimum lock time in steps that at most double it: below half of the
//   previous lock time plus the time between the two, so 0 and again 0 a second later is a
//   new lock, and a lock shorter than a gap in the stream is one too), or the RTCM 2
//   cumulative loss-of-continuity count changed;
// - bit 1, the half-cycle ambiguity is not resolved (RINEX 2.11: the opposite wavelength
//   factor to the header's full cycles).
// A signal's first observation has no previous one to have lost lock against; an
// observation not later than the one before it (a repeated or late record) changes nothing.
class kvtLossOfLock {
public:
  // The LLI bits of signal s of satellite (system, number) observed at timeMs (ms since the
  // GPS epoch), remembered under the two characters of track (the signal's code, or a band
  // digit and 0 for a series of one band whatever its code) for the next observation.
  int lli(char system, int number, const char track[2], const kvtSignal& s, qint64 timeMs);

  void clear() { last.clear(); }

private:
  struct Seen {
    qint64 ms;
    double lockTime;  // s, -1 not told
    int lossCount;    // -1 not told
  };
  QHash<quint32, Seen> last;
};
