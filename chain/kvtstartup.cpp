/*
 * Takes a start from the raw arguments to a configuration that is checked and locked. The first
 * checks scan argv directly; kvtParseCommandLine then fills kvtOptions and registers the --set
 * values with kvtSettings. kvtPrepareStore settles the configuration file and checks it, and
 * kvtLockStore has to follow, because the lock's path is derived from that file's name. These
 * three return -1 to go on, or the kvtExit status to end with. kvtPrepareOpenFiles stands apart:
 * it raises the limit of open files and reports how many streams fit.
 */
#include "chain/kvtstartup.h"

#include "core/kvtapp.h"
#include "core/kvtsettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSet>

#include <cstdio>
#include <cstring>

#include <sys/resource.h>

namespace {

// Compares whole arguments and skips the program name: "-nw" matches, "-nwx" and "--config=-nw" do
// not. It reads argv itself and so needs no application object.
bool hasArgument(int argc, char* argv[], std::initializer_list<const char*> names) {
  for (int i = 1; i < argc; ++i) {
    for (const char* name : names) {
      if (std::strcmp(argv[i], name) == 0) {
        return true;
      }
    }
  }
  return false;
}

// The toolkit's own window options. A graphical application takes them from the arguments
// itself; without one they are dropped here, so that they are no errors either.
const QSet<QString>& toolkitOptionsWithValue() {
  static const QSet<QString> names{
      "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry",
      "-geometry", "-qwindowtitle", "-title", "-qwindowicon", "-icon", "-style", "-stylesheet",
      "-session", "-display", "-name", "-qmljsdebugger"};
  return names;
}
const QSet<QString>& toolkitFlags() {
  static const QSet<QString> names{"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
  return names;
}

}  // namespace

bool kvtNoWindowRequested(int argc, char* argv[]) {
  return hasArgument(argc, argv, {"-nw"});
}

bool kvtInfoRequested(int argc, char* argv[]) {
  if (hasArgument(argc, argv, {"-h", "--help", "--help-all", "-v", "--version", "--print-config",
                               "--sourcetable", "--sourcetable-raw"})) {
    return true;
  }
  // A value may also be joined to its option with "=", which the whole-word comparison above
  // misses. 14 and 18 are the lengths of the two prefixes including the "=", so whatever follows
  // it matches.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sourcetable=", 14) == 0 || std::strncmp(argv[i], "--sourcetable-raw=", 18) == 0) {
      return true;
    }
  }
  return false;
}

