#pragma once

#include "core/kvtconst.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QTimer>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class kvtOutputFile;
class QTcpServer;
class QTcpSocket;
class kvtStreamThread;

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

  // The orderly end of a run: stops the threads and waits for them, files the records
  // still on their way, releases every epoch held back to the outputs and lets every
  // RINEX writer write what it holds and close its file. Nothing is lost.
  void stopAndRelease();

  // Connects the thread's records and its failure to this synchronizer and takes it over.
  void addGetThread(kvtStreamThread* getThread);
  // The orderly end of these streams while the others go on (a reload that dropped or
  // changed their entries): the threads are stopped and waited for, their records still on
  // their way are filed (released with their epochs as usual), their RINEX writers close
  // their files, and the threads are deleted. Not counted as failures.
  void removeGetThreads(const QList<kvtStreamThread*>& threads);
  int numStations() const;

  // The outputs and timing read anew (a reload), while the threads, the epochs held back
  // and whatever did not change go on: an unchanged ASCII file stays open, an unchanged
  // port keeps its clients. A changed file or port is closed and the new one opened as at
  // construction; "waitTime" and "rnxSampl" are read again.
  void reconfigure(const QString& outFileName, int port);

  // Where a continued ASCII file is to be cut so that it ends with a whole epoch (the end
  // of its last "C" line), given its size: size itself when it ends so already, an earlier
  // length when it ends in a cut epoch (a process that died while writing). At most
  // continueTailLimit bytes at its end are read. -1 when that cannot be made out (no
  // epoch's end within them, or text behind the last one that no epoch begins with), with
  // the reason in problem; such a file is not written to.
  static qint64 asciiContinueAt(const QString& path, qint64 size, QByteArray* problem);
  static constexpr qint64 continueTailLimit = 16 * 1024 * 1024;

  // Records go to the sink (which takes them over) instead of into the epochs: a collector
  // sends them on rather than writing outputs of its own. blockEnd (may be empty) is called
  // after the last record of each block a stream handed over.
  void setRecordSink(std::function<void(Observation*)> sink, std::function<void()> blockEnd = {});
  // With a record sink: the format 2 records of each block go to this one (the station
  // stamped into them; the bytes are valid for the call only), after the block's records and
  // before its blockEnd.
  void setFullRecordSink(std::function<void(const char* record)> sink);
  // The newest whole-second epoch released so far (0: none yet).
  long releasedThrough() const;
  // Release by the clock (on by default) suits records that come as the streams deliver
  // them. A source that delivers in bursts after outages (records read back from a
  // queue) turns it off: an epoch then leaves only when a record waitTime seconds newer
  // has come.
  void setClockRelease(bool on);
  // Release at completeness (on by default, "epochRelease" not "wait"): an epoch leaves as
  // soon as every station expected for it has delivered it whole (below); the wait rule
  // stays the bound. Off, an epoch leaves by the wait rule alone. Records from elsewhere
  // than the streams' threads (the NATS merger's) turn it off.
  void setCompletionRelease(bool on);
  // A record of this epoch is known to be on its way behind every record filed so far: the
  // epochs release as if it had been filed (nothing before anything has been filed, nor for
  // an epoch too far ahead of the clock).
  void newerEpochArrived(long epoch);

  // A binary client with more unsent bytes than this, or than three of the epoch being
  // written when that is more (an epoch of thousands of streams is megabytes), is cut off:
  // a client that does not read must neither exhaust memory nor hold back the others.
  static constexpr qint64 maxClientBacklog = 4 * 1024 * 1024;

  // A record whose epoch lies more than this ahead of the system clock is thrown away: it
  // would move the newest epoch, and with it the release of every stream, into the future,
  // so that the records of the streams that keep time came too late. The streams carry GPS
  // time while the clock is UTC read as GPS time: a record that keeps time is ahead of it
  // by the leap seconds (18 s since 2017), and the rest leaves room for a clock that is off.
  static constexpr long maxAheadSeconds = 60;
  // The records of a stream thrown away as ahead are said at most once a minute.
  static constexpr qint64 aheadReportMs = 60000;

signals:
  void getThreadErrors();
  // Every epoch up to and including this one has been released (or given up).
  void epochsReleased(long throughEpoch);
  void newMessage(QByteArray msg);

