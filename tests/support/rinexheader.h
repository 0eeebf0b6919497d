#pragma once

// Expected header lines of the RINEX files that kvt writes, as exact text.

#include <QString>
#include <QStringList>

// text in the first 60 columns, then the label.
QString labelled(const QString& text, const char* label);

// Lines that every default header holds as they stand (inline, so that fixtures of a test
// file's own at namespace scope may use them).
inline const QString versionLine = QStringLiteral(
    "     2.11           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE");
inline const QString typesLine = QStringLiteral(
    "     8    C1    C2    P1    P2    L1    L2    S1    S2      # / TYPES OF OBSERV");
inline const QString wavelengthLine = QStringLiteral(
    "     1     1                                                WAVELENGTH FACT L1/2");
inline const QString endLine = QString(60, QLatin1Char(' ')) + QStringLiteral("END OF HEADER");

// "PGM / RUN BY / DATE" as kvt writes it for user, with the date of kvt's clock.
QString programLineFor(const QString& user);

// The default header of a file for station: version, program, marker, the unknown observer,
// receiver and antenna, zero position and offsets, wavelengths, types, first observation,
// the comments and the end.
QStringList defaultHeaderLines(const QString& station, const QString& programLine,
                               const QString& firstObsLine, const QStringList& comments);
