#include "chain/kvtstreamrinex.h"

#include "core/kvtconst.h"
#include "core/kvtsatobs.h"
#include "core/kvtsettings.h"
#include "core/kvtstreamfiles.h"
#include "decoders/kvtdecoderchoice.h"
#include "rinex/kvtrinex.h"
#include "rinex/kvtrinex3.h"
#include "rinex/kvtrinexnav.h"
#include "rinex/kvtrawfile.h"
#include "rinex/kvtrinexsource.h"
#include "stream/kvtntriprequest.h"
#include "stream/kvtreplyreader.h"
#include "stream/kvtsocketwait.h"
#include "stream/kvtsourcetable.h"

#include "core/kvtapp.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

// A stream's navigation files, made with its first ephemeris of a system they carry: RINEX
// 3 one mixed file, RINEX 2 a GPS and a GLONASS file.
class NavFiles {
public:
  NavFiles(const kvtStreamFiles::Stream& s, int version) : stream(s), version(version) {}
  void add(const kvtEphemeris& eph) {
    const int k = version == 2 && eph.satSys == 'R' ? 1 : 0;
    const char type = k == 1 ? 'G' : 'N';
    if (!kvtRinexNavFormat::carries(version, type, eph.satSys)) {
      return;
    }
    if (!files[k]) {
      files[k] = std::make_unique<kvtRinexNav>(stream.staID, stream.mountPoint, stream.format, version, type);
      files[k]->setReconnectFlag(reconnected);
    }
    files[k]->add(eph);
  }
  void setReconnectFlag(bool flag) {
    reconnected = flag;
    for (auto& f : files) {
      if (f) f->setReconnectFlag(flag);
    }
  }
  void finish() {
    for (auto& f : files) {
      if (f) f->finish();
    }
  }

private:
  kvtStreamFiles::Stream stream;
  int version;
  bool reconnected = false;
  std::unique_ptr<kvtRinexNav> files[2];
};

// A stream's RINEX 2.11 file: a copy of every sampled record, and every record moves the
// writer's time on, so that an epoch is written once a later one begins. The loss-of-lock
// indicators of a record's phases come from the full observation of its satellite in the
// same block, which comes after the records: the block is handed to the writer whole.
class Rinex2Files final : public kvtStreamFiles {
public:
  explicit Rinex2Files(const Stream& s)
      : writer(s.staID, s.mountPoint, s.format, s.latitude, s.longitude, s.nmea), nav(s, 2) {}
  ~Rinex2Files() override { dropBlock(); }
  bool wantsFullObservations() const override { return true; }
  void setStation(const kvtStationInfo& info) override { writer.setStation(info); }
  void setReconnectFlag(bool flag) override {
    writer.setReconnectFlag(flag);
    nav.setReconnectFlag(flag);
  }
  void addEphemeris(const kvtEphemeris& eph) override { nav.add(eph); }
  void addRecord(const Observation& obs, bool sampled) override {
    Held held{obs, sampled};
    records.push_back(held);
  }
  void addFull(kvtSatObs* full) override { fulls.append(full); }
  void blockDone() override {
    writer.beginBlock(fulls);
    for (const Held& held : records) {
      if (held.sampled) {
        writer.deepCopy(&held.obs);
      }
      writer.dumpEpoch(held.obs.GPSWeek, held.obs.GPSWeeks);
    }
    writer.endBlock();
    dropBlock();
  }
  void finish() override {
    blockDone();
    writer.finish();
    nav.finish();
  }

private:
  struct Held {
    Observation obs;
    bool sampled;
  };
  void dropBlock() {
    records.clear();
    qDeleteAll(fulls);
    fulls.clear();
  }

  kvtRinex writer;
  NavFiles nav;
  std::vector<Held> records;  // of the block being handed over
  QList<kvtSatObs*> fulls;
};

