#include "sync/kvtcaster.h"

#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtformat2.h"
#include "core/kvtoutput.h"
#include "core/kvtsettings.h"
#include "core/kvtstats.h"
#include "core/kvtutils.h"
#include "core/kvtstreamthread.h"
#include "core/kvtwait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cmath>
#include <limits>
#include <cstring>
#include <iterator>

#include <sys/socket.h>

namespace {

// floor(sec + 0.5) for the late-epoch message; a non-finite second of week reads as 0.
long long roundedSecond(double sec) {
  const double r = std::floor(sec + 0.5);
  return std::isfinite(r) ? static_cast<long long>(r) : 0;
}

}  // namespace

kvtCaster::kvtCaster(const QString& outFileName, int port) : binaryPort(port), lastDumpedSecond(0) {
  qRegisterMetaType<Observation*>("Observation*");
  qRegisterMetaType<QList<Observation*>>("QList<Observation*>");

  openAscii(outFileName);
  openPort(port);
  reportLateEpochs = !outFileName.isEmpty() || port != 0;

  releaseClock.start();
  inboxTimer = new QTimer(this);
  inboxTimer->setSingleShot(true);
  inboxTimer->setTimerType(Qt::PreciseTimer);
  connect(inboxTimer, &QTimer::timeout, this, &kvtCaster::drainInbox);

  releaseTimer = new QTimer(this);
  releaseTimer->setSingleShot(true);
  releaseTimer->setTimerType(Qt::PreciseTimer);
  connect(releaseTimer, &QTimer::timeout, this, &kvtCaster::slotReleaseDue);

  readTiming();
}

void kvtCaster::openAscii(const QString& outFileName) {
  kvtSettings settings;
  asciiConfigured = outFileName;
  QString path = outFileName;
  expandEnvVar(path);
  if (!outFileName.isEmpty() && path.isEmpty()) {
    // An unset variable: no file rather than one in the working directory.
    kvtReportFailure("ASCII output file \"" + kvtPrintable(outFileName.toUtf8()) +
                     "\" expands to nothing, no ASCII output in this run");
  } else if (!outFileName.isEmpty()) {
    asciiFile = std::make_unique<kvtOutputFile>(QByteArrayLiteral("ASCII output file"),
                                                QByteArrayLiteral("epochs"));
    // One writer per file: a second process's epochs would interleave with this one's.
    asciiFile->setExclusive(true);
    if (!asciiFile->open(path, settings.outputFileMode().testFlag(QIODevice::Append), true)) {
      kvtReportFailure("ASCII output file " + QFile::encodeName(path) + ": cannot open (" +
                       asciiFile->errorText() + "), no ASCII output in this run");
      asciiFile.reset();
    } else if (asciiFile->size() > 0) {
      // A continued file: the next epoch's A must not follow a cut line.
      QByteArray problem;
      const qint64 size = asciiFile->size();
      const qint64 keep = asciiContinueAt(path, size, &problem);
      if (keep < 0) {
        kvtReportFailure("ASCII output file " + QFile::encodeName(path) + ": cannot be continued (" +
                         problem + "), no ASCII output in this run");
        asciiFile.reset();
      } else if (keep < size) {
        if (asciiFile->cutTo(keep)) {
          kvtReportFailure("ASCII output file " + QFile::encodeName(path) +
                           " ended inside an epoch: cut back to its last whole epoch (" +
                           QByteArray::number(size - keep) + " bytes)");
        } else {
          kvtReportFailure("ASCII output file " + QFile::encodeName(path) +
                           " ends inside an epoch and cannot be cut back (" + asciiFile->errorText() +
                           "), no ASCII output in this run");
          asciiFile.reset();
        }
      }
    }
  }
}

void kvtCaster::openPort(int port) {
  binaryPort = port;
  if (binaryPort == 0) {
    return;
  }
  // A port outside 1..65535 would be cut to some other port.
  if (binaryPort < 1 || binaryPort > 65535) {
    kvtReportFailure("Binary output port " + QByteArray::number(binaryPort) +
                     ": not a port number (1-65535), no binary output in this run");
    return;
  }
  tcpServer = new QTcpServer(this);
  connect(tcpServer, &QTcpServer::newConnection, this, &kvtCaster::slotNewConnection);
  if (!tcpServer->listen(QHostAddress::AnyIPv4, static_cast<quint16>(binaryPort))) {
    kvtReportFailure("Binary output port " + QByteArray::number(binaryPort) + ": cannot listen (" +
                     tcpServer->errorString().toLocal8Bit() + "), no binary output in this run");
    delete tcpServer;
    tcpServer = nullptr;
  }
}

void kvtCaster::closePort() {
  if (!tcpServer) {
    return;
  }
  for (QTcpSocket* socket : std::as_const(clientSockets)) {
    disconnect(socket, nullptr, this, nullptr);
  }
  clientSockets.clear();
  kvtStats::binaryClients.store(0, std::memory_order_relaxed);
  tcpServer->close();
  delete tcpServer;  // with every client connection
  tcpServer = nullptr;
}

