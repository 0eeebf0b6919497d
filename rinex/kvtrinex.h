#pragma once

#include "app/kvtconst.h"
#include "app/kvtoutput.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QStringList>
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

  // Keeps a copy of the record until its epoch is complete.
  void deepCopy(const Observation* obs);
  // Writes every copy of an epoch before the exact time (GPS week and second of week) of
  // the record just received, copied or not: one epoch record per exact epoch.
  void dumpEpoch(int week, double weekSeconds);
  void setReconnectFlag(bool flag);

private:
  // Sets rinexFileName, nextCloseEpoch and skeletonName for the file that starts at the
  // nominal time t.
  void resolveFileName(const QDateTime& t);
  void closeFile();
  // Opens the file for the epoch (appending or new); a new file gets its header with the
  // first epoch written into it.
  void writeHeader(const QDateTime& exactTime, const QDateTime& nominalTime);
  // Adds the header lines of a new file whose first epoch is at exactTime to the unit.
  void composeHeader(const QDateTime& exactTime);
  void readSkeleton();
  bool downloadSkeleton();

  QByteArray programLine() const;
  QByteArray firstEpochLine(const QDateTime& exactTime) const;
  QByteArray streamCommentLine() const;
  // Adds the line and its line end to the unit being formatted.
  void writeLine(const char* text, int size);
  void writeLine(const QByteArray& line) { writeLine(line.constData(), int(line.size())); }
  void writeObservation(const Observation& obs);
  // One epoch record of copies that share their exact time, in the order received.
  void writeEpoch(std::vector<Observation*>::iterator begin,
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
  QDate skeletonDate;
  QMutex mutex;
};
