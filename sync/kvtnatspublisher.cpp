#include "sync/kvtnatspublisher.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

namespace {

// Messages taken from the buffer at a time; none of them waits for another's answer.
constexpr size_t batchSize = 1024;
// Messages sent and not yet answered by JetStream: beyond this, publishing waits a moment
// for answers (the library's stall). Few enough that a cluster slow to store keeps the rest
// in the buffer rather than leaving them unanswered past answerWaitMs: messages sent again
// for that would only add copies to what it cannot keep up with.
constexpr int maxPendingPublishes = 4096;
// A message without an answer in this time is sent again (the server that had it went
// away); a copy that did arrive is dropped by JetStream by its id.
constexpr int answerWaitMs = 5000;
constexpr int stopDrainMs = 3000;

constexpr int recordSize = static_cast<int>(sizeof(Observation));

QByteArray payloadOf(natsMsg* msg) {
  return QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
}

qsizetype recordsIn(const QByteArray& payload) {
  return payload.size() / recordSize;
}

// The whole-second epoch of a message's records (those of one station-epoch).
long epochOf(const QByteArray& payload) {
  Observation obs;
  if (payload.size() >= recordSize) {
    std::memcpy(static_cast<void*>(&obs), payload.constData(), sizeof(Observation));
  }
  return obs.wholeSecondEpoch();
}

qsizetype recordsIn(const std::vector<QByteArray>& messages) {
  qsizetype n = 0;
  for (const QByteArray& m : messages) {
    n += recordsIn(m);
  }
  return n;
}

}  // namespace

kvtNatsPublisher::kvtNatsPublisher(const kvtNatsOptions& opts) : options(opts) {}

kvtNatsPublisher::~kvtNatsPublisher() {
  stop();
  wait();
}

void kvtNatsPublisher::stop() {
  QMutexLocker lock(&mutex);
  stopping = true;
  wake.wakeAll();
}

void kvtNatsPublisher::publish(const Observation* records, int count) {
  if (count <= 0) {
    return;
  }
  // More than a message may carry: the rest as messages of their own.
  while (count > kvtNatsMaxRecordsPerMessage) {
    publish(records, kvtNatsMaxRecordsPerMessage);
    records += kvtNatsMaxRecordsPerMessage;
    count -= kvtNatsMaxRecordsPerMessage;
  }
  QByteArray report;
  {
    QMutexLocker lock(&mutex);
    if (queuedRecords + count > options.bufferRecords) {
      lostCount += static_cast<quint64>(count);
      lostInOutage += static_cast<quint64>(count);
      if (!lossOpen) {
        lossOpen = true;
        report = "NATS: buffer of " + QByteArray::number(options.bufferRecords) +
                 " records full, records are being lost";
      }
    } else {
      if (lossOpen) {
        lossOpen = false;
        report = "NATS: buffer has room again, " + QByteArray::number(lostInOutage) + " records lost";
        lostInOutage = 0;
      }
      queue.emplace_back(reinterpret_cast<const char*>(records), count * recordSize);
      queuedRecords += count;
      if (queue.size() == 1) {
        wake.wakeAll();
      }
    }
  }
  if (!report.isEmpty()) {
    emit newMessage(report);
  }
}

kvtNatsPublisher::Counters kvtNatsPublisher::counters() const {
  Counters c;
  c.published = publishedCount.load();
  c.publishedMessages = publishedMessageCount.load();
  c.lost = lostCount.load();
  c.connected = linkConnected.load();
  c.reconnects = linkReconnects.load();
  QMutexLocker lock(&mutex);
  c.buffered = static_cast<quint64>(queuedRecords + failedRecords) + inFlight.load();
  c.bufferedMessages = queue.size() + failed.size() + inFlightMessages.load();
  return c;
}