// A stream's RINEX 3.04 file, written from the full observations alone.
class Rinex3Files final : public kvtStreamFiles {
public:
  explicit Rinex3Files(const Stream& s)
      : writer(s.staID, s.mountPoint, s.format, s.latitude, s.longitude, s.nmea), nav(s, 3) {}
  bool wantsFullObservations() const override { return true; }
  bool wantsRecords() const override { return false; }
  void setStation(const kvtStationInfo& info) override { writer.setStation(info); }
  void setReconnectFlag(bool flag) override {
    writer.setReconnectFlag(flag);
    nav.setReconnectFlag(flag);
  }
  void addRecord(const Observation&, bool) override {}
  void addFull(kvtSatObs* full) override { writer.add(full); }
  void addEphemeris(const kvtEphemeris& eph) override { nav.add(eph); }
  void finish() override {
    writer.finish();
    nav.finish();
  }

private:
  kvtRinex3 writer;
  NavFiles nav;
};

// A raw pass-through stream's daily file.
class RawFiles final : public kvtStreamFiles {
public:
  explicit RawFiles(const Stream& s) : file(QString::fromLatin1(s.staID)) {}
  bool wantsFullObservations() const override { return false; }
  bool wantsRecords() const override { return false; }
  void setStation(const kvtStationInfo&) override {}
  void setReconnectFlag(bool) override {}
  void addRecord(const Observation&, bool) override {}
  void addFull(kvtSatObs* full) override { delete full; }
  void addRaw(const char* data, qint64 size) override { file.write(data, size); }
  void finish() override {}

private:
  kvtRawFile file;
};

// One thread does the work of every stream's RINEX files: writing, rotating, the user's
// script, the waits for skeleton downloads. A disk that is slow or frozen holds up only the
// files; the streams go on decoding and feeding the synchronizer, and what they hand the
// files meanwhile waits in the thread's queue, in order.
class WriterThread final : public QThread {
public:
  struct Task {
    enum Kind { Record, SampledRecord, Full, Raw, BlockDone, Station, Reconnect, Finish, Destroy, Ephemeris };
    Kind kind;
    class QueuedFiles* files;
    Observation* obs;  // SampledRecord: a copy, deleted once handed on
    kvtSatObs* full;   // Full: owned until handed on
    int week;          // Record: the time it moves the files to
    double weekSeconds;
    QByteArray raw = QByteArray();  // Raw: the block
    kvtEphemeris* eph = nullptr;    // Ephemeris: owned until handed on
  };

  // The thread of the process, started with its first user, ended after its last.
  static WriterThread* acquire() {
    QMutexLocker lock(&usersMutex);
    if (users++ == 0) {
      instance = new WriterThread;
      instance->setObjectName(QStringLiteral("RINEX writer"));
      instance->start();
    }
    return instance;
  }
  static void release() {
    QMutexLocker lock(&usersMutex);
    if (--users == 0) {
      instance->finishRunning();
      delete instance;
      instance = nullptr;
    }
  }

  void push(const Task& task) {
    QMutexLocker lock(&mutex);
    tasks.push_back(task);
    queued.wakeOne();
  }
  // A stream's tasks of one block, under one lock and one wake-up.
  void push(std::vector<Task>& batch) {
    if (batch.empty()) {
      return;
    }
    QMutexLocker lock(&mutex);
    tasks.insert(tasks.end(), batch.begin(), batch.end());
    batch.clear();
    queued.wakeOne();
  }
  // Waits until every task pushed so far has been done.
  void drain() {
    QMutexLocker lock(&mutex);
    const quint64 target = pushedCount();
    while (doneCount < target) {
      done.wait(&mutex);
    }
  }

private:
  quint64 pushedCount() const { return doneCount + tasks.size() + (busy ? 1 : 0); }
  void finishRunning() {
    {
      QMutexLocker lock(&mutex);
      ending = true;
      queued.wakeOne();
    }
    wait();
  }
  void run() override;

  static QMutex usersMutex;
  static int users;
  static WriterThread* instance;

  QMutex mutex;
  QWaitCondition queued;
  QWaitCondition done;
  std::deque<Task> tasks;
  quint64 doneCount = 0;
  bool busy = false;
  bool ending = false;
};

QMutex WriterThread::usersMutex;
int WriterThread::users = 0;
WriterThread* WriterThread::instance = nullptr;

