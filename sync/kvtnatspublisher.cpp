#include "sync/kvtnatspublisher.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <cstring>

namespace {

constexpr size_t batchSize = 512;
constexpr int maxPendingPublishes = 4096;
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
  c.buffered = queue.size() + failed.size();
  return c;
}

void kvtNatsPublisher::onPublishError(jsCtx*, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<kvtNatsPublisher*>(closure);
  if (!pae || !pae->Msg) {
    return;
  }
  QMutexLocker lock(&self->mutex);
  self->failed.push_back(recordOf(pae->Msg));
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
  size_t sent = 0;
  for (; sent < batch.size(); ++sent) {
    const Observation& obs = batch[sent];
    const QByteArray subject = kvtNatsSubject(QByteArray(obs.StatID, static_cast<int>(qstrnlen(obs.StatID, 20))));
    const QByteArray id = kvtNatsMessageId(obs);
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, subject.constData(), nullptr, reinterpret_cast<const char*>(&obs),
                       static_cast<int>(sizeof(Observation))) != NATS_OK) {
      break;
    }
    po.MsgId = id.constData();
    if (js_PublishMsgAsync(js, &msg, &po) != NATS_OK) {
      natsMsg_Destroy(msg);
      break;
    }
  }

  std::vector<Observation> again(batch.begin() + static_cast<std::ptrdiff_t>(sent), batch.end());
  size_t failedBefore = 0;
  {
    QMutexLocker lock(&mutex);
    failedBefore = failed.size();
  }
  jsPubOptions waitAll;
  jsPubOptions_Init(&waitAll);
  waitAll.MaxWait = 3000;
  size_t unanswered = 0;
  if (js_PublishAsyncComplete(js, &waitAll) != NATS_OK) {
    // No answer in time (a server went away with them): send those again; a copy that did
    // arrive is dropped by JetStream by its id.
    natsMsgList pending{nullptr, 0};
    if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) {
      for (int i = 0; i < pending.Count; ++i) {
        again.push_back(recordOf(pending.Msgs[i]));
      }
      unanswered = static_cast<size_t>(pending.Count);
      natsMsgList_Destroy(&pending);
    }
  }
  size_t refused = 0;
  {
    QMutexLocker lock(&mutex);
    refused = failed.size() >= failedBefore ? failed.size() - failedBefore : 0;
  }
  const size_t done = sent >= unanswered + refused ? sent - unanswered - refused : 0;
  publishedCount += done;
  const bool allDone = again.empty() && refused == 0;
  requeueFront(again);
  batch.clear();
  return allDone;
}

void kvtNatsPublisher::run() {
  kvtNatsLink link(options, [this](const QByteArray& m) { emit newMessage(m); });
  if (!link.open(maxPendingPublishes, &kvtNatsPublisher::onPublishError, this)) {
    return;
  }
  bool streamReady = false;
  std::vector<Observation> batch;
  batch.reserve(batchSize);
  QElapsedTimer drainClock;
  bool draining = false;

  for (;;) {
    linkConnected = link.connected();
    linkReconnects = link.reconnects();
    bool haveWork = false;
    {
      QMutexLocker lock(&mutex);
      if (!failed.empty()) {
        queue.insert(queue.begin(), failed.begin(), failed.end());
        failed.clear();
      }
      if (stopping && !draining) {
        draining = true;
        drainClock.start();
      }
      if (draining && (queue.empty() || drainClock.elapsed() > stopDrainMs)) {
        break;
      }
      haveWork = !queue.empty();
      if (!haveWork || !linkConnected || !streamReady) {
        // Nothing to send, or nowhere to send it yet: wait, but never past a stop.
        wake.wait(&mutex, haveWork ? 250 : 200);
      }
      if (haveWork && linkConnected && streamReady) {
        const size_t n = std::min(batchSize, queue.size());
        batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
      }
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

  const Counters c = counters();
  if (c.buffered > 0) {
    emit newMessage("NATS: " + QByteArray::number(c.buffered) + " records not published at stop");
  }
}
