#include "nats/kvtnatsconsumer.h"

#include "core/kvtformat2.h"
#include "core/kvtsettings.h"
#include "core/kvtutils.h"
#include "sync/kvtcaster.h"
#include "core/kvtwait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QMutexLocker>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

constexpr int fetchBatch = 4096;  // records taken before the gathered ones are handed on
constexpr int fetchWaitMs = 200;
// While the collectors' words are read: they come beside the records, and one may release an
// epoch while no record comes.
constexpr int tickWaitMs = 5;
// Nor longer than this: at thousands of streams a full batch takes a large part of a second
// to arrive, which would hold back the record that releases an epoch.
constexpr qint64 gatherNs = 5 * 1000 * 1000;
// A hold after a start or a reconnection lasts while records come that lie this many seconds
// or more behind the newest one gathered (no stream lags so far: they are the collectors'
// buffers, or records sent again after their wait for an answer ran out), until none has come
// for resendMs, but no longer than maxHoldExtensionMs past the hold's own length.
constexpr long behindSeconds = kvtNatsAnswerWaitMs / 1000 - 1;
constexpr qint64 resendMs = kvtNatsAnswerWaitMs + 1000;
constexpr qint64 maxHoldExtensionMs = 60000;

// "epoch 1001 of week 2100", "epochs 1001 to 1010 of week 2100".
QByteArray epochsText(long first, long last) {
  const auto one = [](long e) {
    return QByteArray::number(static_cast<qlonglong>(e % 604800)) + " of week " +
           QByteArray::number(static_cast<qlonglong>(e / 604800));
  };
  if (first == last) {
    return "epoch " + one(first);
  }
  if (first / 604800 == last / 604800) {
    return "epochs " + QByteArray::number(static_cast<qlonglong>(first % 604800)) + " to " + one(last);
  }
  return "epochs " + one(first) + " to " + one(last);
}


}  // namespace

kvtNatsConsumer::kvtNatsConsumer(const kvtNatsOptions& opts, long writtenThrough)
    : options(opts),
      ackThrough(writtenThrough),
      releasedEpoch(writtenThrough),
      startEpoch(writtenThrough),
      // A copy of a filed record comes within the wait for acknowledgement (a delivery again)
      // or while collectors send what they buffered (a second collector's part): at most about
      // the hold and a collector's wait for an answer after its epoch was released.
      // After an outage a collector's part may come later still, while its buffer empties:
      // records are told from copies for as long as JetStream tells copies apart too.
      keptSeconds(qMax<long>(opts.ackWaitSeconds + qMax(opts.holdSeconds, 0) + kvtNatsAnswerWaitMs / 1000,
                             opts.duplicateWindowSeconds)),
      lease(opts, [this](const QByteArray& m) { emit newMessage(m); }),
      trimmer(opts, [this](const QByteArray& m) { emit newMessage(m); }) {}

kvtNatsConsumer::~kvtNatsConsumer() {
  stop();
  wait();
  // Whatever is still held was never written out: left unacknowledged, JetStream delivers
  // it again to the next merger.
  for (Held& h : held) {
    natsMsg_Destroy(h.msg);
  }
}

void kvtNatsConsumer::stop() {
  QMutexLocker lock(&mutex);
  stopping = true;
  wake.wakeAll();
}

void kvtNatsConsumer::takeRecords(std::vector<Observation>& out, long* newer, QByteArray* full) {
  QMutexLocker lock(&mutex);
  out.swap(inbox);
  inbox.clear();
  if (full) {
    full->resize(static_cast<qsizetype>(inboxFull.size()));
    if (!inboxFull.empty()) std::memcpy(full->data(), inboxFull.data(), inboxFull.size());
  }
  inboxFull.clear();
  if (newer) {
    *newer = tickEpoch;
  }
}

void kvtNatsConsumer::takeTicks(natsSubscription* tickSub) {
  natsMsg* msg = nullptr;
  while (tickSub && natsSubscription_NextMsg(&msg, tickSub, 0) == NATS_OK && msg) {
    long epoch = 0;
    uint64_t seq = 0;
    const bool good = kvtNatsParseTick(natsMsg_GetData(msg), natsMsg_GetDataLength(msg), epoch, seq);
    natsMsg_Destroy(msg);
    msg = nullptr;
    if (!good) {
      continue;  // not a word of a collector: ignored
    }
    QMutexLocker lock(&mutex);
    if (epoch <= releasedEpoch || epoch <= tickEpoch) {
      continue;
    }
    auto it = ticks.find(epoch);
    if (it == ticks.end() || seq < it->second) {
      ticks[epoch] = seq;
    }
    // Words wait only as long as the records before them take: a handful of epochs.
    while (ticks.size() > 64) {
      ticks.erase(ticks.begin());
    }
  }
}

bool kvtNatsConsumer::ticksBorneOutLocked() {
  if (handedSeq == 0) {
    return false;
  }
  bool newer = false;
  for (auto it = ticks.begin(); it != ticks.end();) {
    if (it->second > handedSeq + 1) {
      ++it;
      continue;
    }
    // Every record before the one of this epoch has been handed on.
    if (it->first > tickEpoch) {
      tickEpoch = it->first;
      newer = true;
    }
    it = ticks.erase(it);
  }
  return newer;
}

void kvtNatsConsumer::acknowledgeThrough(long epoch) {
  QMutexLocker lock(&mutex);
  if (epoch > ackThrough) {
    ackThrough = epoch;
  }
  if (epoch > releasedEpoch) {
    releasedEpoch = epoch;
  }
}

void kvtNatsConsumer::releasedThrough(long epoch) {
  QMutexLocker lock(&mutex);
  if (epoch > releasedEpoch) {
    releasedEpoch = epoch;
  }
}

kvtNatsConsumer::Counters kvtNatsConsumer::counters() const {
  Counters c;
  c.consumed = consumedCount.load();
  c.consumedMessages = consumedMessageCount.load();
  c.acknowledged = ackedCount.load();
  c.dropped = droppedCount.load();
  c.redelivered = redeliveredCount.load();
  c.late = lateCount.load();
  c.backlog = backlogCount.load();
  c.connected = linkConnected.load();
  c.reconnects = linkReconnects.load();
  return c;
}