bool sameStation(const kvtStationInfo& a, const kvtStationInfo& b) {
  return a.hasPosition == b.hasPosition && a.xyz[0] == b.xyz[0] && a.xyz[1] == b.xyz[1] &&
         a.xyz[2] == b.xyz[2] && a.antennaHeight == b.antennaHeight &&
         std::strncmp(a.antennaType, b.antennaType, sizeof a.antennaType) == 0 &&
         std::strncmp(a.antennaSerial, b.antennaSerial, sizeof a.antennaSerial) == 0 &&
         std::strncmp(a.receiverType, b.receiverType, sizeof a.receiverType) == 0 &&
         std::strncmp(a.receiverFirmware, b.receiverFirmware, sizeof a.receiverFirmware) == 0 &&
         std::strncmp(a.receiverSerial, b.receiverSerial, sizeof a.receiverSerial) == 0;
}

// A stream's files seen from the stream: every call is queued for the writer thread, which
// alone uses the files. Records wait at most maxQueued per stream; beyond that whole
// epochs are dropped (an epoch begun is queued whole) and said when the dropping begins
// and when it ends.
class QueuedFiles final : public kvtStreamFiles {
public:
  static constexpr int maxQueued = 20000;
  static constexpr qint64 maxQueuedRaw = 16 * 1024 * 1024;  // bytes of a raw stream

  QueuedFiles(const QByteArray& staID, std::unique_ptr<kvtStreamFiles> files)
      : staID(staID), files(std::move(files)), full(this->files->wantsFullObservations()),
        records(this->files->wantsRecords()), writer(WriterThread::acquire()) {
    batch.reserve(64);
  }
  ~QueuedFiles() override {
    writer->push(batch);
    writer->push({WriterThread::Task::Destroy, this, nullptr, nullptr, 0, 0.0});
    writer->drain();
    WriterThread::release();
  }

  bool wantsFullObservations() const override { return full; }
  void setStation(const kvtStationInfo& info) override {
    if (haveStation && sameStation(info, lastStation)) {
      return;  // told with every block: only a change goes to the files
    }
    lastStation = info;
    haveStation = true;
    {
      QMutexLocker lock(&stationMutex);
      station = info;
    }
    batch.push_back({WriterThread::Task::Station, this, nullptr, nullptr, 0, 0.0});
  }
  void setReconnectFlag(bool flag) override {
    if (flag) {
      writer->push(batch);
      writer->push({WriterThread::Task::Reconnect, this, nullptr, nullptr, 0, 0.0});
    }
  }
  void addRecord(const Observation& obs, bool sampled) override {
    if (!records || !admit(obs.GPSWeek, obs.GPSWeeks)) {
      return;
    }
    if (sampled) {
      batch.push_back({WriterThread::Task::SampledRecord, this, new Observation(obs), nullptr, 0, 0.0});
    } else {
      batch.push_back({WriterThread::Task::Record, this, nullptr, nullptr, obs.GPSWeek, obs.GPSWeeks});
    }
  }
  void addFull(kvtSatObs* obs) override {
    if (!full || !admit(obs->GPSWeek, obs->GPSWeeks)) {
      delete obs;
      return;
    }
    batch.push_back({WriterThread::Task::Full, this, nullptr, obs, 0, 0.0});
  }
  void addRaw(const char* data, qint64 size) override {
    if (queuedRaw.load(std::memory_order_relaxed) + size > maxQueuedRaw) {
      if (droppedBlocks++ == 0) {
        kvtReportFailure(staID + ": raw file behind by " + QByteArray::number(maxQueuedRaw / (1024 * 1024)) +
                         " MiB (the disk does not keep up): blocks are being dropped");
      }
      return;
    }
    if (droppedBlocks > 0) {
      kvtReportFailure(staID + ": raw file caught up, " + QByteArray::number(droppedBlocks) +
                       " blocks were dropped");
      droppedBlocks = 0;
    }
    queuedRaw.fetch_add(size, std::memory_order_relaxed);
    batch.push_back({WriterThread::Task::Raw, this, nullptr, nullptr, 0, 0.0, QByteArray(data, size)});
  }
  void addEphemeris(const kvtEphemeris& eph) override {
    batch.push_back({WriterThread::Task::Ephemeris, this, nullptr, nullptr, 0, 0.0, QByteArray(), new kvtEphemeris(eph)});
  }
  void blockDone() override {
    if (!batch.empty()) {
      batch.push_back({WriterThread::Task::BlockDone, this, nullptr, nullptr, 0, 0.0});
      writer->push(batch);
    }
  }
  void finish() override {
    writer->push(batch);
    writer->push({WriterThread::Task::Finish, this, nullptr, nullptr, 0, 0.0});
    writer->drain();
  }

