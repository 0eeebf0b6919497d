#pragma once

#include "app/kvtconst.h"
#include "sync/kvtnats.h"

#include <QByteArray>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <map>
#include <unordered_map>
#include <vector>

// The merger's way in: reads every collector's records from the JetStream stream through a
// durable consumer, on a thread of its own, and hands them to the main thread in batches.
// A record is acknowledged only once the epoch holding it has been written out
// (acknowledgeThrough), so a merger that dies gets it delivered again after a restart;
// records of epochs at or before the written one are acknowledged and dropped on arrival.
// After the start and after every reconnection, records are gathered for natsHold seconds
// before they are handed on, oldest epoch first, so that collectors can deliver what they
// buffered before the merger releases anything.
class kvtNatsConsumer : public QThread {
  Q_OBJECT

public:
  // writtenThrough: the newest whole-second epoch already in the outputs (0: none).
  kvtNatsConsumer(const kvtNatsOptions& options, long writtenThrough);
  ~kvtNatsConsumer() override;

  void stop();

  // Main thread: takes the records that have arrived (in the order to file them).
  void takeRecords(std::vector<Observation>& out);
  // Main thread: every epoch up to and including this one is written out or given up.
  void acknowledgeThrough(long epoch);

  struct Counters {
    quint64 consumed = 0;    // records handed on
    quint64 acknowledged = 0;
    quint64 dropped = 0;     // arrived for an epoch already written (a redelivery, a copy)
    quint64 backlog = 0;     // records in the stream not yet delivered to this merger
    bool connected = false;
    int reconnects = 0;
  };
  Counters counters() const;

signals:
  // Records are waiting in takeRecords.
  void recordsReady();
  void newMessage(QByteArray msg);

protected:
  void run() override;

private:
  void acceptMessage(natsMsg* msg, std::vector<Observation>& gathered);
  void ackDue();

  kvtNatsOptions options;
  mutable QMutex mutex;
  QWaitCondition wake;
  bool stopping = false;
  std::vector<Observation> inbox;  // handed to the main thread
  long ackThrough = 0;             // written out: acknowledge up to here
  // Records delivered but not yet acknowledged, by their epoch and stream sequence.
  std::multimap<long, uint64_t> heldByEpoch;
  std::unordered_map<uint64_t, natsMsg*> heldBySeq;
  std::atomic<quint64> consumedCount{0};
  std::atomic<quint64> ackedCount{0};
  std::atomic<quint64> droppedCount{0};
  std::atomic<quint64> backlogCount{0};
  std::atomic<bool> linkConnected{false};
  std::atomic<int> linkReconnects{0};
};
