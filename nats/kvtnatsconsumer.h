#pragma once

#include "core/kvtconst.h"
#include "nats/kvtnats.h"

#include <QByteArray>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <cstring>
#include <vector>

// The merger's way in: reads every collector's records from the JetStream stream through a
// durable consumer, a station-epoch a message, on a thread of its own, and hands them to the
// main thread in batches, each record once.
// A record is acknowledged only once the epoch holding it has been written out
// (acknowledgeThrough), so a merger that dies gets it delivered again after a restart;
// records of epochs at or before the written one are dropped on arrival. One acknowledgement
// covers every earlier record of the stream (the consumer acknowledges all): it is given for
// the newest record below which every record delivered to this merger is written out, and
// not at all for a while after a start with records of an earlier run outstanding or after
// a reconnection, until JetStream has delivered those again.
// After the start and after every reconnection, records are gathered for natsHold seconds,
// counted from the first record to file that comes (the stream may take records again only a
// while after the connection is back), before they are handed on, oldest epoch first, so
// that collectors can deliver what they buffered before the merger releases anything.
// A record that comes once its epoch is released is dropped: silently when it is a copy of a
// record filed (a delivery again, a second collector's part), said in the log with a count
// when it was never filed (lost for the outputs).
// The collectors also say, on kvt.tick.<stream>, the stream sequence at which a record of a
// newer epoch was stored (JetStream's answer to them). Once every record before that
// sequence has been handed on, that epoch counts as arrived, as its record would once
// delivered: a consumer that delivers the next epoch late then holds back no release.
class kvtNatsConsumer : public QThread {
  Q_OBJECT

public:
  // writtenThrough: the newest whole-second epoch already in the outputs (0: none).
  kvtNatsConsumer(const kvtNatsOptions& options, long writtenThrough);
  ~kvtNatsConsumer() override;

  void stop();

  // Main thread: takes the records that have arrived (in the order to file them). newer (if
  // given): the newest epoch known to have a record in the stream behind every record handed
  // on so far (0: none), to be counted as arrived once these are filed.
  // A record that came with a format 2 record (every system and signal) has flags 1 and the
  // place of that record in full in slot; a satellite that came only as a format 2 record is
  // a record with flags 2 that holds nothing but its station, satellite and time. full (may
  // be null: they are dropped) receives those format 2 records one after another. Both
  // fields are 0 in the other records, as in what the collectors sent.
  void takeRecords(std::vector<Observation>& out, long* newer = nullptr, QByteArray* full = nullptr);
  // Main thread: every epoch up to and including this one is in every output (or given up):
  // its records are acknowledged.
  void acknowledgeThrough(long epoch);
  // Main thread: every epoch up to and including this one is released, though perhaps not
  // yet out to every output: records of it that come now are dropped, not acknowledged yet.
  void releasedThrough(long epoch);
  // Main thread: a record handed on was too late for its epoch after all (released meanwhile):
  // said lost with those the consumer found too late itself.
  void lostAfterHanding(long epoch);

  // The newest epoch another merger of this consumer has handed on, as far as this one can
  // know it (the state file they share on one machine); asked whenever this merger takes the
  // consumer. Called on the consumer's thread; set before start.
  void setHandedElsewhere(std::function<long()> read) { handedElsewhere = std::move(read); }
  // Before start: the records an earlier run filed of the epochs after fromEpoch through
  // throughEpoch (read back from the ASCII file; at most the epochs the outputs hold). A record
  // of those epochs that comes again is then told apart: a copy of one of them is dropped
  // silently, any other is said lost (it came after its epoch was written, perhaps while
  // the earlier run stopped). Older epochs' records are dropped silently, as copies.
  void setFiledBefore(long fromEpoch, long throughEpoch, const std::vector<Observation>& filed);

