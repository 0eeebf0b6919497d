#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QList>
#include <QStringList>
#include <QUrl>

// Replaces one ${NAME} reference (from the first "${" to the last "}") by the variable's value.
void expandEnvVar(QString& str);

// GPS week and second of week of the current clock, UTC read as GPS time.
void currentGPSWeeks(int& week, double& sec);
// The whole second of the system clock counted as records count their epochs (GPS week
// times 604800 plus the second of the week, the clock's UTC read as GPS time).
long currentGPSSecond();

// GPS time minus UTC in whole seconds at an instant (UTC ms since 1970): the leap seconds
// inserted since 1980 (18 from 2017 on).
int gpsLeapSeconds(qint64 utcMs);

// Calendar date and time of day of a GPS week and second of week, without any time-zone
// or leap-second conversion.
QDateTime dateAndTimeFromGPSweek(int GPSWeek, double GPSWeeks);

// Text from a peer or a configuration made safe for a log line: every control character
// (below 0x20 and 0x7f) shown as \xNN, so no line feed, NUL or terminal escape sequence
// reaches the log raw. A line end at the very end (LF or CR LF) is kept as it stands.
QByteArray kvtPrintable(const QByteArray& text);

// A name (station, mountpoint) as part of a file name: every character other than ASCII
// letters, digits, '-', '_', '.' and '+' becomes '_', so no name can leave its directory,
// end a name early or carry control characters into it.
QString kvtFileNamePart(const QByteArray& name);

// The NTRIP version a "mountPoints" entry asks for, from its fields split at single blanks:
// 2 when the sixth field is "ntrip2", 1 otherwise (also for entries of five fields).
int entryNtripVersion(const QStringList& fields);

// The one reading of a URL of a "mountPoints" entry (its first field, or a backup's after
// "backup="): account still percent-encoded, scheme optional ("https" for TLS).
QUrl entryUrl(const QString& text);

// The backup sources of an entry, from its fields split at single blanks, in entry order:
// every field "backup=URL" behind the five fields and the optional protocol. A field
// "backup=" without a URL gives none.
QList<QUrl> entryBackups(const QStringList& fields);
