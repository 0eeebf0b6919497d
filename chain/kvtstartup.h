#pragma once

#include "core/kvtapp.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QLockFile;

// Start-up steps shared by both run modes.

// Exit statuses of the process.
namespace kvtExit {
constexpr int stopped = 0;      // orderly stop (a signal, the window closed), or help/version
constexpr int allFailed = 1;    // the run ended because every stream failed for good
constexpr int unusable = 2;     // nothing to run, the configuration cannot be used, bad usage
}  // namespace kvtExit

// True when "-nw" stands among the arguments after the program name (exact, case-sensitive).
bool kvtNoWindowRequested(int argc, char* argv[]);

// True when the arguments ask for an answer that needs no display: the help or version
// text, the configuration in effect, a caster's source table.
bool kvtInfoRequested(int argc, char* argv[]);

// True when a window could reach a display: a platform is chosen (QT_QPA_PLATFORM or the
// toolkit's -platform option) or DISPLAY or WAYLAND_DISPLAY is set.
bool kvtDisplayConfigured(int argc, char* argv[]);

// "kvt: " and the text on standard error, as one line.
void kvtPrintError(const QString& text);

struct kvtOptions {
  bool noWindow = false;
  QString configFile;  // --config; empty: the per-user store
  bool firstRun = false;  // set by kvtPrepareStore: the defaults were written just now
  bool printConfig = false;      // --print-config
  QString sourceTable;           // --sourcetable or --sourcetable-raw: the caster
  bool sourceTableRaw = false;   // --sourcetable-raw
  kvtLogLevel logLevel = kvtLogLevel::Info;  // --log-level: of standard error, with -nw
};

// Parses the arguments that the application object left (the toolkit has taken its own).
// Every --set KEY=VALUE is checked and becomes an override of the store (kvtSettings).
// Returns -1 to go on with the run, otherwise the exit status of a command line that has
// been answered: help or version printed (0), a usage error said on standard error (2).
int kvtParseCommandLine(const QStringList& arguments, kvtOptions& options);

// Sets the configuration store's identity on the application.
void kvtNameStore();

// Chooses the store (--config or the per-user one), checks that it can be used and writes
// the first-run defaults into a store that holds no key at all (not for --print-config,
// which writes nothing). Returns -1 to go on,
// otherwise 2 after saying on standard error what is wrong.
int kvtPrepareStore(kvtOptions& options);

// Writes the first-run defaults into a store that holds no key at all; true when it did.
bool kvtWriteFirstRunDefaults();

// The instance lock of the configuration: a file of its own, never "<configuration>.lock",
// which the settings object itself locks while it writes the store. It stands in the
// first of these directories that can be written:
//   $RUNTIME_DIRECTORY (the service's RuntimeDirectory=, /run/kvt), as
//     "kvt-<configuration's file name>-<hash of its path>.lock";
//   the configuration's own directory, as "<configuration>.instance.lock";
//   $XDG_RUNTIME_DIR, named as in the first.
// Empty when none of them can be written.
QString kvtInstanceLockPath();

// Takes the instance lock (kvtInstanceLockPath), so that one configuration runs in one
// process only; the lock of a process that is gone is taken over. Returns -1 with the lock
// held in lock, otherwise 2 after naming on standard error the process that holds it.
int kvtLockStore(std::unique_ptr<QLockFile>& lock);

// Raises the soft limit of open files to the hard limit (each stream needs descriptors of
// its own). Returns the soft limit in force afterwards (the old one when it could not be
// raised), or -1 when the limit is unknown or unlimited.
long long kvtRaiseOpenFileLimit();

// The log line that tells the limit of open files and how many streams it has room for,
// each stream taking perStream descriptors.
QByteArray kvtOpenFileLimitMessage(long long limit, int perStream);

// The step of every start of the streams, with or without the window: raises the soft limit
// of open files (before the first stream opens anything) and returns the log line that tells
// how many streams it has room for. A stream holds its socket and, with RINEX on ("rnxPath"
// set), its open file (with "rnxVersion" 3 also the file of a new file's first epochs).
QByteArray kvtPrepareOpenFiles();
