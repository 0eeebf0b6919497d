#include "core/kvtoutput.h"

#include "core/kvtapp.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Switches the calling thread to the C locale while it lives.
class CLocaleScope {
public:
  CLocaleScope() : previous(uselocale(cLocale())) {}
  ~CLocaleScope() { uselocale(previous); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
  locale_t previous;
};

}  // namespace

int kvtFormatC(char* buffer, std::size_t size, const char* format, ...) {
  CLocaleScope scope;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

void kvtAppendC(QByteArray& out, const char* format, ...) {
  CLocaleScope scope;
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof(small)) {
    out.append(small, n);
  } else {
    const qsizetype at = out.size();
    out.resize(at + n);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
  }
  va_end(again);
}

namespace {

constexpr char digitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

namespace {

// The fill in front of a text and the text itself go out in blocks of a constant size,
// which the compiler makes a few stores instead of a call: kvtPutMaxChars characters
// may be written at out, of which those up to the end returned hold the result.
constexpr int textRoom = 32;  // a text (digits, point and sign) is at most this long
static_assert(kvtPutMaxWidth + textRoom <= kvtPutMaxChars, "room for the fill and the text");

// Fill in front of a text of length characters, up to width.
char* padTo(char* out, int length, int width, char fill) {
  std::memset(out, fill, kvtPutMaxWidth);
  return length < width ? out + (width - length) : out;
}

// The length characters at text (which has textRoom characters to read).
char* putText(char* out, const char* text, int length) {
  std::memcpy(out, text, textRoom);
  return out + length;
}

}  // namespace

char* kvtPutFixed(char* out, double value, int width, int precision) {
  static constexpr double scale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (precision < 0 || precision > 9 || width > kvtPutMaxWidth || !std::isfinite(value)) {
    return nullptr;
  }
  // One rounding: |scaled - |value| * 10^precision| is at most half a unit in the last
  // place. Unless scaled lies within that of a tie (n + 0.5), rounding it to an integer
  // rounds the exact product alike, which is what the general formatter prints.
  const double scaled = std::fabs(value) * scale[precision];
  if (!(scaled < 9.0e15)) {
    return nullptr;
  }
  std::uint64_t n = 0;  // the digits to print, the point precision digits from the right
  if (scaled != 0.0) {  // zero (a field without a value, mostly) is no tie
    // Truncation is the floor here, and the fraction is exact: scaled < 2^53.
    const std::uint64_t whole = static_cast<std::uint64_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);
    // The unit in the last place of scaled, from its exponent bits (as nextafter(scaled,
    // inf) - scaled, which only the smallest magnitudes still need).
    std::uint64_t bits = 0;
    std::memcpy(&bits, &scaled, sizeof(bits));
    const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
    double ulp = 0.0;
    if (exponent > 52) {
      const std::uint64_t ulpBits = static_cast<std::uint64_t>(exponent - 52) << 52;
      std::memcpy(&ulp, &ulpBits, sizeof(ulp));
    } else {
      ulp = std::nextafter(scaled, HUGE_VAL) - scaled;
    }
    if (!(std::fabs(fraction - 0.5) > 2.0 * ulp)) {
      return nullptr;
    }
    n = whole + (fraction > 0.5 ? 1 : 0);
  }
  char text[2 * textRoom];  // at most 16 digits, a point and a sign, in front of end
  char* end = text + textRoom;
  char* p = end;
  // From the right, two digits per division (by a constant) where there are two: the
  // decimals, the point, then the integral part.
  int left = precision;
  for (; left >= 2; left -= 2) {
    p -= 2;
    std::memcpy(p, digitPairs + 2 * (n % 100), 2);
    n /= 100;
  }
  if (left > 0) {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  if (precision > 0) {
    *--p = '.';
  }
  while (n >= 10) {
    p -= 2;
    std::memcpy(p, digitPairs + 2 * (n % 100), 2);
    n /= 100;
  }
  // A digit where nothing is written yet (tested first: then there is no *p to read), in
  // front of the point, or left over from the pairs.
  if (p == end || *p == '.' || n > 0) {
    *--p = static_cast<char>('0' + n);
  }
  if (std::signbit(value)) {
    *--p = '-';  // also for a value that rounds to zero, as printf does
  }
  const int length = static_cast<int>(end - p);
  return putText(padTo(out, length, width, ' '), p, length);
}

void kvtAppendFixed(QByteArray& out, double value, int width, int precision) {
  char text[kvtPutMaxChars];
  if (const char* end = kvtPutFixed(text, value, width, precision)) {
    out.append(text, end - text);
    return;
  }
  kvtAppendC(out, "%*.*f", width, precision, value);
}

char* kvtPutInt(char* out, int value, int width, bool zeroPad) {
  char text[2 * textRoom];  // at most 10 digits, in front of end
  char* end = text + textRoom;
  char* p = end;
  // In unsigned arithmetic, so that the most negative value has a magnitude too.
  unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  while (magnitude >= 10) {
    p -= 2;
    std::memcpy(p, digitPairs + 2 * (magnitude % 100), 2);
    magnitude /= 100;
  }
  if (p == end || magnitude > 0) {
    *--p = static_cast<char>('0' + magnitude);
  }
  const int digits = static_cast<int>(end - p);
  const int length = digits + (value < 0 ? 1 : 0);
  if (zeroPad) {
    if (value < 0) {
      *out++ = '-';
    }
    out = padTo(out, length, width, '0');
  } else {
    out = padTo(out, length, width, ' ');
    if (value < 0) {
      *out++ = '-';
    }
  }
  return putText(out, p, digits);
}

void kvtAppendInt(QByteArray& out, int value, int width, bool zeroPad) {
  if (width <= kvtPutMaxWidth) {
    char text[kvtPutMaxChars];
    out.append(text, kvtPutInt(text, value, width, zeroPad) - text);
    return;
  }
  // A width beyond any field of the outputs: the general formatter.
  if (zeroPad) {
    kvtAppendC(out, "%0*d", width, value);
  } else {
    kvtAppendC(out, "%*d", width, value);
  }
}

QByteArray kvtErrorText(int errorNumber) {
  char text[256];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  const char* s = strerror_r(errorNumber, text, sizeof(text));
  return QByteArray(s ? s : "unknown error");
}

namespace {

// mkdir -p with mode 0755; errno tells why it failed.
bool makePath(const QByteArray& dir) {
  for (qsizetype i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir.at(i) != '/') {
      continue;
    }
    const QByteArray part = dir.left(i);
    if (::mkdir(part.constData(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  struct stat st {};
  if (::stat(dir.constData(), &st) != 0) {
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

void logLine(const QByteArray& msg) {
  if (kvtApp* app = kvtApp::instance()) {
    QMetaObject::invokeMethod(app, "slotMessage", Qt::AutoConnection, Q_ARG(QByteArray, msg));
  }
}

}  // namespace

bool kvtEnsureDirectory(const QString& dir, const QByteArray& label) {
  static QMutex mutex;
  static QSet<QString> reported;
  QMutexLocker lock(&mutex);

  const QByteArray name = QFile::encodeName(dir);
  const auto fault = [&](const QByteArray& what, int errorNumber) {
    if (!reported.contains(dir)) {
      reported.insert(dir);
      kvtReportFailure(label + ' ' + name + ": " + what + " (" + kvtErrorText(errorNumber) + ")");
    }
    return false;
  };

  struct stat st {};
  if (::stat(name.constData(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return fault("cannot be used", errno);
    }
    if (!makePath(name)) {
      return fault("cannot be created", errno);
    }
    reported.remove(dir);
    logLine(label + ' ' + name + " created");
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    return fault("cannot be used", ENOTDIR);
  }
  if (::access(name.constData(), W_OK | X_OK) != 0) {
    return fault("is not writable", errno);
  }
  reported.remove(dir);
  return true;
}

kvtOutputFile::kvtOutputFile(const QByteArray& label, const QByteArray& unitName, Sink sink)
    : label(label), unitName(unitName), sink(std::move(sink)) {}

kvtOutputFile::~kvtOutputFile() {
  close();
}

void kvtOutputFile::report(const QByteArray& msg) {
  if (sink) {
    sink(msg);
  } else {
    kvtReportFailure(msg);
  }
}

void kvtOutputFile::fail(const QByteArray& what, int errorNumber, bool quiet) {
  lastError = kvtErrorText(errorNumber);
  if (!inFailure && !quiet) {
    QByteArray msg = label + ' ' + QFile::encodeName(path) + ": " + what + " (" + lastError + ")";
    msg += ", " + unitName + " are dropped until writing works again";
    report(msg);
  }
  inFailure = true;
}

bool kvtOutputFile::open(const QString& fileName, bool append, bool quiet) {
  close();
  path = fileName;
  const QByteArray name = QFile::encodeName(fileName);
  // A locked file is emptied only once the lock is taken: another writer's file stays whole.
  const bool truncateLater = exclusive && !append;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : (truncateLater ? 0 : O_TRUNC));
  do {
    fd = ::open(name.constData(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail("cannot open", errno, quiet);
    return false;
  }
  if (exclusive) {
    int rc = 0;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      fd = -1;
      if (err == EWOULDBLOCK) {
        lastError = lockedText;
        if (!inFailure && !quiet) {
          report(label + ' ' + QFile::encodeName(path) + ": cannot open (" + lastError + ")");
        }
        inFailure = true;
      } else {
        fail("cannot lock", err, quiet);
      }
      return false;
    }
  }
  struct stat st {};
  // A pipe or a device (/dev/null) has no size to cut back to.
  regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (truncateLater && regular && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    fd = -1;
    fail("cannot empty", err, quiet);
    return false;
  }
  goodSize = regular && !truncateLater ? st.st_size : 0;
  if (append) {
    // Writes go to the end in any case; appending does not fail on a full disk.
    ::lseek(fd, 0, SEEK_END);
  }
  needsCut = false;
  return true;
}

bool kvtOutputFile::cutTo(qint64 length) {
  if (fd < 0 || length < 0 || length > goodSize) {
    return false;
  }
  if (length == goodSize) {
    return true;
  }
  if (::ftruncate(fd, length) != 0) {
    lastError = kvtErrorText(errno);
    return false;
  }
  goodSize = length;
  ::lseek(fd, goodSize, SEEK_SET);
  return true;
}

void kvtOutputFile::close() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  needsCut = false;
}

bool kvtOutputFile::cutBack() {
  if (::ftruncate(fd, goodSize) != 0) {
    return false;
  }
  ::lseek(fd, goodSize, SEEK_SET);
  needsCut = false;
  return true;
}

void kvtOutputFile::dropUnit() {
  ++lost;
  inFailure = true;
}

bool kvtOutputFile::write(const char* data, qint64 length) {
  if (fd < 0) {
    dropUnit();
    return false;
  }
  if (needsCut && !cutBack()) {
    // The file still ends inside a unit; nothing may follow it until it is cut.
    lastError = kvtErrorText(errno);
    ++lost;
    return false;
  }
  qint64 done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(length - done));
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    const int err = n == 0 ? ENOSPC : errno;
    if (done > 0 && regular) {
      needsCut = true;
      cutBack();
    }
    ++lost;
    fail("write failed", err, false);
    return false;
  }
  goodSize += length;
  if (inFailure) {
    inFailure = false;
    report(label + ' ' + QFile::encodeName(path) + ": writing resumed, " + QByteArray::number(lost) +
           ' ' + unitName + " lost");
    lost = 0;
  }
  return true;
}