void kvtCaster::readTiming() {
  kvtSettings settings;
  samplingInterval = settings.boundedInt(QStringLiteral("rnxSampl"), 0, 0, 86400);
  // An epoch is held at most as long as a record may lie behind the clock (600 s); a
  // value of 0 or less is taken as 1.
  waitSeconds = settings.waitSeconds();
  completionRelease = settings.releaseAtCompletion();
  holdingCountedFor = 0;
  const int format = settings.outFormat();
  if (format != outputFormat && !epochMap.empty()) {
    // An epoch is written in one format: those begun in the other are left out whole.
    const qulonglong held = epochMap.size();
    emit newMessage("Synchronized outputs in format " + QByteArray::number(format) + " from now on: " +
                    QByteArray::number(held) + (held == 1 ? " epoch held back is left out" : " epochs held back are left out"));
  }
  outputFormat = format;
}

void kvtCaster::reconfigure(const QString& outFileName, int port) {
  assertOwnThread();
  if (closing) {
    return;
  }
  // A file or port that could not be opened before is tried again.
  if (outFileName != asciiConfigured || (!outFileName.isEmpty() && !asciiFile)) {
    asciiFile.reset();
    openAscii(outFileName);
  }
  if (port != binaryPort || (port != 0 && !tcpServer)) {
    closePort();
    openPort(port);
  }
  reportLateEpochs = !outFileName.isEmpty() || port != 0;
  readTiming();
  releaseDue();
}

qint64 kvtCaster::asciiContinueAt(const QString& path, qint64 size, QByteArray* problem) {
  if (size <= 0) {
    return 0;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *problem = "cannot read it: " + file.errorString().toLocal8Bit();
    return -1;
  }
  // Windows growing from the end: a whole file ends in "C\n", so mostly the first few
  // bytes decide. An epoch of thousands of streams is megabytes; the limit leaves room for
  // several of them.
  for (qint64 window = 4096;; window = qMin(window * 8, continueTailLimit)) {
    const qint64 from = qMax<qint64>(0, size - window);
    if (!file.seek(from)) {
      *problem = "cannot read it: " + file.errorString().toLocal8Bit();
      return -1;
    }
    const QByteArray tail = file.read(size - from);
    if (tail.size() != size - from) {
      *problem = "cannot read it: " + file.errorString().toLocal8Bit();
      return -1;
    }
    // The last "C" line: behind a line feed, or at the very start of the file.
    qsizetype at = tail.lastIndexOf("\nC\n");
    if (at >= 0) {
      at += 1;
    } else if (from == 0 && tail.startsWith("C\n")) {
      at = 0;
    }
    if (at >= 0 || from == 0) {
      const qsizetype end = at >= 0 ? at + 2 : 0;
      const QByteArray rest = tail.mid(end);
      if (rest.isEmpty()) {
        return size;
      }
      // Behind the last whole epoch only the begin of an epoch may stand: an A line, or
      // the A alone.
      if (rest.startsWith("A\n") || rest == "A") {
        return from + end;
      }
      *problem = at >= 0 ? QByteArray("its end after the last whole epoch is no epoch")
                         : QByteArray("it holds no epoch");
      return -1;
    }
    if (window >= continueTailLimit) {
      *problem = "no end of an epoch in its last " + QByteArray::number(continueTailLimit / (1024 * 1024)) +
                 " MiB";
      return -1;
    }
  }
}

kvtCaster::~kvtCaster() {
  // Ask every thread first, so that they wind down together, then collect them in order.
  for (kvtStreamThread* getThread : std::as_const(getThreads)) {
    getThread->stop();
  }
  for (kvtStreamThread* getThread : std::as_const(getThreads)) {
    getThread->wait();
    delete getThread;
  }
  getThreads.clear();

  // Records that the threads emitted before they ended still wait in the event queue;
  // deliver them now so that they are deleted rather than lost with the queue.
  closing = true;
  if (QThread::currentThread() == thread()) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  }
  drainInbox();

  asciiFile.reset();

  closePort();

  epochMap.clear();  // the records were given back when filed
}

void kvtCaster::stopAndRelease() {
  for (kvtStreamThread* getThread : std::as_const(getThreads)) {
    getThread->stop();
  }
  for (kvtStreamThread* getThread : std::as_const(getThreads)) {
    getThread->wait();
    kvtThreadJoined(getThread);
  }
  // The records that the threads emitted before they ended are filed like any other.
  if (QThread::currentThread() == thread()) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  }
  drainInbox();
  {
    assertOwnThread();
    if (!epochMap.empty()) {
      const long newest = epochMap.rbegin()->first;
      dumpEpochs(lastDumpedSecond + 1, newest);
      lastDumpedSecond = newest;
      emit epochsReleased(lastDumpedSecond);
    }
  }
  // The binary clients get what is queued for them, within a second for all of them.
  const QDeadlineTimer deadline(1000);
  for (QTcpSocket* socket : std::as_const(clientSockets)) {
    while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0 &&
           !deadline.hasExpired()) {
      socket->waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())));
    }
  }
  for (kvtStreamThread* getThread : std::as_const(getThreads)) {
    getThread->finishOutputs();
  }
}

