#include "chain/kvtstreamrinex.h"

#include "core/kvtconst.h"
#include "core/kvtsatobs.h"
#include "core/kvtsettings.h"
#include "core/kvtstreamfiles.h"
#include "core/kvtwait.h"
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

#include <QDeadlineTimer>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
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

// A writer thread does the work of the streams' files of one kind in one directory:
// writing, rotating, the user's script, the waits for skeleton downloads. A disk that is
// slow or frozen holds up only the files written there; the streams go on decoding and
// feeding the synchronizer, and what they hand the files meanwhile waits in the thread's
// queue, in order. Files of another kind or directory (another disk, another share) have a
// thread of their own and go on.
class FilesSink;

class WriterThread final : public QThread {
public:
  struct Task {
    enum Kind { Record, SampledRecord, Full, Raw, BlockDone, Station, Reconnect, Finish, Destroy, Ephemeris };
    Kind kind;
    FilesSink* sink;
    Observation* obs;  // SampledRecord: a copy, deleted once handed on
    kvtSatObs* full;   // Full: owned until handed on
    int week;          // Record: the time it moves the files to
    double weekSeconds;
    QByteArray raw = QByteArray();  // Raw: the block
    kvtEphemeris* eph = nullptr;    // Ephemeris: owned until handed on
  };

  // How long a stop waits for a writer that makes no headway: one deadline for all the
  // streams of the writer until it has caught up, so that a frozen disk costs the stop
  // this once, not once per stream.
  static constexpr int stopWaitMs = 5000;

  // The thread of the files of this key (their kind and directory), started with its
  // first user, ended after its last.
  static WriterThread* acquire(const QString& key) {
    QMutexLocker lock(&registryMutex);
    WriterThread*& writer = registry()[key];
    if (writer == nullptr) {
      writer = new WriterThread(key);
      writer->start();
    }
    ++writer->users;
    return writer;
  }
  // A writer whose last user has gone ends once its queue is done. One that is stuck by
  // the stop deadline stays, unused: it writes what it holds should its disk come back, and
  // the next files of its key queue behind that, in order.
  static void release(WriterThread* writer) {
    QMutexLocker lock(&registryMutex);
    if (--writer->users > 0) {
      return;
    }
    if (writer->finishRunning()) {
      registry().erase(writer->key);
      delete writer;
    }
  }

  void push(const Task& task);
  // A stream's tasks of one block, under one lock and one wake-up.
  void push(std::vector<Task>& batch);
  // Waits until every task of the sink pushed so far has been done; false when the stop
  // deadline ran out first.
  bool waitFor(const FilesSink* sink);

private:
  explicit WriterThread(const QString& key) : key(key) {
    setObjectName(QStringLiteral("files writer"));
  }
  // Ends the thread when its queue is done by the stop deadline; else it goes on (false).
  bool finishRunning();
  void run() override;
  void armStopDeadline() {
    if (stopBy.isForever()) {
      stopBy = QDeadlineTimer(stopWaitMs);
    }
  }

  static std::map<QString, WriterThread*>& registry() {
    static std::map<QString, WriterThread*> writers;
    return writers;
  }
  static QMutex registryMutex;  // guards the registry and every writer's users

  const QString key;
  int users = 0;

  QMutex mutex;  // guards what follows, and every sink's pushed and done counts
  QWaitCondition queued;
  QWaitCondition done;
  std::deque<Task> tasks;
  bool ending = false;
  bool exited = false;
  // Armed by the first wait of a stop, disarmed once the queue is empty.
  QDeadlineTimer stopBy{QDeadlineTimer::Forever};
};

QMutex WriterThread::registryMutex;

bool sameStation(const kvtStationInfo& a, const kvtStationInfo& b) {
  return a.hasPosition == b.hasPosition && a.xyz[0] == b.xyz[0] && a.xyz[1] == b.xyz[1] &&
         a.xyz[2] == b.xyz[2] && a.antennaHeight == b.antennaHeight &&
         std::strncmp(a.antennaType, b.antennaType, sizeof a.antennaType) == 0 &&
         std::strncmp(a.antennaSerial, b.antennaSerial, sizeof a.antennaSerial) == 0 &&
         std::strncmp(a.receiverType, b.receiverType, sizeof a.receiverType) == 0 &&
         std::strncmp(a.receiverFirmware, b.receiverFirmware, sizeof a.receiverFirmware) == 0 &&
         std::strncmp(a.receiverSerial, b.receiverSerial, sizeof a.receiverSerial) == 0;
}