// Tells only whether a platform or display is named, not whether it can be opened. A variable that
// is set but empty counts as not set.
bool kvtDisplayConfigured(int argc, char* argv[]) {
  return hasArgument(argc, argv, {"-platform", "--platform"}) ||
         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
         !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void kvtPrintError(const QString& text) {
  const QByteArray line = "kvt: " + text.toLocal8Bit() + '\n';
  std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
  std::fflush(stderr);
}

// Works in two passes: the first takes out what QCommandLineParser would misread, the second
// parses the rest. Options are filled along the way, so after a return other than -1 they may be
// only partly set.
int kvtParseCommandLine(const QStringList& arguments, kvtOptions& options) {
  QStringList args;
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments.at(i);
    // The parser would take "-nw" for the two short options n and w and report them as unknown, so
    // it is handled here and not passed on.
    if (i > 0 && a == QLatin1String("-nw")) {
      options.noWindow = true;
      continue;
    }
    if (i > 0 && toolkitFlags().contains(a)) {
      continue;
    }
    if (i > 0 && toolkitOptionsWithValue().contains(a)) {
      // For "-geometry 800x600" both arguments go; the value left behind would be reported as an
      // ignored argument.
      ++i;  // and its value
      continue;
    }
    // Index 0 always gets here: the parser expects the program name first and skips it.
    args << a;
  }

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "KVT, a real-time GNSS stream client: retrieves NTRIP streams, decodes them and writes\n"
      "synchronized ASCII and binary outputs and RINEX files.\n"
      "Without -nw it opens the main window; with -nw it runs without any window from its\n"
      "configuration file and logs also to standard error.\n"
      "Signals: SIGTERM and SIGINT stop in order, SIGHUP reloads the configuration.\n"
      "Exit status: 0 orderly stop, 1 every stream failed, 2 nothing to run or the\n"
      "configuration cannot be used."));
  const QCommandLineOption helpOption(QStringList{"h", "help"}, QStringLiteral("Shows this help and exits."));
  const QCommandLineOption versionOption(QStringList{"v", "version"},
                                         QStringLiteral("Shows the version and exits."));
  const QCommandLineOption configOption(
      QStringLiteral("config"),
      QStringLiteral("Uses FILE as configuration instead of ~/.config/ORVEL/ORVEL_NTRIP_Client.conf."),
      QStringLiteral("FILE"));
  const QCommandLineOption setOption(
      QStringLiteral("set"),
      QStringLiteral("Uses VALUE for configuration key KEY in this run, in place of the file's value "
                     "(the file is not changed); written as a line of the file would be. Repeatable."),
      QStringLiteral("KEY=VALUE"));
  const QCommandLineOption printConfigOption(
      QStringLiteral("print-config"),
      QStringLiteral("Prints the configuration in effect (the file and --set), passwords masked, and exits."));
  const QCommandLineOption sourceTableOption(
      QStringLiteral("sourcetable"),
      QStringLiteral("Prints the caster's source table as aligned tables of its streams, casters and "
                     "networks, and exits (0; 1 when there is no table). URL as in a mountPoints entry: "
                     "//[user:password@]host[:port] or https://..., followed by \" ntrip2\" for NTRIP 2."),
      QStringLiteral("URL"));
  const QCommandLineOption sourceTableRawOption(
      QStringLiteral("sourcetable-raw"), QStringLiteral("As --sourcetable, but prints the table as received."),
      QStringLiteral("URL"));
  const QCommandLineOption logLevelOption(
      QStringLiteral("log-level"),
      QStringLiteral("With -nw: the lines standard error gets, info (every line, the default), "
                     "warning (warnings and errors) or error. The log file gets every line."),
      QStringLiteral("LEVEL"));
  parser.addOption(helpOption);
  parser.addOption(versionOption);
  parser.addOption(configOption);
  parser.addOption(setOption);
  parser.addOption(printConfigOption);
  parser.addOption(sourceTableOption);
  parser.addOption(sourceTableRawOption);
  parser.addOption(logLevelOption);
  // Only for the help text: the loop above has already removed "-nw", so it never arrives as a
  // positional argument.
  parser.addPositionalArgument(QStringLiteral("-nw"),
                               QStringLiteral("Runs without a window (exactly so spelled)."),
                               QStringLiteral("[-nw]"));

  // parse only reports, whereas process would print and exit by itself; errors therefore come back
  // to the caller as a status. A malformed command line is refused even when it also asks for
  // help.
  if (!parser.parse(args)) {
    kvtPrintError(parser.errorText() + QStringLiteral(" (see kvt --help)"));
    return kvtExit::unusable;
  }
  if (parser.isSet(helpOption)) {
    const QByteArray out = parser.helpText().toLocal8Bit();
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
    return kvtExit::stopped;
  }
  if (parser.isSet(versionOption)) {
    std::printf("%s\n", kvtApp::versionText);
    std::fflush(stdout);
    return kvtExit::stopped;
  }
  for (const QString& ignored : parser.positionalArguments()) {
    kvtPrintError(QStringLiteral("argument \"%1\" ignored").arg(ignored));
  }
  options.configFile = parser.value(configOption);
  // An empty configFile means "no --config" to kvtPrepareStore, so an empty name has to be refused
  // here or the per-user configuration would be used silently.
  if (parser.isSet(configOption) && options.configFile.isEmpty()) {
    kvtPrintError(QStringLiteral("--config needs a file name"));
    return kvtExit::unusable;
  }
  for (const QString& assignment : parser.values(setOption)) {
    QString key;
    QVariant value;
    const QString problem = kvtSettings::parseAssignment(assignment, key, value);
    if (!problem.isEmpty()) {
      kvtPrintError(problem);
      return kvtExit::unusable;
    }
    // Overrides go into kvtSettings itself, not into the options, so settings objects made later
    // need nothing passed to them.
    kvtSettings::setOverride(key, value);
  }
  options.printConfig = parser.isSet(printConfigOption);
  if (parser.isSet(sourceTableOption) && parser.isSet(sourceTableRawOption)) {
    kvtPrintError(QStringLiteral("--sourcetable and --sourcetable-raw: give one of them"));
    return kvtExit::unusable;
  }
  options.sourceTableRaw = parser.isSet(sourceTableRawOption);
  options.sourceTable = parser.value(options.sourceTableRaw ? sourceTableRawOption : sourceTableOption);
  // An empty sourceTable stands for "not asked for", as the --log-level check below reads it, so
  // an option given with a blank URL must end here.
  if ((parser.isSet(sourceTableOption) || options.sourceTableRaw) && options.sourceTable.trimmed().isEmpty()) {
    kvtPrintError(QStringLiteral("--sourcetable needs a caster URL"));
    return kvtExit::unusable;
  }
  if (parser.isSet(logLevelOption)) {
    const QString level = parser.value(logLevelOption).trimmed().toLower();
    if (level == QLatin1String("info")) {
      options.logLevel = kvtLogLevel::Info;
    } else if (level == QLatin1String("warning")) {
      options.logLevel = kvtLogLevel::Warning;
    } else if (level == QLatin1String("error")) {
      options.logLevel = kvtLogLevel::Error;
    } else {
      kvtPrintError(QStringLiteral("--log-level is info, warning or error, not \"%1\"")
                        .arg(QString::fromUtf8(kvtSettingText(parser.value(logLevelOption)))));
      return kvtExit::unusable;
    }
    // Reads noWindow, printConfig and sourceTable, so it must stay behind the code that sets them.
    // The level is let through without -nw when the call only prints the configuration or a source
    // table.
    if (!options.noWindow && !options.printConfig && options.sourceTable.isEmpty()) {
      kvtPrintError(QStringLiteral("--log-level is for the run without a window (-nw): the window shows every line"));
      return kvtExit::unusable;
    }
  }
  return -1;
}

