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

// Require that a data file exists; use as: KVT_REQUIRE_DATA(path, "rtcm3/x");
#define KVT_REQUIRE_DATA(var, relative)                                                      \
  const QString var = kvtTestDataPath(QStringLiteral(relative));                              \
  if (var.isEmpty())                                                                         \
    QFAIL(qPrintable(QStringLiteral("test data missing: ../shared/data/") +                  \
                     QStringLiteral(relative)));
