/*
 * Layers process-wide command line overrides over an INI file, keeps that file's mode tight around
 * writes, and turns raw values into checked settings. A read through value looks in overrideValues
 * first, under overrideMutex, and then in the file; the typed readers such as boundedInt and
 * outFormat all start from value, so they see overrides too. Bad values are replaced by usable
 * ones and reported once through firstTime. parseAssignment and unknownKeyMessages check keys
 * against knownKeys and ask closestKey for a suggestion. setFileName has to run before an object
 * is constructed that should use the new path, because the constructor fixes the file.
 */
#include "core/kvtsettings.h"

#include "core/kvtapp.h"
#include "core/kvtutils.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>

#include <algorithm>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kvtSettings::organizationName = "ORVEL";
const char* const kvtSettings::organizationDomain = "orvel.example";
const char* const kvtSettings::applicationName = "ORVEL_NTRIP_Client";

namespace {
// Empty means the default store; otherwise an absolute path, so a later change of the working
// directory does not move the store.
QString overridePath;
bool continuing = false;

// The command line's overrides: set before anything runs, read by every thread; the
// window's save may end one.
QMutex overrideMutex;
QMap<QString, QVariant> overrideValues;

// The window writes numbers and texts, an override holds the text read from its line.
bool sameValue(const QVariant& a, const QVariant& b) {
  // Lists are compared as lists because a list of several entries converts to an empty string,
  // which would make two different lists look equal. A single text converts to a list of one entry
  // and so still matches one.
  const auto isList = [](const QVariant& v) { return v.typeId() == QMetaType::QStringList; };
  if (isList(a) || isList(b)) {
    return a.toStringList() == b.toStringList();
  }
  // Comparing as text makes the number 2101 from the window equal to the "2101" of an override.
  return a.toString() == b.toString();
}
}  // namespace

kvtSettings::kvtSettings() : QSettings(fileName(), QSettings::IniFormat) {}

kvtSettings::~kvtSettings() {
  // The explicit sync writes the file now, so that secureStore sets the mode of what was written;
  // the base destructor would write too late for that. An object that wrote nothing leaves the
  // file alone.
  if (written) {
    sync();
    secureStore();
  }
}

void kvtSettings::setValue(const QString& key, const QVariant& value) {
  {
    // The inner block releases the lock before any file work, so other threads' reads do not wait
    // for the disk.
    QMutexLocker lock(&overrideMutex);
    const auto it = overrideValues.find(key);
    if (it != overrideValues.end()) {
      if (sameValue(*it, value)) {
        return;  // the override's value: the file keeps its own
      }
      // A different value ends the override for the whole process; from here on readers get the
      // file's value for this key.
      overrideValues.erase(it);
    }
  }
  if (!written) {
    // The store is saved through a temporary file that takes over the mode of the
    // existing one, so the file must exist with its final mode before the first write.
    secureStore();
    written = true;
  }
  QSettings::setValue(key, value);
}

QVariant kvtSettings::value(QAnyStringView key, const QVariant& defaultValue) const {
  {
    QMutexLocker lock(&overrideMutex);
    if (!overrideValues.isEmpty()) {
      // The copy is made while the lock is held, since setValue in another thread may erase the
      // entry.
      const auto it = overrideValues.constFind(key.toString());
      if (it != overrideValues.constEnd()) {
        return *it;
      }
    }
  }
  return QSettings::value(key, defaultValue);
}

bool kvtSettings::contains(QAnyStringView key) const {
  {
    QMutexLocker lock(&overrideMutex);
    if (overrideValues.contains(key.toString())) {
      return true;
    }
  }
  return QSettings::contains(key);
}

QStringList kvtSettings::allKeys() const {
  // The file's keys come first, then overridden keys that the file lacks, so a key in both appears
  // once.
  QStringList keys = QSettings::allKeys();
  QMutexLocker lock(&overrideMutex);
  for (auto it = overrideValues.constBegin(); it != overrideValues.constEnd(); ++it) {
    if (!keys.contains(it.key())) {
      keys.append(it.key());
    }
  }
  return keys;
}

void kvtSettings::setOverride(const QString& key, const QVariant& value) {
  QMutexLocker lock(&overrideMutex);
  overrideValues.insert(key, value);
}

QMap<QString, QVariant> kvtSettings::overrides() {
  QMutexLocker lock(&overrideMutex);
  return overrideValues;
}

void kvtSettings::clearOverrides() {
  QMutexLocker lock(&overrideMutex);
  overrideValues.clear();
}

