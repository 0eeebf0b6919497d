#pragma once

#include "core/kvtconst.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nats/nats.h>

// How collectors and the merger reach NATS JetStream, from the configuration:
//   natsServers   comma-separated server URLs ("nats://127.0.0.1:4222")
//   natsStream    the JetStream stream holding every record ("KVT"), a station-epoch a message
//   natsReplicas  copies the cluster keeps of the stream (1)
//   natsDurable   the merger's durable consumer ("kvt-merger")
//   natsAckWait   seconds before an unacknowledged record is delivered again
//                 (waitTime + natsHold + 2)
//   natsHold      seconds the merger gathers records after a start or a reconnection before
//                 it releases epochs, so that collectors can deliver what they buffered (5),
//                 counted from the first record to file that comes after it;
//                 after a restart at least natsAckWait, when an earlier run left records
//                 unacknowledged
//   natsBuffer    records a collector keeps while NATS cannot take them (500000)
//   natsDuplicateWindow  seconds within which JetStream drops a second copy of a message (120)
//   natsConsumerReplicas copies the cluster keeps of the merger's consumer (0: as the stream)
//   natsMaxAckPending    messages delivered to the merger and not yet acknowledged, at most
//                        (1000000): JetStream delivers no more until some are acknowledged
struct kvtNatsOptions {
  QStringList servers;
  QByteArray stream;
  int replicas = 1;
  QByteArray durable;
  int ackWaitSeconds = 11;
  int holdSeconds = 5;
  qsizetype bufferRecords = 500000;
  int duplicateWindowSeconds = 120;
  int consumerReplicas = 0;
  int maxAckPending = 1000000;

  static kvtNatsOptions fromSettings(QStringList* messages = nullptr);
};

// A name from the configuration or from a message for a log line: every control character
// (below 0x20, and 0x7f) as \xNN, a line end at the end too.
QByteArray kvtNatsEscaped(const QByteArray& text);
// True when the bytes hold no control character.
bool kvtNatsPlain(const char* text, size_t length);

// The subject of a station's records: "kvt.obs." and the station name with every character
// that a subject cannot carry ('.', '*', '>', blanks, control and non-ASCII bytes) as '_'.
QByteArray kvtNatsSubject(const QByteArray& station);
// The same for the station name of a record (at most 20 characters) into a buffer of
// kvtNatsSubjectSize bytes, NUL-terminated; returns its length.
constexpr int kvtNatsSubjectSize = 8 + 20 + 1;
int kvtNatsSubject(const char* station, char* out);

// A message carries the records of one station-epoch (one station, one epoch), one after
// another as the binary port sends them: a whole number of records, at most this many. A
// message of one record is what earlier collectors sent for every record.
constexpr int kvtNatsMaxRecordsPerMessage = 512;

// Behind its 120-byte records a message may carry the format 2 records (core/kvtformat2.h,
// every system and signal, with their loss-of-lock indicators) of the same station-epoch, so
// that a merger can write either format. Its header kvtNatsRecordsHeader then says
// "RECORDS FULL": how many 120-byte records come first, how many format 2 records follow. A
// message without that header holds 120-byte records alone (what earlier collectors sent).
constexpr const char* kvtNatsRecordsHeader = "Kvt-Records";
struct kvtNatsPayload {
  int records = 0;     // 120-byte records at the front
  int full = 0;        // format 2 records behind them
  int fullOffset = 0;  // where those begin (records * 120)
  bool valid = false;  // the payload holds together as its header says
  // The satellites of the message: the format 2 records where there are any (they hold every
  // satellite of the 120-byte records and those of the other systems).
  int satellites() const { return full > 0 ? full : records; }
};
// What a message's payload holds; not valid (with nothing in it) when it does not hold
// together: a header that does not read as two numbers, counts beyond
// kvtNatsMaxRecordsPerMessage, records that do not fill the payload as said.
kvtNatsPayload kvtNatsPayloadOf(natsMsg* msg);
kvtNatsPayload kvtNatsPayloadOf(const char* data, int length, const char* header);

// A collector sends a message again when JetStream has not answered it within this time (the
// server that had it went away): a record may reach the stream this much later than newer ones.
constexpr int kvtNatsAnswerWaitMs = 5000;

