#pragma once

#include "core/kvtconst.h"

#include <QByteArray>
#include <QList>
#include <QThread>

// A stream's thread as the synchronizer sees it: it hands on the records it decodes,
// says when it has failed for good, and can be stopped and its files finished. The
// synchronizer knows nothing of how the stream is fetched.
class kvtStreamThread : public QThread {
  Q_OBJECT

public:
  using QThread::QThread;

  virtual QByteArray staID() const = 0;
  // Asks the thread to end; it wakes from any wait and returns from run().
  virtual void stop() = 0;
  // After the thread has ended: its files write what they hold and close.
  virtual void finishOutputs() = 0;
  // Whether the stream is connected now (any thread may ask): a stream that reconnects
  // sends nothing the synchronizer should wait for.
  virtual bool connected() const { return true; }

signals:
  // The records decoded from one block, in the decoder's order; they belong to the
  // receiver from here on. completeThrough: the newest whole-second epoch of which the
  // stream has delivered every record with this block or before (0: the stream tells none).
  // fullRecords: with "outFormat" 2, the block's full observations as format 2 records one
  // after another (core/kvtformat2.h), else empty.
  void newObs(QByteArray staID, QList<Observation*> obsList, long completeThrough, QByteArray fullRecords);
  // The stream has failed for good (refused credentials, unknown format).
  void error(QByteArray staID);
};