void kvtCaster::addGetThread(kvtStreamThread* getThread) {
  connect(getThread, &kvtStreamThread::newObs, this, &kvtCaster::queueObs, Qt::DirectConnection);
  connect(getThread, &kvtStreamThread::error, this, &kvtCaster::slotGetThreadError);
  stationIDs.append(getThread->staID());
  getThreads.append(getThread);
  stations[getThread->staID()] = StationState{getThread};
  holdingCountedFor = 0;
}

void kvtCaster::removeGetThreads(const QList<kvtStreamThread*>& threads) {
  QList<kvtStreamThread*> ending;
  for (kvtStreamThread* getThread : threads) {
    if (getThreads.contains(getThread) && !ending.contains(getThread)) {
      ending.append(getThread);
    }
  }
  // Asked together, so that they wind down together, then collected.
  for (kvtStreamThread* getThread : std::as_const(ending)) {
    getThread->stop();
  }
  for (kvtStreamThread* getThread : std::as_const(ending)) {
    getThread->wait();
    kvtThreadJoined(getThread);
  }
  // Their last records (and a failure they reported) are taken in like any other.
  if (QThread::currentThread() == thread()) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  }
  drainInbox();
  for (kvtStreamThread* getThread : std::as_const(ending)) {
    getThread->finishOutputs();
    getThreads.removeOne(getThread);
    if (!failedThreads.removeOne(getThread)) {
      stationIDs.removeOne(getThread->staID());
    }
    disconnect(getThread, nullptr, this, nullptr);
    if (auto it = stations.find(getThread->staID()); it != stations.end() && it->thread == getThread) {
      stations.erase(it);  // not a new stream of the same name, added before
    }
    delete getThread;
  }
  holdingCountedFor = 0;
  if (!closing) {
    releaseDue();  // what only they held may go now
  }
}

int kvtCaster::numStations() const {
  return static_cast<int>(stationIDs.size());
}

void kvtCaster::setRecordSink(std::function<void(Observation*)> sink, std::function<void()> blockEnd) {
  recordSink = std::move(sink);
  blockEndSink = std::move(blockEnd);
}

void kvtCaster::setFullRecordSink(std::function<void(const char*)> sink) {
  fullRecordSink = std::move(sink);
}

long kvtCaster::releasedThrough() const {
  return lastDumpedSecond;
}

void kvtCaster::setClockRelease(bool on) {
  assertOwnThread();
  clockRelease = on;
  if (!on) {
    releaseTimer->stop();
    armedDueMs = -1;
  }
}

void kvtCaster::newObs(QByteArray staID, QList<Observation*> obsList, long completeThrough, QByteArray fullRecords) {
  assertOwnThread();
  if (closing) {
    qDeleteAll(obsList);
    return;
  }
  long newestRecord = 0;
  bool late = false;
  double lateSecond = 0.0;
  int ahead = 0;
  long newestAhead = 0;
  Stamp stamp;
  makeStamp(staID, stamp);
  if (outputFormat == 2 && !recordSink && !fullRecords.isEmpty()) {
    // The records' values are in the full records as well: those are filed instead. The
    // buffer comes from a stream's own thread, which made whole records.
    qDeleteAll(obsList);
    obsList.clear();
    const char* p = fullRecords.constData();
    const char* const end = p + fullRecords.size();
    while (end - p >= kvtFormat2::headerLength) {
      const int length = kvtFormat2::length(p);
      if (length < kvtFormat2::headerLength || length > end - p) {
        break;
      }
      const Filing filing = fileFullRecord(stamp, p);
      if (filing != Filing::Ahead) {
        newestRecord = qMax(newestRecord, kvtFormat2::wholeSecondEpoch(p));
      }
      if (filing == Filing::Ahead) {
        ++ahead;
        newestAhead = qMax(newestAhead, kvtFormat2::wholeSecondEpoch(p));
      } else if (filing == Filing::Late && !late) {
        late = true;
        lateSecond = kvtFormat2::readF64(p + 16);
      }
      p += length;
    }
  }
  for (Observation* obs : std::as_const(obsList)) {
    if (obs == nullptr) {
      continue;
    }
    const long epoch = obs->wholeSecondEpoch();
    const Filing filing = fileRecord(stamp, obs);
    if (filing != Filing::Ahead) {
      newestRecord = qMax(newestRecord, epoch);
    }
    if (filing == Filing::Filed) {
      continue;
    }
    if (filing == Filing::Ahead) {
      ++ahead;
      newestAhead = qMax(newestAhead, obs->wholeSecondEpoch());
    } else if (!late) {
      late = true;
      lateSecond = obs->GPSWeeks;
    }
    delete obs;
  }
  if (recordSink && fullRecordSink && !fullRecords.isEmpty()) {
    const int stampLength = static_cast<int>(qstrnlen(stamp, sizeof(Stamp) - 1));
    char record[kvtFormat2::maxRecordLength];
    const char* p = fullRecords.constData();
    const char* const end = p + fullRecords.size();
    while (end - p >= kvtFormat2::headerLength) {
      const int length = kvtFormat2::length(p);
      if (length < kvtFormat2::headerLength || length > end - p || length > kvtFormat2::maxRecordLength) {
        break;
      }
      std::memcpy(record, p, static_cast<size_t>(length));
      kvtFormat2::stamp(record, stamp, stampLength);
      fullRecordSink(record);
      p += length;
    }
  }
  if (blockEndSink) {
    blockEndSink();
  }
  if (late) {
    reportLate(staID, lateSecond);
  }
  if (ahead > 0) {
    reportAhead(staID, ahead, newestAhead);
  }
  noteStation(staID, newestRecord, completeThrough);
  releaseDue();
}

