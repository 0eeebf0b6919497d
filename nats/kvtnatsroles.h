#pragma once

#include "nats/kvtnats.h"
#include "nats/kvtnatsconsumer.h"
#include "nats/kvtnatspublisher.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <deque>
#include <memory>
#include <vector>

class kvtCaster;
class QTcpSocket;

// The collector role: the retrieval threads run as always, and every record that reaches
// the synchronizer goes to NATS instead of into its epochs, a station-epoch a message. Outlives the synchronizer, so
// that the records the threads hand over while they stop are still published.
class kvtNatsCollector : public QObject {
  Q_OBJECT

public:
  kvtNatsCollector(kvtCaster* caster, const kvtNatsOptions& options);
  ~kvtNatsCollector() override;

  kvtNatsPublisher::Counters counters() const { return publisher->counters(); }

signals:
  void newMessage(QByteArray msg);

private:
  void flushEpoch();
  // The format 2 record of a satellite (every system and signal) to its station-epoch's
  // message: the one of its records when the block had them, else a message of its own.
  void addFullRecord(const char* record);

  std::unique_ptr<kvtNatsPublisher> publisher;
  // A station-epoch gathered from the block being handed over: its records, and its format 2
  // records behind them.
  struct StationEpoch {
    std::vector<Observation> records;
    QByteArray full;
    int fullCount = 0;
    char station[21] = {};
    int week = 0;
    double seconds = 0.0;
  };
  // Those of the block so far, in the order their first record came (the first
  // epochsInUse of them; the rest keep their room for the next blocks).
  std::vector<StationEpoch> epochs;
  size_t epochsInUse = 0;
  StationEpoch& newEpoch(const char* station, int week, double seconds);
};

// Follows an epoch released to the binary port's clients until each client then connected
// has had its bytes taken out of this process (by the kernel): only then would a process
// killed at once still deliver it. A client that goes away (or is cut off) is waited for no
// longer. Epochs are said handed in the order they were released.
class kvtClientsHanded : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;
  // The epochs through this one went to these clients (the others are ignored).
  void released(long through, const QList<QTcpSocket*>& clients);

signals:
  void handed(long through);

private:
  void track(QTcpSocket* socket);
  void check();

  struct Pending {
    long through;
    std::vector<std::pair<QPointer<QTcpSocket>, qint64>> targets;  // bytes written when handed
  };
  std::deque<Pending> pending;
  QHash<QTcpSocket*, qint64> written;  // bytes each client took since it was first seen
};

// The merger's state file: the newest epoch handed to every output. save() puts it in
// place at once, whole (a new file renamed over the old one), which is what a merger killed
// right after finds: a few system calls, no wait for the disk. A thread of its own then
// flushes it to the disk and says saved(), after which its records may be acknowledged:
// after a crash of the machine the file is never older than what was acknowledged.
class kvtMergerStateWriter : public QThread {
  Q_OBJECT

public:
  kvtMergerStateWriter(const QString& path, long savedThrough);
  // Flushes what was saved, then ends.
  ~kvtMergerStateWriter() override;
  void save(long through);
  // Flushes what was saved, ends the thread and returns the newest epoch saved.
  long finish();

signals:
  // On the disk (or the file cannot be written: said in the log and on stderr, and
  // holding nothing back).
  void saved(long through);
  void newMessage(QByteArray msg);
  // A save or a flush that failed: for the log and standard error (kvtReportFailure), once.
  void failure(QByteArray msg);

protected:
  void run() override;

private:
  // Says a failure once, until the step works again (then that is said too).
  void sayOutcome(bool& failing, int error, const QByteArray& again, const QByteArray& cannot);

  QString path;
  QByteArray nativePath;
  QByteArray nativeDir;
  QMutex mutex;
  QWaitCondition wake;
  long written;  // in place (or given up)
  long synced;   // on the disk, said
  bool stopping = false;
  bool failed = false;  // said once until a save works again (the caller's thread)
  bool syncFailed = false;  // the same for the flush to the disk (this thread)
};

// The merger role: no stream of its own; the records of every collector come from NATS into
// the synchronizer, whose outputs are those of a single process. A record is acknowledged
// once its epoch is in every output: written to the ASCII file and out of this process to
// every client of the binary port (or given up as late), and in the state file. The state
// file (statePath, empty: none) keeps the newest such epoch, so that a merger without an
// ASCII file does not send the epochs again after a restart, nor skips one a client never got.
class kvtNatsMerger : public QObject {
  Q_OBJECT

public:
  // writtenThrough: the newest epoch the outputs already hold (see kvtAsciiWrittenThrough
  // and kvtMergerStateRead).
  // asciiPath: the ASCII file (empty: none), whose last epochs tell a record that comes again
  // after a restart from one that was never filed.
  kvtNatsMerger(kvtCaster* caster, const kvtNatsOptions& options, long writtenThrough,
                const QString& statePath = QString(), const QString& asciiPath = QString());
  ~kvtNatsMerger() override;

  kvtNatsConsumer::Counters counters() const { return consumer->counters(); }

signals:
  void newMessage(QByteArray msg);

private slots:
  void slotRecordsReady();

private:
  kvtCaster* caster;
  std::unique_ptr<kvtNatsConsumer> consumer;
  QByteArray fullRecords;  // of the records being filed, at the places in their slot
  kvtClientsHanded* clients;  // child of this object
  std::unique_ptr<kvtMergerStateWriter> state;
};

// The merger's state file: beside the configuration, one per stream and consumer.
QString kvtMergerStatePath(const kvtNatsOptions& options);
// The newest released epoch the state file holds, 0 when there is none; a file that cannot
// be read as one is said in message.
long kvtMergerStateRead(const QString& path, QByteArray* message = nullptr);

// The records of the whole epochs at the end of a synchronized ASCII file (at most the last
// kvtCaster::continueTailLimit bytes are read), as far as its lines tell them (station,
// satellite, week and second); fromEpoch: the epoch before the first one read (every later
// epoch of the file is in records), the newest epoch of the file when none was read.
std::vector<Observation> kvtAsciiFiledRecords(const QString& path, long& fromEpoch);

// The whole-second epoch of the last complete epoch in a synchronized ASCII file, 0 when
// there is none. A file that ends inside an epoch (a process killed while writing it) is cut
// back to its last complete epoch, so that the epoch is written again whole.
long kvtAsciiWrittenThrough(const QString& path, QByteArray* message = nullptr);