// The message id by which JetStream drops a second copy of a message, as sent by a second
// collector of the same mountpoint: station, week, second (to the microsecond) of the
// first record, the number of records and a 64-bit hash of the payload, so that a message
// with other records of the same station-epoch (a part of it, from a collector cut in the
// middle) is stored beside it and the merger keeps each record once.
QByteArray kvtNatsMessageId(const Observation* records, int count);
// The same into a buffer of kvtNatsMessageIdSize bytes, NUL-terminated; returns its length.
constexpr int kvtNatsMessageIdSize = 96;
int kvtNatsMessageId(const Observation* records, int count, char* out, int size);
// The same for count records at bytes, which need not be aligned; behind them fullSize bytes
// of format 2 records (full) add a hash of their own ("+" and 16 hex digits), and give the
// station and time when there is no record.
int kvtNatsMessageId(const char* bytes, int count, char* out, int size, const char* full = nullptr,
                     int fullSize = 0);

// A collector's word that the stream holds a record of an epoch at a sequence (JetStream's
// answer to its publish): on kvtNatsTickSubject(stream), plain NATS, the text "EPOCH SEQUENCE"
// (the whole-second epoch in GPS seconds since the start of GPS time, decimal).
QByteArray kvtNatsTickSubject(const QByteArray& stream);
// Into a buffer of kvtNatsTickSize bytes; returns its length.
constexpr int kvtNatsTickSize = 48;
int kvtNatsTick(long epoch, uint64_t seq, char* out);
// False for anything but two positive decimal numbers separated by one blank.
bool kvtNatsParseTick(const char* data, int length, long& epoch, uint64_t& seq);

// One connection to NATS with its JetStream context. The client library reconnects by
// itself; state changes are reported through the callback as log lines.
class kvtNatsLink {
public:
  using Reporter = std::function<void(const QByteArray&)>;

  kvtNatsLink(const kvtNatsOptions& options, Reporter report);
  ~kvtNatsLink();
  kvtNatsLink(const kvtNatsLink&) = delete;
  kvtNatsLink& operator=(const kvtNatsLink&) = delete;

  // Starts connecting in the background (a server that is down is retried for ever);
  // false only when the options cannot be used.
  // pubAck (may be null) receives JetStream's answer to every asynchronous publish.
  bool open(int maxPendingPublishes = 0, jsPubAckHandler pubAck = nullptr, void* closure = nullptr);
  bool connected() const;
  // Creates the stream when it does not exist; false (with a log line) when JetStream
  // cannot be asked now. answered: true only once the stream itself answers (it has a leader
  // and takes records), not on asking to create one that is there without a leader.
  bool ensureStream(bool answered = false);
  // Counts reconnections since open, for the status figures.
  int reconnects() const { return reconnectCount.load(); }
  natsConnection* connection() const { return nc; }
  jsCtx* jetStream() const { return js; }

private:
  static void onDisconnected(natsConnection* nc, void* closure);
  static void onReconnected(natsConnection* nc, void* closure);
  static void onConnected(natsConnection* nc, void* closure);
  static void onClosed(natsConnection* nc, void* closure);
  static QByteArray connectedUrl(natsConnection* conn);

  kvtNatsOptions options;
  Reporter report;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::atomic<int> reconnectCount{0};
  std::atomic<bool> wasConnected{false};
  bool streamReported = false;
  std::mutex closeMutex;
  std::condition_variable closedCondition;
  bool closed = false;
};

// A thread that runs one loop until it is stopped; the loop waits through wait(), which
// ends early, with false, once a stop is asked for. Stopped again before it starts anew.
class kvtNatsWorker {
public:
  kvtNatsWorker() = default;
  ~kvtNatsWorker() { stop(); }
  kvtNatsWorker(const kvtNatsWorker&) = delete;
  kvtNatsWorker& operator=(const kvtNatsWorker&) = delete;

  void start(std::function<void()> loop);
  // Asks the loop to end and waits for it; a stop asked for is forgotten once it has ended.
  void stop();
  // Waits ms or until a stop is asked for (false then).
  bool wait(qint64 ms);
  bool stopRequested() const;

private:
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
};