public slots:
  // Files the records of one decoded block (they belong to the synchronizer from here on)
  // and releases every epoch that is due. At most one late-epoch message per block.
  // completeThrough: the newest whole-second epoch of which the station has delivered every
  // record with this block or before; 0 when its stream tells no such thing.
  // fullRecords: the block's full observations as format 2 records (core/kvtformat2.h),
  // which "outFormat" 2 writes in place of the records; without them (a source that gives
  // only records) the records are written in that format, with what they hold.
  void newObs(QByteArray staID, QList<Observation*> obsList, long completeThrough = 0,
              QByteArray fullRecords = QByteArray());
  // The same for one record; firstObs: it is the front of its block (only then is its
  // lateness reported).
  void newObs(QByteArray staID, bool firstObs, Observation* obs);
  // Thread-safe, called on the retrieval threads: the block waits in an inbox that the
  // synchronizer's thread empties, in order of arrival, through newObs(staID, obsList).
  // Only a block that finds the inbox idle posts an event; while a burst goes on, its
  // blocks are filed a millisecond's worth at a time, so a burst of blocks from many
  // streams wakes that thread a few times, not once per block.
  void queueObs(QByteArray staID, QList<Observation*> obsList, long completeThrough = 0,
                QByteArray fullRecords = QByteArray());

private slots:
  void slotGetThreadError(QByteArray staID);
  void slotNewConnection();

private slots:
  void slotReleaseDue();
  // Files every block waiting in the inbox.
  void drainInbox();

