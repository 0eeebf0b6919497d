#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <atomic>
#include <memory>
#include <optional>

// The running figures of the process, each declared once in kvtstats.cpp with its name on
// /metrics, its key in /status, its type and its help text. The status endpoint and the
// window's byte counters read them through the tables below; their writers (a stream's
// retrieval thread, the synchronizer, the NATS roles) change them without a lock.

enum class kvtFigureType { counter, gauge };

// How a value is written: a count (an integer); a flag (1 or 0 on /metrics, true or false
// in /status); seconds (three decimals, left out of /metrics and null in /status while
// there is no value).
enum class kvtFigureForm { count, flag, seconds };

// Where a figure of the process is shown: always, or only in a NATS role (any, the
// collector, the merger); the NATS ones go under "nats" in /status.
enum class kvtFigureScope { always, nats, collector, merger };

// A figure of the whole process: an atomic count that its writer bumps or sets like any
// std::atomic, with what the views show it as.
struct kvtFigure : std::atomic<qint64> {
  constexpr kvtFigure(const char* metricName, const char* statusKey, kvtFigureType figureType,
                      kvtFigureForm figureForm, kvtFigureScope figureScope, const char* helpText)
      : std::atomic<qint64>(0), metric(metricName), key(statusKey), type(figureType), form(figureForm),
        scope(figureScope), help(helpText) {}
  using std::atomic<qint64>::operator=;

  // Shown while the process runs in that NATS role (kvtStats::natsRole).
  bool shownIn(int natsRole) const;

  const char* const metric;  // on /metrics
  const char* const key;     // in /status
  const kvtFigureType type;
  const kvtFigureForm form;
  const kvtFigureScope scope;
  const char* const help;
};

// The named state of a stream, as its retrieval thread sets it (kvtStreamState):
// connecting (no decodable data yet), streaming (decodable data comes), no data (its last
// connection carried nothing decodable for the data time-out; it tries again), backing off
// (an attempt failed or the connection was lost; it tries again), failed (for good).
enum class kvtStreamStateName : int { connecting, streaming, noData, backingOff, failed };
constexpr int kvtStreamStateCount = 5;
// "connecting", "streaming", "no data", "backing off", "failed".
const char* kvtStreamStateText(kvtStreamStateName state);

// Each stream's counters, written by its retrieval thread without a lock (the two texts,
// changed only when the state changes, behind a lock of their own).
struct kvtStreamCounters {
  explicit kvtStreamCounters(const QByteArray& streamName) : name(streamName) {}
  const QByteArray name;
  std::atomic<bool> up{false};          // connected and accepted by the caster
  std::atomic<qint64> bytes{0};         // stream bytes received
  std::atomic<qint64> records{0};       // observation records handed on
  std::atomic<qint64> reconnects{0};    // times the stream went into reconnecting
  std::atomic<qint64> lastRecordMs{0};  // UTC ms since 1970 at the last record; 0: none yet
  std::atomic<double> lastEpoch{0.0};   // GPS seconds since 1980-01-06 of the last record's epoch

  std::atomic<int> state{int(kvtStreamStateName::connecting)};
  std::atomic<qint64> stateSinceMs{0};    // UTC ms since 1970 when it entered the state
  std::atomic<qint64> nextAttemptMs{0};   // backing off or no data: the next attempt; 0: none
  std::atomic<qint64> connectFailures{0}; // connection attempts that did not give the stream
  std::atomic<qint64> oldRecords{0};      // records thrown away as too far behind the clock
  std::atomic<qint64> aheadRecords{0};    // records thrown away as too far ahead of the clock
  std::atomic<qint64> lateEpochs{0};      // epochs the synchronizer had released already
  std::atomic<qint64> gaps{0};            // epochs skipped: a step beyond the stream's interval

  // Satellites of the last epoch by system ("GRECJSI", then any other).
  static constexpr char satelliteSystems[] = "GRECJSI";
  static constexpr int systemCount = int(sizeof(satelliteSystems));  // with "other"
  static int systemIndex(char satSys);
  std::atomic<int> satellites[systemCount] = {};