  // On the writer thread.
  void perform(const WriterThread::Task& task) {
    switch (task.kind) {
      case WriterThread::Task::Record: {
        Observation time;
        time.GPSWeek = task.week;
        time.GPSWeeks = task.weekSeconds;
        files->addRecord(time, false);
        break;
      }
      case WriterThread::Task::SampledRecord:
        files->addRecord(*task.obs, true);
        delete task.obs;
        break;
      case WriterThread::Task::Full:
        files->addFull(task.full);
        break;
      case WriterThread::Task::Raw:
        files->addRaw(task.raw.constData(), task.raw.size());
        queuedRaw.fetch_sub(task.raw.size(), std::memory_order_relaxed);
        return;
      case WriterThread::Task::BlockDone:
        files->blockDone();
        return;
      case WriterThread::Task::Station: {
        kvtStationInfo info;
        {
          QMutexLocker lock(&stationMutex);
          info = station;
        }
        files->setStation(info);
        return;  // no record
      }
      case WriterThread::Task::Reconnect:
        files->setReconnectFlag(true);
        return;
      case WriterThread::Task::Finish:
        files->finish();
        return;
      case WriterThread::Task::Ephemeris:
        files->addEphemeris(*task.eph);
        delete task.eph;
        return;  // not counted among the records
      case WriterThread::Task::Destroy:
        files.reset();  // the files' own close, on the thread that used them
        return;
    }
    queued.fetch_sub(1, std::memory_order_relaxed);
  }

private:
  // Whether the record of this time is queued: an epoch once decided stays decided (its
  // records and full observations alike), a new one is queued while there is room.
  bool admit(int week, double weekSeconds) {
    const long long epoch = (long long)week * 604800LL + (long long)std::floor(weekSeconds + 0.5);
    bool queue = true;
    const auto known = std::find_if(decided.begin(), decided.end(),
                                    [epoch](const Decision& d) { return d.epoch == epoch; });
    if (known != decided.end()) {
      queue = known->queued;
    } else {
      queue = queued.load(std::memory_order_relaxed) < maxQueued;
      decided[nextDecision] = {epoch, queue};
      nextDecision = (nextDecision + 1) % decided.size();
      if (!queue) {
        if (droppedEpochs++ == 0) {
          kvtReportFailure(staID + ": RINEX files behind by " + QByteArray::number(maxQueued) +
                           " records (the disk does not keep up): epochs are being dropped");
        }
      } else if (droppedEpochs > 0) {
        kvtReportFailure(staID + ": RINEX files caught up, " + QByteArray::number(droppedEpochs) +
                         " epochs were dropped");
        droppedEpochs = 0;
      }
    }
    if (queue) {
      queued.fetch_add(1, std::memory_order_relaxed);
    }
    return queue;
  }

  const QByteArray staID;
  std::unique_ptr<kvtStreamFiles> files;  // used on the writer thread only
  const bool full;
  const bool records;
  WriterThread* const writer;
  std::atomic<int> queued{0};  // records handed over, not yet written
  std::atomic<qint64> queuedRaw{0};  // raw bytes handed over, not yet written
  qint64 droppedBlocks = 0;
  std::vector<WriterThread::Task> batch;  // of the block being handed over (stream's thread)
  // The stream's side (its own thread).
  struct Decision {
    long long epoch;
    bool queued;
  };
  std::array<Decision, 4> decided{{{-1, true}, {-1, true}, {-1, true}, {-1, true}}};
  std::size_t nextDecision = 0;
  qint64 droppedEpochs = 0;
  kvtStationInfo lastStation{};
  bool haveStation = false;
  QMutex stationMutex;
  kvtStationInfo station{};  // the latest, for the next Station task
};