// Qt derives the default place of settings from these application-wide names, so they have to be
// set before anything relies on that place.
void kvtNameStore() {
  QCoreApplication::setOrganizationName(QString::fromLatin1(kvtSettings::organizationName));
  QCoreApplication::setOrganizationDomain(QString::fromLatin1(kvtSettings::organizationDomain));
  QCoreApplication::setApplicationName(QString::fromLatin1(kvtSettings::applicationName));
}

// Selects the configuration file first, since every later check asks kvtSettings for its name. The
// checks run from the cheapest to the full read, and nothing is written until all have passed.
int kvtPrepareStore(kvtOptions& options) {
  if (!options.configFile.isEmpty()) {
    kvtSettings::setFileName(options.configFile);
    const QFileInfo info(kvtSettings::fileName());
    // A file named with --config must exist, so that a mistyped name is not answered with a new
    // file of defaults. The per-user file may be missing: that is the first run.
    if (!info.exists()) {
      kvtPrintError(QStringLiteral("configuration file %1 does not exist").arg(info.filePath()));
      return kvtExit::unusable;
    }
  } else {
    kvtSettings::setFileName(QString());
    if (qEnvironmentVariableIsEmpty("HOME")) {
      kvtPrintError(QStringLiteral(
          "HOME is not set, so there is no per-user configuration; give one with --config FILE"));
      return kvtExit::unusable;
    }
  }

  const QFileInfo info(kvtSettings::fileName());
  // A missing file passes; one that exists must be a readable regular file, so a directory is
  // refused too.
  if (info.exists() && (!info.isFile() || !info.isReadable())) {
    kvtPrintError(QStringLiteral("configuration file %1 cannot be read").arg(info.filePath()));
    return kvtExit::unusable;
  }
  // A lone double quote would make the store read the rest of the file into one value, and
  // the run would then miss every key behind it.
  const QString quote = kvtSettings::unclosedQuoteMessage();
  if (!quote.isEmpty()) {
    kvtPrintError(quote);
    return kvtExit::unusable;
  }
  {
    // The block ends this settings object before kvtWriteFirstRunDefaults opens its own on the
    // same store.
    kvtSettings settings;
    if (settings.status() == QSettings::FormatError) {
      kvtPrintError(QStringLiteral("configuration file %1 is not an INI file").arg(info.filePath()));
      return kvtExit::unusable;
    }
  }
  // Printing the configuration must not change it, so no defaults are written then and firstRun is
  // left as it was.
  if (!options.printConfig) {
    options.firstRun = kvtWriteFirstRunDefaults();
  }
  return -1;
}

bool kvtWriteFirstRunDefaults() {
  kvtSettings settings;
  if (!settings.allKeys().isEmpty()) {
    return false;  // any key at all: the store is the user's, however incomplete
  }
  // No "mountPoints" is among the defaults, so a first run with -nw still has no stream; firstRun
  // then selects the message that tells the user to add some.
  settings.setValue(QStringLiteral("casterHost"), QStringLiteral("rtk2go.com"));
  settings.setValue(QStringLiteral("casterPort"), 80);
  settings.setValue(QStringLiteral("rnxIntr"), QStringLiteral("15 min"));
  settings.setValue(QStringLiteral("rnxSkel"), QStringLiteral("SKL"));
  settings.setValue(QStringLiteral("waitTime"), 2);
  return true;
}

namespace {

// An unset environment variable arrives here as an empty string and is turned down, which lets the
// caller try its next candidate.
bool writableDirectory(const QString& dir) {
  if (dir.isEmpty()) {
    return false;
  }
  const QFileInfo info(dir);
  return info.isDir() && info.isWritable();
}

// A lock name in a directory shared by several configurations: the file name for the
// reader, a hash of the whole path to tell equal names in other directories apart.
QString sharedLockName(const QFileInfo& configuration, const QString& path) {
  // 16 hex digits keep 64 bits of the hash. With the configuration's name cut to 64 characters the
  // lock name has at most 4 + 64 + 1 + 16 + 5 = 90 characters, whatever the length of the path.
  const QByteArray hash =
      QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex().left(16);
  return QStringLiteral("kvt-") + configuration.fileName().left(64) + QLatin1Char('-') +
         QString::fromLatin1(hash) + QStringLiteral(".lock");
}

}  // namespace

