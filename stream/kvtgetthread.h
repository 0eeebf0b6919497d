#pragma once

#include "core/kvtconst.h"
#include "core/kvtformat2.h"
#include "core/kvtstreamthread.h"
#include "stream/kvtchunked.h"
#include "stream/kvtreaderpool.h"
#include "stream/kvtreconnect.h"
#include "stream/kvtstreamstate.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <functional>
#include <climits>
#include <memory>

class GPSDecoder;
class QAbstractEventDispatcher;
class QSslSocket;
class QTcpSocket;
class kvtStreamFiles;
struct kvtStreamCounters;

// Asks the primary caster on a thread of its own whether it answers again: a primary slow
// to answer never holds up the stream's thread (reading a TLS backup, or ready to leave a
// backup that failed). Calls done when it has the answer; ends at once when stopped.
class kvtPrimaryProbe : public QThread {
public:
  kvtPrimaryProbe(std::function<bool()> ask, std::function<void()> done)
      : ask(std::move(ask)), done(std::move(done)) {}
  ~kvtPrimaryProbe() override;
  std::atomic<bool> answered{false};
  std::atomic<bool> over{false};  // the answer is in

protected:
  void run() override;

private:
  std::function<bool()> ask;
  std::function<void()> done;
};

// Counts by whole-second epoch of the epochs a record can still pass the clock test for
// (within 600 s of the clock): a slot per epoch modulo 2048, holding the rest of the
// epoch's number as a tag. A slot found with another tag belongs to an epoch at least
// 2048 s away, which no record can pass for any more: it starts again at zero. No hash
// look-up per record, no sweep; the slots come in pages of 128 seconds, each taken when
// first met (8 KiB in all once a stream has run for 34 minutes).
class kvtEpochCounts {
public:
  quint16& operator[](long epoch);
  int value(long epoch) const;

private:
  static constexpr int pageBits = 7;
  static constexpr int slotBits = 11;
  struct Slot {
    quint16 tag;
    quint16 count;
  };
  std::unique_ptr<Slot[]> pages[1 << (slotBits - pageBits)];
};

// Fetches one stream from an NTRIP caster on a thread of its own, decodes it and hands
// every plausible observation to the synchronizer and to the stream's files (RINEX).
// Connecting, the answer and reconnection pauses run on the stream's own thread. The
// steady flow of a plain TCP connection is read by the reader pool meanwhile, while this
// thread waits without a socket of its own to watch; over TLS the thread reads it itself.
class kvtGetThread : public kvtStreamThread, private kvtPooledStream {
  Q_OBJECT

public:
  kvtGetThread(const QUrl& mountPoint, const QByteArray& format, const QByteArray& latitude,
               const QByteArray& longitude, const QByteArray& nmea, int iMount, int ntripVersion = 1,
               const QList<QUrl>& backups = {});
  ~kvtGetThread() override;

  // The stack of a stream's thread: waits, the connection, the caster's answer, TLS and
  // the blocks decoded there take a few tens of KiB at most, sanitizers' frames included.
  static constexpr unsigned streamStackBytes = 512u * 1024u;


  QByteArray staID() const override { return staID_; }
  // This stream's running figures, shared with the status endpoint and the window.
  std::shared_ptr<kvtStreamCounters> streamCounters() const { return counters; }

  // The caster the stream comes from now: 0 the entry's own URL, n its n-th backup. Any
  // thread may ask.
  int sourceInUse() const { return currentSource.load(std::memory_order_relaxed); }
  // A source as the log names it: scheme (for TLS), host, port and mountpoint, never the
  // account.
  QByteArray sourceName(int source) const;
  // On a backup, the primary is asked this often (through the clock seam's time-outs)
  // whether it answers again.
  static constexpr int probeIntervalMs = 60000;

