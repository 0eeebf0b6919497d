#pragma once

#include "core/kvtoutput.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QLockFile>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <memory>

// The files of one stream's RINEX writer, whatever the RINEX version: one file per
// "rnxIntr" interval in "rnxPath", the decision between a new file and continuing an
// existing one ("rnxAppend", or a reconnection), the rotation at the interval's end, the
// user's script ("rnxScript") on every closed file, and the header skeleton (a personal one
// in the RINEX directory, or the caster's public one, looked up in its source table and
// downloaded on a thread of its own). Version 3 files get the long RINEX 3 names, with the
// country code of the stream's source-table entry.
//
// The writer formats its header and epochs itself and hands each unit (an epoch, with the
// header of a new file in front of its first one) to write: a file holds whole units only.
// A file continued ends in a whole header and whole epochs: one cut by a crash is cut back
// to its last whole epoch first, and one without a whole header (empty, say) is begun anew
// (what it held kept beside it, as NAME.damaged).
//
// The settings ("rnxPath", "rnxIntr", "mountPoints", "rnxSkel", "rnxSampl", "rnxAppend",
// "rnxScript") are read when the writer is made; a reload makes new writers.
//
// The station's files in the RINEX directory are locked (a lock file of their own there)
// while a writer has them: a second writer of the same files, in this process or another,
// is refused with a report and tries again at its next file. The lock of a process that is
// gone is taken over.
//
// One thread uses a writer and its files (the chain's RINEX writer thread): nothing of it
// is shared but the skeleton download, whose own thread hands its result over once done.
class kvtRinexFiles {
public:
  // fileType: 'O' observation files; 'N' navigation files (RINEX 3: the mixed one, long
  // name "..._MN.rnx"; RINEX 2: GPS, .yyN) and 'G' (RINEX 2 GLONASS, .yyG). Navigation files
  // take no skeleton; their records are whole units as the epochs of observation files.
  kvtRinexFiles(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format,
                int version, char fileType = 'O');
  // Closes the open file without running the script; a new file none of whose units
  // could be written is removed.
  ~kvtRinexFiles();
  kvtRinexFiles(const kvtRinexFiles&) = delete;
  kvtRinexFiles& operator=(const kvtRinexFiles&) = delete;

  // The long RINEX 3 file name "SSSSMRCCC_S_YYYYDDDHHMM_PPU_FFU_MO.rnx": station (first
  // four characters, upper case, padded with X), monument and receiver "00", country code
  // (three letters or digits, XXX otherwise), data source S (a stream), the interval's
  // start, its period and the sampling interval (samplingMs: 01S for 1 s, 05Z for 5 Hz,
  // 30S, 05M; 00U for none or one without a code). A suffix that tells streams of the same
  // station apart follows the first block.
  static QString longFileName(const QString& station, const QString& countryCode, const QDateTime& start,
                              int periodMinutes, qint64 samplingMs, const QString& suffix = QString());
  // The long name of the mixed navigation file of the same interval:
  // "SSSSMRCCC_S_YYYYDDDHHMM_PPU_MN.rnx" (no sampling interval).
  static QString longNavFileName(const QString& station, const QString& countryCode, const QDateTime& start,
                                 int periodMinutes, const QString& suffix = QString());

  // The time from one epoch of the stream to the next (ms), as the writer sees it: with
  // every epoch kept ("rnxSampl" 0), the long names of the files begun afterwards carry
  // the shortest step under a second seen that is a whole fraction of it (a rate of whole
  // Hz above 1 Hz). Streams are taken as 1 Hz otherwise: a longer step is a gap as often
  // as a rate, and an odd one a time tag off its second.
  void noteEpochStep(qint64 ms) {
    if (ms >= minEpochStepMs && ms < 1000 && 1000 % ms == 0 && (epochStepMs == 0 || ms < epochStepMs)) {
      epochStepMs = ms;
    }
  }
  // Steps shorter than this are time tags of one epoch that differ, not a rate (20 Hz).
  static constexpr qint64 minEpochStepMs = 50;