void kvtCaster::queueObs(QByteArray staID, QList<Observation*> obsList, long completeThrough, QByteArray fullRecords) {
  bool post = false;
  {
    QMutexLocker lock(&inboxMutex);
    inbox.push_back(Block{std::move(staID), std::move(obsList), completeThrough, std::move(fullRecords)});
    post = !drainPosted;
    drainPosted = true;
  }
  if (post) {
    // By name: the queued call carries no functor of KVT's own for the two threads to share.
    QMetaObject::invokeMethod(this, "drainInbox", Qt::QueuedConnection);
  }
}

void kvtCaster::drainInbox() {
  // Blocks come in bursts (every stream delivers at the whole second). The first block of
  // a burst is filed at once; while the burst goes on, the ones that follow wait for a
  // timer inboxHoldMs later instead of waking this thread each, until the inbox is found
  // empty. Only a thread that can run the timer holds the inbox.
  const bool canHold = QThread::currentThread() == thread() && !closing;
  bool hold = false;
  {
    QMutexLocker lock(&inboxMutex);
    draining.swap(inbox);
    hold = canHold && !draining.empty();
    drainPosted = hold;
  }
  for (Block& block : draining) {
    newObs(std::move(block.staID), std::move(block.records), block.completeThrough, std::move(block.fullRecords));
  }
  // The vectors keep their capacity: a burst allocates nothing once the first has passed.
  draining.clear();
  if (hold) {
    inboxTimer->start(inboxHoldMs);
  }
}

void kvtCaster::newObs(QByteArray staID, bool firstObs, Observation* obs) {
  if (!obs) {
    return;
  }
  assertOwnThread();
  if (closing) {
    delete obs;
    return;
  }
  Stamp stamp;
  makeStamp(staID, stamp);
  const double gpsWeeks = obs->GPSWeeks;
  const long epoch = obs->wholeSecondEpoch();
  const Filing filing = fileRecord(stamp, obs);  // a record filed is gone
  if (blockEndSink) {
    blockEndSink();
  }
  if (filing == Filing::Late && firstObs) {
    reportLate(staID, gpsWeeks);
  } else if (filing == Filing::Ahead) {
    reportAhead(staID, 1, epoch);
  }
  if (filing != Filing::Filed) {
    delete obs;
  }
  noteStation(staID, filing == Filing::Ahead ? 0 : epoch, 0);
  releaseDue();
}

void kvtCaster::newerEpochArrived(long epoch) {
  if (lastDumpedSecond == 0 || epoch <= newestEpoch || epoch > currentGPSSecond() + maxAheadSeconds) {
    return;
  }
  newestEpoch = epoch;
  newestSinceMs = releaseClock.elapsed();
  releaseDue();
}

void kvtCaster::makeStamp(const QByteArray& staID, Stamp& stamp) {
  const size_t idLength = qstrnlen(staID.constData(), qMin<size_t>(staID.size(), sizeof(Stamp) - 1));
  std::memset(stamp, 0, sizeof(Stamp));
  std::memcpy(stamp, staID.constData(), idLength);
}

kvtCaster::Filing kvtCaster::fileRecord(const Stamp& stamp, Observation* obs) {
  const long epoch = obs->wholeSecondEpoch();
  std::memcpy(obs->StatID, stamp, sizeof(Stamp));

  if (recordSink) {
    recordSink(obs);
    return Filing::Filed;
  }

  Filing filing = Filing::Filed;
  EpochImages* images = epochOf(epoch, filing);
  if (images == nullptr) {
    return filing;
  }
  ++images->count;
  if (images->sampled && (tcpServer != nullptr || asciiFile != nullptr) && images->format == outputFormat) {
    if (outputFormat == 2) {
      // A record without full observations beside it (a merger's, a stream of the other
      // format before a reload): its values in format 2.
      char record[kvtFormat2::maxRecordLength];
      const int length = kvtFormat2::putObservation(record, *obs);
      if (length > 0) {
        char* p = imageRoom(*images, 1 + static_cast<size_t>(length));
        ++images->imaged;
        *p = 'B';
        std::memcpy(p + 1, record, static_cast<size_t>(length));
      } else {
        --images->count;  // nothing observed: no line
      }
    } else {
      char* p = imageRoom(*images);
      ++images->imaged;
      *p = 'B';
      std::memcpy(p + 1, static_cast<const void*>(obs), sizeof(Observation));
    }
  }
  delete obs;
  return Filing::Filed;
}

