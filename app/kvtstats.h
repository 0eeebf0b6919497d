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

}  // namespace kvtStats