void kvtNatsPublisher::onPublishAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<kvtNatsPublisher*>(closure);
  const quint64 records = msg ? static_cast<quint64>(natsMsg_GetDataLength(msg) / recordSize) : 0;
  if (pa) {
    // Stored, or dropped by JetStream as a copy it already has.
    self->publishedCount += records;
    ++self->publishedMessageCount;
  } else if (pae && msg) {
    // Refused (no leader during an election, a server going away) or unanswered in time:
    // sent again by the publishing thread.
    QMutexLocker lock(&self->mutex);
    self->failed.push_back(payloadOf(msg));
    self->failedRecords += static_cast<qsizetype>(records);
    self->refused = true;
  }
  self->inFlight -= records;
  --self->inFlightMessages;
  natsMsg_Destroy(msg);
}

void kvtNatsPublisher::requeueFront(std::vector<QByteArray>& messages) {
  if (messages.empty()) {
    return;
  }
  QMutexLocker lock(&mutex);
  queue.insert(queue.begin(), messages.begin(), messages.end());
  queuedRecords += recordsIn(messages);
  messages.clear();
}

bool kvtNatsPublisher::publishBatch(kvtNatsLink& link, std::vector<QByteArray>& batch) {
  jsCtx* js = link.jetStream();
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = answerWaitMs;
  char id[kvtNatsMessageIdSize];
  char station[21] = {0};
  QByteArray subject = kvtNatsSubject(QByteArray());
  size_t sent = 0;
  natsStatus s = NATS_OK;
  for (; sent < batch.size(); ++sent) {
    const QByteArray& payload = batch[sent];
    const auto* records = reinterpret_cast<const Observation*>(payload.constData());
    const int count = static_cast<int>(recordsIn(payload));
    if (std::strncmp(station, records[0].StatID, 20) != 0) {
      std::memcpy(station, records[0].StatID, 20);
      subject = kvtNatsSubject(QByteArray(station, static_cast<int>(qstrnlen(station, 20))));
    }
    kvtNatsMessageId(records, count, id, sizeof id);
    natsMsg* msg = nullptr;
    s = natsMsg_Create(&msg, subject.constData(), nullptr, payload.constData(), static_cast<int>(payload.size()));
    if (s != NATS_OK) {
      break;
    }
    po.MsgId = id;
    inFlight += static_cast<quint64>(count);
    ++inFlightMessages;
    s = js_PublishMsgAsync(js, &msg, &po);
    if (s != NATS_OK) {
      inFlight -= static_cast<quint64>(count);
      --inFlightMessages;
      natsMsg_Destroy(msg);
      break;
    }
  }
  std::vector<QByteArray> again(batch.begin() + static_cast<std::ptrdiff_t>(sent), batch.end());
  requeueFront(again);
  batch.clear();
  // Too many unanswered records: the library waited for answers already, go on at once.
  return s == NATS_OK || s == NATS_TIMEOUT;
}

void kvtNatsPublisher::takeBackInFlight(kvtNatsLink& link) {
  natsMsgList pending{nullptr, 0};
  if (js_PublishAsyncGetPendingList(&pending, link.jetStream()) != NATS_OK) {
    return;
  }
  std::vector<QByteArray> messages;
  messages.reserve(static_cast<size_t>(pending.Count));
  for (int i = 0; i < pending.Count; ++i) {
    messages.push_back(payloadOf(pending.Msgs[i]));
  }
  const qsizetype records = recordsIn(messages);
  inFlight -= static_cast<quint64>(records);
  inFlightMessages -= static_cast<quint64>(pending.Count);
  natsMsgList_Destroy(&pending);
  // In the order they were sent, before everything not sent yet.
  QMutexLocker lock(&mutex);
  failed.insert(failed.begin(), messages.begin(), messages.end());
  failedRecords += records;
}

void kvtNatsPublisher::drainInFlight(kvtNatsLink& link, int ms) {
  if (inFlight.load() == 0 || !link.jetStream()) {
    return;
  }
  jsPubOptions waitAll;
  jsPubOptions_Init(&waitAll);
  waitAll.MaxWait = qMax(1, ms);
  if (js_PublishAsyncComplete(link.jetStream(), &waitAll) != NATS_OK) {
    // Whatever is still unanswered is taken back from the library, and counted as not published.
    takeBackInFlight(link);
  }
}