kvtCaster::Filing kvtCaster::fileFullRecord(const Stamp& stamp, const char* record) {
  Filing filing = Filing::Filed;
  EpochImages* images = epochOf(kvtFormat2::wholeSecondEpoch(record), filing);
  if (images == nullptr) {
    return filing;
  }
  ++images->count;
  if (images->sampled && (tcpServer != nullptr || asciiFile != nullptr) && images->format == 2) {
    const size_t length = static_cast<size_t>(kvtFormat2::length(record));
    char* p = imageRoom(*images, 1 + length);
    ++images->imaged;
    *p = 'B';
    std::memcpy(p + 1, record, length);
    kvtFormat2::stamp(p + 1, stamp, static_cast<int>(qstrnlen(stamp, sizeof(Stamp) - 1)));
  }
  return Filing::Filed;
}

kvtCaster::EpochImages* kvtCaster::epochOf(long epoch, Filing& filing) {
  // Only a record newer than every one filed can be too far ahead: the clock is read for
  // the first record of each new epoch and for the records of a stream that runs ahead.
  if ((lastDumpedSecond == 0 || epoch > newestEpoch) && epoch > currentGPSSecond() + maxAheadSeconds) {
    filing = Filing::Ahead;
    return nullptr;
  }
  if (lastDumpedSecond == 0) {
    lastDumpedSecond = epoch - 1;
    newestEpoch = epoch;
    newestSinceMs = releaseClock.elapsed();
  }
  if (epoch <= lastDumpedSecond) {
    filing = Filing::Late;  // the epoch was released already: too late for the outputs
    return nullptr;
  }

  if (epoch > newestEpoch) {
    newestEpoch = epoch;
    newestSinceMs = releaseClock.elapsed();
  }

  // Records come mostly for the newest epoch: look there first.
  auto it = epochMap.empty() ? epochMap.end() : std::prev(epochMap.end());
  if (it == epochMap.end() || it->first != epoch) {
    it = epochMap.find(epoch);
  }
  if (it == epochMap.end()) {
    if (!spareEpochs.empty()) {
      EpochMap::node_type node = std::move(spareEpochs.back());
      spareEpochs.pop_back();
      node.key() = epoch;
      it = epochMap.insert(std::move(node)).position;
    } else {
      it = epochMap.emplace(epoch, EpochImages()).first;
    }
    it->second.sampled = samplingInterval == 0 || epoch % samplingInterval == 0;
    it->second.format = outputFormat;
  }
  return &it->second;
}

char* kvtCaster::imageRoom(EpochImages& images, size_t step) {
  if (images.front < step + 1) {  // one byte in front stays for the A
    // The images made so far, and the byte for the C behind them, go to the end of a
    // buffer twice the size.
    const size_t used = images.capacity == 0 ? 1 : images.capacity - images.front;
    const size_t capacity = qMax<size_t>(2 * images.capacity, 64 * imageStep + 2);
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (images.capacity != 0) {
      std::memcpy(bytes.get() + capacity - used, images.bytes.get() + images.front, used);
    }
    images.bytes = std::move(bytes);
    images.capacity = capacity;
    images.front = capacity - used;
  }
  images.front -= step;
  return images.bytes.get() + images.front;
}

void kvtCaster::clearImages(EpochImages& images) {
  images.front = images.capacity == 0 ? 0 : images.capacity - 1;
  images.count = 0;
  images.imaged = 0;
}

void kvtCaster::reportLate(const QByteArray& staID, double gpsWeeks) {
  kvtStats::epochsLate.fetch_add(1, std::memory_order_relaxed);
  if (const auto stream = kvtStats::stream(staID)) {
    stream->lateEpochs.fetch_add(1, std::memory_order_relaxed);
  }
  if (reportLateEpochs) {
    emit newMessage(staID + ": old epoch " +
                    QByteArray::number(roundedSecond(gpsWeeks)) + " thrown away");
  }
}