// Returns the error text, or an empty string for success. key is set as soon as an "=" is found
// behind at least one character, and value is assigned only at the end, so a caller must use them
// only when the result is empty. The override itself is not set here.
QString kvtSettings::parseAssignment(const QString& text, QString& key, QVariant& value) {
  // The first "=" splits, so "logFile=a=b" gives the value "a=b". An "=" at index 0 means an empty
  // key and is refused as well.
  const qsizetype equals = text.indexOf(QLatin1Char('='));
  if (equals <= 0) {
    return QStringLiteral("--set needs KEY=VALUE, not \"%1\"").arg(QString::fromUtf8(kvtSettingText(text)));
  }
  key = text.left(equals).trimmed();
  if (!knownKeys().contains(key)) {
    const QString meant = closestKey(key);
    return QStringLiteral("--set: unknown key \"%1\"%2")
        .arg(QString::fromUtf8(kvtSettingText(key)),
             meant.isEmpty() ? QString() : QStringLiteral(" (did you mean \"%1\"?)").arg(meant));
  }
  const QString valueText = text.mid(equals + 1);
  // A line end in the value would start a further line in the temporary file below, and with it
  // another key or section.
  for (const QChar c : valueText) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
      return QStringLiteral("--set %1: a value holds no control character").arg(key);
    }
  }
  const QByteArray line = key.toUtf8() + '=' + valueText.toUtf8();
  if (findUnclosedQuote(line).line != 0) {
    return QStringLiteral("--set %1: the value opens a double quote that nothing closes (write a quote in "
                          "a value as \\\")")
        .arg(key);
  }
  // The INI reader itself reads the value, so that it means what the same line in the
  // file would mean.
  QTemporaryFile file;
  // The flush is needed because QSettings opens the file again by its name and would not see bytes
  // still in this object's buffer. Keys under [General] are read without a section prefix.
  if (!file.open() || file.write("[General]\n" + line + '\n') < 0 || !file.flush()) {
    return QStringLiteral("--set %1: no temporary file to read the value (%2)").arg(key, file.errorString());
  }
  const QSettings read(file.fileName(), QSettings::IniFormat);
  // With "mountPoints=a, b" the reader returns a list of two entries, with "logFile=a" a single
  // string. The temporary file is removed when the function returns.
  value = read.value(key, QString());
  return QString();
}

bool kvtSettings::appendFiles() const {
  // A reload sets continuing, which wins over whatever rnxAppend holds; text that is no number
  // converts to 0 and does not append.
  return continuing || value(QStringLiteral("rnxAppend")).toInt() == 2;
}

QIODevice::OpenMode kvtSettings::outputFileMode() const {
  // A merger continues its files across restarts, so that a restart neither loses nor
  // repeats an epoch.
  const bool merger = value(QStringLiteral("natsRole")).toString().trimmed().toLower() == QLatin1String("merger");
  return QIODevice::WriteOnly | (appendFiles() || merger ? QIODevice::Append : QIODevice::Truncate);
}

