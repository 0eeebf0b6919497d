#pragma once

#include "sync/kvtnats.h"
#include "sync/kvtnatsconsumer.h"
#include "sync/kvtnatspublisher.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class kvtCaster;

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

  std::unique_ptr<kvtNatsPublisher> publisher;
  // The records of one station-epoch gathered from the block being handed over.
  std::vector<Observation> epoch;
};

// The merger role: no stream of its own; the records of every collector come from NATS into
// the synchronizer, whose outputs are those of a single process. A record is acknowledged
// once its epoch is written out (or given up as late). The newest epoch released is kept in
// the state file (statePath, empty: none) after every release, so that a merger without
// an ASCII file does not send the epochs again after a restart.
class kvtNatsMerger : public QObject {
  Q_OBJECT

public:
  // writtenThrough: the newest epoch the outputs already hold (see kvtAsciiWrittenThrough
  // and kvtMergerStateRead).
  kvtNatsMerger(kvtCaster* caster, const kvtNatsOptions& options, long writtenThrough,
                const QString& statePath = QString());
  ~kvtNatsMerger() override;

  kvtNatsConsumer::Counters counters() const { return consumer->counters(); }

signals:
  void newMessage(QByteArray msg);

private slots:
  void slotRecordsReady();

private:
  void saveState(long through);

  kvtCaster* caster;
  std::unique_ptr<kvtNatsConsumer> consumer;
  QString statePath;
  long savedThrough = 0;
  bool saveFailed = false;  // said once until a save works again
};

// The merger's state file: beside the configuration, one per stream and consumer.
QString kvtMergerStatePath(const kvtNatsOptions& options);
// The newest released epoch the state file holds, 0 when there is none; a file that cannot
// be read as one is said in message.
long kvtMergerStateRead(const QString& path, QByteArray* message = nullptr);

// The whole-second epoch of the last complete epoch in a synchronized ASCII file, 0 when
// there is none. A file that ends inside an epoch (a process killed while writing it) is cut
// back to its last complete epoch, so that the epoch is written again whole.
long kvtAsciiWrittenThrough(const QString& path, QByteArray* message = nullptr);