qint32 kvtNatsConsumer::keepFull(const char* record) {
  const size_t at = gatheredFull.size();
  gatheredFull.insert(gatheredFull.end(), record, record + kvtFormat2::length(record));
  return static_cast<qint32>(at);
}

void kvtNatsConsumer::acceptMessage(natsMsg* msg, std::vector<Observation>& gathered) {
  // A message holds the records of a station-epoch one after another, and behind them, where
  // its header says so, their format 2 records; a message of one record is what earlier
  // collectors sent. Anything else is dropped, and acknowledged with the messages around it,
  // so that it cannot hold back the consumer.
  const int length = natsMsg_GetDataLength(msg);
  constexpr int recordSize = static_cast<int>(sizeof(Observation));
  int count = 0;
  const char* recordsHeader = nullptr;
  if (natsMsgHeader_Get(msg, kvtNatsRecordsHeader, &recordsHeader) != NATS_OK) {
    recordsHeader = nullptr;
  }
  kvtNatsPayload payload;
  if (recordsHeader != nullptr) {
    payload = kvtNatsPayloadOf(natsMsg_GetData(msg), length, recordsHeader);
    if (!payload.valid) {
      emit newMessage(QByteArray("NATS: message of ") + QByteArray::number(length) + " bytes on " +
                      kvtNatsEscaped(natsMsg_GetSubject(msg)) + " does not hold the records its header says (" +
                      kvtNatsRecordsHeader + ": " + kvtNatsEscaped(recordsHeader) + "), dropped");
    }
    count = payload.records;
  } else if (length <= 0 || length % recordSize != 0) {
    emit newMessage(QByteArray("NATS: message of ") + QByteArray::number(length) + " bytes on " +
                    kvtNatsEscaped(natsMsg_GetSubject(msg)) + " is not a whole number of records, dropped");
  } else if (length / recordSize > kvtNatsMaxRecordsPerMessage) {
    emit newMessage(QByteArray("NATS: message of ") + QByteArray::number(length) + " bytes on " +
                    kvtNatsEscaped(natsMsg_GetSubject(msg)) + " holds more than " +
                    QByteArray::number(kvtNatsMaxRecordsPerMessage) + " records, dropped");
  } else {
    count = length / recordSize;
  }
  // Names go into the ASCII file's lines and the log as they stand: a message whose records
  // name a station (or a satellite system) with a control character would split an epoch or
  // forge a log line. Refused whole, as a stream's name with such a character is never used.
  bool refused = false;
  if (count > 0) {
    const char* data = natsMsg_GetData(msg);
    for (int i = 0; i < count; ++i) {
      const char* rec = data + static_cast<ptrdiff_t>(i) * recordSize;
      const char* name = rec + offsetof(Observation, StatID);
      const size_t nameLength = qstrnlen(name, 20);
      const char* sys = rec + offsetof(Observation, satSys);
      if (!kvtNatsPlain(name, nameLength) || !kvtNatsPlain(sys, 1)) {
        emit newMessage(QByteArray("NATS: message on ") + kvtNatsEscaped(natsMsg_GetSubject(msg)) +
                        " names station \"" + kvtNatsEscaped(QByteArray(name, static_cast<int>(nameLength))) +
                        "\" (system " + kvtNatsEscaped(QByteArray(sys, 1)) +
                        ") with a control character, dropped");
        count = 0;
        refused = true;
        break;
      }
    }
  }
  ++consumedMessageCount;

  // The records, then the satellites of the format 2 records that have none (flags 2); a
  // record with a format 2 record of its satellite has flags 1. slot: the format 2 record's
  // place in the payload until it is kept.
  std::vector<Observation>& items = acceptItems;
  items.clear();
  {
    const char* data = natsMsg_GetData(msg);
    for (int i = 0; i < count; ++i) {
      Observation obs;
      std::memcpy(static_cast<void*>(&obs), data + static_cast<ptrdiff_t>(i) * recordSize, sizeof(Observation));
      obs.flags = 0;
      obs.slot = 0;
      items.push_back(obs);
    }
    if (!refused && payload.valid && payload.full > 0) {
      int at = payload.fullOffset;
      for (int k = 0; k < payload.full; ++k, at += kvtFormat2::length(data + at)) {
        const char* rec = data + at;
        const char sys = rec[7];
        const int num = static_cast<unsigned char>(rec[8]);
        auto own = std::find_if(items.begin(), items.begin() + count, [sys, num](const Observation& o) {
          return o.flags == 0 && o.satSys == sys && o.satNum == num;
        });
        if (own != items.begin() + count) {
          own->flags = 1;
          own->slot = at;
          continue;
        }
        Observation obs;
        std::memset(obs.StatID, 0, sizeof obs.StatID);
        std::memcpy(obs.StatID, rec + kvtFormat2::stationOffset, qstrnlen(rec + kvtFormat2::stationOffset, 20));
        obs.satSys = sys;
        obs.satNum = num;
        obs.GPSWeek = kvtFormat2::readI32(rec + 12);
        obs.GPSWeeks = kvtFormat2::readF64(rec + 16);
        obs.flags = 2;
        obs.slot = at;
        items.push_back(obs);
      }
    }
  }

  uint64_t seq = 0;
  bool again = false;  // the server delivered it before (an acknowledgement it did not get)
  quint64 drops = 0;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta) {
    seq = meta->Sequence.Stream;
    again = meta->NumDelivered > 1;
    backlogCount = meta->NumPending;
    jsMsgMetaData_Destroy(meta);
  }

  natsMsg* toDestroy = nullptr;
  bool rewound = false;
  {
    QMutexLocker lock(&mutex);
    if (seq != 0 && seq <= newestSeq && isHeld(seq) && !sameAsHeld(seq, msg) && (rewindFrom == 0 || seq < rewindFrom)) {
      // A sequence held here comes with other records: the stream has lost its messages
      // from there on (the whole cluster went down before it had them on disk) and gives
      // their numbers to new ones, which the consumer, past them already, would not all
      // deliver. The consumer is made anew from there (see remakeConsumer).
      rewound = rewindFrom == 0;
      rewindFrom = seq;
    }
    deliveredSince = std::max(deliveredSince, seq);
    if (rewindFrom != 0) {
      // Delivered again by the consumer made anew.
      toDestroy = msg;
    } else if (seq != 0 && seq <= newestSeq && isHeld(seq)) {
      // Delivered again while still held (its wait for acknowledgement ran out): filed once.
      toDestroy = msg;
    } else {
      // Delivered to this merger before (its acknowledgement was lost on a broken connection):
      // every record of it was filed or dropped then.
      const bool deliveredBefore = seq != 0 && seq <= newestSeq && !inGap(seq);
      // Epochs released long enough ago need their records no longer.
      while (!seen.empty() && seen.begin()->first <= releasedEpoch - keptSeconds) {
        seen.erase(seen.begin());
      }
      long epoch = LONG_MIN;  // the newest of its records: acknowledged once that is written
      const long aheadLimit = !items.empty() ? currentGPSSecond() + kvtCaster::maxAheadSeconds : LONG_MAX;
      const size_t before = gathered.size();
      const char* data = natsMsg_GetData(msg);
      const StationEpoch* current = nullptr;
      std::vector<uint32_t>* sats = nullptr;
      size_t earlier = 0;  // satellites of the current station-epoch from other messages
      for (const Observation& item : items) {
        Observation obs = item;
        obs.StatID[20] = '\0';
        const long recordEpoch = obs.wholeSecondEpoch();
        if (recordEpoch > aheadLimit) {
          // The synchronizer would throw it away: not handed on, and its message does not wait
          // for its epoch to be written before it is acknowledged.
          ++drops;
          ahead.add(recordEpoch);
          continue;
        }
        epoch = std::max(epoch, recordEpoch);
        const bool released = recordEpoch <= releasedEpoch;  // too late to be filed
        if (released && recordEpoch <= startEpoch && 
            (recordEpoch <= filedFrom || recordEpoch > filedThrough || recordEpoch <= releasedEpoch - keptSeconds)) {
          ++drops;  // written out by an earlier run: a delivery again
          continue;
        }
        if (released && recordEpoch <= releasedEpoch - keptSeconds) {
          ++drops;  // released so long ago that its records are no longer kept
          if (!deliveredBefore) {
            lateUnknown.add(recordEpoch);
          }
          continue;
        }
        StationEpoch key;
        std::memcpy(key.station, obs.StatID, sizeof key.station);
        key.week = obs.GPSWeek;
        key.micro = std::isfinite(obs.GPSWeeks) ? std::llround(obs.GPSWeeks * 1e6) : 0;
        if (!current || !(*current == key)) {
          auto& ofEpoch = seen[recordEpoch];
          auto found = ofEpoch.try_emplace(key);
          current = &found.first->first;
          sats = &found.first->second;
          earlier = sats->size();
        }
        const uint32_t sat = (static_cast<uint32_t>(static_cast<unsigned char>(obs.satSys)) << 24) |
                             (static_cast<uint32_t>(obs.satNum) & 0xffffffu);
        if (earlier > 0 && std::find(sats->begin(), sats->begin() + static_cast<ptrdiff_t>(earlier), sat) !=
                               sats->begin() + static_cast<ptrdiff_t>(earlier)) {
          ++drops;  // filed already from another message (a second collector's part)
          continue;
        }
        sats->push_back(sat);  // filed, or said as lost: a copy that comes later is silent
        if (released) {
          ++drops;
          ++lateCount;  // never filed: lost for the outputs
          lateLost.add(recordEpoch);
          continue;
        }
        if (obs.flags != 0) {
          obs.slot = keepFull(data + obs.slot);
        }
        gathered.push_back(obs);
      }
      // What a delivery again drops is counted apart as well: the copies collectors sent stay
      // told from the server's own repeats (a sign of acknowledgements lost or late).
      droppedCount += drops;
      if (again) redeliveredCount += drops;
      const bool dropped = gathered.size() == before;  // nothing of it handed on
      consumedCount += static_cast<quint64>(gathered.size() - before);
      if (seq == 0) {
        // Without JetStream metadata there is nothing to acknowledge.
        toDestroy = msg;
      } else {
        noteSequence(seq);
        const bool inOrder = seq > newestSeq;
        held.push_back(Held{seq, epoch, msg, static_cast<int>(gathered.size() - before), inOrder, dropped});
        heldBySeq[seq] = msg;
        if (inOrder) {
          newestSeq = seq;
          heldInOrder.push_back(seq);
        } else {
          heldOutOfOrder.insert(seq);
        }
      }
    }
  }
  if (rewound) {
    emit newMessage("NATS: stream " + options.stream + " gives sequence " + QByteArray::number(qulonglong(seq)) +
                    " to other records than before: it has lost its messages from there on (the whole cluster "
                    "went down before they were on disk); what this merger had of them is filed, and consumer " +
                    options.durable + " is made anew from there");
  }
  if (toDestroy) {
    natsMsg_Destroy(toDestroy);
  }
}