// A stream's files as the writer thread holds them. Made by the stream, used by the writer
// thread only from then on but for the counts, and deleted by it with the Destroy task,
// the last of the stream's: a stream that goes never waits for a disk.
class FilesSink {
public:
  explicit FilesSink(std::unique_ptr<kvtStreamFiles> files) : files(std::move(files)) {}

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
        delete this;  // the files' own close, on the thread that used them
        return;
    }
    queued.fetch_sub(1, std::memory_order_relaxed);
  }

  std::unique_ptr<kvtStreamFiles> files;
  std::atomic<int> queued{0};  // records handed over, not yet written
  std::atomic<qint64> queuedRaw{0};  // raw bytes handed over, not yet written
  // Tasks handed to the writer and done by it, under the writer's mutex.
  quint64 pushed = 0;
  quint64 done = 0;
  QMutex stationMutex;
  kvtStationInfo station{};  // the latest, for the next Station task
};

void WriterThread::push(const Task& task) {
  QMutexLocker lock(&mutex);
  tasks.push_back(task);
  ++task.sink->pushed;
  queued.wakeOne();
}

void WriterThread::push(std::vector<Task>& batch) {
  if (batch.empty()) {
    return;
  }
  QMutexLocker lock(&mutex);
  tasks.insert(tasks.end(), batch.begin(), batch.end());
  batch.front().sink->pushed += batch.size();  // a batch is one stream's
  batch.clear();
  queued.wakeOne();
}

bool WriterThread::waitFor(const FilesSink* sink) {
  QMutexLocker lock(&mutex);
  if (sink->done < sink->pushed) {
    armStopDeadline();
  }
  while (sink->done < sink->pushed && !stopBy.hasExpired()) {
    kvtWaitLocked(done, mutex, stopBy);
  }
  return sink->done >= sink->pushed;
}

bool WriterThread::finishRunning() {
  QDeadlineTimer by;
  {
    QMutexLocker lock(&mutex);
    ending = true;
    // Also with an empty queue: the task taken last (a Destroy that closes the files) may be
    // what hangs on the disk. An idle thread ends at once all the same.
    armStopDeadline();
    by = stopBy;  // the thread resets it under the lock
    queued.wakeOne();
  }
  if (wait(by)) {
    QMutexLocker lock(&mutex);  // what the thread did last is seen here (its end under it)
    return true;
  }
  QMutexLocker lock(&mutex);
  if (exited) {
    lock.unlock();
    wait();  // it has just left its loop
    return true;
  }
  ending = false;  // it goes on with the queue, and with whatever comes later
  return false;
}

void WriterThread::run() {
  QMutexLocker lock(&mutex);
  for (;;) {
    while (tasks.empty() && !ending) {
      kvtWaitLocked(queued, mutex);
    }
    if (tasks.empty()) {
      exited = true;
      return;  // ending, and nothing left to do
    }
    const Task task = tasks.front();
    tasks.pop_front();
    lock.unlock();
    task.sink->perform(task);  // a Destroy deletes the sink
    lock.relock();
    if (task.kind != Task::Destroy) {
      ++task.sink->done;
    }
    if (tasks.empty()) {
      stopBy = QDeadlineTimer(QDeadlineTimer::Forever);  // caught up
    }
    done.wakeAll();
  }
}

// A stream's files seen from the stream: every call is queued for the writer thread, which
// alone uses the files. Records wait at most maxQueued per stream; beyond that whole
// epochs are dropped (an epoch begun is queued whole) and said when the dropping begins
// and when it ends. The stream's end waits for its own files only, until the stop
// deadline; what is left then is said.
class QueuedFiles final : public kvtStreamFiles {
public:
  static constexpr int maxQueued = 20000;
  static constexpr qint64 maxQueuedRaw = 16 * 1024 * 1024;  // bytes of a raw stream

  // writerKey: the kind and directory of the files, which choose their writer thread.
  QueuedFiles(const QByteArray& staID, std::unique_ptr<kvtStreamFiles> files,
              const QString& writerKey = QStringLiteral("files"))
      : staID(staID), full(files->wantsFullObservations()), records(files->wantsRecords()),
        sink(new FilesSink(std::move(files))), writer(WriterThread::acquire(writerKey)) {
    batch.reserve(64);
  }
  ~QueuedFiles() override {
    writer->push(batch);
    writer->push({WriterThread::Task::Destroy, sink, nullptr, nullptr, 0, 0.0});
    WriterThread::release(writer);
  }

