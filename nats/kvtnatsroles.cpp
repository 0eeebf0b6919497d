#include "nats/kvtnatsroles.h"

#include "core/kvtapp.h"
#include "core/kvtformat2.h"
#include "core/kvtsettings.h"
#include "core/kvtstats.h"
#include "sync/kvtcaster.h"
#include "core/kvtwait.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

kvtNatsCollector::kvtNatsCollector(kvtCaster* caster, const kvtNatsOptions& options)
    : publisher(std::make_unique<kvtNatsPublisher>(options)) {
  connect(publisher.get(), &kvtNatsPublisher::newMessage, this, &kvtNatsCollector::newMessage);
  kvtNatsPublisher* out = publisher.get();
  // A stream hands over the records of an epoch together (a decoder hands on an epoch once
  // it has it whole): they leave as one message at the end of the block, one per
  // station-epoch of the block. Nothing waits for a timer, so records reach the merger no
  // later than one at a time would; an epoch that came in two blocks goes as two messages,
  // and the merger files each record once. The block's format 2 records (every system and
  // signal) go behind the records of their station-epoch, so that a merger can write either
  // format.
  caster->setRecordSink(
      [this](Observation* obs) {
        StationEpoch* e = epochsInUse > 0 ? &epochs[epochsInUse - 1] : nullptr;
        if (!e || e->week != obs->GPSWeek || e->seconds != obs->GPSWeeks ||
            std::strncmp(e->station, obs->StatID, 20) != 0 ||
            e->records.size() >= static_cast<size_t>(kvtNatsMaxRecordsPerMessage)) {
          e = &newEpoch(obs->StatID, obs->GPSWeek, obs->GPSWeeks);
        }
        e->records.push_back(*obs);
        delete obs;
      },
      [this] { flushEpoch(); });
  caster->setFullRecordSink([this](const char* record) { addFullRecord(record); });
  publisher->start();

  // The status endpoint's NATS figures, refreshed from the publisher twice a second.
  kvtStats::natsRole = kvtStats::natsCollector;
  auto* refresh = new QTimer(this);
  connect(refresh, &QTimer::timeout, this, [out] {
    const kvtNatsPublisher::Counters c = out->counters();
    kvtStats::natsConnected = c.connected ? 1 : 0;
    kvtStats::natsReconnects = c.reconnects;
    kvtStats::natsPublished = qint64(c.published);
    kvtStats::natsPublishedMessages = qint64(c.publishedMessages);
    kvtStats::natsBufferedMessages = qint64(c.bufferedMessages);
    kvtStats::natsPublishLost = qint64(c.lost);
    kvtStats::natsBuffered = qint64(c.buffered);
  });
  refresh->start(500);
}

kvtNatsCollector::StationEpoch& kvtNatsCollector::newEpoch(const char* station, int week, double seconds) {
  if (epochsInUse == epochs.size()) {
    epochs.emplace_back();
    epochs.back().records.reserve(64);
  }
  StationEpoch& e = epochs[epochsInUse++];
  e.records.clear();
  e.full.clear();
  e.fullCount = 0;
  std::memset(e.station, 0, sizeof e.station);
  std::memcpy(e.station, station, qstrnlen(station, 20));
  e.week = week;
  e.seconds = seconds;
  return e;
}

void kvtNatsCollector::addFullRecord(const char* record) {
  const char* station = record + kvtFormat2::stationOffset;
  const int week = kvtFormat2::readI32(record + 12);
  const double seconds = kvtFormat2::readF64(record + 16);
  StationEpoch* e = nullptr;
  for (size_t i = epochsInUse; i > 0; --i) {
    StationEpoch& c = epochs[i - 1];
    if (c.week == week && c.seconds == seconds && std::strncmp(c.station, station, 20) == 0) {
      e = &c;
      break;
    }
  }
  if (!e || e->fullCount >= kvtNatsMaxRecordsPerMessage) {
    e = &newEpoch(station, week, seconds);
  }
  e->full.append(record, kvtFormat2::length(record));
  ++e->fullCount;
}

void kvtNatsCollector::flushEpoch() {
  for (size_t i = 0; i < epochsInUse; ++i) {
    StationEpoch& e = epochs[i];
    publisher->publish(e.records.data(), static_cast<int>(e.records.size()), e.full, e.fullCount);
    e.records.clear();
    e.full.clear();
    e.fullCount = 0;
  }
  epochsInUse = 0;
}

