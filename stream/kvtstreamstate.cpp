/*
 * Turns the events of one stream into a named state, a reason and figures, written to shared
 * counters. Failed attempts and ended connections only park their reason in pendingReason and
 * pendingNoData; the following waiting() publishes them through enter(), the one place that
 * changes the state. recordsPassed() leaves the state alone and remembers the newest epoch between
 * blocks, from which satellite counts, gaps and latency follow.
 */
#include "stream/kvtstreamstate.h"

#include "core/kvtutils.h"

#include <cmath>
#include <cstring>

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
constexpr qint64 gpsOriginMs = 315964800000LL;  // 1980-01-06 00:00 UTC
}  // namespace

kvtStreamState::kvtStreamState(kvtStreamCounters& streamCounters) : counters(streamCounters) {}

void kvtStreamState::enter(kvtStreamStateName next, qint64 nowMs, const QByteArray& reason, qint64 nextAttemptMs) {
  // The reason first: a reader that sees the new state finds the reason that goes with it.
  counters.setReason(reason);
  counters.nextAttemptMs.store(nextAttemptMs, relaxed);
  // Entering the same state again keeps its start time, so repeated waits count as one period;
  // zero means no time was stored yet, as on the first entry into the initial state.
  if (next != state || counters.stateSinceMs.load(relaxed) == 0) {
    counters.stateSinceMs.store(nowMs, relaxed);
  }
  state = next;
  // Stored last with release order: a reader that loads it with acquire also sees the times stored
  // relaxed above.
  counters.state.store(int(next), std::memory_order_release);
}

void kvtStreamState::attemptFailed(const QByteArray& reason) {
  counters.connectFailures.fetch_add(1, relaxed);
  pendingReason = reason;
  pendingNoData = false;
}

void kvtStreamState::accepted(qint64 nowMs) {
  if (state == kvtStreamStateName::noData) {
    // Still nothing decodable: it stays "no data" until data comes.
    counters.nextAttemptMs.store(0, relaxed);
    return;
  }
  if (state != kvtStreamStateName::streaming) {
    enter(kvtStreamStateName::connecting, nowMs, "accepted, waiting for data");
  }
}

void kvtStreamState::delivered(qint64 nowMs) {
  if (state != kvtStreamStateName::streaming) {
    pendingReason.clear();
    enter(kvtStreamStateName::streaming, nowMs, QByteArray());
  }
}

void kvtStreamState::connectionEnded(const QByteArray& reason, bool noData) {
  pendingReason = reason;
  pendingNoData = noData;
}

void kvtStreamState::waiting(qint64 nowMs, qint64 nextAttemptMs) {
  enter(pendingNoData ? kvtStreamStateName::noData : kvtStreamStateName::backingOff, nowMs, pendingReason,
        nextAttemptMs);
}

void kvtStreamState::failed(qint64 nowMs, const QByteArray& reason) {
  if (!reason.isEmpty()) {
    pendingReason = reason;
  }
  counters.up.store(false, relaxed);
  enter(kvtStreamStateName::failed, nowMs, pendingReason);
}

void kvtStreamState::recordOutOfTime(bool ahead, qint64 nowMs) {
  (ahead ? counters.aheadRecords : counters.oldRecords).fetch_add(1, relaxed);
  // A stream that is already streaming keeps its state; only the count rises.
  if (state == kvtStreamStateName::connecting || state == kvtStreamStateName::backingOff) {
    enter(kvtStreamStateName::noData, nowMs,
          ahead ? "records more than 600 s ahead of the clock thrown away"
                : "records more than 600 s behind the clock thrown away");
  }
}

void kvtStreamState::recordsPassed(const QList<Observation*>& passed, qint64 arrivalMs) {
  bool newerEpoch = false;
  for (const Observation* obs : passed) {
    const long epoch = obs->wholeSecondEpoch();
    if (epoch > newestEpoch) {
      if (newestEpoch != 0) {
        // With epochs 100, 101 and 104 the first step sets the interval to 1, and the step of 3
        // then counts as one gap, however many epochs it skipped.
        const long step = epoch - newestEpoch;
        // A step longer than the stream's interval skipped an epoch; the interval is the
        // smallest step seen (a first step that skips counts once the interval is known).
        if (interval != 0 && step > interval) {
          counters.gaps.fetch_add(1, relaxed);
        }
        if (interval == 0 || step < interval) {
          interval = step;
        }
      }
      newestEpoch = epoch;
      newerEpoch = true;
      std::memset(satellites, 0, sizeof(satellites));
    }
    // A record older than the newest epoch is left out, since the sets describe that epoch alone.
    if (epoch == newestEpoch) {
      const auto number = quint8(obs->satNum);
      // Number 70 sets bit 6 of word 1.
      satellites[kvtStreamCounters::systemIndex(obs->satSys)][number >> 6] |= quint64(1) << (number & 63);
    }
  }
  for (int i = 0; i < kvtStreamCounters::systemCount; ++i) {
    int n = 0;
    for (const quint64 word : satellites[i]) {
      n += __builtin_popcountll(word);
    }
    counters.satellites[i].store(n, relaxed);
  }
  if (newerEpoch) {
    // Arrival in GPS time (the clock's UTC and the leap seconds) minus the epoch's time.
    const Observation* last = passed.constLast();
    // The block may end with a record of an older epoch, so the last one of the newest epoch is
    // looked up.
    for (const Observation* obs : passed) {
      if (obs->wholeSecondEpoch() == newestEpoch) {
        last = obs;
      }
    }
    const double epochMs = (double(last->GPSWeek) * 604800.0 + last->GPSWeeks) * 1000.0;
    // GPS time does not follow leap seconds, so they are added to the UTC arrival; an epoch ahead
    // of the clock gives a negative latency.
    const double arrivalGpsMs = double(arrivalMs - gpsOriginMs) + gpsLeapSeconds(arrivalMs) * 1000.0;
    counters.addLatency(arrivalMs, qint64(std::llround(arrivalGpsMs - epochMs)));
  }
}

QByteArray kvtStreamState::answerReason(const QByteArray& line) {
  const QByteArray trimmed = line.trimmed();
  const qsizetype blank = trimmed.indexOf(' ');
  // "ICY 200 OK" becomes "200 OK"; a line with another beginning, or without a blank, is kept
  // whole.
  if (blank > 0 && (trimmed.startsWith("HTTP/") || trimmed.startsWith("ICY") || trimmed.startsWith("RTSP/"))) {
    return kvtPrintable(trimmed.mid(blank + 1).trimmed());
  }
  return kvtPrintable(trimmed);
}
