/*
 * Holds the live metrics of the streams and of the whole process, with the tables that say how
 * each is named and read. A stream gets its counters from addStream and updates their atomics; a
 * reader takes the list from streams() and calls the read function of each entry of
 * streamFigures() on them with the time it chose. Process-wide values are atomics themselves,
 * listed by figures() and filtered by role through shownIn. registryMutex guards just the list of
 * streams and textMutex the two texts of one stream, while the numbers go without a lock.
 */
#include "core/kvtstats.h"

#include "core/kvtutils.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {
QMutex registryMutex;
// Callers hold registryMutex for as long as they use the returned reference; the list itself is
// made on first use.
QList<std::shared_ptr<kvtStreamCounters>>& registry() {
  static QList<std::shared_ptr<kvtStreamCounters>> list;
  return list;
}

// Each number is atomic by itself, but relaxed order ties none to another: a reader may see a new
// record count beside an older byte count.
constexpr auto relaxed = std::memory_order_relaxed;
// 1980-01-06 00:00 UTC, the origin of GPS time, in ms since 1970.
constexpr qint64 gpsOriginMs = 3657LL * 86400 * 1000;

using Counters = const kvtStreamCounters&;

// Seconds since a stream's last record; none before its first.
std::optional<double> lastRecordAge(Counters c, qint64 nowMs) {
  const qint64 last = c.lastRecordMs.load(relaxed);
  if (last <= 0) {
    return std::nullopt;
  }
  return double(nowMs - last) / 1000.0;
}
// Seconds its epoch lies behind the clock, with the clock's UTC read as GPS time as the
// epoch check of the streams does; none before the first record.
std::optional<double> epochDelay(Counters c, qint64 nowMs) {
  if (c.lastRecordMs.load(relaxed) <= 0) {
    return std::nullopt;
  }
  // No leap seconds are taken off, unlike in lastEpochTimestamp. With a leap count of 18, a clock
  // 5 s past the epoch gives 5 - 18 = -13, so negative values are normal here.
  return double(nowMs - gpsOriginMs) / 1000.0 - c.lastEpoch.load(relaxed);
}
// The UTC instant (s since 1970) of the last record's epoch, which is GPS time; none
// before the first record.
std::optional<double> lastEpochTimestamp(Counters c, qint64) {
  if (c.lastRecordMs.load(relaxed) <= 0) {
    return std::nullopt;
  }
  const double gps = c.lastEpoch.load(relaxed);
  // The leap count is looked up by UTC, which is not known until the count is, so GPS time stands
  // in for it. Example: gps 1400000000 gives 1715964800 s since 1970, the table answers 18, and
  // the result is 1715964782.
  const qint64 approxUtcMs = gpsOriginMs + qint64(gps * 1000.0);
  return double(gpsOriginMs) / 1000.0 + gps - gpsLeapSeconds(approxUtcMs);
}

// The counter is a template argument, not a captured value, so each instance is a plain function
// that fits the read pointer of kvtStreamFigure. The clock argument is there for that signature
// alone.
template <std::atomic<qint64> kvtStreamCounters::*member>
std::optional<double> countOf(Counters c, qint64) {
  return double((c.*member).load(relaxed));
}
}  // namespace

const char* kvtStreamStateText(kvtStreamStateName state) {
  switch (state) {
  case kvtStreamStateName::connecting:
    return "connecting";
  case kvtStreamStateName::streaming:
    return "streaming";
  case kvtStreamStateName::noData:
    return "no data";
  case kvtStreamStateName::backingOff:
    return "backing off";
  case kvtStreamStateName::failed:
    return "failed";
  }
  // Reached just for a value outside the enum, which is possible because the counters keep the
  // state as a plain int.
  return "connecting";
}

// systemCount is 8 because sizeof counts the terminating zero of "GRECJSI"; that extra place
// serves as the slot for other systems. 'E' gives 2, while an unknown letter or a zero char gives
// 7.
int kvtStreamCounters::systemIndex(char satSys) {
  for (int i = 0; i < systemCount - 1; ++i) {
    if (satelliteSystems[i] == satSys) {
      return i;
    }
  }
  return systemCount - 1;
}