kvtNatsCollector::~kvtNatsCollector() {
  flushEpoch();
  publisher->stop();
  publisher->wait();
  kvtStats::natsRole = kvtStats::natsNone;
}

kvtNatsMerger::kvtNatsMerger(kvtCaster* c, const kvtNatsOptions& options, long writtenThrough,
                             const QString& statePath, const QString& asciiPath)
    : caster(c),
      consumer(std::make_unique<kvtNatsConsumer>(options, writtenThrough)),
      clients(new kvtClientsHanded(this)) {
  // Records come from the stream in bursts, after an outage as a backlog: only newer
  // records release an epoch, never the clock alone.
  caster->setClockRelease(false);
  caster->setCompletionRelease(false);  // records of several collectors: the wait decides
  connect(consumer.get(), &kvtNatsConsumer::newMessage, this, &kvtNatsMerger::newMessage);
  connect(consumer.get(), &kvtNatsConsumer::recordsReady, this, &kvtNatsMerger::slotRecordsReady,
          Qt::QueuedConnection);
  kvtNatsConsumer* in = consumer.get();
  // Released: later copies of its records are dropped on arrival. Handed to every client and
  // in the state file: acknowledged, so that it is never delivered again.
  connect(caster, &kvtCaster::epochsReleased, this, [this, in](long through) {
    in->releasedThrough(through);
    clients->released(through, caster->findChildren<QTcpSocket*>());
  });
  if (!statePath.isEmpty()) {
    // Another merger of this consumer on this machine, from the same configuration, writes
    // the same state file: what it handed on is not written again once this one takes over.
    consumer->setHandedElsewhere([statePath] { return kvtMergerStateRead(statePath); });
  }
  if (statePath.isEmpty()) {
    connect(clients, &kvtClientsHanded::handed, this, [in](long through) { in->acknowledgeThrough(through); });
  } else {
    state = std::make_unique<kvtMergerStateWriter>(statePath, writtenThrough);
    kvtMergerStateWriter* file = state.get();
    connect(clients, &kvtClientsHanded::handed, this, [file](long through) { file->save(through); });
    connect(file, &kvtMergerStateWriter::saved, this, [in](long through) { in->acknowledgeThrough(through); });
    connect(file, &kvtMergerStateWriter::newMessage, this, &kvtNatsMerger::newMessage);
    // Into the log and onto standard error once: without a window every log line goes to
    // standard error as well, so the failure is not written there a second time.
    connect(file, &kvtMergerStateWriter::failure, this, [](const QByteArray& msg) { kvtReportFailure(msg); });
    file->start();
  }
  if (!asciiPath.isEmpty() && writtenThrough > 0) {
    long from = 0;
    const std::vector<Observation> filed = kvtAsciiFiledRecords(asciiPath, from);
    consumer->setFiledBefore(from, filed.empty() ? 0 : filed.back().wholeSecondEpoch(), filed);
  }
  consumer->start();

  kvtStats::natsRole = kvtStats::natsMerger;
  auto* refresh = new QTimer(this);
  connect(refresh, &QTimer::timeout, this, [in] {
    const kvtNatsConsumer::Counters c = in->counters();
    kvtStats::natsConnected = c.connected ? 1 : 0;
    kvtStats::natsReconnects = c.reconnects;
    kvtStats::natsConsumed = qint64(c.consumed);
    kvtStats::natsConsumedMessages = qint64(c.consumedMessages);
    kvtStats::natsAcknowledged = qint64(c.acknowledged);
    kvtStats::natsDropped = qint64(c.dropped);
    kvtStats::natsLate = qint64(c.late);
    kvtStats::natsBacklog = qint64(c.backlog);
  });
  refresh->start(500);
}

kvtNatsMerger::~kvtNatsMerger() {
  if (state) {
    // The newest epoch handed goes into the file, and is acknowledged, before the consumer
    // ends: an orderly stop leaves nothing for the next start to wait for.
    consumer->acknowledgeThrough(state->finish());
  }
  consumer->stop();
  consumer->wait();
  // What the consumer said last (records lost, said as it ended) is on its way to this
  // object's thread: it reaches the log before this object goes.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  if (state) {
    QCoreApplication::sendPostedEvents(state.get(), QEvent::MetaCall);
  }
  kvtStats::natsRole = kvtStats::natsNone;
}

