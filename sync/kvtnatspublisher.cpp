#include "sync/kvtnatspublisher.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

namespace {

// Records taken from the buffer at a time; none of them waits for another's answer.
constexpr size_t batchSize = 4096;
// Records sent and not yet answered by JetStream: beyond this, publishing waits a moment for
// answers (the library's stall). Few enough that a cluster slow to store keeps the rest in
// the buffer rather than leaving them unanswered past answerWaitMs: records sent again for
// that would only add copies to what it cannot keep up with.
constexpr int maxPendingPublishes = 4096;
// A record without an answer in this time is sent again (the server that had it went away);
// a copy that did arrive is dropped by JetStream by its id.
constexpr int answerWaitMs = 5000;
constexpr int stopDrainMs = 3000;

Observation recordOf(natsMsg* msg) {
  Observation obs;
  if (natsMsg_GetDataLength(msg) == static_cast<int>(sizeof(Observation))) {
    std::memcpy(static_cast<void*>(&obs), natsMsg_GetData(msg), sizeof(Observation));
  }
  return obs;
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

void kvtNatsPublisher::publish(const Observation& obs) {
  QByteArray report;
  {
    QMutexLocker lock(&mutex);
    if (static_cast<qsizetype>(queue.size()) >= options.bufferRecords) {
      ++lostCount;
      ++lostInOutage;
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
      queue.push_back(obs);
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
  c.lost = lostCount.load();
  c.connected = linkConnected.load();
  c.reconnects = linkReconnects.load();
  QMutexLocker lock(&mutex);
  c.buffered = queue.size() + failed.size() + inFlight.load();
  return c;
}

void kvtNatsPublisher::onPublishAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<kvtNatsPublisher*>(closure);
  if (pa) {
    ++self->publishedCount;  // stored, or dropped by JetStream as a copy it already has
  } else if (pae && msg) {
    // Refused (no leader during an election, a server going away) or unanswered in time:
    // sent again by the publishing thread.
    QMutexLocker lock(&self->mutex);
    self->failed.push_back(recordOf(msg));
    self->refused = true;
  }
  --self->inFlight;
  natsMsg_Destroy(msg);
}

void kvtNatsPublisher::requeueFront(std::vector<Observation>& records) {
  if (records.empty()) {
    return;
  }
  QMutexLocker lock(&mutex);
  queue.insert(queue.begin(), records.begin(), records.end());
  records.clear();
}

bool kvtNatsPublisher::publishBatch(kvtNatsLink& link, std::vector<Observation>& batch) {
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
    const Observation& obs = batch[sent];
    if (std::strncmp(station, obs.StatID, 20) != 0) {
      std::memcpy(station, obs.StatID, 20);
      subject = kvtNatsSubject(QByteArray(station, static_cast<int>(qstrnlen(station, 20))));
    }
    kvtNatsMessageId(obs, id, sizeof id);
    natsMsg* msg = nullptr;
    s = natsMsg_Create(&msg, subject.constData(), nullptr, reinterpret_cast<const char*>(&obs),
                       static_cast<int>(sizeof(Observation)));
    if (s != NATS_OK) {
      break;
    }
    po.MsgId = id;
    ++inFlight;
    s = js_PublishMsgAsync(js, &msg, &po);
    if (s != NATS_OK) {
      --inFlight;
      natsMsg_Destroy(msg);
      break;
    }
  }
  std::vector<Observation> again(batch.begin() + static_cast<std::ptrdiff_t>(sent), batch.end());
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
  std::vector<Observation> records;
  records.reserve(static_cast<size_t>(pending.Count));
  for (int i = 0; i < pending.Count; ++i) {
    records.push_back(recordOf(pending.Msgs[i]));
  }
  inFlight -= static_cast<quint64>(pending.Count);
  natsMsgList_Destroy(&pending);
  // In the order they were sent, before everything not sent yet.
  QMutexLocker lock(&mutex);
  failed.insert(failed.begin(), records.begin(), records.end());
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
  std::vector<Observation> batch;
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
        std::stable_sort(failed.begin(), failed.end(), [](const Observation& a, const Observation& b) {
          return a.wholeSecondEpoch() < b.wholeSecondEpoch();
        });
        const size_t failedCount = failed.size();
        queue.insert(queue.begin(), failed.begin(), failed.end());
        failed.clear();
        if (refused) {
          resendNote = "NATS: " + QByteArray::number(static_cast<qulonglong>(failedCount)) +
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