// Returns the path in the first writable directory of three, or an empty string when there is
// none. It reads the current configuration name, so that must be settled before.
QString kvtInstanceLockPath() {
  const QFileInfo configuration(kvtSettings::fileName());
  // The same file reached through a link is the same configuration.
  QString path = configuration.canonicalFilePath();
  // canonicalFilePath is empty for a file that does not exist; the absolute path then stands in.
  if (path.isEmpty()) {
    path = configuration.absoluteFilePath();
  }
  // systemd may give several directories, separated by colons: the first is the unit's own.
  const QString runtime = qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
  if (writableDirectory(runtime)) {
    return runtime + QLatin1Char('/') + sharedLockName(configuration, path);
  }
  // Beside the configuration the full file name already tells the locks apart, so no hash is
  // needed.
  if (writableDirectory(QFileInfo(path).absolutePath())) {
    return path + QStringLiteral(".instance.lock");
  }
  const QString user = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (writableDirectory(user)) {
    return user + QLatin1Char('/') + sharedLockName(configuration, path);
  }
  return QString();
}

// On success the caller owns the lock and must keep it for the whole run: destroying a QLockFile
// releases it.
int kvtLockStore(std::unique_ptr<QLockFile>& lock) {
  const QString path = kvtInstanceLockPath();
  if (path.isEmpty()) {
    kvtPrintError(QStringLiteral("no directory for the lock of configuration %1: neither "
                                 "$RUNTIME_DIRECTORY, its own directory nor $XDG_RUNTIME_DIR can be written")
                      .arg(kvtSettings::fileName()));
    return kvtExit::unusable;
  }
  lock = std::make_unique<QLockFile>(path);
  // Held for months: only a lock whose process is gone is stale, never one by its age.
  lock->setStaleLockTime(0);
  // A timeout of 0 makes one attempt without waiting, so a second start is refused at once.
  if (lock->tryLock(0)) {
    return -1;
  }
  // This error means that another process holds the lock; any other means that the file could not
  // be created, for instance for want of permission, and then there is no holder to name.
  if (lock->error() == QLockFile::LockFailedError) {
    qint64 pid = 0;
    QString host;
    QString application;
    lock->getLockInfo(&pid, &host, &application);
    kvtPrintError(QStringLiteral("configuration %1 is in use by another KVT (process id %2%3, lock %4); "
                                 "stop it first or give another configuration with --config")
                      .arg(kvtSettings::fileName())
                      .arg(pid)
                      .arg(host.isEmpty() ? QString() : QStringLiteral(" on ") + host)
                      .arg(path));
  } else {
    kvtPrintError(QStringLiteral("cannot create the lock file %1 of the configuration").arg(path));
  }
  // Leaves the caller with a null pointer rather than an object that holds no lock.
  lock.reset();
  return kvtExit::unusable;
}

long long kvtRaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return -1;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An ordinary process may raise its soft limit up to the hard one. If the call fails, limit
    // keeps the values read before, so the number returned is the one in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return -1;
  }
  return static_cast<long long>(limit.rlim_cur);
}

QByteArray kvtOpenFileLimitMessage(long long limit, int perStream) {
  if (limit < 0) {
    return QByteArrayLiteral("Open files: no limit");
  }
  // Standard streams, the log, the ASCII file, the binary port and its clients and the
  // toolkit's own descriptors come first.
  constexpr long long reserved = 64;
  // With a limit of 1024 and 3 files per stream, (1024 - 64) / 3 gives room for 320 streams. A
  // limit below 64 gives 0 rather than a negative number, and a perStream of 0 is counted as 1,
  // which avoids a division by zero.
  const long long streams = qMax(0LL, limit - reserved) / qMax(perStream, 1);
  return "Open files: limit " + QByteArray::number(limit) + ", room for " +
         QByteArray::number(streams) + " streams";
}

// The limit holds for the whole process, so this has to run before the streams open their files;
// buildChain calls it ahead of starting the threads.
QByteArray kvtPrepareOpenFiles() {
  const long long limit = kvtRaiseOpenFileLimit();
  kvtSettings settings;
  const bool rinex = !settings.value(QStringLiteral("rnxPath")).toString().isEmpty();
  // A new RINEX 3 file holds its first epochs in a file of their own beside it.
  const bool rinex3 = rinex && settings.boundedInt(QStringLiteral("rnxVersion"), 2, 2, 3) == 3;
  // A stream counts as one descriptor without RINEX output, two with it and three with version 3:
  // a limit of 1024 has room for 960, 480 or 320 streams.
  return kvtOpenFileLimitMessage(limit, rinex3 ? 3 : rinex ? 2 : 1);
}