  struct Counters {
    quint64 consumed = 0;    // records handed on
    quint64 consumedMessages = 0;
    quint64 acknowledged = 0;
    quint64 dropped = 0;     // records of an epoch already written (a redelivery, a copy), or
                             // filed already from another message of their station-epoch
    quint64 redelivered = 0; // of them: from messages the server delivered once more
    quint64 late = 0;        // of them: never filed, their epoch was released before they came
    quint64 backlog = 0;     // messages in the stream not yet delivered to this merger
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
  // What the reading loop keeps between its rounds (the consumer's thread only).
  struct Loop {
    natsSubscription* sub = nullptr;
    natsSubscription* tickSub = nullptr;  // the collectors' words on newer epochs
    bool subReported = false;
    bool boundReported = false;
    bool trimmable = false;  // a stream of records alone
    // Gathering before releasing: since the first record to file (or an earlier run's), for
    // holdMs.
    bool holding = false;
    qint64 holdMs = 0;
    QElapsedTimer holdClock;
    // On the hold's clock: when the last record well behind the newest gathered came.
    qint64 behindMs = 0;
    long gatheredNewest = 0;
  };
  void afterReconnection(Loop& loop);
  // The stream was rewound (rewindFrom): the subscription ends, the consumer is made anew.
  void remakeConsumer(Loop& loop);
  void updateHold(Loop& loop, const std::vector<Observation>& gathered, size_t gatheredBefore);
  int bindConsumer(kvtNatsLink& link, Loop& loop);
  int adoptConsumer(kvtNatsLink& link, Loop& loop);
  void acceptMessage(natsMsg* msg, std::vector<Observation>& gathered);
  // Says the records that came too late for their epoch since the last time (at most once a
  // second, unless now).
  void reportLate(bool now = false);
  void ackDue();
  void reportInUse(bool& reported);
  // Says when the messages held reach the consumer's bound (natsMaxAckPending), and when they
  // are well below it again.
  void reportPendingBound();
  // The newest epoch of the records of the message at seq, as the merger that acknowledged it
  // took them (none thrown away); 0 when it cannot be read.
  long epochOfMessage(kvtNatsLink& link, uint64_t seq);
  // Epochs through this one are in some merger's outputs: their records come silently.
  void takeHandedOn(long epoch);
  std::function<long()> handedElsewhere;
  // What this merger's consumer carries as its description: its host and configuration file.
  static QByteArray ownerMarker();
  // Once bound: a consumer this merger made under an earlier "natsDurable" is removed (it would
  // keep the stream's records for ever); another that takes nothing now is said, with its cost.
  void lookAtOtherConsumers(kvtNatsLink& link);
  bool consumersLookedAt = false;  // the consumer's thread only
  bool pendingBoundSaid = false;  // the consumer's thread only
  // Forgets every delivery (held ones unacknowledged): another merger has them.
  void resetDelivery();
  // The records gathered but not handed on count as not filed: they come again.
  void forget(const std::vector<Observation>& records);
  void holdAcknowledgements(qint64 ms);
  bool isHeld(uint64_t seq) const;
  // Skipped in the delivery, not delivered again yet.
  bool inGap(uint64_t seq) const;
  void noteSequence(uint64_t seq);
  bool gapsOpen();
  // Takes the collectors' words on newer epochs (see the class comment).
  void takeTicks(natsSubscription* tickSub);
  // Under the lock, while records are handed on: takes the newest epoch whose word is borne
  // out by what was handed on (handedSeq); true when it is newer than before.
  bool ticksBorneOutLocked();