void kvtClientsHanded::released(long through, const QList<QTcpSocket*>& sockets) {
  Pending p{through, {}};
  for (QTcpSocket* socket : sockets) {
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() == 0) {
      continue;  // gone, or it has every byte of the epoch already
    }
    track(socket);
    p.targets.emplace_back(socket, written.value(socket) + socket->bytesToWrite());
  }
  pending.push_back(std::move(p));
  check();
}

void kvtClientsHanded::track(QTcpSocket* socket) {
  if (written.contains(socket)) {
    return;
  }
  written.insert(socket, 0);
  connect(socket, &QIODevice::bytesWritten, this, [this, socket](qint64 bytes) {
    written[socket] += bytes;
    check();
  });
  connect(socket, &QAbstractSocket::disconnected, this, &kvtClientsHanded::check, Qt::QueuedConnection);
  connect(socket, &QObject::destroyed, this, [this, socket] {
    written.remove(socket);
    check();
  });
}

void kvtClientsHanded::check() {
  long through = 0;
  while (!pending.empty()) {
    bool all = true;
    for (const auto& [socket, target] : pending.front().targets) {
      if (socket && socket->state() == QAbstractSocket::ConnectedState && written.value(socket) < target) {
        all = false;
        break;
      }
    }
    if (!all) {
      break;
    }
    through = pending.front().through;
    pending.pop_front();
  }
  if (through != 0) {
    emit handed(through);
  }
}

kvtMergerStateWriter::kvtMergerStateWriter(const QString& file, long savedThrough)
    : path(file),
      nativePath(QFile::encodeName(file)),
      nativeDir(QFile::encodeName(QFileInfo(file).absolutePath())),
      written(savedThrough),
      synced(savedThrough) {}

kvtMergerStateWriter::~kvtMergerStateWriter() {
  finish();
}

void kvtMergerStateWriter::save(long through) {
  {
    QMutexLocker lock(&mutex);
    if (through <= written) {
      return;
    }
  }
  // A whole new file renamed over the old one: a merger killed at any moment finds one
  // epoch or the other, never a part.
  const QByteArray line = QByteArray::number(static_cast<qlonglong>(through / 604800)) + ' ' +
                          QByteArray::number(static_cast<qlonglong>(through % 604800)) + '\n';
  const QByteArray temporary = nativePath + ".new";
  int error = 0;
  const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
  } else {
    const ssize_t n = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    if (n != line.size()) {
      error = n < 0 ? errno : ENOSPC;
    }
    if (::close(fd) != 0 && error == 0) {
      error = errno;
    }
    if (error == 0 && ::rename(temporary.constData(), nativePath.constData()) != 0) {
      error = errno;
    }
    if (error != 0) {
      ::unlink(temporary.constData());
    }
  }
  sayOutcome(failed, error, "written again", "cannot write state file " + nativePath);
  // A file that cannot be written holds nothing back: the epoch is in the outputs, and
  // acknowledged it is not delivered again either.
  QMutexLocker lock(&mutex);
  written = through;
  wake.wakeAll();
}

void kvtMergerStateWriter::sayOutcome(bool& failing, int error, const QByteArray& again,
                                      const QByteArray& cannot) {
  if (error == 0 && failing) {
    failing = false;
    emit newMessage("NATS: state file " + nativePath + " " + again);
  } else if (error != 0 && !failing) {
    failing = true;
    emit failure("NATS: " + cannot + ": " + QByteArray(std::strerror(error)));
  }
}

void kvtMergerStateWriter::run() {
  QMutexLocker lock(&mutex);
  for (;;) {
    while (written <= synced && !stopping) {
      kvtWaitLocked(wake, mutex);
    }
    if (written <= synced) {
      return;  // stopping, everything flushed
    }
    const long through = written;
    lock.unlock();
    // The file as it is now (this epoch's, or a newer one's) and the rename in its directory.
    int error = 0;
    for (const QByteArray& name : {nativePath, nativeDir}) {
      const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        break;  // never written: that failure was said where it was written
      }
      if (fd < 0 || ::fsync(fd) != 0) {
        error = error != 0 ? error : errno;
      }
      if (fd >= 0) {
        ::close(fd);
      }
    }
    // A flush that fails is said once, until one works again; like a file that cannot be
    // written, it holds nothing back.
    sayOutcome(syncFailed, error, "flushed to the disk again",
               "cannot flush state file " + nativePath + " to the disk");
    lock.relock();
    synced = through;
    lock.unlock();
    emit saved(through);
    lock.relock();
  }
}