void kvtNatsConsumer::setFiledBefore(long fromEpoch, long throughEpoch, const std::vector<Observation>& filed) {
  QMutexLocker lock(&mutex);
  filedThrough = std::min(throughEpoch, startEpoch);
  filedFrom = std::max(fromEpoch, startEpoch - keptSeconds);
  if (filedFrom >= filedThrough) {
    filedFrom = LONG_MAX;
    filedThrough = 0;
    return;
  }
  for (const Observation& obs : filed) {
    const long e = obs.wholeSecondEpoch();
    if (e <= filedFrom || e > filedThrough) {
      continue;
    }
    StationEpoch key;
    std::memcpy(key.station, obs.StatID, sizeof key.station);
    key.week = obs.GPSWeek;
    key.micro = std::isfinite(obs.GPSWeeks) ? std::llround(obs.GPSWeeks * 1e6) : 0;
    const uint32_t sat = (static_cast<uint32_t>(static_cast<unsigned char>(obs.satSys)) << 24) |
                         (static_cast<uint32_t>(obs.satNum) & 0xffffffu);
    seen[e][key].push_back(sat);
  }
}

void kvtNatsConsumer::lostAfterHanding(long epoch) {
  QMutexLocker lock(&mutex);
  lostOnFiling.add(epoch);
}