void kvtCaster::reportAhead(const QByteArray& staID, int count, long newest) {
  AheadReport& report = aheadReports[staID];
  report.count += count;
  if (const auto stream = kvtStats::stream(staID)) {
    stream->aheadRecords.fetch_add(count, std::memory_order_relaxed);
  }
  const qint64 now = kvtClock::currentDateTimeUtc().toMSecsSinceEpoch();
  if (report.saidMs != 0 && now - report.saidMs < aheadReportMs && now >= report.saidMs) {
    return;  // said within the minute: counted for the next line
  }
  emit newMessage(staID + ": " + QByteArray::number(report.count) +
                  (report.count == 1 ? " record" : " records") + " more than " +
                  QByteArray::number(maxAheadSeconds) + " s ahead of the clock thrown away (newest epoch " +
                  QByteArray::number(newest % 604800) + ", week " + QByteArray::number(newest / 604800) + ")");
  report.saidMs = now;
  report.count = 0;
}

void kvtCaster::slotReleaseDue() {
  // Records that have come already are filed first: they are in time.
  drainInbox();
  assertOwnThread();
  if (!closing) {
    releaseDue();
  }
}

void kvtCaster::releaseDue() {
  if (lastDumpedSecond == 0) {
    return;  // nothing seen yet
  }
  const qint64 now = releaseClock.elapsed();
  const qint64 passed = clockRelease ? qMax<qint64>(now - newestSinceMs, 0) : 0;
  // Never beyond the newest epoch: a stream that comes back after a silence is not late
  // for epochs that nobody has sent yet.
  const long limit = static_cast<long>(
      qMin<qint64>(static_cast<qint64>(newestEpoch) - waitSeconds + passed / 1000, newestEpoch));
  const long before = lastDumpedSecond;
  if (limit > lastDumpedSecond) {
    dumpEpochs(lastDumpedSecond + 1, limit);
    lastDumpedSecond = limit;
  }
  if (completionRelease && completionAllowed && !recordSink) {
    // Every expected station has delivered these whole: they need not wait. (Asked after
    // the wait's release: a station may be expected no longer for the epochs after it.)
    const long complete = qMin(completeThrough(), newestEpoch);
    if (complete > lastDumpedSecond) {
      dumpEpochs(lastDumpedSecond + 1, complete);
      lastDumpedSecond = complete;
    }
  }
  if (lastDumpedSecond != before) {
    emit epochsReleased(lastDumpedSecond);
  }

  const auto next = epochMap.upper_bound(lastDumpedSecond);
  if (next == epochMap.end() || !clockRelease) {
    releaseTimer->stop();
    armedDueMs = -1;
    return;
  }
  const qint64 dueMs =
      newestSinceMs + (static_cast<qint64>(next->first) + waitSeconds - newestEpoch) * 1000;
  if (dueMs != armedDueMs || !releaseTimer->isActive()) {
    armedDueMs = dueMs;
    releaseTimer->start(static_cast<int>(qBound<qint64>(0, dueMs - now, 24LL * 3600 * 1000)));
  }
}

bool kvtCaster::holds(const StationState& station, long epoch) const {
  return !station.gone && station.lastEpoch != 0 && station.doneThrough < epoch &&
         epoch <= station.lastEpoch + waitSeconds && (station.thread == nullptr || station.thread->connected());
}

void kvtCaster::noteStation(const QByteArray& staID, long newestRecord, long completeThrough) {
  if (!completionRelease || !completionAllowed || recordSink) {
    return;
  }
  auto it = stations.find(staID);
  if (it == stations.end()) {
    it = stations.insert(staID, StationState());
  }
  StationState& station = *it;
  station.lastEpoch = qMax(station.lastEpoch, newestRecord);
  // The stream's latest word: a stream that starts over (back in time) says less again.
  station.doneThrough = completeThrough;
  if (holdingCountedFor != 0) {
    const bool holding = holds(station, holdingCountedFor);
    stationsHolding += int(holding) - int(station.holding);
    station.holding = holding;
  }
}

void kvtCaster::countHolding() {
  const long next = lastDumpedSecond + 1;
  stationsHolding = 0;
  for (StationState& station : stations) {
    station.holding = holds(station, next);
    stationsHolding += int(station.holding);
  }
  holdingCountedFor = next;
}

long kvtCaster::completeThrough() {
  if (lastDumpedSecond == 0) {
    return 0;
  }
  const long next = lastDumpedSecond + 1;
  if (holdingCountedFor != next) {
    countHolding();  // once per epoch released: blocks only keep the count
  }
  if (stationsHolding > 0 || next > newestEpoch) {
    return lastDumpedSecond;
  }
  // Nothing holds the next epoch: the first epoch that a station still holds.
  long first = std::numeric_limits<long>::max();
  for (const StationState& station : std::as_const(stations)) {
    if (station.gone || station.lastEpoch == 0 || (station.thread != nullptr && !station.thread->connected())) {
      continue;
    }
    const long from = qMax(next, station.doneThrough + 1);
    if (from <= station.lastEpoch + waitSeconds) {
      first = qMin(first, from);
    }
  }
  if (first == next) {
    countHolding();  // a stream connected again since the count: it holds the next epoch
    return lastDumpedSecond;
  }
  return first == std::numeric_limits<long>::max() ? first : first - 1;
}

