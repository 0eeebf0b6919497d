#include "core/kvtlossoflock.h"

int kvtLossOfLock::lli(char system, int number, const char track[2], const kvtSignal& s, qint64 timeMs) {
  int bits = s.halfCycle ? 2 : 0;
  const quint32 key = (quint32(static_cast<unsigned char>(system)) << 24) | (quint32(number & 0xff) << 16) |
                      (quint32(static_cast<unsigned char>(track[0])) << 8) |
                      quint32(static_cast<unsigned char>(track[1]));
  const int lossCount = s.hasLossCount ? int(s.lossCount) : -1;
  const auto it = last.find(key);
  if (it == last.end()) {
    last.insert(key, Seen{timeMs, s.lockTime, lossCount});
    return bits;
  }
  Seen& seen = it.value();
  if (timeMs <= seen.ms) {
    return bits;
  }
  if (s.lockTime >= 0) {
    // In whole ms: the indicators' lock times are whole ms, and so are the epochs.
    const qint64 lock = qint64(s.lockTime * 1000.0 + 0.5);
    const qint64 gap = timeMs - seen.ms;
    bool slip;
    if (seen.lockTime >= 0) {
      // A lock held since the previous observation is now at least its lock time plus the
      // gap. The indicators give a minimum in steps that at most double it, so a minimum
      // below half of that is another lock: 0 and again 0 a second later, or a lock
      // shorter than a gap in the stream. So is a lock time that fell.
      const qint64 before = qint64(seen.lockTime * 1000.0 + 0.5);
      slip = lock < before || 2 * lock < before + gap;
    } else {
      slip = lock < gap;
    }
    if (slip) bits |= 1;
  }
  if (lossCount >= 0 && seen.lossCount >= 0 && lossCount != seen.lossCount) bits |= 1;
  seen = Seen{timeMs, s.lockTime, lossCount};
  return bits;
}
