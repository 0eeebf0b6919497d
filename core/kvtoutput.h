#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>

// Number formatting for everything written to files, sockets and the log: printf-style,
// always in the C locale (a point as decimal mark), whatever locale the process runs in.
// The locale is switched for the calling thread only, for the duration of the call.
int kvtFormatC(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends the formatted text to out (never cut, however long).
void kvtAppendC(QByteArray& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends value as "%*.*f" with this width and precision would in the C locale, with the
// same characters in every case, but without the general formatter for the values that
// observation files hold (|value| * 10^precision below 2^53, precision 0 to 9, not within
// rounding error of a tie); every other value goes through the general formatter.
void kvtAppendFixed(QByteArray& out, double value, int width, int precision);
// Appends value as "%*d" (zeroPad: "%0*d") would.
void kvtAppendInt(QByteArray& out, int value, int width = 0, bool zeroPad = false);

// The same two into a character buffer with room for kvtPutMaxChars characters, for
// widths up to kvtPutMaxWidth; they return the end of the text, which is at most
// kvtPutMaxWidth characters or the number's own length. The characters behind that end,
// up to kvtPutMaxChars, may be overwritten. kvtPutFixed returns null (and writes
// nothing) for a value that needs the general formatter: the caller then takes
// kvtAppendFixed.
constexpr int kvtPutMaxWidth = 32;
constexpr int kvtPutMaxChars = 64;
char* kvtPutFixed(char* out, double value, int width, int precision);
char* kvtPutInt(char* out, int value, int width = 0, bool zeroPad = false);

// The system's text for an error number, as the log shows it.
QByteArray kvtErrorText(int errorNumber);

// Makes sure that the output directory dir is there and writable: a missing one is created
// (mode 0755 less the umask, with its missing parents) with a log line. A directory that
// cannot be created or written is reported once, in the log and on standard error, until
// it is found usable again. label names it in the messages ("RINEX directory").
bool kvtEnsureDirectory(const QString& dir, const QByteArray& label);

// An output file that receives whole units (an epoch, a line, a block) or nothing.
//
// Each unit is handed to the kernel in one write and is on its way to the disk when write
// returns (there is no buffer in the process). A write that fails, even after part of the
// unit went out, cuts the file back to the end of the last whole unit, so the file never
// ends in a cut line or a cut epoch. The first failure is reported with the file's name and
// the system's reason; the units dropped meanwhile are counted, and the first unit written
// again reports that writing resumed and how many units were lost.
class kvtOutputFile {
public:
  // Reports go to sink; without one to kvtReportFailure (the log and standard error).
  // label names the output in reports ("ASCII output file"); unitName is the plural of
  // what a unit is ("epochs").
  using Sink = std::function<void(const QByteArray&)>;
  kvtOutputFile(const QByteArray& label, const QByteArray& unitName, Sink sink = Sink());
  ~kvtOutputFile();
  kvtOutputFile(const kvtOutputFile&) = delete;
  kvtOutputFile& operator=(const kvtOutputFile&) = delete;

  // Opens path for writing (created with mode 0644 less the umask), continuing an existing
  // file with append and emptying it otherwise. A failure is reported unless quiet is set
  // or an earlier failure is still unresolved; the next write then reports the resumption.
  bool open(const QString& path, bool append, bool quiet = false);
  void close();
  // From the next open on, the file is locked for this object (flock) while it is open: a
  // file that another writer holds so is not opened, and not emptied, but refused with the
  // reason lockedText. The lock goes with the descriptor at close or at the process's end.
  void setExclusive(bool on) { exclusive = on; }
  static constexpr const char* lockedText = "another process writes to it";
  // Keeps only the first length bytes of the open file (a continued file that ends in a
  // cut unit); false, with the reason in errorText, when that fails.
  bool cutTo(qint64 length);
  bool isOpen() const { return fd >= 0; }
  QString fileName() const { return path; }
  // Bytes in the file as far as this object has written them.
  qint64 size() const { return goodSize; }
  // The system's reason for the last failed open or write.
  QByteArray errorText() const { return lastError; }

  // Writes the unit whole or not at all; false when it was dropped.
  bool write(const char* data, qint64 length);
  bool write(const QByteArray& unit) { return write(unit.constData(), unit.size()); }
  // Counts a unit lost without a file to write it to (no file could be opened).
  void dropUnit();
  bool failing() const { return inFailure; }
  qint64 unitsLost() const { return lost; }

private:
  void report(const QByteArray& msg);
  void fail(const QByteArray& what, int errorNumber, bool quiet);
  bool cutBack();

  QByteArray label;
  QByteArray unitName;
  Sink sink;
  QString path;
  int fd = -1;
  qint64 goodSize = 0;
  bool regular = false;    // a plain file, which can be cut back
  bool exclusive = false;  // locked while open (setExclusive)
  bool needsCut = false;   // a failed write left bytes behind goodSize
  bool inFailure = false;  // between a failure and the next unit written whole
  qint64 lost = 0;
  QByteArray lastError;
};