  kvtNatsOptions options;
  mutable QMutex mutex;
  QWaitCondition wake;
  bool stopping = false;
  std::vector<Observation> inbox;  // handed to the main thread
  // The format 2 records of the records in the inbox, and (consumer thread only) of those
  // gathered, at the places in their slot: buffers that keep their room.
  std::vector<char> inboxFull;
  std::vector<char> gatheredFull;
  qint32 keepFull(const char* record);
  std::vector<Observation> acceptItems;  // acceptMessage's, kept for its room
  long ackThrough = 0;             // in every output: acknowledge up to here
  long releasedEpoch = 0;          // released: records up to here are dropped on arrival
  // Written out by an earlier run, or by the merger that held the consumer before this one:
  // its records come silently.
  long startEpoch;
  // The epochs (filedFrom, filedThrough] whose filed records were read back into seen.
  long filedFrom = LONG_MAX;
  long filedThrough = 0;
  // Messages delivered but not yet acknowledged, in the order they arrived.
  struct Held {
    uint64_t seq;  // stream sequence
    long epoch;    // the newest of its records
    natsMsg* msg;
    int records;   // handed on
    bool inOrder;  // newer than every record delivered before it
    bool dropped;  // not handed on: its epoch was written out already
  };
  std::deque<Held> held;
  std::unordered_map<uint64_t, natsMsg*> heldBySeq;  // the message held of each sequence
  // Whether a delivery of a held sequence carries the same message (a delivery again).
  bool sameAsHeld(uint64_t seq, natsMsg* msg) const;
  // The stream gave a held sequence to another message (it lost its messages from there
  // on): the consumer is made anew from the lowest such sequence (rewindFrom), from which
  // bindConsumer then starts it (startSeq).
  uint64_t rewindFrom = 0;
  uint64_t startSeq = 0;
  std::deque<uint64_t> heldInOrder;  // the sequences of the inOrder ones, ascending
  std::set<uint64_t> heldOutOfOrder;  // the others: deliveries again of older records
  uint64_t newestSeq = 0;
  // The stream holds nothing but records of this consumer, so a sequence skipped in the
  // delivery is a record lost on the way (on a broken connection): JetStream delivers it again
  // once its wait for acknowledgement has run out. Until then nothing is acknowledged at or past
  // it and nothing is handed on; after gapGiveUpMs it is reported lost. First sequence -> last.
  struct Gap {
    uint64_t last;
    qint64 seenMs;
  };
  std::map<uint64_t, Gap> gaps;
  // Off for a stream that also holds other subjects: its sequence skips them.
  bool gapsTracked = true;
  bool seqKnown = false;  // newestSeq is the consumer's position (set from its first delivery)
  // Every record of the stream up to here has been handed on (or dropped), while handing on
  // was allowed; 0: not known.
  uint64_t handedSeq = 0;
  uint64_t deliveredSince = 0;  // the newest sequence delivered since the last subscription
  std::map<long, uint64_t> ticks;  // epoch -> lowest sequence known to hold a record of it
  long tickEpoch = 0;         // the newest epoch borne out (see takeRecords)
  QElapsedTimer gapClock;
  // No acknowledgement before this (see holdAcknowledgements); invalid: none held back.
  QElapsedTimer ackClock;
  qint64 ackResumeMs = 0;
  // The records handed on of every station-epoch of an epoch not yet written, by station-epoch
  // (station, week, second to the microsecond): a second message of the same station-epoch
  // (the part a collector sent before it was cut, the whole from another collector) adds
  // only the satellites not filed yet. Kept on the consumer's thread only.
  struct StationEpoch {
    char station[20];
    int week;
    long long micro;
    bool operator==(const StationEpoch& o) const {
      return week == o.week && micro == o.micro && std::memcmp(station, o.station, sizeof station) == 0;
    }
  };
  struct StationEpochHash {
    size_t operator()(const StationEpoch& k) const {
      uint64_t h = 14695981039346656037ULL;
      for (const char c : k.station) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      h = (h ^ static_cast<uint64_t>(k.week)) * 1099511628211ULL;
      h = (h ^ static_cast<uint64_t>(k.micro)) * 1099511628211ULL;
      return static_cast<size_t>(h);
    }
  };
  // Kept for keptSeconds past the release of their epoch too, so that a record that comes
  // late is told from a copy of one filed.
  std::map<long, std::unordered_map<StationEpoch, std::vector<uint32_t>, StationEpochHash>> seen;
  const long keptSeconds;
  // Records too late for their epoch not said yet (the consumer's thread only): never filed
  // (lost), and of epochs released so long ago that whether they were filed is not known.
  struct LateReport {
    quint64 records = 0;
    long first = 0;
    long last = 0;
    void add(long epoch) {
      first = records == 0 ? epoch : std::min(first, epoch);
      last = records == 0 ? epoch : std::max(last, epoch);
      ++records;
    }
    void merge(const LateReport& o) {
      if (o.records == 0) {
        return;
      }
      first = records == 0 ? o.first : std::min(first, o.first);
      last = records == 0 ? o.last : std::max(last, o.last);
      records += o.records;
    }
  };
  LateReport lateLost;
  LateReport lateUnknown;
  LateReport ahead;  // more than the synchronizer takes ahead of the clock: thrown away
  LateReport lostOnFiling;  // under the lock: see lostAfterHanding
  QElapsedTimer lateClock;
  kvtNatsLease lease;  // the consumer's thread only
  kvtNatsTrimmer trimmer;  // runs while this merger is bound to the consumer
  std::atomic<quint64> consumedCount{0};
  std::atomic<quint64> consumedMessageCount{0};
  std::atomic<quint64> ackedCount{0};
  std::atomic<quint64> droppedCount{0};
  std::atomic<quint64> redeliveredCount{0};
  std::atomic<quint64> lateCount{0};
  std::atomic<quint64> backlogCount{0};
  std::atomic<bool> linkConnected{false};
  std::atomic<int> linkReconnects{0};
};