  // True when the epoch of this nominal time belongs to a later file than the open one.
  bool rotationDue(const QDateTime& nominalTime) const {
    return nextCloseEpoch.isValid() && nominalTime >= nextCloseEpoch;
  }
  // Closes the open file and runs the script on it.
  void closeFile();
  // A file is open (or its opening failed) for the epochs of the current interval.
  bool fileReady() const { return headerWritten; }
  // Opens the file of the interval of the epoch at nominalTime: the existing one continued,
  // or a new one whose header goes with the next unit. False while the opening waits for
  // a download from the caster, which it has started then.
  // following: the file follows one of the same interval that has just been closed (the
  // stream brought what its header could not list): it is always new, and named so that
  // no file in the directory has its name.
  bool openFile(const QDateTime& nominalTime, bool following = false);
  // The open file is new: the next unit starts with its header.
  bool headerDue() const { return headerPending; }
  // Writes the unit whole, or counts it lost when no file could be opened.
  void write(const QByteArray& unit);
  // The end of the run: closes the open file and runs the script on it.
  void finish();
  void setReconnectFlag(bool flag) { reconnectFlag = flag; }

  QString fileName() const { return QFile::decodeName(rinexFileName); }
  QDateTime nextChange() const { return nextCloseEpoch; }

  // A download is running or has ended without being taken over yet.
  bool waitingForSkeleton() const { return download != nullptr; }
  bool downloadDone() const;
  // Takes over the result of a download that has ended, or gives up one still running
  // (saying so, with the number of records held for it, unless quiet).
  void finishDownload(bool giveUp, bool quiet, std::size_t held = 0);

  // The skeleton lines of the new file (empty: none known).
  const QStringList& skeleton() const { return headerLines; }
  // The country code of the file names (XXX until the source table told one).
  QString countryCode() const { return country; }

  const QByteArray& station() const { return stationID; }
  // Program and version, and the user, each in 20 characters.
  const QString& program() const { return programName; }
  const QString& user() const { return userName; }
  // "RTCM_3 host/path" in 60 characters, then "COMMENT".
  QByteArray streamCommentLine() const;
  // The position comment of a stream that sends NMEA positions.
  static QByteArray nmeaCommentLine(const QByteArray& latitude, const QByteArray& longitude);
  // The first skeleton line containing the label, or an empty string.
  QString skeletonLine(const QString& label) const;

  // Says msg in the log (from any thread).
  static void logMessage(const QByteArray& msg);

  // How an existing file is to be continued (see prepareContinuation).
  enum class Continuation { Continue, Anew, Unusable };
  // Makes the existing file end in a whole header and whole epochs of RINEX version
  // (2 or 3): a last epoch cut is cut off, as is anything after the last whole epoch.
  // Anew: it has no whole header (an empty file, a header cut), and is to be begun with
  // one; a file that held bytes is renamed to path + ".damaged" first. Unusable: it could not be read or cut back. What was done is said in the log,
  // the failures on standard error too; label begins each line.
  static Continuation prepareContinuation(const QString& path, int version, const QByteArray& label,
                                          char fileType = 'O');

  // The fixed lines and the labels of RINEX 2 headers, which skeletons hold.
  static const char versionLine2[];
  static const char wavelengthLine[];
  static const char pgmLabel[];
  static const char typesLabel[];
  static const char firstObsLabel[];
  static const char endLabel[];

private:
  void resolveFileName(const QDateTime& t, bool following = false);
  // Takes the lock of the station's files, or says that another writer has it.
  bool takeLock();
  bool readPersonalSkeleton();
  void startDownload(bool wantSkeleton);

  QByteArray stationID;
  QUrl mountPoint;
  QByteArray streamFormat;
  int version;
  char fileType;
  // From the settings, read once.
  QString rinexDir;        // with its separator, or empty
  bool quietDirectory = false;  // rinexDir is the working directory: nothing to report
  QString intervalSetting;
  QString suffix;          // that tells streams of the same station part apart
  QString stationPart;     // as it enters the file names
  int sampling = 0;        // "rnxSampl", s
  qint64 epochStepMs = 0;  // the shortest noted, 0: none yet
  bool append = false;
  std::unique_ptr<QLockFile> lock;  // while this writer has the station's files
  bool lockRefused = false;         // said, until the lock is taken
  QByteArray rinexFileName;
  QByteArray intervalKey;  // the RINEX 2 name of the interval, whatever the version
  kvtOutputFile outStream;
  bool headerPending = false;
  bool headerWritten = false;
  QDateTime nextCloseEpoch;
  QString scriptName;
  QString programName;
  QString userName;
  QString skeletonName;
  QStringList headerLines;
  bool reconnectFlag = false;
  QDate skeletonDate;
  QByteArray skeletonTriedFor;  // the interval whose skeleton download has ended
  QString country = QStringLiteral("XXX");
  bool countryKnown = false;     // the source table was read
  QByteArray countryTriedFor;    // the interval whose look-up has ended
  struct SkeletonDownload;
  std::unique_ptr<SkeletonDownload> download;
};