  bool wantsFullObservations() const override { return full; }
  void setStation(const kvtStationInfo& info) override {
    if (haveStation && sameStation(info, lastStation)) {
      return;  // told with every block: only a change goes to the files
    }
    lastStation = info;
    haveStation = true;
    {
      QMutexLocker lock(&sink->stationMutex);
      sink->station = info;
    }
    batch.push_back({WriterThread::Task::Station, sink, nullptr, nullptr, 0, 0.0});
  }
  void setReconnectFlag(bool flag) override {
    if (flag) {
      writer->push(batch);
      writer->push({WriterThread::Task::Reconnect, sink, nullptr, nullptr, 0, 0.0});
    }
  }
  void addRecord(const Observation& obs, bool sampled) override {
    if (!records || !admit(obs.GPSWeek, obs.GPSWeeks)) {
      return;
    }
    if (sampled) {
      batch.push_back({WriterThread::Task::SampledRecord, sink, new Observation(obs), nullptr, 0, 0.0});
    } else {
      batch.push_back({WriterThread::Task::Record, sink, nullptr, nullptr, obs.GPSWeek, obs.GPSWeeks});
    }
  }
  void addFull(kvtSatObs* obs) override {
    if (!full || !admit(obs->GPSWeek, obs->GPSWeeks)) {
      delete obs;
      return;
    }
    batch.push_back({WriterThread::Task::Full, sink, nullptr, obs, 0, 0.0});
  }
  void addRaw(const char* data, qint64 size) override {
    if (sink->queuedRaw.load(std::memory_order_relaxed) + size > maxQueuedRaw) {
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
    sink->queuedRaw.fetch_add(size, std::memory_order_relaxed);
    batch.push_back({WriterThread::Task::Raw, sink, nullptr, nullptr, 0, 0.0, QByteArray(data, size)});
  }
  void addEphemeris(const kvtEphemeris& eph) override {
    batch.push_back({WriterThread::Task::Ephemeris, sink, nullptr, nullptr, 0, 0.0, QByteArray(), new kvtEphemeris(eph)});
  }
  void blockDone() override {
    if (!batch.empty()) {
      batch.push_back({WriterThread::Task::BlockDone, sink, nullptr, nullptr, 0, 0.0});
      writer->push(batch);
    }
  }
  void finish() override {
    writer->push(batch);
    writer->push({WriterThread::Task::Finish, sink, nullptr, nullptr, 0, 0.0});
    if (writer->waitFor(sink)) {
      return;
    }
    // Still queued: written should the disk come back while the program runs, lost if
    // it ends first.
    const qint64 left = records || full ? sink->queued.load(std::memory_order_relaxed)
                                        : sink->queuedRaw.load(std::memory_order_relaxed);
    QByteArray said = staID + ": " + (records || full ? "RINEX files" : "raw file") + " not closed " +
                      QByteArray::number(WriterThread::stopWaitMs / 1000) +
                      " s after the stream stopped (the disk does not keep up)";
    if (left > 0) {
      said += ", " + QByteArray::number(left) + (records || full ? " records" : " bytes") + " not written";
    }
    kvtReportFailure(said);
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
      queue = sink->queued.load(std::memory_order_relaxed) < maxQueued;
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
      sink->queued.fetch_add(1, std::memory_order_relaxed);
    }
    return queue;
  }

  // All of this is the stream's (its own thread), but what the sink shares.
  const QByteArray staID;
  const bool full;
  const bool records;
  FilesSink* const sink;  // the writer's from the Destroy task on
  WriterThread* const writer;
  qint64 droppedBlocks = 0;
  std::vector<WriterThread::Task> batch;  // of the block being handed over
  struct Decision {
    long long epoch;
    bool queued;
  };
  std::array<Decision, 4> decided{{{-1, true}, {-1, true}, {-1, true}, {-1, true}}};
  std::size_t nextDecision = 0;
  qint64 droppedEpochs = 0;
  kvtStationInfo lastStation{};
  bool haveStation = false;
};

// The writer of a stream's files: one per kind of file and directory. The directory is
// taken as configured (made absolute, not looked up), so that making a stream never waits
// on a share that hangs.
QString writerKey(const char* kind, const QString& directory) {
  return QString::fromLatin1(kind) + QLatin1Char(' ') + QDir(directory).absolutePath();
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
      const QString directory = kvtSettings().expandedPath(QStringLiteral("rnxPath"), "no RINEX or raw files");
      return std::make_unique<QueuedFiles>(stream.staID, std::move(files), writerKey("raw", directory));
    }
    kvtSettings settings;
    const QString directory = settings.expandedPath(QStringLiteral("rnxPath"), "no RINEX or raw files");
    if (directory.isEmpty()) {
      return nullptr;
    }
    if (settings.boundedInt(QStringLiteral("rnxVersion"), 2, 2, 3) == 3) {
      files = std::make_unique<Rinex3Files>(stream);
    } else {
      files = std::make_unique<Rinex2Files>(stream);
    }
    return std::make_unique<QueuedFiles>(stream.staID, std::move(files), writerKey("RINEX", directory));
  });
}
