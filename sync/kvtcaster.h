#pragma once

#include "app/kvtconst.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class kvtOutputFile;
class QTcpServer;
class QTcpSocket;
class kvtGetThread;

// The epoch synchronizer: files the records of all streams by whole-second epoch, holds
// each epoch back "waitTime" seconds for slower streams, then writes it to the ASCII file
// and to every client of the binary port. It owns the retrieval threads handed to it.
class kvtCaster : public QObject {
  Q_OBJECT

public:
  // outFileName: "outFile" as configured (empty: no ASCII file); port: "outPort" (0: no
  // binary port).
  kvtCaster(const QString& outFileName, int port);
  // Stops, waits for and deletes the threads; pending records go without output.
  ~kvtCaster() override;

  // Connects the thread's records and its failure to this synchronizer and takes it over.
  void addGetThread(kvtGetThread* getThread);
  int numStations() const;

  // Records go to the sink (which takes them over) instead of into the epochs: a collector
  // sends them on rather than writing outputs of its own.
  void setRecordSink(std::function<void(Observation*)> sink);
  // The newest whole-second epoch released so far (0: none yet).
  long releasedThrough() const;

  // A binary client with more unsent bytes than this is cut off: a client that does not
  // read must neither exhaust memory nor hold back the others.
  static constexpr qint64 maxClientBacklog = 4 * 1024 * 1024;

signals:
  void getThreadErrors();
  // Every epoch up to and including this one has been released (or given up).
  void epochsReleased(long throughEpoch);
  void newMessage(QByteArray msg);

public slots:
  void newObs(QByteArray staID, bool firstObs, Observation* obs);

private slots:
  void slotGetThreadError(QByteArray staID);
  void slotNewConnection();

private:
  void dumpEpochs(long minSecond, long maxSecond);
  // Adds the record to the epoch being formatted; writeEpoch hands the whole epoch to
  // every output at once.
  void addRecord(const Observation& obs, bool firstOfEpoch, bool lastOfEpoch);
  void writeEpoch();
  void appendAscii(const Observation& obs, bool firstOfEpoch, bool lastOfEpoch);
  void appendBinary(const Observation& obs, bool firstOfEpoch, bool lastOfEpoch);
  void writeBinary();
  void dropClient(QTcpSocket* socket);

  std::unique_ptr<kvtOutputFile> asciiFile;
  QByteArray asciiEpoch;   // the lines of the epoch being released, A to C
  QByteArray binaryEpoch;  // its bytes for the binary clients, A to C
  int binaryPort;
  std::multimap<long, Observation*> epochMap;  // equal keys in order of arrival
  long lastDumpedSecond;
  QTcpServer* tcpServer = nullptr;  // child of this object; the clients are its children
  QList<QTcpSocket*> clientSockets;
  QList<QByteArray> stationIDs;
  QList<kvtGetThread*> getThreads;
  int samplingInterval;
  int waitSeconds;
  QMutex mutex;
  bool closing = false;
  std::function<void(Observation*)> recordSink;  // set in the destructor: late queued records are only deleted
};