void kvtNatsConsumer::reportLate(bool now) {
  {
    QMutexLocker lock(&mutex);
    if (lostOnFiling.records > 0) {
      lateCount += lostOnFiling.records;
      lateLost.merge(lostOnFiling);
      lostOnFiling = LateReport();
    }
  }
  if (lateLost.records == 0 && lateUnknown.records == 0 && ahead.records == 0) {
    return;
  }
  if (!now && lateClock.isValid() && lateClock.elapsed() < 1000) {
    return;  // said within the second: counted for the next line
  }
  lateClock.start();
  if (lateLost.records > 0) {
    emit newMessage("NATS: " + QByteArray::number(lateLost.records) +
                    (lateLost.records == 1 ? " record of " : " records of ") +
                    epochsText(lateLost.first, lateLost.last) +
                    " came after the epoch was released and never was filed: lost");
    lateLost = LateReport();
  }
  if (lateUnknown.records > 0) {
    emit newMessage("NATS: " + QByteArray::number(lateUnknown.records) +
                    (lateUnknown.records == 1 ? " record of " : " records of ") +
                    epochsText(lateUnknown.first, lateUnknown.last) + " came more than " +
                    QByteArray::number(static_cast<qlonglong>(keptSeconds)) +
                    " s after the epoch was released: dropped (whether filed before is not known)");
    lateUnknown = LateReport();
  }
  if (ahead.records > 0) {
    emit newMessage("NATS: " + QByteArray::number(ahead.records) +
                    (ahead.records == 1 ? " record of " : " records of ") + epochsText(ahead.first, ahead.last) +
                    " more than " + QByteArray::number(kvtCaster::maxAheadSeconds) +
                    " s ahead of the clock thrown away");
    ahead = LateReport();
  }
}

void kvtNatsConsumer::forget(const std::vector<Observation>& records) {
  QMutexLocker lock(&mutex);
  for (const Observation& obs : records) {
    const auto ofEpoch = seen.find(obs.wholeSecondEpoch());
    if (ofEpoch == seen.end()) {
      continue;
    }
    StationEpoch key;
    std::memcpy(key.station, obs.StatID, sizeof key.station);
    key.week = obs.GPSWeek;
    key.micro = std::isfinite(obs.GPSWeeks) ? std::llround(obs.GPSWeeks * 1e6) : 0;
    const auto found = ofEpoch->second.find(key);
    if (found == ofEpoch->second.end()) {
      continue;
    }
    const uint32_t sat = (static_cast<uint32_t>(static_cast<unsigned char>(obs.satSys)) << 24) |
                         (static_cast<uint32_t>(obs.satNum) & 0xffffffu);
    std::vector<uint32_t>& sats = found->second;
    sats.erase(std::remove(sats.begin(), sats.end(), sat), sats.end());
    if (sats.empty()) {
      ofEpoch->second.erase(found);
      if (ofEpoch->second.empty()) {
        seen.erase(ofEpoch);
      }
    }
  }
}

bool kvtNatsConsumer::sameAsHeld(uint64_t seq, natsMsg* msg) const {
  const auto found = heldBySeq.find(seq);
  if (found == heldBySeq.end()) {
    return true;  // not held: nothing to tell it from
  }
  const int length = natsMsg_GetDataLength(msg);
  return natsMsg_GetDataLength(found->second) == length &&
         (length <= 0 ||
          std::memcmp(natsMsg_GetData(found->second), natsMsg_GetData(msg), static_cast<size_t>(length)) == 0);
}

void kvtNatsConsumer::remakeConsumer(Loop& loop) {
  // What is held from the rewind on is gone from the stream; what is held before it was
  // delivered and handed on, and the consumer made anew starts after it (records it gives
  // again are dropped as copies): nothing held is acknowledged now (an acknowledgement would
  // cover the new messages).
  natsSubscription_Destroy(loop.sub);
  loop.sub = nullptr;
  if (loop.tickSub) {
    natsSubscription_Destroy(loop.tickSub);
    loop.tickSub = nullptr;
  }
  trimmer.stop();
  {
    // Sequences skipped in the delivery before the rewind come from the consumer made anew
    // too: it starts at the first of them.
    QMutexLocker lock(&mutex);
    startSeq = gaps.empty() ? rewindFrom : std::min(rewindFrom, gaps.begin()->first);
    rewindFrom = 0;
  }
  resetDelivery();
}

bool kvtNatsConsumer::isHeld(uint64_t seq) const {
  return std::binary_search(heldInOrder.begin(), heldInOrder.end(), seq) || heldOutOfOrder.count(seq) != 0;
}

bool kvtNatsConsumer::inGap(uint64_t seq) const {
  auto it = gaps.upper_bound(seq);
  if (it == gaps.begin()) {
    return false;
  }
  --it;
  return seq <= it->second.last;
}

void kvtNatsConsumer::noteSequence(uint64_t seq) {
  if (!gapClock.isValid()) {
    gapClock.start();
  }
  if (!seqKnown) {
    seqKnown = true;
    if (newestSeq == 0) {
      newestSeq = seq - 1;  // no position known: the first delivery is where the consumer stands
    }
  }
  if (seq > newestSeq + 1 && gapsTracked) {
    gaps[newestSeq + 1] = Gap{seq - 1, gapClock.elapsed()};
    return;
  }
  if (seq > newestSeq || gaps.empty()) {
    return;
  }
  // A delivery again of an older record: it may fill a gap.
  auto it = gaps.upper_bound(seq);
  if (it == gaps.begin()) {
    return;
  }
  --it;
  const uint64_t first = it->first;
  const Gap gap = it->second;
  if (seq > gap.last) {
    return;
  }
  gaps.erase(it);
  if (seq > first) {
    gaps[first] = Gap{seq - 1, gap.seenMs};
  }
  if (seq < gap.last) {
    gaps[seq + 1] = Gap{gap.last, gap.seenMs};
  }
}

bool kvtNatsConsumer::gapsOpen() {
  QByteArray lost;
  bool open = false;
  {
    QMutexLocker lock(&mutex);
    const qint64 giveUpMs =
        (static_cast<qint64>(options.ackWaitSeconds) + qMax(options.holdSeconds, 0)) * 1000 + 2000;
    for (auto it = gaps.begin(); it != gaps.end();) {
      if (gapClock.elapsed() - it->second.seenMs < giveUpMs) {
        open = true;
        ++it;
        continue;
      }
      lost += QByteArray(lost.isEmpty() ? "" : ", ") + QByteArray::number(static_cast<qulonglong>(it->first));
      if (it->second.last != it->first) {
        lost += "-" + QByteArray::number(static_cast<qulonglong>(it->second.last));
      }
      it = gaps.erase(it);
    }
  }
  if (!lost.isEmpty()) {
    emit newMessage("NATS: records " + lost + " of stream " + options.stream +
                    " were never delivered again: lost");
  }
  return open;
}