void kvtStreamCounters::addLatency(qint64 arrivalMs, qint64 latencyMs) {
  // Clamped before narrowing: 2147483648 ms would otherwise wrap to a negative latency.
  const qint64 clamped = qBound(qint64(INT_MIN), latencyMs, qint64(INT_MAX));
  // Both halves go into one 64-bit word, so a reader never pairs one sample's arrival with
  // another's latency. The step through quint32 stops sign extension: a latency of -1 would
  // otherwise set all the high bits and wipe out the arrival second.
  const quint64 sample = (quint64(quint32(arrivalMs / 1000)) << 32) | quint32(qint32(clamped));
  // The slots form a ring in which the newest sample replaces the oldest. The counter may overflow
  // freely, since 2^32 is a multiple of 64 and the slot order runs on unbroken.
  const quint32 at = latencyNext.fetch_add(1, relaxed) % latencySampleCount;
  latencySamples[at].store(sample, relaxed);
  int bucket = 0;
  // A bound belongs to its own bucket: 250 ms stops at 0, 700 ms passes 0.25 and 0.5 and stops at
  // 2. Negative latencies land in 0, and those above 60 s in the extra last slot, index 8.
  while (bucket < latencyBucketCount && double(latencyMs) > latencyBounds[bucket] * 1000.0) {
    ++bucket;
  }
  latencyBuckets[bucket].fetch_add(1, relaxed);
  // The sum takes the latency unclamped, and a negative one lowers it.
  latencySumMs.fetch_add(latencyMs, relaxed);
  latencyCount.fetch_add(1, relaxed);
}

// Works on a private copy of the ring's values, so writers are not held up; p50 and p99 are left
// untouched when it returns false.
bool kvtStreamCounters::latencyPercentiles(qint64 nowMs, double& p50, double& p99) const {
  qint32 values[latencySampleCount];
  int n = 0;
  for (const auto& slot : latencySamples) {
    const quint64 sample = slot.load(relaxed);
    // Zero marks a slot never filled. Arrival is known to the whole second: with nowMs 100000 the
    // limit is 40000, so second 40 is out and second 41 is in.
    if (sample != 0 && qint64(sample >> 32) * 1000 > nowMs - 60000) {
      // Casting back to qint32 restores the sign of a negative latency.
      values[n++] = qint32(quint32(sample & 0xffffffffu));
    }
  }
  if (n == 0) {
    return false;
  }
  std::sort(values, values + n);
  // Nearest rank: the smallest value with at least p of the samples at or below it.
  const auto rank = [n](double p) { return qBound(0, int(std::ceil(p * n)) - 1, n - 1); };
  p50 = values[rank(0.50)] / 1000.0;
  p99 = values[rank(0.99)] / 1000.0;
  return true;
}

// The copy is made before the lock is released, so the caller's text stays whole while the stream
// sets another. Reason and source are locked one call at a time and may come from different
// moments.
QByteArray kvtStreamCounters::reason() const {
  QMutexLocker lock(&textMutex);
  return reasonText;
}

void kvtStreamCounters::setReason(const QByteArray& text) {
  QMutexLocker lock(&textMutex);
  reasonText = text;
}

QByteArray kvtStreamCounters::source() const {
  QMutexLocker lock(&textMutex);
  return sourceText;
}

void kvtStreamCounters::setSource(const QByteArray& text) {
  QMutexLocker lock(&textMutex);
  sourceText = text;
}

