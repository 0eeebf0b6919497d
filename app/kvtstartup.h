#pragma once

#include <QByteArray>

// Start-up steps shared by both run modes.

// True when "-nw" stands among the arguments after the program name (exact, case-sensitive).
bool kvtNoWindowRequested(int argc, char* argv[]);

// Sets the configuration store's identity on the application.
void kvtNameStore();

// Writes the first-run defaults into a store that holds no key at all.
void kvtWriteFirstRunDefaults();

// Raises the soft limit of open files to the hard limit (each stream needs descriptors of
// its own). Returns the soft limit in force afterwards (the old one when it could not be
// raised), or -1 when the limit is unknown or unlimited.
long long kvtRaiseOpenFileLimit();

// The log line that tells the limit of open files and how many streams it has room for,
// each stream taking perStream descriptors.
QByteArray kvtOpenFileLimitMessage(long long limit, int perStream);
