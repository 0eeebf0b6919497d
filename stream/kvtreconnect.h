#pragma once

#include <QtGlobal>

// When a stream tries its caster again: pauses that start at 1 s and double after every
// attempt up to 256 s, each with up to 5 s of jitter added; never two attempts closer than
// minConnectSpacingMs (public casters ban clients that reconnect faster); a connection
// that carried data for goodConnectionMs starts the pauses afresh. Times in ms of the
// clock seam, given by the caller.
class kvtReconnectPolicy {
public:
  static constexpr qint64 minConnectSpacingMs = 10000;
  static constexpr qint64 goodConnectionMs = 60000;

  // An attempt begins now.
  void attemptStarted(qint64 nowMs) { lastAttemptMs = nowMs; }
  // An attempt was made (whatever came of it): the next pause is longer.
  void attemptMade();
  // The connection that was accepted at acceptedMs (-1: none) and last carried data at
  // lastDataMs has ended.
  void connectionEnded(qint64 acceptedMs, qint64 lastDataMs);
  // Seconds to wait before the next attempt.
  int pauseSeconds(qint64 nowMs) const;

private:
  int nextPause = 1;
  qint64 lastAttemptMs = -1;
};
