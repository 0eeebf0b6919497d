/*
 * Works out the RINEX loss-of-lock digit of one signal by comparing its lock time and loss count
 * with those remembered from the last later-timed call.
 */
#include "rinex/kvtlossoflock.h"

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
  // A repeated or older time leaves the memory as it is.
  if (timeMs <= seen.ms) {
    return bits;
  }
  if (s.lockTime >= 0) {
    // A lock of 5 s seen 30 s after the last epoch began in between, so lock was lost even if the
    // time rose.
    const bool fell = seen.lockTime >= 0 && s.lockTime < seen.lockTime;
    // In whole ms: the indicators' lock times are whole ms, and so are the epochs.
    const bool shorterThanGap = qint64(s.lockTime * 1000.0 + 0.5) < timeMs - seen.ms;
    if (fell || shorterThanGap) bits |= 1;
  }
  if (lossCount >= 0 && seen.lossCount >= 0 && lossCount != seen.lossCount) bits |= 1;
  seen = Seen{timeMs, s.lockTime, lossCount};
  return bits;
}
