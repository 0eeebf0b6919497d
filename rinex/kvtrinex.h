#pragma once

#include "app/kvtconst.h"
#include "app/kvtsatobs.h"
#include "app/kvtoutput.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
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

  // Keeps a copy of the record until its epoch is complete.
  void deepCopy(const Observation* obs);
  // Writes every copy of an epoch before the exact time (GPS week and second of week) of
  // the record just received, copied or not: one epoch record per exact epoch.
  void dumpEpoch(int week, double weekSeconds);
  void setReconnectFlag(bool flag);
  // What the stream told about its station (RTCM 3 1005-1033): a new file without a skeleton
  // shows it in its REC #, ANT #, APPROX POSITION and ANTENNA: DELTA lines.
  void setStation(const kvtStationInfo& info) { station = info; }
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
  // Sets rinexFileName, nextCloseEpoch and skeletonName for the file that starts at the
  // nominal time t.
  void resolveFileName(const QDateTime& t);
  void closeFile();
  // Opens the file for the epoch (appending or new); a new file gets its header with the
  // first epoch written into it. False while the new file waits for a skeleton download,
  // which it has started then.
  bool writeHeader(const QDateTime& exactTime, const QDateTime& nominalTime);
  // Adds the header lines of a new file whose first epoch is at exactTime to the unit.
  void composeHeader(const QDateTime& exactTime);
  // Reads the personal skeleton into headerLines; false when there is none to read.
  bool readPersonalSkeleton();
  // Takes over the result of a download that has ended, or gives up one still running
  // (saying so unless quiet).
  void finishDownload(bool giveUp, bool quiet);

  QByteArray programLine() const;
  QByteArray firstEpochLine(const QDateTime& exactTime) const;
  QByteArray streamCommentLine() const;
  // Adds the line and its line end to the unit being formatted.
  void writeLine(const char* text, int size);
  void writeLine(const QByteArray& line) { writeLine(line.constData(), int(line.size())); }
  void writeObservation(const Observation& obs);
  // One epoch record of copies that share their exact time, in the order received. False
  // when nothing was written because the file waits for its skeleton.
  bool writeEpoch(std::vector<Observation*>::iterator begin,
                  std::vector<Observation*>::iterator end);

  QByteArray stationID;
  QByteArray rinexFileName;
  std::vector<Observation*> pendingObs;
  std::vector<Observation*> dueObs;    // of the dumpEpoch call running, kept for reuse
  std::vector<const Observation*> epochObs;  // of the epoch record being written
  kvtOutputFile outStream;  // receives whole epochs (a new file's header with its first)
  QByteArray unit;          // the epoch being formatted
  bool headerPending = false;  // a new file whose header is not in it yet
  QStringList headerLines;
  bool headerWritten = false;
  QDateTime nextCloseEpoch;
  QString scriptName;
  QUrl mountPoint;
  QString programName;
  QString userName;
  QString skeletonName;
  QByteArray streamFormat;
  QByteArray latitude;
  QByteArray longitude;
  QByteArray nmea;
  bool reconnectFlag = false;
  kvtStationInfo station{};
  QDate skeletonDate;
  QByteArray skeletonTriedFor;  // the new file whose download has ended (one per file)
  struct SkeletonDownload;
  std::unique_ptr<SkeletonDownload> download;
  bool pendingFullSaid = false;
  int lastDumpWeek = 0;  // of the last dumpEpoch call
  double lastDumpSeconds = 0.0;
  QMutex mutex;
};