void kvtCaster::setCompletionRelease(bool on) {
  assertOwnThread();
  completionAllowed = on;
  holdingCountedFor = 0;
}

void kvtCaster::dumpEpochs(long minSecond, long maxSecond) {
  // Only seconds that hold records produce output, so the walk goes from key to key.
  auto it = epochMap.lower_bound(minSecond);
  while (it != epochMap.end() && it->first <= maxSecond) {
    EpochImages& images = it->second;
    // One write each: a file or a client receives the epoch whole or not at all. The
    // binary clients (processing engines) come first: their epoch is on its way before
    // the ASCII lines are formatted, which at thousands of streams takes longer than
    // sending the whole binary epoch.
    const size_t count = images.sampled ? images.count : 0;
    // An epoch begun before its output was opened (a reload) lacks images of its first
    // records: it is left out whole rather than written in part.
    if (count > 0 && images.bytes && images.imaged == count && images.format == outputFormat) {
      char* const first = images.bytes.get() + images.front - 1;
      *first = 'A';
      images.bytes[images.capacity - 1] = 'C';
      if (tcpServer) {
        writeBinary(first, static_cast<qint64>(images.capacity - images.front + 1));
      }
      if (asciiFile) {
        // The images are read in order, newest record first, as the binary epoch has them.
        asciiLength = 0;
        if (images.format == 2) {
          const char* record = first + 2;
          for (size_t i = 0; i < count; ++i) {
            appendFullAscii(record, i == 0, i + 1 == count);
            record += kvtFormat2::length(record) + 1;
          }
        } else {
          Observation obs;
          const char* image = first + 2;
          for (size_t i = 0; i < count; ++i, image += imageStep) {
            std::memcpy(static_cast<void*>(&obs), image, sizeof(Observation));
            appendAscii(obs, i == 0, i + 1 == count);
          }
        }
        asciiFile->write(asciiEpoch.data(), static_cast<qint64>(asciiLength));
      }
    }
    if (count > 0) {
      kvtStats::epochsReleased.fetch_add(1, std::memory_order_relaxed);
    }
    const auto next = std::next(it);
    EpochMap::node_type node = epochMap.extract(it);
    if (spareEpochs.size() < 8) {
      // Two buffers keep their room: one for the epoch being filed, one for the next that
      // starts before it is released.
      if (spareEpochs.size() >= 2) {
        node.mapped() = EpochImages();
      }
      clearImages(node.mapped());
      spareEpochs.push_back(std::move(node));
    }
    it = next;
  }
}

char* kvtCaster::asciiRoom(size_t bytes) {
  if (asciiEpoch.size() - asciiLength < bytes) {
    asciiEpoch.resize(qMax(2 * asciiEpoch.size(), asciiLength + bytes));
  }
  return asciiEpoch.data() + asciiLength;
}

void kvtCaster::appendAscii(const Observation& obs, bool firstOfEpoch, bool lastOfEpoch) {
  if (firstOfEpoch) {
    std::memcpy(asciiRoom(2), "A\n", 2);
    asciiLength += 2;
  }
  // "%.*s %c%02d %4d %14.7f" and eight times " %14.3f", then " %d %d\n", field by field
  // straight into the epoch's text (the general formatter would cost most of the release
  // at a few thousand streams).
  constexpr size_t maxLine = sizeof(obs.StatID) + 14 * (kvtPutMaxChars + 1);
  char* const line = asciiRoom(maxLine + 2);
  char* p = line;
  size_t idLength = 0;  // the name is a few characters: no call for its length
  while (idLength < sizeof(obs.StatID) && obs.StatID[idLength] != '\0') {
    *p++ = obs.StatID[idLength++];
  }
  *p++ = ' ';
  *p++ = obs.satSys;
  p = kvtPutInt(p, static_cast<int>(obs.satNum), 2, true);
  *p++ = ' ';
  p = kvtPutInt(p, static_cast<int>(obs.GPSWeek), 4);
  *p++ = ' ';
  p = kvtPutFixed(p, obs.GPSWeeks, 14, 7);
  for (const double value : {obs.C1, obs.C2, obs.P1, obs.P2, obs.L1, obs.L2, obs.S1, obs.S2}) {
    if (p == nullptr) {
      break;
    }
    *p++ = ' ';
    p = kvtPutFixed(p, value, 14, 3);
  }
  if (p != nullptr) {
    *p++ = ' ';
    p = kvtPutInt(p, static_cast<int>(obs.SNR1));
    *p++ = ' ';
    p = kvtPutInt(p, static_cast<int>(obs.SNR2));
    *p++ = '\n';
  } else {
    // A value beyond the fast formatting: the line again through the general formatter.
    QByteArray text;
    appendAsciiSlowly(obs, text);
    p = asciiRoom(static_cast<size_t>(text.size()) + 2);
    std::memcpy(p, text.constData(), static_cast<size_t>(text.size()));
    p += text.size();
  }
  if (lastOfEpoch) {
    *p++ = 'C';
    *p++ = '\n';
  }
  asciiLength = static_cast<size_t>(p - asciiEpoch.data());
}

