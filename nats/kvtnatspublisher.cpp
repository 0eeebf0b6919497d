#include "nats/kvtnatspublisher.h"

#include "core/kvtformat2.h"
#include "core/kvtwait.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>
#include <cstdio>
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
constexpr int answerWaitMs = kvtNatsAnswerWaitMs;
constexpr int stopDrainMs = 3000;
// How long the first station-epoch after a pause waits for the rest of its burst.
constexpr unsigned long gatherMs = 1;

constexpr int recordSize = static_cast<int>(sizeof(Observation));

// The counts of a message made here (it holds together: only its header is read).
void countsOf(natsMsg* msg, int& records, int& full) {
  const char* header = nullptr;
  records = natsMsg_GetDataLength(msg) / recordSize;
  full = 0;
  if (natsMsgHeader_Get(msg, kvtNatsRecordsHeader, &header) == NATS_OK && header) {
    std::sscanf(header, "%d %d", &records, &full);
  }
}

// The satellites of a message.
qsizetype recordsIn(natsMsg* msg) {
  int records = 0, full = 0;
  countsOf(msg, records, full);
  return full > 0 ? full : records;
}

// The whole-second epoch of a message's records (those of one station-epoch).
long epochOf(natsMsg* msg) {
  int records = 0, full = 0;
  countsOf(msg, records, full);
  if (records == 0 && full > 0) {
    return kvtFormat2::wholeSecondEpoch(natsMsg_GetData(msg));
  }
  Observation obs;
  if (natsMsg_GetDataLength(msg) >= recordSize) {
    std::memcpy(static_cast<void*>(&obs), natsMsg_GetData(msg), sizeof(Observation));
  }
  return obs.wholeSecondEpoch();
}

qsizetype recordsIn(const std::vector<natsMsg*>& messages) {
  qsizetype n = 0;
  for (natsMsg* m : messages) {
    n += recordsIn(m);
  }
  return n;
}

// The message of count records at bytes (of one station-epoch): on the subject of their
// station, with the id by which JetStream drops a copy. Null when it cannot be made.
// With fullCount format 2 records of fullSize bytes at full behind the records (at bytes +
// count * recordSize, one payload).
natsMsg* messageOf(const char* bytes, int count, int fullSize = 0, int fullCount = 0) {
  const char* full = bytes + static_cast<ptrdiff_t>(count) * recordSize;
  char subject[kvtNatsSubjectSize];
  char station[21];
  std::memcpy(station, count > 0 ? bytes + offsetof(Observation, StatID) : full + kvtFormat2::stationOffset, 20);
  station[20] = '\0';
  kvtNatsSubject(station, subject);
  natsMsg* msg = nullptr;
  if (natsMsg_Create(&msg, subject, nullptr, bytes, count * recordSize + fullSize) != NATS_OK) {
    return nullptr;
  }
  char id[kvtNatsMessageIdSize];
  kvtNatsMessageId(bytes, count, id, sizeof id, fullCount > 0 ? full : nullptr, fullSize);
  bool good = natsMsgHeader_Set(msg, "Nats-Msg-Id", id) == NATS_OK;
  if (good && fullCount > 0) {
    char counts[32];
    std::snprintf(counts, sizeof counts, "%d %d", count, fullCount);
    good = natsMsgHeader_Set(msg, kvtNatsRecordsHeader, counts) == NATS_OK;
  }
  if (!good) {
    natsMsg_Destroy(msg);
    return nullptr;
  }
  return msg;
}

// A new message with the same subject, id and records: one handed back by the library
// (refused, unanswered) goes again as a fresh one.
natsMsg* copyOf(natsMsg* msg) {
  const int length = natsMsg_GetDataLength(msg);
  const kvtNatsPayload p = kvtNatsPayloadOf(msg);
  return p.valid ? messageOf(natsMsg_GetData(msg), p.records, length - p.fullOffset, p.full) : nullptr;
}

void destroyAll(std::vector<natsMsg*>& messages) {
  for (natsMsg* m : messages) {
    natsMsg_Destroy(m);
  }
  messages.clear();
}

}  // namespace

kvtNatsPublisher::kvtNatsPublisher(const kvtNatsOptions& opts) : options(opts) {}

kvtNatsPublisher::~kvtNatsPublisher() {
  stop();
  wait();
  for (natsMsg* m : queue) {
    natsMsg_Destroy(m);
  }
  destroyAll(failed);
}

void kvtNatsPublisher::stop() {
  QMutexLocker lock(&mutex);
  stopping = true;
  wake.wakeAll();
}

