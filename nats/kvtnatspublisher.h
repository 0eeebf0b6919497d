#pragma once

#include "core/kvtconst.h"
#include "nats/kvtnats.h"

#include <QByteArray>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

// A collector's way out: every station-epoch handed to publish() goes to the JetStream
// stream as one message on the subject of its station, with an id that lets JetStream drop
// the copy a second collector of the same mountpoint sends. Publishing runs on a thread of
// its own; the callers only append to a bounded buffer, so no retrieval thread ever waits
// for the network. Messages leave as soon as they arrive, many at once without waiting for
// one another's answers; one that JetStream refuses or leaves unanswered is sent again.
// While NATS cannot take them they stay in the buffer (counted in records); when it is
// full, new records are lost and counted, and the loss is logged once it ends.
// Once JetStream has stored a record of a newer epoch, the sequence it was stored at is said
// on kvtNatsTickSubject (see kvtNatsConsumer): the merger may count that epoch as arrived
// before the record itself reaches it.
class kvtNatsPublisher : public QThread {
  Q_OBJECT

public:
  explicit kvtNatsPublisher(const kvtNatsOptions& options);
  // Publishes what is still buffered for up to a few seconds, then ends.
  ~kvtNatsPublisher() override;

  // Takes a copy of the records of one station-epoch (station names stamped) as one message,
  // as several of kvtNatsMaxRecordsPerMessage records when there are more. Never blocks on
  // the network.
  // full: the format 2 records of the same station-epoch (fullCount of them) behind the
  // records, in the same message; counted as that many records.
  void publish(const Observation* records, int count, const QByteArray& full = QByteArray(), int fullCount = 0);
  void publish(const Observation& obs) { publish(&obs, 1); }
  void stop();

  struct Counters {
    quint64 published = 0;  // records acknowledged by JetStream
    quint64 publishedMessages = 0;
    quint64 lost = 0;       // records not buffered: the buffer was full
    quint64 buffered = 0;   // records waiting to be published now, or for JetStream's answer
    quint64 bufferedMessages = 0;
    bool connected = false;
    int reconnects = 0;
  };
  Counters counters() const;

signals:
  void newMessage(QByteArray msg);

protected:
  void run() override;

private:
  static void onPublishAck(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
  void requeueFront(std::vector<natsMsg*>& messages);
  bool publishBatch(kvtNatsLink& link, std::vector<natsMsg*>& batch);
  void drainInFlight(kvtNatsLink& link, int ms);
  // Takes the unanswered messages back from the library, to be sent first.
  void takeBackInFlight(kvtNatsLink& link);
  void sendTick(kvtNatsLink& link, const QByteArray& subject);

  kvtNatsOptions options;
  mutable QMutex mutex;
  QWaitCondition wake;
  // Each a station-epoch, made ready to go (subject, id, its records one after another) by
  // the caller: the publishing thread only hands them to the library. Owned here.
  std::deque<natsMsg*> queue;
  qsizetype queuedRecords = 0;
  std::vector<natsMsg*> failed;  // publishes that JetStream refused, to be sent again
  qsizetype failedRecords = 0;
  bool stopping = false;
  bool refused = false;   // JetStream refused a message since the last resend
  // After a reconnection or a refusal: one message at a time goes, the oldest, until JetStream
  // takes one, so that the cluster does not take newer ones while refusing older ones sent
  // with them (those would reach the stream behind them).
  std::atomic<bool> probing{false};
  bool lossOpen = false;  // records are being lost now; reported when it ends
  quint64 lostInOutage = 0;
  std::atomic<quint64> publishedCount{0};
  std::atomic<quint64> publishedMessageCount{0};
  std::atomic<quint64> inFlight{0};  // records handed to the library, no answer yet
  std::atomic<quint64> inFlightMessages{0};
  std::atomic<quint64> lostCount{0};
  std::atomic<bool> linkConnected{false};
  std::atomic<int> linkReconnects{0};
  // The newest epoch JetStream has stored a record of, and where (under the lock).
  std::atomic<long> storedEpoch{0};
  uint64_t storedSeq = 0;
  std::atomic<bool> tickDue{false};
};