long kvtNatsConsumer::epochOfMessage(kvtNatsLink& link, uint64_t seq) {
  natsMsg* msg = nullptr;
  if (js_GetMsg(&msg, link.jetStream(), options.stream.constData(), seq, nullptr, nullptr) != NATS_OK || !msg) {
    return 0;  // trimmed away, or no answer: the state file alone counts
  }
  constexpr int recordSize = static_cast<int>(sizeof(Observation));
  const kvtNatsPayload payload = kvtNatsPayloadOf(msg);
  long newest = 0;
  if (payload.valid && payload.records == 0) {
    // Format 2 records alone: their stations and systems were checked with the payload.
    const long limit = currentGPSSecond() + kvtCaster::maxAheadSeconds;
    const long e = kvtFormat2::wholeSecondEpoch(natsMsg_GetData(msg) + payload.fullOffset);
    newest = e > limit ? 0 : e;
  } else if (payload.valid) {
    const long limit = currentGPSSecond() + kvtCaster::maxAheadSeconds;
    for (int i = 0; i < payload.records; ++i) {
      Observation obs;
      std::memcpy(static_cast<void*>(&obs), natsMsg_GetData(msg) + static_cast<ptrdiff_t>(i) * recordSize,
                  sizeof(Observation));
      const long e = obs.wholeSecondEpoch();
      if (!kvtNatsPlain(obs.StatID, qstrnlen(obs.StatID, 20)) || !kvtNatsPlain(&obs.satSys, 1) || e > limit) {
        newest = 0;  // a message thrown away: it says nothing of what was written
        break;
      }
      newest = std::max(newest, e);
    }
  }
  natsMsg_Destroy(msg);
  return newest;
}

void kvtNatsConsumer::takeHandedOn(long epoch) {
  {
    QMutexLocker lock(&mutex);
    if (epoch <= startEpoch || epoch <= releasedEpoch) {
      return;
    }
    startEpoch = epoch;
    releasedEpoch = epoch;
    ackThrough = std::max(ackThrough, epoch);
  }
  emit newMessage("NATS: " + epochsText(epoch, epoch) +
                  " and those before it were handed on by the merger that held consumer " + options.durable +
                  " before: taking records from the next epoch on");
}

QByteArray kvtNatsConsumer::ownerMarker() {
  // The host and the configuration file: a merger started again from the same file is the
  // same merger, whatever its "natsDurable" says now.
  return "kvt merger " + QHostInfo::localHostName().toUtf8() + ":" + QFile::encodeName(kvtSettings::fileName());
}

void kvtNatsConsumer::lookAtOtherConsumers(kvtNatsLink& link) {
  jsConsumerInfoList* list = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_Consumers(&list, link.jetStream(), options.stream.constData(), nullptr, &code) != NATS_OK || !list) {
    return;
  }
  const QByteArray marker = ownerMarker();
  std::vector<std::pair<QByteArray, bool>> others;  // name, this merger's
  for (int i = 0; i < list->Count; ++i) {
    const jsConsumerInfo* ci = list->List[i];
    if (!ci || !ci->Name || options.durable == ci->Name || ci->PushBound) {
      continue;  // this one, or one that some merger takes records from now
    }
    const bool mine = ci->Config && ci->Config->Description && marker == ci->Config->Description;
    others.emplace_back(QByteArray(ci->Name), mine);
  }
  jsConsumerInfoList_Destroy(list);
  for (const auto& [name, mine] : others) {
    if (mine &&
        js_DeleteConsumer(link.jetStream(), options.stream.constData(), name.constData(), nullptr, nullptr) == NATS_OK) {
      emit newMessage("NATS: consumer " + kvtNatsEscaped(name) + " of stream " + options.stream +
                      ", this merger's under an earlier \"natsDurable\", removed");
    } else {
      emit newMessage("NATS: consumer " + kvtNatsEscaped(name) + " of stream " + options.stream +
                      " takes no records now: the stream keeps every record it has not acknowledged, and is "
                      "trimmed no further, until it takes them or is deleted");
    }
  }
}

void kvtNatsConsumer::reportPendingBound() {
  qsizetype pending = 0;
  {
    QMutexLocker lock(&mutex);
    pending = static_cast<qsizetype>(held.size());
  }
  if (!pendingBoundSaid && pending >= options.maxAckPending) {
    pendingBoundSaid = true;
    emit newMessage("NATS: " + QByteArray::number(pending) +
                    " messages delivered and not yet acknowledged, as many as \"natsMaxAckPending\" allows: "
                    "JetStream delivers no more until epochs are written and acknowledged");
  } else if (pendingBoundSaid && pending < options.maxAckPending / 10 * 9) {
    pendingBoundSaid = false;
    emit newMessage("NATS: " + QByteArray::number(pending) +
                    " messages not yet acknowledged, below \"natsMaxAckPending\" again");
  }
}

void kvtNatsConsumer::reportInUse(bool& reported) {
  if (!reported) {
    reported = true;
    emit newMessage(QByteArray("NATS: consumer ") + options.durable + " is in use by another merger, waiting");
  }
}

void kvtNatsConsumer::resetDelivery() {
  QMutexLocker lock(&mutex);
  for (Held& h : held) {
    natsMsg_Destroy(h.msg);
  }
  held.clear();
  heldBySeq.clear();
  heldInOrder.clear();
  heldOutOfOrder.clear();
  gaps.clear();
  seqKnown = false;
  newestSeq = 0;
  handedSeq = 0;
  deliveredSince = 0;
  ticks.clear();
}

void kvtNatsConsumer::holdAcknowledgements(qint64 ms) {
  QMutexLocker lock(&mutex);
  if (!ackClock.isValid()) {
    ackClock.start();
    ackResumeMs = ms;
  } else {
    ackResumeMs = qMax(ackResumeMs, ackClock.elapsed() + ms);
  }
}