  // Asks the thread to end; it wakes from any socket wait or pause and returns from run().
  void stop() override;
  // After the thread has ended: the RINEX writer writes what it holds and closes its file
  // (running the script).
  void finishOutputs() override;
  bool connected() const override;

signals:
  // Once per block of received bytes that decoded into records: nbyte = 120 per record.
  void newBytes(QByteArray staID, double nbyte);
  // (newObs and error: kvtStreamThread)
  void newMessage(QByteArray msg);

protected:
  void run() override;
  // Notes a receiver of newBytes: without one the signal is not emitted at all (its
  // look-up of the receivers touches the object's cold private data for every block).
  void connectNotify(const QMetaMethod& signal) override;

private:
  // One connection attempt: 0 stream accepted, 1 fatal (retrying is useless), -1 retry.
  int initRun();
  void sayUnauthorized(const QByteArray& answer);
  void tryReconnect();
  // The URL of the source in use.
  const QUrl& sourceUrl() const { return sources.at(source); }
  // The first source not yet failed in this round of attempts; -1 when every one has.
  int untriedSource() const;
  // Changes to another source: said in one line, a decoder of its own for the new bytes,
  // and no epoch handed on from the old one is handed on again.
  void useSource(int next, const QByteArray& line);
  // While on a backup: a request to the primary, answered and closed at once. True when
  // the primary answers with its stream.
  bool primaryAnswers();
  // On a backup when the probe time has come: asks the primary (on a probe thread), and
  // marks the change-over once it has answered.
  void probeIfDue();
  void startProbe();
  // Takes the answer of a probe that is over.
  void collectProbe();
  void endProbe();
  // The primary answered: leaves the backup (at an epoch boundary) and connects to it;
  // when that fails after all, the other sources are tried as after any failure.
  void switchBack();
  // The records of a block are newer than every one handed on before a change of source.
  bool afterChangeOver(int week, double weeks) const;
  static qint64 nowMs();
  // At most maxRecordsPerEpoch records of one whole-second epoch go on from this stream:
  // with the clock test this bounds what one stream can make the synchronizer and the
  // RINEX writer hold, whatever its caster sends (records that passed the clock test).
  // The full observations of an epoch are bounded alike (counted apart, said once).
  bool withinEpochLimit(const Observation* obs);
  bool withinEpochLimit(kvtEpochCounts& counts, long epoch, bool say);
  void handleObservations();
  // The format 2 record of a full observation onto fullRecords, with the loss-of-lock
  // indicators of its phases.
  void appendFullRecord(const kvtSatObs& full);
  // The connection carried bytes, but nothing decodable for the data time-out.
  void sayUndecodable();
  // It has handed on a record (or raw bytes) since the thread began.
  bool delivered() const;
  // "Back after reconnecting" when the stream was down after it had delivered.
  void sayBack();
  // Bytes of the stream as they came from the connection: counted, decoded and handed on.
  // False when the stream has ended (its transfer coding broke or ended).
  bool received(const char* data, qint64 size);
  // The accepted plain TCP connection goes to the reader pool until it ends there (its
  // reason said) or the thread is asked to stop. False when the pool cannot take it: the
  // thread then reads it itself.
  bool readInPool();

  // The reader pool's calls (on a pool thread, while this thread waits in readInPool).
  bool poolReceived(const char* data, qint64 size, qint64 nowMs) override;
  void poolClosed() override;
  bool poolDue(qint64 nowMs) override;
  qint64 poolDueMs() const override;
  bool poolStopRequested() const override;
  void poolHandedBack() override;
  void sendGgaInPool();
  // Hands received bytes to the decoder (de-chunked first where the answer said so);
  // false when the stream has ended or its transfer coding broke.
  bool decodeBlock(const char* data, qint64 size);
  // A raw pass-through stream's bytes: what it delivers, to its raw file.
  void passOn(const char* data, qint64 size);
  // The stream asks for the client's position, and again every ggaInterval seconds.
  bool sendsGga() const;
  // The record against the clock's GPS week and second.
  static bool epochIsPlausible(const Observation* obs, int week, double sec);
  static bool epochIsPlausible(int obsWeek, double obsSec, int week, double sec);