void kvtSettings::setFileName(const QString& path) {
  // An empty path goes back to the default store.
  overridePath = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

bool kvtSettings::isDefaultStore() {
  return overridePath.isEmpty();
}

bool kvtSettings::continuingRun() {
  return continuing;
}

void kvtSettings::setContinuingRun(bool value) {
  continuing = value;
}

QString kvtSettings::fileName() {
  if (!overridePath.isEmpty()) {
    return overridePath;
  }
  return QDir::homePath() + QStringLiteral("/.config/") + QString::fromLatin1(organizationName) +
         QLatin1Char('/') + QString::fromLatin1(applicationName) + QStringLiteral(".conf");
}

void kvtSettings::secureStore() {
  const QString file = fileName();
  const QString dir = QFileInfo(file).absolutePath();
  // The order matters: the directory has to exist before it is closed to others, and the file is
  // created after that. Failures are not reported from here.
  QDir().mkpath(dir);
  const QByteArray dirPath = QFile::encodeName(dir);
  const QByteArray filePath = QFile::encodeName(file);
  ::chmod(dirPath.constData(), S_IRWXU);
  // Without O_TRUNC an existing file keeps its content. The mode given to open applies to a new
  // file only, so fchmod sets it for an existing one.
  const int fd = ::open(filePath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
  }
}

namespace {

// Each problem of the configuration is said once per process, not once per stream.
bool firstTime(const QString& problem) {
  // The set is shared by all settings objects and threads, hence its own mutex. It is keyed by the
  // problem's text, so the same key with another bad value is reported again.
  static QMutex mutex;
  static QSet<QString> said;
  QMutexLocker lock(&mutex);
  if (said.contains(problem)) {
    return false;
  }
  said.insert(problem);
  return true;
}

}  // namespace

// absentValue is returned without a range check, so it may lie outside low..high, for instance to
// mark a setting as absent.
int kvtSettings::boundedInt(const QString& key, int absentValue, int low, int high) const {
  const QString text = value(key).toString().trimmed();
  if (text.isEmpty()) {
    return absentValue;
  }
  bool ok = false;
  // Reading into 64 bits lets a number beyond the range of int be compared with the bounds before
  // the cast.
  const qlonglong read = text.toLongLong(&ok);
  const qlonglong number = ok ? read : 0;
  if (number >= low && number <= high) {
    return static_cast<int>(number);
  }
  // With 1..65535, 70000 is taken as 65535. "abc" reads as 0, lies below 1 and is taken as 1;
  // where 0 is within the bounds it would be returned without a message.
  const int used = number < low ? low : high;
  const QString problem = key + QLatin1Char(' ') + text;
  if (firstTime(problem)) {
    kvtReportFailure("Setting \"" + kvtSettingText(key) + "\" " + kvtSettingText(text) + " is outside " +
                     QByteArray::number(low) + ".." + QByteArray::number(high) + ", taken as " +
                     QByteArray::number(used));
  }
  return used;
}

bool kvtSettings::releaseAtCompletion() const {
  const QString key = QStringLiteral("epochRelease");
  const QString text = value(key).toString().trimmed();
  if (text.compare(QLatin1String("wait"), Qt::CaseInsensitive) == 0) {
    return false;
  }
  // firstTime stands last because it records what it is asked about; the tests before it keep
  // accepted values out of the record.
  if (!text.isEmpty() && text.compare(QLatin1String("complete"), Qt::CaseInsensitive) != 0 &&
      firstTime(key + QLatin1Char(' ') + text)) {
    kvtReportFailure("Setting \"epochRelease\" " + kvtSettingText(text) +
                     " is neither complete nor wait, taken as complete");
  }
  return true;
}

QString kvtSettings::expandedPath(const QString& key, const char* turnedOff) const {
  const QString raw = value(key).toString();
  QString path = raw;
  expandEnvVar(path);
  // An empty setting is a valid way to leave an output off and is not reported. The word "empty"
  // in the text keeps this problem apart from a range problem of the same key and value.
  if (!raw.isEmpty() && path.isEmpty() && firstTime(key + QLatin1String(" empty ") + raw)) {
    kvtReportFailure("Setting \"" + kvtSettingText(key) + "\" " + kvtSettingText(raw) +
                     " expands to nothing: " + turnedOff);
  }
  return path;
}

// Too small values become 1 without a message, too large ones become 600 with one.
int kvtSettings::waitSeconds() const {
  constexpr int longest = 600;  // as long as a record may lie behind the clock
  const QString key = QStringLiteral("waitTime");
  const QString text = value(key).toString().trimmed();
  bool ok = false;
  qlonglong number = text.toLongLong(&ok);
  if (!ok) {
    // Digits beyond the range of the conversion still have a sign; any other text reads
    // as 0, as every integer setting does.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    // A number too long for 64 bits becomes 601 or, with a minus sign, -1, so the tests below
    // treat it like any other value that is too large or too small. "abc" becomes 0 and ends as 1
    // second.
    number = digits.match(text).hasMatch() ? (text.startsWith(QLatin1Char('-')) ? -1 : longest + 1) : 0;
  }
  if (number <= 0) {
    return 1;
  }
  if (number > longest) {
    if (firstTime(key + QLatin1Char(' ') + text)) {
      kvtReportFailure("Setting \"waitTime\" " + kvtSettingText(text) + " is outside 1.." +
                       QByteArray::number(longest) + ", taken as " + QByteArray::number(longest));
    }
    return longest;
  }
  return static_cast<int>(number);
}

int kvtSettings::outFormat() const {
  const QString key = QStringLiteral("outFormat");
  const QString text = value(key).toString().trimmed();
  // The comparison is by text, so "02" is not taken as 2 but reported and read as 1.
  if (text.isEmpty() || text == QLatin1String("1")) {
    return 1;
  }
  if (text == QLatin1String("2")) {
    return 2;
  }
  if (firstTime(key + QLatin1Char(' ') + text)) {
    kvtReportFailure("Setting \"outFormat\" " + kvtSettingText(text) + " is neither 1 nor 2, taken as 1");
  }
  return 1;
}

bool kvtSettings::fullRecordsWanted() const {
  return outFormat() == 2 ||
         value(QStringLiteral("natsRole")).toString().trimmed().compare(QLatin1String("collector"), Qt::CaseInsensitive) == 0;
}

const QStringList& kvtSettings::knownKeys() {
  // Keep this list and the README's tables of keys the same (a test compares them).
  static const QStringList keys{
      QStringLiteral("casterHost"), QStringLiteral("casterPort"), QStringLiteral("casterUser"),
      QStringLiteral("casterPassword"), QStringLiteral("proxyHost"), QStringLiteral("proxyPort"),
      QStringLiteral("waitTime"), QStringLiteral("epochRelease"), QStringLiteral("outFile"), QStringLiteral("outPort"),
      QStringLiteral("outFormat"), QStringLiteral("rnxPath"), QStringLiteral("rnxScript"), QStringLiteral("rnxIntr"),
      QStringLiteral("rnxSampl"), QStringLiteral("rnxVersion"), QStringLiteral("rnxSkel"),
      QStringLiteral("rnxAppend"), QStringLiteral("logFile"), QStringLiteral("logTimeFormat"),
      QStringLiteral("mountPoints"),
      QStringLiteral("font"), QStringLiteral("statusPort"), QStringLiteral("tlsCaFile"),
      QStringLiteral("ggaInterval"), QStringLiteral("natsRole"), QStringLiteral("natsServers"),
      QStringLiteral("natsStream"), QStringLiteral("natsDurable"), QStringLiteral("natsReplicas"),
      QStringLiteral("natsHold"), QStringLiteral("natsAckWait"), QStringLiteral("natsBuffer"),
      QStringLiteral("natsDuplicateWindow"), QStringLiteral("natsConsumerReplicas"),
      QStringLiteral("natsMaxAckPending")};
  return keys;
}

namespace {

// Edits (insertion, deletion, change, swap of neighbours) from a to b, ignoring case;
// anything above limit is limit + 1.
int editDistance(const QString& a, const QString& b, int limit) {
  const QString x = a.toLower();
  const QString y = b.toLower();
  const int n = int(x.size());
  const int m = int(y.size());
  // Each insertion or deletion changes the length by one, so the difference in length is a lower
  // bound and the table can be skipped.
  if (std::abs(n - m) > limit) {
    return limit + 1;
  }
  // d[i][j] is the distance between the first i characters of x and the first j of y. Row and
  // column 0 stand for the empty text, which takes as many edits as the other side has characters.
  std::vector<std::vector<int>> d(size_t(n + 1), std::vector<int>(size_t(m + 1)));
  for (int i = 0; i <= n; ++i) d[size_t(i)][0] = i;
  for (int j = 0; j <= m; ++j) d[0][size_t(j)] = j;
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= m; ++j) {
      const int cost = x.at(i - 1) == y.at(j - 1) ? 0 : 1;
      int v = std::min({d[size_t(i - 1)][size_t(j)] + 1, d[size_t(i)][size_t(j - 1)] + 1,
                        d[size_t(i - 1)][size_t(j - 1)] + cost});
      // Two neighbours in swapped order count as one edit instead of two changes: "casterProt" is
      // 1 away from "casterPort".
      if (i > 1 && j > 1 && x.at(i - 1) == y.at(j - 2) && x.at(i - 2) == y.at(j - 1)) {
        v = std::min(v, d[size_t(i - 2)][size_t(j - 2)] + 1);
      }
      d[size_t(i)][size_t(j)] = v;
    }
  }
  return std::min(d[size_t(n)][size_t(m)], limit + 1);
}

}  // namespace