void kvtNatsConsumer::ackDue() {
  std::vector<natsMsg*> done;
  natsMsg* toAck = nullptr;
  uint64_t toAckSeq = 0;
  quint64 covered = 0;
  {
    QMutexLocker lock(&mutex);
    if (ackClock.isValid()) {
      if (ackClock.elapsed() < ackResumeMs) {
        return;
      }
      ackClock.invalidate();
    }
    // The acknowledgement covers every record of the stream up to its sequence: it may go
    // only to a record below the oldest one still held that arrived out of order, and below
    // the oldest one skipped in the delivery.
    while (!held.empty() && held.front().epoch <= ackThrough) {
      Held h = held.front();
      held.pop_front();
      const auto bySeq = heldBySeq.find(h.seq);
      if (bySeq != heldBySeq.end() && bySeq->second == h.msg) {
        heldBySeq.erase(bySeq);
      }
      if (h.inOrder) {
        heldInOrder.pop_front();
      } else {
        heldOutOfOrder.erase(h.seq);
      }
      covered += static_cast<quint64>(h.records);
      uint64_t bound = heldOutOfOrder.empty() ? UINT64_MAX : *heldOutOfOrder.begin();
      if (!gaps.empty()) {
        bound = std::min(bound, gaps.begin()->first);
      }
      if (h.seq < bound && (!toAck || h.seq > toAckSeq)) {
        if (toAck) {
          done.push_back(toAck);
        }
        toAck = h.msg;
        toAckSeq = h.seq;
      } else {
        done.push_back(h.msg);
      }
    }
  }
  if (toAck) {
    // Its acknowledgement covers the others of this pass; a record that could not carry it
    // (an older one is still held) is covered by a later one.
    natsMsg_Ack(toAck, nullptr);
    natsMsg_Destroy(toAck);
  }
  for (natsMsg* msg : done) {
    natsMsg_Destroy(msg);
  }
  ackedCount += covered;
}

// Binds this merger to its consumer: the stream made sure of, the lease taken, the consumer
// taken over as it stands, the subscriptions made. 0 once bound; else how long to wait before
// trying again.
int kvtNatsConsumer::bindConsumer(kvtNatsLink& link, Loop& loop) {
  natsSubscription*& sub = loop.sub;
  natsSubscription*& tickSub = loop.tickSub;
  if (!link.ensureStream()) {
    return 500;
  }
  // Records an earlier merger received but never acknowledged come again only once their
  // wait for acknowledgement has run out: gather until then, or their epochs would be
  // released without them.
  jsStreamInfo* streamInfo = nullptr;
  // Only a stream known to hold nothing but records is trimmed: other subjects' messages
  // may be kept for someone who has no consumer.
  loop.trimmable = false;
  if (js_GetStreamInfo(&streamInfo, link.jetStream(), options.stream.constData(), nullptr, nullptr) == NATS_OK &&
      streamInfo) {
    const bool onlyRecords = streamInfo->Config && streamInfo->Config->SubjectsLen == 1 &&
                             std::strcmp(streamInfo->Config->Subjects[0], "kvt.obs.>") == 0;
    jsStreamInfo_Destroy(streamInfo);
    loop.trimmable = onlyRecords;
    QMutexLocker lock(&mutex);
    if (gapsTracked && !onlyRecords) {
      gapsTracked = false;
      lock.unlock();
      emit newMessage(QByteArray("NATS: stream ") + options.stream +
                      " holds more than records: records lost on a broken connection are not looked for, "
                      "and the stream is not trimmed");
    }
  }
  // Only the merger that holds the consumer's lease binds to it (see lease.hold); its
  // renewal goes on beside this thread once bound.
  lease.stopRenewing();
  trimmer.stop();
  const kvtNatsLease::Hold hold = lease.hold(link);
  if (hold != kvtNatsLease::Held) {
    if (hold == kvtNatsLease::Other) {
      reportInUse(loop.boundReported);
    }
    return 1000;
  }
  uint64_t from = 0;
  {
    QMutexLocker lock(&mutex);
    from = startSeq;
  }
  if (from != 0) {
    // Made anew from the sequence where the stream was rewound (see acceptMessage).
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_DeleteConsumer(link.jetStream(), options.stream.constData(), options.durable.constData(), nullptr,
                          &code) != NATS_OK &&
        code != JSConsumerNotFoundErr) {
      return 1000;
    }
  }
  if (const int wait = adoptConsumer(link, loop)) {
    return wait;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = options.stream.constData();
  so.Config.Durable = options.durable.constData();
  so.Config.AckPolicy = js_AckAll;
  so.Config.DeliverPolicy = from != 0 ? js_DeliverByStartSequence : js_DeliverAll;
  so.Config.OptStartSeq = from;
  so.Config.AckWait = static_cast<int64_t>(options.ackWaitSeconds) * 1000000000LL;
  // Messages stay unacknowledged for up to the wait for acknowledgement after a
  // reconnection, and through the hold: at 6,000 streams a station-epoch a message,
  // about 6,000 a second. Bounded, so that the merger's memory is.
  so.Config.MaxAckPending = options.maxAckPending;
  so.Config.MaxDeliver = -1;
  const QByteArray marker = ownerMarker();
  so.Config.Description = marker.constData();
  if (options.consumerReplicas > 0) {
    so.Config.Replicas = options.consumerReplicas;
  }
  so.ManualAck = true;
  jsErrCode code = static_cast<jsErrCode>(0);
  // A push consumer: the messages come in a steady flow that the library queues for
  // this thread, which takes them one by one.
  const natsStatus s = js_SubscribeSync(&sub, link.jetStream(), "kvt.obs.>", nullptr, &so, &code);
  if (s == NATS_OK) {
    // The server bounds what is outstanding (MaxAckPending), and so the queue here: what
    // waits in it and what is held count there alike. It must not drop what the server
    // sent: no limit of bytes beside (a message is at most 512 records).
    natsSubscription_SetPendingLimits(sub, options.maxAckPending, -1);
  }
  if (s != NATS_OK) {
    sub = nullptr;
    if (!loop.subReported) {
      loop.subReported = true;
      emit newMessage(QByteArray("NATS: consumer ") + options.durable + " not available: " +
                      natsStatus_GetText(s) + ", retrying");
    }
    return 1000;
  }
  loop.subReported = false;
  loop.boundReported = false;
  {
    QMutexLocker lock(&mutex);
    startSeq = 0;
  }
  // Only a stream of records alone: elsewhere the sequence skips other subjects' messages,
  // and what lies before a sequence cannot be told from what was delivered.
  if (loop.trimmable) {
    const QByteArray tickSubject = kvtNatsTickSubject(options.stream);
    if (natsConnection_SubscribeSync(&tickSub, link.connection(), tickSubject.constData()) != NATS_OK) {
      tickSub = nullptr;  // the records alone release the epochs
    }
  }
  {
    QMutexLocker lock(&mutex);
    deliveredSince = 0;
    handedSeq = 0;
    ticks.clear();
  }
  lease.startRenewing(link);
  if (!consumersLookedAt) {
    consumersLookedAt = true;
    lookAtOtherConsumers(link);
  }
  if (loop.trimmable) {
    trimmer.start(link);
  }
  emit newMessage(QByteArray("NATS: consuming stream ") + options.stream + " as " + options.durable);
  return 0;
}