void WriterThread::run() {
  QMutexLocker lock(&mutex);
  for (;;) {
    while (tasks.empty() && !ending) {
      queued.wait(&mutex);
    }
    if (tasks.empty()) {
      return;  // ending, and nothing left to do
    }
    const Task task = tasks.front();
    tasks.pop_front();
    busy = true;
    lock.unlock();
    task.files->perform(task);
    lock.relock();
    busy = false;
    ++doneCount;
    done.wakeAll();
  }
}

// The casters as the RINEX files see them: the process-wide source-table cache and a
// request of the streams' own kind for skeleton files, with a deadline and size limits.
class CasterSource final : public kvtRinexSource {
public:
  bool cachedTable(const QUrl& mountPoint, QStringList& table) override {
    return kvtSourceTable::cachedTable(mountPoint.host(), mountPoint.port(), kvtNtripRequest::usesTls(mountPoint), table);
  }
  bool fullTable(const QUrl& mountPoint, QStringList& table, QByteArray& problem) override {
    // A table not cached yet is asked for over TLS when the stream is (in the NTRIP 1
    // form, which the files know no better than).
    return kvtSourceTable::getFullTable(mountPoint.host(), mountPoint.port(), table, false, &problem,
                                        kvtNtripRequest::usesTls(mountPoint)) == 0;
  }
  Fetch fetchLines(const QUrl& url, const std::function<bool(const QByteArray&)>& onLine,
                   QByteArray& problem) override {
    QByteArray noLatitude, noLongitude, noNmea;
    QString msg;
    std::unique_ptr<QTcpSocket> socket(
        kvtNtripRequest::open(url, noLatitude, noLongitude, noNmea, timeOut, msg));
    if (!socket) {
      return kvtSocketWait::stopRequested() ? Fetch::Stopped : Fetch::NoConnection;
    }
    kvtReplyReader reader(socket.get(), limits);
    for (;;) {
      QByteArray line;
      const kvtReplyReader::Status got = reader.readLine(line);
      if (got != kvtReplyReader::Status::Ok &&
          !(got == kvtReplyReader::Status::Closed && !line.isEmpty())) {
        if (reader.failed()) {
          problem = reader.problem();
        }
        break;
      }
      if (!onLine(line) || got == kvtReplyReader::Status::Closed) {
        break;  // enough, or the connection ended inside what was the last line
      }
    }
    return Fetch::Read;
  }

private:
  static constexpr int timeOut = 10000;   // ms, for the request and for every wait for data
  static constexpr int deadline = 30000;  // ms, the whole reply
  // A RINEX header holds a few hundred lines at most; the reply's own header comes on top.
  const kvtReplyReader::Limits limits{256 * 1024, 16 * 1024, deadline, timeOut};
};

}  // namespace

void kvtConnectStreamsToRinex() {
  static CasterSource casters;
  kvtRinexSource::install(&casters);
  kvtStreamFiles::setFactory([](const kvtStreamFiles::Stream& stream) -> std::unique_ptr<kvtStreamFiles> {
    std::unique_ptr<kvtStreamFiles> files;
    if (kvtIsPassThrough(stream.format)) {
      // Raw files go to the working directory when "rnxPath" is empty.
      files = std::make_unique<RawFiles>(stream);
      return std::make_unique<QueuedFiles>(stream.staID, std::move(files));
    }
    kvtSettings settings;
    if (settings.expandedPath(QStringLiteral("rnxPath"), "no RINEX or raw files").isEmpty()) {
      return nullptr;
    }
    if (settings.boundedInt(QStringLiteral("rnxVersion"), 2, 2, 3) == 3) {
      files = std::make_unique<Rinex3Files>(stream);
    } else {
      files = std::make_unique<Rinex2Files>(stream);
    }
    return std::make_unique<QueuedFiles>(stream.staID, std::move(files));
  });
}
