#include "stream/kvtreconnect.h"

#include <cstdlib>

void kvtReconnectPolicy::attemptMade() {
  nextPause = qMin(nextPause * 2, 256) + std::rand() % 6;
}

void kvtReconnectPolicy::connectionEnded(qint64 acceptedMs, qint64 lastDataMs) {
  // Only a connection that carried data for a while starts the pauses afresh; one that a
  // caster accepts and drops at once meets pauses that grow as after any failure.
  if (acceptedMs >= 0 && lastDataMs - acceptedMs >= goodConnectionMs) {
    nextPause = 1;
  }
}

int kvtReconnectPolicy::pauseSeconds(qint64 nowMs) const {
  if (lastAttemptMs < 0) {
    return nextPause;
  }
  const qint64 since = nowMs - lastAttemptMs;
  if (since >= minConnectSpacingMs) {
    return nextPause;
  }
  // A clock set back counts as an attempt just made.
  const qint64 leftMs = since < 0 ? minConnectSpacingMs : minConnectSpacingMs - since;
  return qMax(nextPause, static_cast<int>((leftMs + 999) / 1000));
}