// The consumer as an earlier run (or another merger) left it: its position, what was handed
// on before, its limits, and the records still unacknowledged, which are gathered for. 0 when
// it may be taken; else how long to wait before trying again (another merger is bound to it).
int kvtNatsConsumer::adoptConsumer(kvtNatsLink& link, Loop& loop) {
  jsConsumerInfo* info = nullptr;
  if (js_GetConsumerInfo(&info, link.jetStream(), options.stream.constData(), options.durable.constData(),
                         nullptr, nullptr) == NATS_OK &&
      info) {
    if (info->PushBound) {
      // Two mergers on one consumer would each write part of the records: the second
      // waits until the first is gone.
      jsConsumerInfo_Destroy(info);
      reportInUse(loop.boundReported);
      return 1000;
    }
    {
      QMutexLocker lock(&mutex);
      if (!seqKnown && info->AckFloor.Stream > 0) {
        // Everything up to here is written out; the next delivery should follow it.
        newestSeq = info->AckFloor.Stream;
      }
    }
    // A merger that held the consumer before this one (killed, or taken over) handed on
    // every epoch through that of the record acknowledged last, and perhaps more, which
    // their shared state file says: records of those epochs still to come (not yet
    // acknowledged, or stored late) are not written again.
    long handedOn = info->AckFloor.Stream > 0 ? epochOfMessage(link, info->AckFloor.Stream) : 0;
    if (handedElsewhere) {
      handedOn = std::max(handedOn, handedElsewhere());
    }
    takeHandedOn(handedOn);
    const QByteArray marker = ownerMarker();
    if (info->Config && (info->Config->MaxAckPending != options.maxAckPending ||
                         info->Config->AckWait != static_cast<int64_t>(options.ackWaitSeconds) * 1000000000LL ||
                         !info->Config->Description || marker != info->Config->Description)) {
      // Made by an earlier run with other limits: a subscription asking for others than the
      // consumer has is refused, so the consumer takes the configured ones first.
      jsConsumerConfig changed = *info->Config;
      changed.MaxAckPending = options.maxAckPending;
      changed.AckWait = static_cast<int64_t>(options.ackWaitSeconds) * 1000000000LL;
      changed.Description = marker.constData();
      jsConsumerInfo* updated = nullptr;
      jsErrCode updateCode = static_cast<jsErrCode>(0);
      const natsStatus u = js_UpdateConsumer(&updated, link.jetStream(), options.stream.constData(), &changed,
                                             nullptr, &updateCode);
      if (updated) {
        jsConsumerInfo_Destroy(updated);
      }
      if (u != NATS_OK) {
        const char* why = nats_GetLastError(nullptr);
        emit newMessage(QByteArray("NATS: consumer ") + options.durable +
                        " keeps its earlier wait for acknowledgement and limit of unacknowledged messages: " +
                        (why && *why ? why : natsStatus_GetText(u)));
      }
    }
    if (info->NumAckPending > 0 && info->Config) {
      loop.holding = true;
      loop.holdMs = qMax(loop.holdMs, info->Config->AckWait / 1000000 + 1000);
      loop.holdClock.start();
      holdAcknowledgements(loop.holdMs);
      emit newMessage("NATS: " + QByteArray::number(static_cast<qlonglong>(info->NumAckPending)) +
                      " records of an earlier run not acknowledged: gathering for " +
                      QByteArray::number(loop.holdMs / 1000) + " s before releasing");
    }
    jsConsumerInfo_Destroy(info);
  }
  return 0;
}

// Connected again after a break: what was on its way then is waited for.
void kvtNatsConsumer::afterReconnection(Loop& loop) {
  // Records on their way when the connection broke are delivered again only once their
  // wait for acknowledgement has run out: until then nothing may be acknowledged past them.
  holdAcknowledgements(static_cast<qint64>(options.ackWaitSeconds) * 1000 + 1000);
  {
    // What was skipped before the break comes again counting from now.
    QMutexLocker lock(&mutex);
    for (auto& gap : gaps) {
      gap.second.seenMs = gapClock.isValid() ? gapClock.elapsed() : 0;
    }
  }
  if (options.holdSeconds > 0) {
    // Counted from the first record to file that comes: the stream may take the
    // collectors' records again (have a leader) only a while after the connection is back.
    // At least as long as a collector waits for an answer before it sends a record
    // again: what the stream refused or left unanswered while it came back comes then.
    loop.holding = true;
    loop.holdMs = qMax(static_cast<qint64>(options.holdSeconds) * 1000, resendMs);
    loop.holdClock.invalidate();
  }
}