  // What every received block reads and writes, side by side: with thousands of streams
  // each one is cold when its bytes come, and every cache line touched is a miss.
  GPSDecoder* decoder = nullptr;
  QByteArray staID_;
  std::shared_ptr<kvtStreamCounters> counters;  // this stream's figures (kvtStats)
  std::unique_ptr<kvtStreamState> state;        // its named state, kept in those figures
  std::unique_ptr<kvtStreamFiles> files;  // its RINEX files, when the chain makes any
  qint64 lastDataMs = -1;     // kvtClock time of the last decodable data; -1: none
  // Records the decoder has made (bytes for the raw pass-through) since the thread began:
  // what shows that a connection carries a stream, not merely bytes.
  qint64 decodedUnits = 0;
  bool passThrough = false;   // the raw pass-through decoder: its bytes are what it delivers
  long completeSent = 0;      // the decoder's newest whole epoch as last handed on
  qint64 downSinceMs = -1;  // when the stream went into reconnecting; -1 while it delivers
  // While the reader pool serves the connection (kvtReaderPool clock, ms): the data
  // deadline and the next GGA line (none: LLONG_MAX).
  qint64 poolDataDueMs = 0;
  qint64 poolGgaDueMs = 0;
  qint64 poolDecodeDueMs = 0;   // the deadline for decodable data
  qint64 poolDecodedSeen = 0;   // decodedUnits when that deadline was set
  int poolTimeoutMs = 0;  // the data time-out, through the clock seam
  int samplingRate = 0;
  // "outFormat" 2: every full observation goes on as a format 2 record (fullRecords, one
  // buffer per block) beside the records.
  bool fullOutput = false;
  // The decoder makes full observations for the RINEX 2.11 writer's loss-of-lock
  // indicators, RINEX 3, and the format 2 records.
  bool wantsFullObservations() const;
  QByteArray fullRecords;
  kvtFormat2Records fullRecordMaker;
  bool chunked = false;       // the current answer's body is in chunked transfer coding
  std::atomic<bool> stopping{false};
  std::atomic<bool> bytesWatched{false};  // newBytes has a receiver (see connectNotify)

  // Epochs (GPS ms) of the newest record handed on, and of the newest handed on before
  // the last change of source (what the new source gives up to it is left out).
  qint64 handedThroughMs = LLONG_MIN;
  qint64 skipThroughMs = LLONG_MIN;
  bool handedRecords = false;  // the last block handed on records: an epoch boundary

  QTcpSocket* socket = nullptr;
  QUrl mountPoint;
  // The entry's URL first, then its backups; the one in use and those that failed in the
  // current round of attempts (a bit each).
  QList<QUrl> sources;
  int source = 0;
  std::atomic<int> currentSource{0};
  quint64 failedThisRound = 0;
  qint64 probeDueMs = -1;  // kvtClock time of the next probe of the primary; -1: none
  qint64 poolProbeDueMs = LLONG_MAX;  // the same on the reader pool's clock
  std::atomic<bool> probeRequested{false};  // the pool asks the thread to probe
  std::atomic<bool> primaryAnswered{false};  // the primary answered: change over
  bool changeOverNow = false;  // the connection was left at an epoch boundary to change over
  std::unique_ptr<kvtPrimaryProbe> probe;  // the probe running
  QByteArray staIDOrig;
  QByteArray format;
  QByteArray latitude;
  QByteArray longitude;
  QByteArray nmea;
  int timeOut = 20000;
  kvtReconnectPolicy reconnect;
  // By kvtClock (ms since the epoch; -1: none): the acceptance of the current connection
  // (its last data: lastDataMs).
  qint64 acceptedMs = -1;
  // More than any receiver tracks: every satellite of every system, twice over.
  static constexpr int maxRecordsPerEpoch = 512;
  kvtEpochCounts recordsPerEpoch;  // records passed on, by whole-second epoch
  kvtEpochCounts fullPerEpoch;     // full observations passed on, by whole-second epoch
  int iMount = 0;
  bool formatUnknown = false;  // an accepted connection found no decoder for the format
  qint64 startAtMs = 0;  // when run() may make its first attempt (see the constructor)
  int ntripVersion = 1;
  int ggaInterval = 0;        // seconds between GGA lines; 0: only with the request
  QElapsedTimer ggaClock;     // since the last GGA line
  kvtChunkDecoder chunks;
  QByteArray payload;         // de-chunked bytes, reused for every block
  int connectionNo = 0;       // counts the requests made


  QByteArray block;  // receive buffer, reused for every block

  // While the reader pool serves the connection: its descriptor, a GGA line the socket did
  // not take whole.
  int pooledFd = -1;
  QByteArray ggaUnsent;
  std::atomic<bool> handedBack{false};

  // The thread's dispatcher while run() is active, for stop() to wake it.
  QMutex wakeMutex;
  QAbstractEventDispatcher* dispatcher = nullptr;
  QAbstractEventDispatcher* ownDispatcher = nullptr;
  std::atomic<bool> ran{false};  // run() was entered
};
