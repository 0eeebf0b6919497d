#pragma once

#include "core/kvtconst.h"
#include "core/kvtstats.h"

#include <QByteArray>
#include <QList>

// A stream's named state and its figures, as its retrieval thread (or the reader pool on
// its behalf, while the thread waits) learns them: the thread says what happened, this
// unit decides the state, its reason and its counts and writes them into the stream's
// shared counters (kvtStreamCounters), which the status endpoint and the window read.
// Times are UTC ms since 1970 by the clock seam, given by the caller. Nothing here
// allocates per record.
//
//   connecting --data--> streaming --connection ends--> backing off / no data
//   backing off / no data --attempt accepted--> connecting (no data: stays, until data)
//   any --fails for good--> failed
class kvtStreamState {
public:
  explicit kvtStreamState(kvtStreamCounters& counters);

  // An attempt failed (refused, no answer, a wrong answer, refused credentials): counted
  // as a connect failure; reason says why ("connection refused (host:port)").
  void attemptFailed(const QByteArray& reason);
  // The caster accepted the stream; nothing decodable has come on it yet.
  void accepted(qint64 nowMs);
  // The stream delivered decodable data on its connection (records, or raw bytes).
  void delivered(qint64 nowMs);
  // The connection ended: nothing decodable for the data time-out (noData), or lost.
  void connectionEnded(const QByteArray& reason, bool noData);
  // The thread waits until nextAttemptMs before it tries again (after attemptFailed or
  // connectionEnded).
  void waiting(qint64 nowMs, qint64 nextAttemptMs);
  // The stream ends for good; reason: the last failure's when empty.
  void failed(qint64 nowMs, const QByteArray& reason = QByteArray());

  // The figures of one block of records that went on: satellites of the newest epoch by
  // system, its time and latency (once per epoch), gaps between epochs.
  void recordsPassed(const QList<Observation*>& passed, qint64 arrivalMs);
  // A record failed the clock test: ahead of the clock, or behind it. A stream that has
  // delivered nothing on its connection yet is "no data" then: what it sends is of no use.
  void recordOutOfTime(bool ahead, qint64 nowMs);

  kvtStreamStateName current() const { return state; }
  // The reason the state was entered with (what the next waiting() says, after a failure).
  const QByteArray& lastReason() const { return pendingReason; }

  // "HTTP/1.0 401 Unauthorized" -> "401 Unauthorized": an answer line as a reason, its
  // protocol left out.
  static QByteArray answerReason(const QByteArray& line);

private:
  void enter(kvtStreamStateName next, qint64 nowMs, const QByteArray& reason, qint64 nextAttemptMs = 0);

  kvtStreamCounters& counters;
  kvtStreamStateName state = kvtStreamStateName::connecting;
  QByteArray pendingReason;  // why the last attempt or connection failed
  bool pendingNoData = false;
  // Epochs (whole seconds, GPS): the newest handed on, its satellites by system, and the
  // smallest step seen between two (the stream's interval; 0: not known yet).
  long newestEpoch = 0;
  long interval = 0;
  // The satellites of that epoch by system, as sets of numbers (mod 256): a record that
  // comes twice counts once.
  quint64 satellites[kvtStreamCounters::systemCount][4] = {};
};
