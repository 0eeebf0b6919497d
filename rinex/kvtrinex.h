#pragma once

#include "core/kvtconst.h"
#include "core/kvtsatobs.h"
#include "core/kvtoutput.h"
#include "rinex/kvtlaterecords.h"
#include "core/kvtlossoflock.h"
#include "rinex/kvtrinexfiles.h"

#include <QList>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <vector>

// Writes one stream's observations into RINEX 2.11 observation files, one file per
// interval, and runs the user's script on every closed file.
//
// Used by the stream's retrieval thread only: it hands over copies of its records with
// deepCopy and asks for everything due with dumpEpoch after every record.
class kvtRinex {
public:
  kvtRinex(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format,
           const QByteArray& latitude, const QByteArray& longitude, const QByteArray& nmea);
  // Closes the open file without running the script; pending copies are dropped.
  ~kvtRinex();
  kvtRinex(const kvtRinex&) = delete;
  kvtRinex& operator=(const kvtRinex&) = delete;

  // The full observations of the block whose records the next deepCopy calls take (the
  // decoder gives both, in the same order): the lock times, half-cycle flags and
  // loss-of-continuity counts of their phases give the loss-of-lock indicators of the
  // records' L1 and L2. The list and its observations stay as they are until endBlock.
  void beginBlock(const QList<kvtSatObs*>& full) {
    block = &full;
    blockNext = 0;
  }
  void endBlock() { block = nullptr; }
  // Keeps a copy of the record until its epoch is complete; a record of an epoch written
  // already (or of an earlier one) is too late: left out and counted in the log.
  void deepCopy(const Observation* obs);
  // Writes every copy of an epoch before the exact time (GPS week and second of week) of
  // the record just received, copied or not: one epoch record per exact epoch.
  void dumpEpoch(int week, double weekSeconds);
  void setReconnectFlag(bool flag);
  // What the stream told about its station (RTCM 3 1005-1033): a new file without a skeleton
  // shows it in its REC #, ANT #, APPROX POSITION and ANTENNA: DELTA lines. A stream that
  // tells it (the thread gives it with every block) has the header of a new file held back,
  // with its epochs, until position, antenna and receiver are known or the epochs span
  // stationWaitUs: the station messages mostly come some seconds after the first epoch.
  void setStation(const kvtStationInfo& info) {
    station = info;
    stationTold = true;
  }
  static constexpr long long stationWaitUs = 30000000;
  // The end of the run: writes every copy still held, epoch by epoch, then closes the open
  // file and runs the script on it as on every closed file.
  void finish();

  // A public skeleton is being downloaded (on a thread of its own): the epochs due
  // meanwhile are held and written once the download has ended, by the next dumpEpoch.
  bool waitingForSkeleton() const;

  // Copies held at most: a download that outlasts them is given up (the held epochs go
  // under the header known so far), and beyond them further copies are dropped.
  static constexpr std::size_t maxPendingObs = 20000;

private:
  // Adds the header lines of a new file whose first epoch is at exactTime to the unit.
  void composeHeader(const QDateTime& exactTime);

  // The full observation of the record in the block, nullptr when it has none.
  const kvtSatObs* fullObservationOf(const Observation& obs);
  QByteArray programLine() const;
  QByteArray firstEpochLine(const QDateTime& exactTime) const;
  // Adds the line and its line end to the unit being formatted.
  void writeLine(const char* text, int size);
  void writeLine(const QByteArray& line) { writeLine(line.constData(), int(line.size())); }
  void writeObservation(const Observation& obs);
  // One epoch record of copies that share their exact time, in the order received. False
  // when nothing was written because the file waits for its skeleton or its station data.
  bool writeEpoch(std::vector<Observation*>::iterator begin,
                  std::vector<Observation*>::iterator end);

  QByteArray stationID;
  std::vector<Observation*> pendingObs;
  std::vector<Observation*> dueObs;    // of the dumpEpoch call running, kept for reuse
  // Copies written, kept for the next epoch's records: a stream's retrieval thread copies
  // every record, and allocating each copy anew would keep its heap in constant churn.
  std::vector<Observation*> spareObs;
  static constexpr std::size_t maxSpareObs = 128;  // above the records of a full epoch
  std::vector<const Observation*> epochObs;  // of the epoch record being written
  kvtRinexFiles files;  // receive whole epochs (a new file's header with its first)
  QByteArray unit;      // the epoch being formatted (empty between epochs)
  QByteArray latitude;
  QByteArray longitude;
  QByteArray nmea;
  kvtStationInfo station{};
  const QList<kvtSatObs*>* block = nullptr;  // of beginBlock
  qsizetype blockNext = 0;  // where the next record's full observation is looked for
  kvtLossOfLock lossOfLock;  // of the L1 and L2 series of the copies kept
  long long lastWrittenUs;   // exact time of the last epoch record written
  kvtLateRecords late;
  bool stationTold = false;
  long long holdSinceUs;    // the first epoch held for the station's data; min: none held
  bool releaseHeld = false;  // at the end of the run: nothing more is waited for
  bool pendingFullSaid = false;
  int lastDumpWeek = 0;  // of the last dumpEpoch call
  double lastDumpSeconds = 0.0;
};
