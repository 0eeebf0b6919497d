#pragma once

#include <QByteArray>
#include <QList>

#include <atomic>
#include <memory>

// The running figures of the process, kept in one place: each stream's counters, written
// by its retrieval thread without a lock, and the synchronizer's. The window's byte
// counters and the status endpoint read the same counters.
struct kvtStreamCounters {
  explicit kvtStreamCounters(const QByteArray& streamName) : name(streamName) {}
  const QByteArray name;
  std::atomic<bool> up{false};          // connected and accepted by the caster
  std::atomic<qint64> bytes{0};         // stream bytes received
  std::atomic<qint64> records{0};       // observation records handed on
  std::atomic<qint64> reconnects{0};    // times the stream went into reconnecting
  std::atomic<qint64> lastRecordMs{0};  // UTC ms since 1970 at the last record; 0: none yet
  std::atomic<double> lastEpoch{0.0};   // GPS seconds since 1980-01-06 of the last record's epoch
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

// The synchronizer's figures, for the life of the process.
extern std::atomic<qint64> epochsReleased;  // epochs written to the outputs
extern std::atomic<qint64> epochsLate;      // epochs of a stream thrown away as too late
extern std::atomic<qint64> binaryClients;   // clients on the binary port now

// The NATS side of a collector or a merger; natsRole 0 when the process is neither.
extern std::atomic<int> natsRole;             // 0 none, 1 collector, 2 merger
extern std::atomic<bool> natsConnected;       // connected to a server of the cluster now
extern std::atomic<qint64> natsReconnects;    // reconnections since the start
extern std::atomic<qint64> natsPublished;     // records JetStream acknowledged (collector)
extern std::atomic<qint64> natsPublishedMessages;  // their messages, a station-epoch each (collector)
extern std::atomic<qint64> natsPublishLost;   // records lost to a full buffer (collector)
extern std::atomic<qint64> natsBuffered;      // records waiting to be published (collector)
extern std::atomic<qint64> natsBufferedMessages;  // their messages (collector)
extern std::atomic<qint64> natsConsumed;      // records received and handed on (merger)
extern std::atomic<qint64> natsConsumedMessages;  // messages received (merger)
extern std::atomic<qint64> natsAcknowledged;  // records acknowledged once written (merger)
extern std::atomic<qint64> natsDropped;       // records of epochs written already (merger)
extern std::atomic<qint64> natsLate;          // of them: never filed, too late for their epoch
extern std::atomic<qint64> natsBacklog;       // messages of the stream not yet delivered (merger)

}  // namespace kvtStats