QString kvtSettings::closestKey(const QString& key) {
  QString meant;
  // Two slips of the finger in a longer key, one in a short one; case does not count.
  const int allowed = key.size() >= 6 ? 2 : 1;
  // Starting one above what is allowed makes the capped result of editDistance fail the
  // comparison, so a key with nothing close returns an empty string.
  int best = allowed + 1;
  for (const QString& candidate : knownKeys()) {
    const int distance = editDistance(key, candidate, allowed);
    // A key that differs in case alone has distance 0 and is suggested, since the lookup in
    // knownKeys does respect case.
    if (distance < best) {
      best = distance;
      meant = candidate;
    }
  }
  return meant;
}

QStringList kvtSettings::unknownKeyMessages() {
  const kvtSettings settings;
  const QStringList& known = knownKeys();
  QStringList messages;
  // A key in a section other than [General] comes with its section in front, such as
  // "Other/logFile", and so is listed as unknown.
  for (const QString& key : settings.allKeys()) {
    if (known.contains(key)) {
      continue;
    }
    const QString meant = closestKey(key);
    QString line = QStringLiteral("Unknown key \"%1\" in the configuration ignored").arg(QString::fromUtf8(kvtSettingText(key)));
    if (!meant.isEmpty()) {
      line += QStringLiteral(" (did you mean \"%1\"?)").arg(meant);
    }
    messages << line;
  }
  return messages;
}