void kvtCaster::appendFullAscii(const char* record, bool firstOfEpoch, bool lastOfEpoch) {
  if (firstOfEpoch) {
    std::memcpy(asciiRoom(2), "A\n", 2);
    asciiLength += 2;
  }
  char* const line = asciiRoom(kvtFormat2::maxLineLength + 2);
  char* p = kvtFormat2::putLine(line, record);
  if (p == nullptr) {
    // A value beyond the fast formatting: the line through the general formatter.
    QByteArray text;
    kvtFormat2::appendLine(record, text);
    p = asciiRoom(static_cast<size_t>(text.size()) + 2);
    std::memcpy(p, text.constData(), static_cast<size_t>(text.size()));
    p += text.size();
  }
  if (lastOfEpoch) {
    *p++ = 'C';
    *p++ = '\n';
  }
  asciiLength = static_cast<size_t>(p - asciiEpoch.data());
}

void kvtCaster::appendAsciiSlowly(const Observation& obs, QByteArray& out) {
  out.append(obs.StatID, static_cast<qsizetype>(qstrnlen(obs.StatID, sizeof(obs.StatID))));
  out.append(' ');
  out.append(obs.satSys);
  kvtAppendInt(out, static_cast<int>(obs.satNum), 2, true);
  out.append(' ');
  kvtAppendInt(out, static_cast<int>(obs.GPSWeek), 4);
  out.append(' ');
  kvtAppendFixed(out, obs.GPSWeeks, 14, 7);
  for (const double value : {obs.C1, obs.C2, obs.P1, obs.P2, obs.L1, obs.L2, obs.S1, obs.S2}) {
    out.append(' ');
    kvtAppendFixed(out, value, 14, 3);
  }
  out.append(' ');
  kvtAppendInt(out, static_cast<int>(obs.SNR1));
  out.append(' ');
  kvtAppendInt(out, static_cast<int>(obs.SNR2));
  out.append('\n');
}

void kvtCaster::writeBinary(const char* data, qint64 size) {
  // A client may be dropped during the walk (cut off, or its write fails); the list is
  // walked as it stood at the start of the epoch.
  const QList<QTcpSocket*> clients = clientSockets;
  for (QTcpSocket* socket : clients) {
    if (socket->state() != QAbstractSocket::ConnectedState) {
      continue;
    }
    // With nothing queued for the client, the epoch goes to the kernel straight from the
    // epoch buffer: what the socket takes at once is neither copied into the socket's own
    // buffer first nor held back until that copy is made. Only the rest is queued.
    qint64 sent = 0;
    if (socket->bytesToWrite() == 0) {
      const ssize_t n = ::send(static_cast<int>(socket->socketDescriptor()), data,
                               static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
      sent = n > 0 ? n : 0;  // a failure shows again, and is handled, in the queued write
    }
    if (sent < size) {
      socket->write(data + sent, size - sent);
      socket->flush();
    }
    if (socket->state() == QAbstractSocket::ConnectedState &&
        socket->bytesToWrite() > qMax<qint64>(maxClientBacklog, 3 * size)) {
      dropClient(socket);
    }
  }
}

void kvtCaster::slotGetThreadError(QByteArray staID) {
  assertOwnThread();
  if (closing) {
    return;
  }
  if (auto* failed = qobject_cast<kvtStreamThread*>(sender()); failed && !failedThreads.contains(failed)) {
    failedThreads.append(failed);
  }
  stationIDs.removeAll(staID);
  if (auto it = stations.find(staID); it != stations.end()) {
    it->gone = true;
    holdingCountedFor = 0;
    releaseDue();  // what only this station held may go now
  }
  emit newMessage(staID + ": stream ended for good, " + QByteArray::number(stationIDs.size()) +
                  (stationIDs.size() == 1 ? " stream left" : " streams left"));
  if (stationIDs.isEmpty()) {
    emit newMessage("No stream left: every stream has failed for good");
    emit getThreadErrors();
  }
}

void kvtCaster::slotNewConnection() {
  while (QTcpSocket* socket = tcpServer->nextPendingConnection()) {
    if (socket->state() != QAbstractSocket::ConnectedState) {
      socket->deleteLater();  // gone before it was taken
      continue;
    }
    // Clients only read; whatever they send is discarded so that it cannot pile up.
    connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { dropClient(socket); });
    clientSockets.append(socket);
    kvtStats::binaryClients.store(clientSockets.size(), std::memory_order_relaxed);
  }
}

void kvtCaster::dropClient(QTcpSocket* socket) {
  if (!clientSockets.removeOne(socket)) {
    return;
  }
  kvtStats::binaryClients.store(clientSockets.size(), std::memory_order_relaxed);
  disconnect(socket, nullptr, this, nullptr);
  socket->abort();
  socket->deleteLater();  // the release walk may still hold the pointer
}