// The lease by which one merger at a time holds a durable consumer: a key of a JetStream
// key-value bucket (KVT_MERGERS, kept in memory, entries live kvtNatsLease::leaseMs) that only
// one merger can create, renewed by its holder every second. Two mergers started together
// cannot both take it; a merger killed leaves it to run out; one stopped in order gives it
// up at once; one killed on the same machine is seen gone (its process is no more) by its
// successor, which takes the lease at once.
// The consumer's thread takes it (hold) and then leaves its renewal to a thread of the
// lease's own (startRenewing): a renewal is a write the cluster must store on a majority of
// its nodes, which can take a good part of a second while it is busy, and records waiting to
// be read meanwhile would hold back the release of their epoch. The consumer only reads
// what the renewals found (lost, sure).
class kvtNatsLease {
public:
  static constexpr qint64 leaseMs = 5000;
  static constexpr qint64 renewMs = 1000;
  enum Hold { Held, Other, Unknown };  // Unknown: NATS cannot say now

  kvtNatsLease(const kvtNatsOptions& options, kvtNatsLink::Reporter report);
  ~kvtNatsLease();
  kvtNatsLease(const kvtNatsLease&) = delete;
  kvtNatsLease& operator=(const kvtNatsLease&) = delete;

  // Takes the lease, or keeps it. Not while renewing.
  Hold hold(kvtNatsLink& link);
  // Renews the held lease every renewMs on a thread of its own until stopRenewing, or until a
  // renewal finds it another merger's (lost). The link must outlive the renewing.
  void startRenewing(kvtNatsLink& link);
  // Waits for a renewal under way (each request is bounded by the link's answer wait).
  void stopRenewing();
  // A renewal found the lease held by another merger; renewing has ended.
  bool lost() const { return lostToOther.load(); }
  // Held and renewed recently enough that no other merger can have taken it since.
  bool sure() const;
  // The same for a lease whose last renewal was asked for this long ago: its entry lives
  // leaseMs from when the cluster stored it, later still; sureMarginMs of it are left for the
  // servers' clocks running apart from this one and for records handed on just before.
  static constexpr qint64 sureMarginMs = 1500;
  static bool sureAfter(qint64 sinceRenewalMs) { return sinceRenewalMs < leaseMs - sureMarginMs; }
  // What a holder's entry begins with on this machine ("machine/pid/random").
  static QByteArray machine();

  // Gives the lease up (when still this merger's and NATS is reachable: otherwise it runs
  // out) and forgets the bucket. Stops renewing first.
  void release(bool reachable);

private:
  bool open(kvtNatsLink& link);
  void taken(qint64 triedMs, uint64_t revision);
  bool holderGone(const QByteArray& holder) const;
  void renewLoop(kvtNatsLink* link);

  QByteArray key;
  QByteArray token;  // who holds it: host, process and a random number
  int replicas;
  kvtNatsLink::Reporter report;
  kvStore* kv = nullptr;
  uint64_t revision = 0;
  std::atomic<bool> held{false};
  bool reported = false;
  QElapsedTimer clock;
  std::atomic<qint64> heldMs{0};
  std::atomic<bool> lostToOther{false};
  kvtNatsWorker renewer;
};

// Keeps the stream to what a consumer still needs. JetStream keeps records for a day
// whether or not they were taken: at thousands of streams that is gigabytes an hour on every
// node. Every trimMs the records below the lowest acknowledgement floor of all the stream's
// consumers are purged (the one at the floor stays: it tells a merger taking over what was
// handed on): nothing any consumer has yet to take, or to take again after a restart, goes.
// A consumer that has acknowledged nothing keeps everything. The purges go at the middle of
// a second, away from the bursts of records of whole-second epochs. Runs on a thread of its
// own from start until stop, while the link is connected; the link must outlive it.
class kvtNatsTrimmer {
public:
  static constexpr int trimMs = 10000;  // through the clock seam's delays

  kvtNatsTrimmer(const kvtNatsOptions& options, kvtNatsLink::Reporter report);
  ~kvtNatsTrimmer();
  kvtNatsTrimmer(const kvtNatsTrimmer&) = delete;
  kvtNatsTrimmer& operator=(const kvtNatsTrimmer&) = delete;

  void start(kvtNatsLink& link);
  void stop();

private:
  void loop(kvtNatsLink* link);
  void trim(kvtNatsLink& link);

  QByteArray stream;
  kvtNatsLink::Reporter report;
  uint64_t trimmedBelow = 0;  // the stream's records below this are purged
  bool failureReported = false;
  kvtNatsWorker worker;
};
