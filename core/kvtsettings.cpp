#include "core/kvtsettings.h"

#include "core/kvtapp.h"
#include "core/kvtutils.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kvtSettings::organizationName = "ORVEL";
const char* const kvtSettings::organizationDomain = "orvel.example";
const char* const kvtSettings::applicationName = "ORVEL_NTRIP_Client";

namespace {
QString overridePath;
bool continuing = false;
}  // namespace

kvtSettings::kvtSettings() : QSettings(fileName(), QSettings::IniFormat) {}

kvtSettings::~kvtSettings() {
  if (written) {
    sync();
    secureStore();
  }
}

void kvtSettings::setValue(const QString& key, const QVariant& value) {
  if (!written) {
    // The store is saved through a temporary file that takes over the mode of the
    // existing one, so the file must exist with its final mode before the first write.
    secureStore();
    written = true;
  }
  QSettings::setValue(key, value);
}

bool kvtSettings::appendFiles() const {
  return continuing || value(QStringLiteral("rnxAppend")).toInt() == 2;
}

QIODevice::OpenMode kvtSettings::outputFileMode() const {
  // A merger continues its files across restarts, so that a restart neither loses nor
  // repeats an epoch.
  const bool merger = value(QStringLiteral("natsRole")).toString().trimmed().toLower() == QLatin1String("merger");
  return QIODevice::WriteOnly | (appendFiles() || merger ? QIODevice::Append : QIODevice::Truncate);
}

void kvtSettings::setFileName(const QString& path) {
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
  QDir().mkpath(dir);
  const QByteArray dirPath = QFile::encodeName(dir);
  const QByteArray filePath = QFile::encodeName(file);
  ::chmod(dirPath.constData(), S_IRWXU);
  const int fd = ::open(filePath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
  }
}

namespace {

// Each problem of the configuration is said once per process, not once per stream.
bool firstTime(const QString& problem) {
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

int kvtSettings::boundedInt(const QString& key, int absentValue, int low, int high) const {
  const QString text = value(key).toString().trimmed();
  if (text.isEmpty()) {
    return absentValue;
  }
  bool ok = false;
  const qlonglong read = text.toLongLong(&ok);
  const qlonglong number = ok ? read : 0;
  if (number >= low && number <= high) {
    return static_cast<int>(number);
  }
  const int used = number < low ? low : high;
  const QString problem = key + QLatin1Char(' ') + text;
  if (firstTime(problem)) {
    kvtReportFailure("Setting \"" + key.toLatin1() + "\" " + kvtPrintable(text.toUtf8()) + " is outside " +
                     QByteArray::number(low) + ".." + QByteArray::number(high) + ", taken as " +
                     QByteArray::number(used));
  }
  return used;
}

QString kvtSettings::expandedPath(const QString& key, const char* turnedOff) const {
  const QString raw = value(key).toString();
  QString path = raw;
  expandEnvVar(path);
  if (!raw.isEmpty() && path.isEmpty() && firstTime(key + QLatin1String(" empty ") + raw)) {
    kvtReportFailure("Setting \"" + key.toLatin1() + "\" " + kvtPrintable(raw.toUtf8()) +
                     " expands to nothing: " + turnedOff);
  }
  return path;
}
