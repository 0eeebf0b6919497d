#pragma once

#include <QByteArray>
#include <QString>

// Recorded GNSS data lives outside the project, in ../shared/data beside the checkout.
// Returns the absolute path of a file there (relative name such as "rtcm3/testglo.rtcm3");
// the empty string when it is missing, after a warning that names the file.
QString kvtTestDataPath(const QString& relative);

// Reads a whole data file; empty (with the same warning) when it is missing.
QByteArray kvtTestData(const QString& relative);

// The kvt executable of this build.
QString kvtBinaryPath();

// Write a configuration file for the store into the current HOME (tests run with a temp HOME).
// Lines are written as they stand under [General].
void kvtWriteConfig(const QStringList& generalLines);

// Require that a data file exists; use as: KVT_REQUIRE_DATA(path, "rtcm3/x"); the name may
// also be a QString (a column of a data table).
#define KVT_REQUIRE_DATA(var, relative)                                                      \
  const QString var = kvtTestDataPath(QString(relative));                                    \
  if (var.isEmpty())                                                                         \
    QFAIL(qPrintable(QStringLiteral("test data missing: ../shared/data/") + QString(relative)));

// A program on PATH (a peer such as str2str, convbin, tinyproxy); empty when missing.
QString kvtFindProgram(const QString& name);

// Require a peer program: without it the test fails with "<name> (Debian package <package>)
// is not installed". Use as: KVT_REQUIRE_PROGRAM(str2str, "str2str", "rtklib");
#define KVT_REQUIRE_PROGRAM(var, name, package)                                              \
  const QString var = kvtFindProgram(QStringLiteral(name));                                  \
  if (var.isEmpty())                                                                         \
    QFAIL(name " (Debian package " package ") is not installed");

// A peer program that a developer may lack: without it the test is skipped, except under CI
// (CI=true), where it fails.
#define KVT_WANT_PROGRAM(var, name)                                                          \
  const QString var = kvtFindProgram(QStringLiteral(name));                                  \
  if (var.isEmpty()) {                                                                       \
    if (qgetenv("CI") == "true")                                                             \
      QFAIL(name " is missing (Debian package: see scripts/deps.sh)");                       \
    QSKIP(name " is not installed (Debian package: see scripts/deps.sh)");                   \
  }