// The hold after a start or a reconnection, given the records gathered from gatheredBefore
// on: started at the first record to file, ended once it has lasted and no record well behind
// the newest one has come for a while.
void kvtNatsConsumer::updateHold(Loop& loop, const std::vector<Observation>& gathered, size_t gatheredBefore) {
  if (loop.holding && !loop.holdClock.isValid() && gathered.size() > gatheredBefore) {
    // The first record to file (not a delivery again of one handed on before the break).
    loop.holdClock.start();
    loop.behindMs = -resendMs;
  }
  if (loop.holding && loop.holdClock.isValid()) {
    // A record well behind the newest one gathered is a collector still sending what it
    // kept through the outage, or sending again what went unanswered: the hold goes on
    // until none has come for a collector's wait for an answer and a second.
    for (size_t i = gatheredBefore; i < gathered.size(); ++i) {
      const long e = gathered[i].wholeSecondEpoch();
      if (e > loop.gatheredNewest) {
        loop.gatheredNewest = e;
      } else if (loop.gatheredNewest - e >= behindSeconds) {
        loop.behindMs = loop.holdClock.elapsed();
      }
    }
    const qint64 elapsed = loop.holdClock.elapsed();
    if (elapsed >= loop.holdMs && (elapsed - loop.behindMs >= resendMs || elapsed >= loop.holdMs + maxHoldExtensionMs)) {
      loop.holding = false;
      loop.gatheredNewest = 0;
    }
  }
}

void kvtNatsConsumer::run() {
  kvtNatsLink link(options, [this](const QByteArray& m) { emit newMessage(m); });
  if (!link.open()) {
    return;
  }
  Loop loop;
  natsSubscription*& sub = loop.sub;
  natsSubscription*& tickSub = loop.tickSub;
  const auto dropTickSub = [&tickSub] {
    if (tickSub) {
      natsSubscription_Destroy(tickSub);
      tickSub = nullptr;
    }
  };
  bool fetchReported = false;
  std::vector<Observation> gathered;
  loop.holding = options.holdSeconds > 0;
  loop.holdMs = static_cast<qint64>(options.holdSeconds) * 1000;
  loop.behindMs = -resendMs;  // none yet
  int seenReconnects = 0;

  const auto pause = [this](int ms) {
    QMutexLocker lock(&mutex);
    if (!stopping) {
      kvtWaitLocked(wake, mutex, ms);
    }
  };

  for (;;) {
    {
      QMutexLocker lock(&mutex);
      if (stopping) {
        break;
      }
    }
    linkConnected = link.connected();
    linkReconnects = link.reconnects();
    if (!linkConnected) {
      pause(200);
      continue;
    }
    if (link.reconnects() != seenReconnects) {
      seenReconnects = link.reconnects();
      afterReconnection(loop);
    }
    if (!sub) {
      if (const int wait = bindConsumer(link, loop)) {
        pause(wait);
        continue;
      }
    }

    if (lease.lost()) {
      // Another merger holds the consumer: nothing of what came here is handed on or
      // acknowledged (JetStream delivers it again to the other one).
      emit newMessage(QByteArray("NATS: consumer ") + options.durable +
                      " was taken over by another merger: this one takes no records, waiting");
      natsSubscription_Destroy(sub);
      sub = nullptr;
      dropTickSub();
      trimmer.stop();
      // What was gathered and not handed on comes again once this merger holds the consumer
      // again: it must not count as filed then.
      forget(gathered);
      gathered.clear();
      gatheredFull.clear();
      resetDelivery();
      loop.boundReported = true;  // said just now
      pause(1000);
      continue;
    }

    ackDue();
    const size_t gatheredBefore = gathered.size();
    natsMsg* msg = nullptr;
    natsStatus s = natsSubscription_NextMsg(&msg, sub, tickSub ? tickWaitMs : fetchWaitMs);
    int taken = 0;
    QElapsedTimer gatherClock;
    gatherClock.start();
    while (s == NATS_OK && msg) {
      acceptMessage(msg, gathered);
      msg = nullptr;
      if (++taken >= fetchBatch || (taken % 64 == 0 && gatherClock.nsecsElapsed() > gatherNs)) {
        break;
      }
      s = natsSubscription_NextMsg(&msg, sub, 1);
    }
    if (s == NATS_OK || s == NATS_TIMEOUT) {
      fetchReported = false;
      if (taken == 0) {
        backlogCount = 0;
      }
    } else {
      if (!fetchReported) {
        fetchReported = true;
        const char* why = nats_GetLastError(nullptr);
        emit newMessage(QByteArray("NATS: receiving failed: ") + (why && *why ? why : natsStatus_GetText(s)) +
                        ", retrying");
      }
      if (s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED) {
        natsSubscription_Destroy(sub);
        sub = nullptr;
        dropTickSub();
      }
      pause(200);
    }

    bool rewind = false;
    {
      QMutexLocker lock(&mutex);
      rewind = rewindFrom != 0;
    }
    if (rewind) {
      remakeConsumer(loop);
      continue;
    }
    reportPendingBound();
    updateHold(loop, gathered, gatheredBefore);
    reportLate();
    // Records skipped in the delivery come again: the epochs after them wait for them.
    const bool gapWait = gapsOpen();
    const bool handing = !loop.holding && !gapWait && lease.sure();
    takeTicks(tickSub);
    const bool handed = handing && !gathered.empty();
    if (handed) {
      std::stable_sort(gathered.begin(), gathered.end(), [](const Observation& a, const Observation& b) {
        return a.wholeSecondEpoch() < b.wholeSecondEpoch();
      });
    }
    bool ready = handed;
    {
      QMutexLocker lock(&mutex);
      if (handed) {
        // The format 2 records go behind those in the inbox: their places move by as much.
        const qint32 base = static_cast<qint32>(inboxFull.size());
        for (Observation& obs : gathered) {
          if (obs.flags != 0) obs.slot += base;
        }
        inboxFull.insert(inboxFull.end(), gatheredFull.begin(), gatheredFull.end());
        inbox.insert(inbox.end(), gathered.begin(), gathered.end());
      }
      // Words count only while records are handed on (no hold, no gap, the lease sure).
      if (handing && gapsTracked && tickSub) {
        if (seqKnown) {
          // Everything delivered is handed on now, up to the first sequence still skipped, and
          // never past what this subscription delivered (a stream made anew counts from 1).
          handedSeq = std::min(gaps.empty() ? newestSeq : gaps.begin()->first - 1, deliveredSince);
        }
        ready = ticksBorneOutLocked() || ready;
      }
    }
    if (handed) {
      gathered.clear();
      gatheredFull.clear();
    }
    if (ready) {
      emit recordsReady();
    }
  }
  ackDue();
  reportLate(true);
  trimmer.stop();
  if (sub) {
    natsSubscription_Destroy(sub);  // the durable consumer stays, with its position
  }
  dropTickSub();
  // A merger started next need not wait for the lease to run out.
  lease.release(link.connected());
}