  // Latency of each epoch (its arrival minus its time, both in GPS time): the last
  // latencySampleCount samples for the percentiles of the last minute, and a histogram.
  static constexpr int latencySampleCount = 64;
  static constexpr double latencyBounds[] = {0.25, 0.5, 1, 2, 5, 10, 30, 60};  // seconds
  static constexpr int latencyBucketCount = int(sizeof(latencyBounds) / sizeof(double));
  void addLatency(qint64 arrivalMs, qint64 latencyMs);
  // p50 and p99 (nearest rank) of the samples that arrived within the minute before nowMs;
  // false when there is none.
  bool latencyPercentiles(qint64 nowMs, double& p50, double& p99) const;
  std::atomic<qint64> latencyBuckets[latencyBucketCount + 1] = {};  // each bucket alone; last: above all
  std::atomic<qint64> latencyCount{0};
  std::atomic<qint64> latencySumMs{0};

  // Why the stream is in its state ("connection refused (host:port)"); empty while it
  // streams.
  QByteArray reason() const;
  void setReason(const QByteArray& text);
  // The caster (host:port) the stream is fetched from.
  QByteArray source() const;
  void setSource(const QByteArray& text);

private:
  // Arrival second (UTC since 1970) in the high half, latency ms in the low; 0: none.
  std::atomic<quint64> latencySamples[latencySampleCount] = {};
  std::atomic<quint32> latencyNext{0};
  mutable QMutex textMutex;
  QByteArray reasonText;
  QByteArray sourceText;
};

// A figure of each stream: labelled {stream="NAME"} on /metrics, a key of each entry of
// "streams" in /status.
struct kvtStreamFigure {
  const char* metric;
  const char* key;
  kvtFigureType type;
  kvtFigureForm form;
  const char* help;
  // The figure of a stream's counters with the clock at nowMs (UTC ms since 1970); none
  // while it has no value.
  std::optional<double> (*read)(const kvtStreamCounters& counters, qint64 nowMs);
};

namespace kvtStats {

// A stream's counters, registered for as long as the returned object is kept by the
// registry (until removeStream).
std::shared_ptr<kvtStreamCounters> addStream(const QByteArray& name);
void removeStream(const std::shared_ptr<kvtStreamCounters>& counters);
// Every registered stream, in the order of registration.
QList<std::shared_ptr<kvtStreamCounters>> streams();
// The first registered stream of that name; null when there is none.
std::shared_ptr<kvtStreamCounters> stream(const QByteArray& name);

// Every figure of a stream, in the order the views show them.
const QList<const kvtStreamFigure*>& streamFigures();
extern const kvtStreamFigure streamRecords;  // the records a stream handed on (the window's byte cell)

// Every figure of the process, in the order the views show them.
const QList<const kvtFigure*>& figures();

// The synchronizer's figures.
extern kvtFigure epochsReleased;  // epochs written to the outputs
extern kvtFigure epochsLate;      // epochs of a stream thrown away as too late
extern kvtFigure binaryClients;   // clients on the binary port now

// The NATS role of the process, which says which of its figures are shown.
constexpr int natsNone = 0;
constexpr int natsCollector = 1;
constexpr int natsMerger = 2;
extern std::atomic<int> natsRole;

// The NATS side of a collector or a merger, copied from its publisher or consumer.
extern kvtFigure natsConnected;          // 1 while connected to a server of the cluster
extern kvtFigure natsReconnects;         // reconnections since the start
extern kvtFigure natsPublished;          // records JetStream acknowledged (collector)
extern kvtFigure natsPublishedMessages;  // their messages, a station-epoch each (collector)
extern kvtFigure natsPublishLost;        // records lost to a full buffer (collector)
extern kvtFigure natsBuffered;           // records waiting to be published (collector)
extern kvtFigure natsBufferedMessages;   // their messages (collector)
extern kvtFigure natsConsumed;           // records received and handed on (merger)
extern kvtFigure natsConsumedMessages;   // messages received (merger)
extern kvtFigure natsAcknowledged;       // records acknowledged once written (merger)
extern kvtFigure natsDropped;            // records of epochs written already (merger)
extern kvtFigure natsLate;               // of them: never filed, too late for their epoch
extern kvtFigure natsBacklog;            // messages of the stream not yet delivered (merger)

}  // namespace kvtStats