void kvtNatsPublisher::publish(const Observation* records, int count, const QByteArray& full, int fullCount) {
  if (count <= 0 && fullCount <= 0) {
    return;
  }
  natsMsg* msg = nullptr;
  if (fullCount > 0) {
    // A station-epoch never holds more than a message carries (its stream passes on at most
    // as many records of an epoch).
    if (count > kvtNatsMaxRecordsPerMessage || fullCount > kvtNatsMaxRecordsPerMessage) {
      count = qMin(count, kvtNatsMaxRecordsPerMessage);
      fullCount = 0;  // counted as lost below
    } else {
      // A payload that is a whole number of 120-byte records gets a zero byte more: an earlier
      // merger drops it ("not a whole number of records") rather than misreading it.
      const qsizetype size = count * recordSize + full.size();
      const qsizetype pad = size % recordSize == 0 ? 1 : 0;
      QByteArray payload(size + pad, '\0');
      std::memcpy(payload.data(), static_cast<const void*>(records), static_cast<size_t>(count) * recordSize);
      std::memcpy(payload.data() + count * recordSize, full.constData(), static_cast<size_t>(full.size()));
      msg = messageOf(payload.constData(), count, static_cast<int>(full.size() + pad), fullCount);
    }
    count = fullCount > 0 ? fullCount : count;  // as recordsIn counts the message
  } else {
    // More than a message may carry: the rest as messages of their own.
    while (count > kvtNatsMaxRecordsPerMessage) {
      publish(records, kvtNatsMaxRecordsPerMessage);
      records += kvtNatsMaxRecordsPerMessage;
      count -= kvtNatsMaxRecordsPerMessage;
    }
    // Made here, outside the lock, so that the publishing thread only hands it on.
    msg = messageOf(reinterpret_cast<const char*>(records), count);
  }
  QByteArray report;
  {
    QMutexLocker lock(&mutex);
    if (!msg || queuedRecords + count > options.bufferRecords) {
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
      queue.push_back(msg);
      msg = nullptr;
      queuedRecords += count;
      if (queue.size() == 1) {
        wake.wakeAll();
      }
    }
  }
  if (msg) {
    natsMsg_Destroy(msg);  // no room for it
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
  const quint64 records = msg ? static_cast<quint64>(recordsIn(msg)) : 0;
  if (pa) {
    // Stored, or dropped by JetStream as a copy it already has.
    self->publishedCount += records;
    ++self->publishedMessageCount;
    self->probing = false;
    // A copy JetStream had already is answered with the sequence of the one it holds.
    if (msg && pa->Sequence > 0) {
      const long epoch = epochOf(msg);
      if (epoch > self->storedEpoch.load(std::memory_order_relaxed)) {
        QMutexLocker lock(&self->mutex);
        if (epoch > self->storedEpoch.load()) {
          self->storedEpoch = epoch;
          self->storedSeq = pa->Sequence;
          self->tickDue = true;
          self->wake.wakeAll();
        }
      }
    }
  } else if (pae && msg) {
    // Refused (no leader during an election, a server going away) or unanswered in time:
    // sent again by the publishing thread.
    natsMsg* again = copyOf(msg);
    QMutexLocker lock(&self->mutex);
    if (again) {
      self->failed.push_back(again);
      self->failedRecords += static_cast<qsizetype>(records);
    } else {
      self->lostCount += records;
    }
    self->refused = true;
    self->probing = true;
  }
  self->inFlight -= records;
  --self->inFlightMessages;
  natsMsg_Destroy(msg);
}

void kvtNatsPublisher::requeueFront(std::vector<natsMsg*>& messages) {
  if (messages.empty()) {
    return;
  }
  QMutexLocker lock(&mutex);
  queue.insert(queue.begin(), messages.begin(), messages.end());
  queuedRecords += recordsIn(messages);
  messages.clear();
}

bool kvtNatsPublisher::publishBatch(kvtNatsLink& link, std::vector<natsMsg*>& batch) {
  jsCtx* js = link.jetStream();
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = answerWaitMs;
  size_t sent = 0;
  natsStatus s = NATS_OK;
  for (; sent < batch.size(); ++sent) {
    natsMsg* msg = batch[sent];
    const auto count = static_cast<quint64>(recordsIn(msg));
    inFlight += count;
    ++inFlightMessages;
    // On success the library owns the message (and hands it to onPublishAck); on a failure
    // it is still ours, unchanged, and goes again.
    s = js_PublishMsgAsync(js, &msg, &po);
    if (s != NATS_OK) {
      inFlight -= count;
      --inFlightMessages;
      break;
    }
  }
  std::vector<natsMsg*> again(batch.begin() + static_cast<std::ptrdiff_t>(sent), batch.end());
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
  std::vector<natsMsg*> messages;
  messages.reserve(static_cast<size_t>(pending.Count));
  qsizetype records = 0;
  qsizetype unmade = 0;
  for (int i = 0; i < pending.Count; ++i) {
    records += recordsIn(pending.Msgs[i]);
    if (natsMsg* again = copyOf(pending.Msgs[i])) {
      messages.push_back(again);
    } else {
      unmade += recordsIn(pending.Msgs[i]);
    }
  }
  inFlight -= static_cast<quint64>(records);
  inFlightMessages -= static_cast<quint64>(pending.Count);
  lostCount += static_cast<quint64>(unmade);
  natsMsgList_Destroy(&pending);
  records -= unmade;
  // In the order they were sent, before everything not sent yet.
  QMutexLocker lock(&mutex);
  failed.insert(failed.begin(), messages.begin(), messages.end());
  failedRecords += records;
}

void kvtNatsPublisher::sendTick(kvtNatsLink& link, const QByteArray& subject) {
  if (!tickDue.load(std::memory_order_relaxed)) {
    return;
  }
  long epoch = 0;
  uint64_t seq = 0;
  {
    QMutexLocker lock(&mutex);
    tickDue = false;
    epoch = storedEpoch.load();
    seq = storedSeq;
  }
  char text[kvtNatsTickSize];
  const int n = kvtNatsTick(epoch, seq, text);
  if (link.connection()) {
    // Plain NATS, not kept: a word lost on the way only leaves the release to the record.
    natsConnection_Publish(link.connection(), subject.constData(), text, n);
  }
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
  std::vector<natsMsg*> batch;
  batch.reserve(batchSize);
  bool idle = false;  // the buffer was found empty: the next records gather a moment
  QElapsedTimer drainClock;
  bool draining = false;

  const QByteArray tickSubject = kvtNatsTickSubject(options.stream);
  int seenReconnects = 0;
  for (;;) {
    sendTick(link, tickSubject);
    linkConnected = link.connected();
    linkReconnects = link.reconnects();
    if (linkReconnects != seenReconnects && linkConnected) {
      // What was on its way when the connection broke is sent again now, ahead of newer
      // records, rather than once its answer is overdue: the merger would have released
      // its epoch by then. A copy that did arrive is dropped by JetStream by its id.
      seenReconnects = linkReconnects;
      takeBackInFlight(link);
      // Nothing goes before the stream answers again: sent while it has no leader (a cluster
      // coming back), a message would go unanswered and be sent again only after
      // answerWaitMs, behind newer records that the merger may have released by then.
      streamReady = false;
      probing = true;
    }
    bool haveWork = false;
    QByteArray resendNote;
    {
      QMutexLocker lock(&mutex);
      if (refused && inFlight.load() > 0 && !(draining && drainClock.elapsed() > stopDrainMs)) {
        // JetStream refused records (no leader yet, a server going away): nothing newer goes
        // until every answer to what is on its way is in, so that the refused ones go again
        // ahead of newer records rather than after them.
        kvtWaitLocked(wake, mutex, 20);
        continue;
      }
      if (probing && inFlight.load() > 0 && !(draining && drainClock.elapsed() > stopDrainMs)) {
        // The oldest message is on its way alone: the rest wait for its answer.
        kvtWaitLocked(wake, mutex, 20);
        continue;
      }
      if (!failed.empty()) {
        std::stable_sort(failed.begin(), failed.end(),
                         [](natsMsg* a, natsMsg* b) { return epochOf(a) < epochOf(b); });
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
            kvtWaitLocked(wake, mutex, 200);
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
        idle = idle || !haveWork;
        kvtWaitLocked(wake, mutex, draining ? 20 : (haveWork ? 250 : 200));
      }
      if (haveWork && linkConnected && streamReady) {
        if (idle && !draining && queue.size() < batchSize) {
          // The streams deliver in bursts: the first station-epoch of one waits a moment
          // for the others (publish() wakes this thread only when the buffer was empty), so
          // that they go to the library, and out to the server, together rather than each
          // waking this thread and the library's on its own.
          kvtWaitLocked(wake, mutex, gatherMs);
        }
        idle = false;
        const size_t n = probing ? 1 : std::min(batchSize, queue.size());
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
        streamReady = link.ensureStream(true);
      }
      continue;
    }
    if (!batch.empty() && !publishBatch(link, batch)) {
      // Refused or unanswered: give the cluster a moment (a leader election, a restart).
      QMutexLocker lock(&mutex);
      if (!stopping) {
        kvtWaitLocked(wake, mutex, 200);
      }
    }
  }

  drainInFlight(link, stopDrainMs - static_cast<int>(qMin<qint64>(stopDrainMs, drainClock.isValid() ? drainClock.elapsed() : 0)));
  const Counters c = counters();
  if (c.buffered > 0) {
    emit newMessage("NATS: " + QByteArray::number(c.buffered) + " records not published at stop");
  }
}