void kvtNatsPublisher::run() {
  kvtNatsLink link(options, [this](const QByteArray& m) { emit newMessage(m); });
  if (!link.open(maxPendingPublishes, &kvtNatsPublisher::onPublishAck, this)) {
    return;
  }
  bool streamReady = false;
  std::vector<QByteArray> batch;
  batch.reserve(batchSize);
  QElapsedTimer drainClock;
  bool draining = false;

  int seenReconnects = 0;
  for (;;) {
    linkConnected = link.connected();
    linkReconnects = link.reconnects();
    if (linkReconnects != seenReconnects && linkConnected) {
      // What was on its way when the connection broke is sent again now, ahead of newer
      // records, rather than once its answer is overdue: the merger would have released
      // its epoch by then. A copy that did arrive is dropped by JetStream by its id.
      seenReconnects = linkReconnects;
      takeBackInFlight(link);
    }
    bool haveWork = false;
    QByteArray resendNote;
    {
      QMutexLocker lock(&mutex);
      if (refused && inFlight.load() > 0 && !(draining && drainClock.elapsed() > stopDrainMs)) {
        // JetStream refused records (no leader yet, a server going away): nothing newer goes
        // until every answer to what is on its way is in, so that the refused ones go again
        // ahead of newer records rather than after them.
        wake.wait(&mutex, 20);
        continue;
      }
      if (!failed.empty()) {
        std::stable_sort(failed.begin(), failed.end(), [](const QByteArray& a, const QByteArray& b) {
          return epochOf(a) < epochOf(b);
        });
        const qsizetype failedCount = failedRecords;
        queue.insert(queue.begin(), failed.begin(), failed.end());
        queuedRecords += failedRecords;
        failed.clear();
        failedRecords = 0;
        if (refused) {
          resendNote = "NATS: " + QByteArray::number(static_cast<qlonglong>(failedCount)) +
                       " records refused or unanswered, sending them again";
          // Give the cluster a moment (a leader election, a restart) before sending again.
          refused = false;
          if (!stopping) {
            wake.wait(&mutex, 200);
          }
        }
      }
      refused = false;
      if (stopping && !draining) {
        draining = true;
        drainClock.start();
      }
      if (draining && ((queue.empty() && inFlight.load() == 0) || drainClock.elapsed() > stopDrainMs)) {
        break;
      }
      haveWork = !queue.empty();
      if (!haveWork || !linkConnected || !streamReady) {
        // Nothing to send, or nowhere to send it yet: wait, but never past a stop (while
        // stopping, only briefly: the answers of what is in flight come meanwhile).
        wake.wait(&mutex, draining ? 20 : (haveWork ? 250 : 200));
      }
      if (haveWork && linkConnected && streamReady) {
        const size_t n = std::min(batchSize, queue.size());
        batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        queuedRecords -= recordsIn(batch);
      }
    }
    if (!resendNote.isEmpty()) {
      emit newMessage(resendNote);
    }
    if (!streamReady) {
      if (link.connected()) {
        streamReady = link.ensureStream();
      }
      continue;
    }
    if (!batch.empty() && !publishBatch(link, batch)) {
      // Refused or unanswered: give the cluster a moment (a leader election, a restart).
      QMutexLocker lock(&mutex);
      if (!stopping) {
        wake.wait(&mutex, 200);
      }
    }
  }

  drainInFlight(link, stopDrainMs - static_cast<int>(qMin<qint64>(stopDrainMs, drainClock.isValid() ? drainClock.elapsed() : 0)));
  const Counters c = counters();
  if (c.buffered > 0) {
    emit newMessage("NATS: " + QByteArray::number(c.buffered) + " records not published at stop");
  }
}