// One pass over the bytes. open remembers the latest opening quote, and a line end reached while
// inQuote is set returns it; columns therefore count bytes, not characters.
kvtSettings::UnclosedQuote kvtSettings::findUnclosedQuote(const QByteArray& text) {
  // The INI reader's own rules: a double quote opens a text that runs on over line ends
  // until the next one; a backslash takes the next character as it is (a line end too,
  // which continues the line); ";" outside a quote starts a comment to the end of the line.
  UnclosedQuote open;
  int line = 1;
  qsizetype lineStart = 0;    // where the present physical line begins
  qsizetype logicalStart = 0; // where the line that holds the quote begins
  bool inQuote = false;
  const qsizetype size = text.size();
  // Takes the text from the start of the logical line up to "=", so a quote on a continued line is
  // still reported under the key of the line that began it.
  auto keyOf = [&](qsizetype from) {
    qsizetype end = from;
    while (end < size && text.at(end) != '=' && text.at(end) != '\n' && text.at(end) != '\r') {
      ++end;
    }
    return text.mid(from, end - from).trimmed();
  };
  for (qsizetype i = 0; i < size; ++i) {
    const char c = text.at(i);
    if (c == '\n' || c == '\r') {
      if (inQuote) {
        return open;
      }
      // "\r\n" is one line end; counting both characters would put later line numbers off.
      if (c == '\r' && i + 1 < size && text.at(i + 1) == '\n') {
        ++i;
      }
      ++line;
      lineStart = i + 1;
      logicalStart = lineStart;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < size && (text.at(i + 1) == '\n' || text.at(i + 1) == '\r')) {
        // A continued line: the next physical line belongs to this one.
        ++i;
        if (text.at(i) == '\r' && i + 1 < size && text.at(i + 1) == '\n') {
          ++i;
        }
        // lineStart moves but logicalStart stays, because the value goes on in the next physical
        // line. An open quote stays open across this line end.
        ++line;
        lineStart = i + 1;
      } else {
        // The escaped character is skipped unseen, so \" neither opens nor closes a quote. A
        // backslash as the last byte moves i past the end, which ends the loop.
        ++i;
      }
      continue;
    }
    if (c == ';' && !inQuote) {
      // Stops in front of the line end, so that the main loop still meets it and counts the line.
      // Quotes inside the comment are passed over.
      while (i + 1 < size && text.at(i + 1) != '\n' && text.at(i + 1) != '\r') {
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inQuote = !inQuote;
      if (inQuote) {
        open.line = line;
        open.column = int(i - lineStart) + 1;
        open.key = keyOf(logicalStart);
      }
    }
  }
  if (!inQuote) {
    open = UnclosedQuote();
  }
  return open;
}

QString kvtSettings::unclosedQuoteMessage() {
  QFile file(fileName());
  if (!file.open(QIODevice::ReadOnly)) {
    return QString();
  }
  const UnclosedQuote quote = findUnclosedQuote(file.readAll());
  if (quote.line == 0) {
    return QString();
  }
  const QString where = quote.key.isEmpty()
                            ? QString()
                            : QStringLiteral(" (in \"%1\")").arg(QString::fromUtf8(kvtPrintable(quote.key)));
  return QStringLiteral(
             "configuration file %1: line %2, column %3%4 opens a double quote that no quote on "
             "the line closes, so the rest of the file would be read into that one value; the "
             "file is not used: close the quote, or write a quote in a value as \\\"")
      .arg(fileName())
      .arg(quote.line)
      .arg(quote.column)
      .arg(where);
}

QByteArray kvtSettingText(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  QByteArray out;
  out.reserve(bytes.size());
  static const char hex[] = "0123456789abcdef";
  for (const char ch : bytes) {
    // Bytes of multi-byte UTF-8 characters can be negative as plain char and would then pass as
    // control characters; unsigned, they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      // A tab, 0x09, becomes \x09: the high four bits give "0" and the low four "9".
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}
