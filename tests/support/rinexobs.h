#pragma once

// RINEX 2 observation files read into maps that compare epoch by epoch and satellite by
// satellite (kvt's files and RTKLIB convbin's alike), and convbin run as an independent
// decoder of a capture.

#include <QDateTime>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

// The observations of one satellite in one epoch: type ("C1", "L2", ...) -> value, only the
// fields that are not blank.
struct RinexObs {
  QMap<QString, double> values;
};

// (ms since the GPS origin, "G05") -> observations.
using RinexEpochs = QMap<QPair<qint64, QString>, RinexObs>;

// The GPS origin, 1980-01-06 00:00 UTC, in ms since the Unix epoch.
qint64 gpsOriginMs();

// Adds every epoch record of a RINEX 2 observation file to out (event records are skipped);
// false with a reason when the file cannot be read or declares no observation types.
bool readRinexObs(const QString& path, RinexEpochs& out, QString& error);

// Adds every epoch record of a RINEX 3 observation file to out, types with their system's
// codes ("C1C", "L2W", "D5Q", "S7I"); false with a reason as readRinexObs.
bool readRinex3Obs(const QString& path, RinexEpochs& out, QString& error);

// convbin's "-tr" option: the reference time that settles the captures' week.
QStringList convbinTime(const QDateTime& reference);

// Runs RTKLIB convbin (found on PATH) with the arguments, in workDir when one is given; true
// when it ended normally with status 0 within timeoutMs, else false with the reason and its
// output.
bool runConvbin(const QStringList& args, QString& error, int timeoutMs = 30000,
                const QString& workDir = QString());

// Reads a RINEX 2 or 3 observation file strictly, as a reader that trusts nothing: one
// header at its start (version line first, one END OF HEADER), then nothing but whole
// epoch records (their epoch line, satellite continuation lines, and the data lines their
// satellite count and the header's types call for), in strictly increasing time, and the
// last line ended. Gives the epoch lines; false with the first fault found.
bool readRinexWhole(const QString& path, QStringList& epochLines, QString& error);