long kvtMergerStateWriter::finish() {
  {
    QMutexLocker lock(&mutex);
    stopping = true;
    wake.wakeAll();
  }
  wait();
  QMutexLocker lock(&mutex);
  return synced;
}

QString kvtMergerStatePath(const kvtNatsOptions& options) {
  const auto safe = [](const QByteArray& name) {
    QByteArray out;
    for (const char ch : name) {
      const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                         ch == '-' || ch == '_';
      out.append(plain ? ch : '_');
    }
    return QString::fromLatin1(out);
  };
  return QFileInfo(kvtSettings::fileName()).absolutePath() + QStringLiteral("/kvt-merger-") + safe(options.stream) +
         QLatin1Char('-') + safe(options.durable) + QStringLiteral(".released");
}

long kvtMergerStateRead(const QString& path, QByteArray* message) {
  QFile file(path);
  if (!file.exists()) {
    return 0;
  }
  QByteArray text;
  if (file.open(QIODevice::ReadOnly)) {
    text = file.read(64);
  }
  const QList<QByteArray> f = text.simplified().split(' ');
  bool weekOk = false, secondOk = false;
  const long week = f.size() == 2 ? f[0].toLong(&weekOk) : 0;
  const long second = f.size() == 2 ? f[1].toLong(&secondOk) : 0;
  if (!weekOk || !secondOk || week < 0 || week > 100000 || second < 0 || second >= 604800) {
    if (message) {
      *message = "NATS: state file " + QFile::encodeName(path) + " holds no epoch: ignored";
    }
    return 0;
  }
  return week * 604800L + second;
}

void kvtNatsMerger::slotRecordsReady() {
  std::vector<Observation> records;
  long newer = 0;
  consumer->takeRecords(records, &newer, &fullRecords);
  // Filed a run of one station at a time, as a retrieval thread hands over a block. A run
  // ends where the epochs go back (the records of two handings one after the other), so that
  // no record of it is released by a newer one of the same run. A record whose epoch was
  // released since the consumer took it (by records or words filed meanwhile) is never filed:
  // the consumer counts it lost with the others.
  size_t begin = 0;
  while (begin < records.size()) {
    const char* station = records[begin].StatID;
    size_t end = begin + 1;
    while (end < records.size() && std::strncmp(records[end].StatID, station, 20) == 0 &&
           records[end].wholeSecondEpoch() >= records[end - 1].wholeSecondEpoch()) {
      ++end;
    }
    const long released = caster->releasedThrough();
    // Records of collectors that send no format 2 records go on alone (their values, in
    // format 2); a record with its format 2 record, and a satellite that came as a format 2
    // record alone (flags 2), go on with the run's format 2 records, which outputs in format
    // 2 write.
    QList<Observation*> alone;
    QList<Observation*> block;
    QByteArray full;
    for (size_t i = begin; i < end; ++i) {
      const Observation& r = records[i];
      if (released != 0 && r.wholeSecondEpoch() <= released) {
        consumer->lostAfterHanding(r.wholeSecondEpoch());
        continue;
      }
      if (r.flags != 0 && r.slot >= 0 && r.slot + kvtFormat2::headerLength <= fullRecords.size()) {
        const char* record = fullRecords.constData() + r.slot;
        full.append(record, kvtFormat2::length(record));
      }
      if (r.flags != 2) {
        Observation* obs = new Observation(r);
        obs->flags = 0;
        obs->slot = 0;
        (r.flags == 0 ? alone : block).append(obs);
      }
    }
    const QByteArray name(station, static_cast<int>(qstrnlen(station, 20)));
    if (!alone.isEmpty()) {
      caster->newObs(name, alone);
    }
    if (!block.isEmpty() || !full.isEmpty()) {
      caster->newObs(name, block, 0, full);
    }
    begin = end;
  }
  fullRecords.resize(0);  // keeps its room
  if (newer > 0) {
    caster->newerEpochArrived(newer);
  }
  consumer->releasedThrough(caster->releasedThrough());
}