private:
  // One epoch's records as the binary port sends them, built while they are filed (the
  // record is in the cache then) so that the release only sends: A, then B and the
  // record's image for each record, newest first, then C. The buffer fills from its end
  // towards its front: bytes [front - 1, capacity) are the epoch once A is put at
  // front - 1 and C at capacity - 1. The ASCII lines are formatted from the same images.
  // A record is given back as soon as its image is made.
  struct EpochImages {
    std::unique_ptr<char[]> bytes;  // uninitialised: only the part in use is touched
    size_t capacity = 0;
    size_t front = 0;
    size_t count = 0;    // records filed, also of an epoch that keeps no images
    size_t imaged = 0;   // records of which an image was made
    bool sampled = false;  // the epoch goes to the outputs (images only when one is open)
    int format = 1;        // of its images ("outFormat" when the epoch was begun)
  };
  using EpochMap = std::map<long, EpochImages>;
  static constexpr size_t imageStep = 1 + sizeof(Observation);
  // Room for one more image of step bytes (the B included) in front of those made; grows
  // the buffer when it is full.
  static char* imageRoom(EpochImages& images, size_t step = imageStep);
  // Empties the buffer for the next epoch, keeping its room.
  static void clearImages(EpochImages& images);

  // The station name as it is stamped into the records: a terminated name of at most 20
  // characters, zeros behind it.
  using Stamp = char[sizeof(Observation::StatID)];
  static void makeStamp(const QByteArray& staID, Stamp& stamp);

  enum class Filing { Filed, Late, Ahead };
  // Stamps the station name into the record and files it (the record is taken: given to
  // the sink, or its image made and the record deleted); Late or Ahead (record not
  // taken) when its epoch was released already or lies too far ahead of the clock.
  Filing fileRecord(const Stamp& stamp, Observation* obs);
  // The same for a format 2 record (copied; the station stamped into the copy).
  Filing fileFullRecord(const Stamp& stamp, const char* record);
  // The epoch's images to add a record of this epoch to (created when new); null, with the
  // reason in filing, when the record is too late or too far ahead.
  EpochImages* epochOf(long epoch, Filing& filing);
  void reportLate(const QByteArray& staID, double gpsWeeks);
  // Counts the records of the station thrown away as ahead of the clock and says them,
  // the first at once, then at most once a minute with those counted meanwhile.
  void reportAhead(const QByteArray& staID, int count, long newestEpoch);
  // Releases what is due by the newest record and by the clock and arms the timer for
  // the next pending epoch.
  void releaseDue();
  void dumpEpochs(long minSecond, long maxSecond);

  // Release at completeness. A station is expected for epoch E while it is connected and
  // has delivered a record of one of the waitSeconds epochs before E (or of E itself or
  // later); it holds E until it says E whole (doneThrough >= E). A station whose stream
  // never says so (RTCM 2) therefore holds every epoch to the wait rule, as do records
  // filed without a station's word (the single-record form).
  struct StationState {
    kvtStreamThread* thread = nullptr;  // null: records not from a registered thread
    long lastEpoch = 0;     // newest epoch of its records; 0 none
    long doneThrough = 0;   // newest epoch it has said whole; 0 none
    bool gone = false;      // failed for good
    bool holding = false;   // counted in stationsHolding
  };
  bool holds(const StationState& station, long epoch) const;
  // After a block of the station: its newest record's epoch (0 none) and its word.
  void noteStation(const QByteArray& staID, long newestRecord, long completeThrough);
  // The newest epoch up to which every epoch is complete (lastDumpedSecond when the next
  // is not).
  long completeThrough();
  // Counts the stations holding the epoch after lastDumpedSecond anew.
  void countHolding();
  // Add the record to the ASCII epoch being formatted; the release walk hands each whole
  // epoch to its output at once.
  void appendAscii(const Observation& obs, bool firstOfEpoch, bool lastOfEpoch);
  // The same for a format 2 record.
  void appendFullAscii(const char* record, bool firstOfEpoch, bool lastOfEpoch);
  // The record's line through the general formatting, for values that need it.
  static void appendAsciiSlowly(const Observation& obs, QByteArray& out);
  // Room for bytes more behind the epoch's text (asciiLength), where the lines are
  // formatted in place.
  char* asciiRoom(size_t bytes);
  // One epoch's bytes to every binary client.
  void writeBinary(const char* data, qint64 size);
  void dropClient(QTcpSocket* socket);
  // The outputs and the timing as configured (construction and reconfigure).
  void openAscii(const QString& outFileName);
  void openPort(int port);
  void closePort();
  void readTiming();

  std::unique_ptr<kvtOutputFile> asciiFile;
  QString asciiConfigured;  // "outFile" as given (empty: no ASCII file)
  // Records too late for their epoch are said only when an output is configured.
  bool reportLateEpochs = false;
  // The lines of the epoch being released, A to C: asciiLength bytes, in a buffer that
  // keeps its size from epoch to epoch.
  std::vector<char> asciiEpoch;
  size_t asciiLength = 0;
  int binaryPort;
  // Records not yet released, by whole-second epoch.
  EpochMap epochMap;
  // Map nodes of released epochs, the first few kept with their buffers' room: filing
  // allocates nothing once the first few epochs have passed.
  std::vector<EpochMap::node_type> spareEpochs;
  long lastDumpedSecond;
  // The newest epoch filed and when (on releaseClock) its first record came. An epoch E
  // is due once a record of E + waitSeconds has come or, by the clock, once
  // E + waitSeconds - newestEpoch seconds have passed since then: the last epochs are
  // released when the streams fall silent, and a quiet moment delays nothing.
  long newestEpoch = 0;
  qint64 newestSinceMs = 0;
  QElapsedTimer releaseClock;
  QTimer* releaseTimer = nullptr;  // child of this object
  qint64 armedDueMs = -1;
  bool clockRelease = true;
  bool completionRelease = true;   // "epochRelease" as configured
  bool completionAllowed = true;   // setCompletionRelease
  QHash<QByteArray, StationState> stations;
  int stationsHolding = 0;
  long holdingCountedFor = 0;      // the epoch stationsHolding was counted for; 0 none
  QTcpServer* tcpServer = nullptr;  // child of this object; the clients are its children
  QList<QTcpSocket*> clientSockets;
  QList<QByteArray> stationIDs;
  QList<kvtStreamThread*> getThreads;
  QList<kvtStreamThread*> failedThreads;  // their station ID is gone from stationIDs
  int samplingInterval;
  int waitSeconds;
  int outputFormat = 1;  // "outFormat": 1 the 120-byte records, 2 every system and signal
  struct AheadReport {
    qint64 saidMs = 0;  // clock time of the last line
    qint64 count = 0;   // records thrown away since
  };
  QHash<QByteArray, AheadReport> aheadReports;  // only of stations that sent such records
  // All of the synchronizer's state but the inbox belongs to its own thread (the one it was
  // made on): filing, release and output run there, so no lock is held across the ASCII
  // write or a client's send. The streams' threads reach it only through the inbox.
  void assertOwnThread() const { Q_ASSERT(QThread::currentThread() == thread()); }
  struct Block {
    QByteArray staID;
    QList<Observation*> records;
    long completeThrough = 0;
    QByteArray fullRecords;
  };
  QMutex inboxMutex;
  std::vector<Block> inbox;     // blocks on their way, in order of arrival
  std::vector<Block> draining;  // the ones being filed; swapped with the inbox
  bool drainPosted = false;  // an event or the hold timer will empty the inbox
  QTimer* inboxTimer = nullptr;  // child of this object
  static constexpr int inboxHoldMs = 1;
  bool closing = false;
  std::function<void()> blockEndSink;
  std::function<void(const char*)> fullRecordSink;
  std::function<void(Observation*)> recordSink;  // set in the destructor: late queued records are only deleted
};