namespace kvtStats {

using Type = kvtFigureType;
using Form = kvtFigureForm;
using Scope = kvtFigureScope;

const kvtStreamFigure streamUp{"kvt_stream_up", "up", Type::gauge, Form::flag,
                               "1 while the stream is connected and accepted, else 0.",
                               [](Counters c, qint64) -> std::optional<double> { return c.up.load(relaxed) ? 1 : 0; }};
const kvtStreamFigure streamReceivedBytes{
    "kvt_stream_received_bytes_total", "receivedBytes", Type::counter, Form::count, "Stream bytes received.",
    [](Counters c, qint64) -> std::optional<double> { return double(c.bytes.load(relaxed)); }};
// The header declares this one extern, so other sources can name it; the other stream figures are
// const without such a declaration, hence local here and reached through streamFigures().
const kvtStreamFigure streamRecords{
    "kvt_stream_records_total", "records", Type::counter, Form::count, "Observation records the stream delivered.",
    [](Counters c, qint64) -> std::optional<double> { return double(c.records.load(relaxed)); }};
const kvtStreamFigure streamReconnects{
    "kvt_stream_reconnects_total", "reconnects", Type::counter, Form::count,
    "Times the stream went into reconnecting.",
    [](Counters c, qint64) -> std::optional<double> { return double(c.reconnects.load(relaxed)); }};
const kvtStreamFigure streamLastRecordAge{"kvt_stream_last_record_age_seconds", "lastRecordAgeSeconds", Type::gauge,
                                          Form::seconds,
                                          "Seconds since the stream's last record (absent before the first).",
                                          lastRecordAge};
const kvtStreamFigure streamEpochDelay{
    "kvt_stream_epoch_delay_seconds", "epochDelaySeconds", Type::gauge, Form::seconds,
    "Seconds the epoch of the stream's last record lies behind the clock (UTC read as GPS time).", epochDelay};

const kvtStreamFigure streamConnectFailures{
    "kvt_stream_connect_failures_total", "connectFailures", Type::counter, Form::count,
    "Connection attempts that did not give the stream (refused, no answer, a wrong answer).",
    countOf<&kvtStreamCounters::connectFailures>};
const kvtStreamFigure streamOldRecords{"kvt_stream_old_records_total", "oldRecords", Type::counter, Form::count,
                                       "Records thrown away as more than 600 s behind the clock.",
                                       countOf<&kvtStreamCounters::oldRecords>};
const kvtStreamFigure streamAheadRecords{
    "kvt_stream_ahead_records_total", "aheadRecords", Type::counter, Form::count,
    "Records thrown away as too far ahead of the clock.", countOf<&kvtStreamCounters::aheadRecords>};
const kvtStreamFigure streamLateEpochs{
    "kvt_stream_late_epochs_total", "lateEpochs", Type::counter, Form::count,
    "Epochs of the stream thrown away by the synchronizer as too late.", countOf<&kvtStreamCounters::lateEpochs>};
const kvtStreamFigure streamGaps{"kvt_stream_gaps_total", "gaps", Type::counter, Form::count,
                                 "Gaps in the stream's epochs: steps longer than its epoch interval.",
                                 countOf<&kvtStreamCounters::gaps>};
const kvtStreamFigure streamLastEpoch{
    "kvt_stream_last_epoch_timestamp_seconds", "lastEpochTimestamp", Type::gauge, Form::seconds,
    "The epoch of the stream's last record as Unix time (absent before the first).", lastEpochTimestamp};

// A stream figure shows up in the views by being in this list, so a new one must be added here as
// well as defined above.
const QList<const kvtStreamFigure*>& streamFigures() {
  static const QList<const kvtStreamFigure*> all{
      &streamUp,         &streamReceivedBytes, &streamRecords,      &streamReconnects,
      &streamConnectFailures, &streamOldRecords, &streamAheadRecords, &streamLateEpochs,
      &streamGaps,       &streamLastRecordAge, &streamEpochDelay,   &streamLastEpoch};
  return all;
}

// The constexpr constructor with constant arguments sets these figures up before any dynamic
// initialization runs, so code in other static constructors can already count on them.
kvtFigure epochsReleased{"kvt_epochs_released_total", "epochsReleased", Type::counter, Form::count, Scope::always,
                         "Epochs written to the synchronized outputs."};
kvtFigure epochsLate{"kvt_epochs_late_total", "epochsLate", Type::counter, Form::count, Scope::always,
                     "Epochs of a stream thrown away as too late."};
kvtFigure binaryClients{"kvt_binary_clients", "binaryClients", Type::gauge, Form::count, Scope::always,
                        "Clients connected to the binary output port."};

// Until a role is stored here, the figures scoped to NATS stay hidden from a view that passes this
// value to shownIn.
std::atomic<int> natsRole{natsNone};

kvtFigure natsConnected{"kvt_nats_connected", "connected", Type::gauge, Form::flag, Scope::nats,
                        "1 while connected to a NATS server, else 0."};
kvtFigure natsReconnects{"kvt_nats_reconnects_total", "reconnects", Type::counter, Form::count, Scope::nats,
                         "Reconnections to NATS."};
kvtFigure natsPublished{"kvt_nats_published_records_total", "publishedRecords", Type::counter, Form::count,
                        Scope::collector, "Records JetStream acknowledged."};
kvtFigure natsPublishedMessages{"kvt_nats_published_messages_total", "publishedMessages", Type::counter, Form::count,
                                Scope::collector, "Messages (a station-epoch each) JetStream acknowledged."};
kvtFigure natsPublishLost{"kvt_nats_lost_records_total", "lostRecords", Type::counter, Form::count, Scope::collector,
                          "Records lost because the buffer was full."};
kvtFigure natsBuffered{"kvt_nats_buffered_records", "bufferedRecords", Type::gauge, Form::count, Scope::collector,
                       "Records waiting to be published."};
kvtFigure natsBufferedMessages{"kvt_nats_buffered_messages", "bufferedMessages", Type::gauge, Form::count,
                               Scope::collector, "Messages waiting to be published."};
kvtFigure natsConsumed{"kvt_nats_consumed_records_total", "consumedRecords", Type::counter, Form::count, Scope::merger,
                       "Records received from JetStream and filed."};
kvtFigure natsConsumedMessages{"kvt_nats_consumed_messages_total", "consumedMessages", Type::counter, Form::count,
                               Scope::merger, "Messages received from JetStream."};
kvtFigure natsAcknowledged{"kvt_nats_acknowledged_records_total", "acknowledgedRecords", Type::counter, Form::count,
                           Scope::merger, "Records acknowledged once their epoch was written."};
kvtFigure natsDropped{"kvt_nats_dropped_records_total", "droppedRecords", Type::counter, Form::count, Scope::merger,
                      "Records received for epochs already written, or filed already from another message."};
kvtFigure natsLate{"kvt_nats_late_records_total", "lateRecords", Type::counter, Form::count, Scope::merger,
                   "Records received after their epoch was released, never filed: lost for the outputs."};
kvtFigure natsBacklog{"kvt_nats_backlog_messages", "backlogMessages", Type::gauge, Form::count, Scope::merger,
                      "Messages of the stream not yet delivered to this merger."};

// The pointers are to const, so the views can read a figure through this table but not change it;
// writers use the named objects.
const QList<const kvtFigure*>& figures() {
  static const QList<const kvtFigure*> all{
      &epochsReleased, &epochsLate,       &binaryClients,
      &natsConnected,  &natsReconnects,
      &natsPublished,  &natsPublishedMessages, &natsPublishLost, &natsBuffered, &natsBufferedMessages,
      &natsConsumed,   &natsConsumedMessages,  &natsAcknowledged, &natsDropped, &natsLate, &natsBacklog};
  return all;
}

// Names are not checked for duplicates: a second stream of the same name gets counters of its own,
// and stream() keeps finding the first.
std::shared_ptr<kvtStreamCounters> addStream(const QByteArray& name) {
  auto counters = std::make_shared<kvtStreamCounters>(name);
  QMutexLocker lock(&registryMutex);
  registry().append(counters);
  return counters;
}

void removeStream(const std::shared_ptr<kvtStreamCounters>& counters) {
  QMutexLocker lock(&registryMutex);
  // Matches the object and not the name, so a namesake stays registered, and counters not in the
  // list change nothing. The object lives on while someone else still holds it.
  registry().removeAll(counters);
}

QList<std::shared_ptr<kvtStreamCounters>> streams() {
  QMutexLocker lock(&registryMutex);
  // A copy of the list, so the caller walks it without the lock and its pointers keep the counters
  // alive even after removeStream. The numbers behind them stay live; this is no snapshot of
  // values.
  return registry();
}

std::shared_ptr<kvtStreamCounters> stream(const QByteArray& name) {
  QMutexLocker lock(&registryMutex);
  for (const auto& counters : registry()) {
    if (counters->name == name) {
      return counters;
    }
  }
  return nullptr;
}

}  // namespace kvtStats

// The role is passed in, so one value can be used for a whole listing. For natsCollector,
// natsConnected and natsPublished are shown and natsConsumed is not.
bool kvtFigure::shownIn(int natsRole) const {
  switch (scope) {
  case kvtFigureScope::always:
    return true;
  case kvtFigureScope::nats:
    return natsRole != kvtStats::natsNone;
  case kvtFigureScope::collector:
    return natsRole == kvtStats::natsCollector;
  case kvtFigureScope::merger:
    return natsRole == kvtStats::natsMerger;
  }
  return false;
}