long kvtAsciiWrittenThrough(const QString& path, QByteArray* message) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadWrite)) {
    return 0;
  }
  const qint64 size = file.size();
  // Look back in growing windows for the last "C" line and the record line before it.
  for (qint64 window = 64 * 1024; ; window *= 4) {
    const qint64 from = qMax<qint64>(0, size - window);
    file.seek(from);
    const QByteArray tail = file.read(size - from);
    qsizetype end = -1;
    if (tail.endsWith("\nC\n") || (from == 0 && tail == "C\n")) {
      end = tail.size() - 2;
    } else {
      end = tail.lastIndexOf("\nC\n");
      if (end >= 0) {
        end += 1;
      }
    }
    if (end >= 0) {
      // end: the start of the "C" line; the record line ends right before it.
      const qsizetype lineEnd = end - 1;
      const qsizetype lineStart = tail.lastIndexOf('\n', lineEnd - 1) + 1;
      if (lineStart > 0 || from == 0) {
        const QList<QByteArray> f = tail.mid(lineStart, lineEnd - lineStart).simplified().split(' ');
        const qint64 cut = from + end + 2;
        if (cut < size && tail.mid(end + 2).startsWith("A\n")) {
          file.resize(cut);
          if (message) {
            *message = "NATS: " + QFile::encodeName(path) + " ended inside an epoch: cut back to the last whole one";
          }
        }
        if (f.size() >= 4) {
          return static_cast<long>(f[2].toLong() * 604800L + static_cast<long>(std::floor(f[3].toDouble() + 0.5)));
        }
        return 0;
      }
    }
    if (from == 0) {
      // No complete epoch at all: whatever is there is a cut one.
      if (size > 0 && tail.startsWith("A\n")) {
        file.resize(0);
        if (message) {
          *message = "NATS: " + QFile::encodeName(path) + " held no whole epoch: emptied";
        }
      }
      return 0;
    }
    if (window >= kvtCaster::continueTailLimit) {
      // Read no more than a bounded tail: the synchronizer refuses to continue such a file.
      return 0;
    }
  }
}

std::vector<Observation> kvtAsciiFiledRecords(const QString& path, long& fromEpoch) {
  std::vector<Observation> out;
  fromEpoch = 0;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return out;
  }
  const qint64 size = file.size();
  const qint64 start = qMax<qint64>(0, size - kvtCaster::continueTailLimit);
  file.seek(start);
  const QByteArray tail = file.read(size - start);
  // From the first epoch that begins within what was read.
  qsizetype pos = start == 0 && tail.startsWith("A\n") ? 0 : tail.indexOf("\nA\n");
  if (pos < 0) {
    return out;
  }
  if (pos > 0 || !tail.startsWith("A\n")) {
    pos += 1;
  }
  bool first = true;
  long last = 0;
  size_t epochBegin = 0;
  bool inEpoch = false;
  while (pos < tail.size()) {
    qsizetype end = tail.indexOf('\n', pos);
    if (end < 0) {
      break;  // a line cut at the end: not a whole epoch
    }
    const QByteArray line = tail.mid(pos, end - pos);
    pos = end + 1;
    if (line == "A") {
      inEpoch = true;
      epochBegin = out.size();
      continue;
    }
    if (line == "C") {
      if (inEpoch && out.size() > epochBegin) {
        last = out.back().wholeSecondEpoch();
        if (first) {
          fromEpoch = out[epochBegin].wholeSecondEpoch() - 1;
          first = false;
        }
      }
      inEpoch = false;
      continue;
    }
    if (!inEpoch) {
      continue;
    }
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 4 || f[0].size() > 20 || f[1].size() < 2) {
      continue;
    }
    Observation obs;
    std::memset(obs.StatID, 0, sizeof obs.StatID);
    std::memcpy(obs.StatID, f[0].constData(), static_cast<size_t>(f[0].size()));
    obs.satSys = f[1].at(0);
    obs.satNum = f[1].mid(1).toInt();
    obs.GPSWeek = f[2].toInt();
    obs.GPSWeeks = f[3].toDouble();
    out.push_back(obs);
  }
  // An epoch cut at the end is no epoch of the file.
  if (inEpoch) {
    out.resize(epochBegin);
  }
  if (first) {
    fromEpoch = last;
  }
  return out;
}
