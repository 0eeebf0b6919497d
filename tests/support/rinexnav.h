#pragma once

// RINEX 2 and 3 navigation files read into maps that compare record by record (kvt's files
// and RTKLIB convbin's alike).

#include <QMap>
#include <QString>
#include <QVector>

// One record: its header line's epoch and every number of it in order (clock values first,
// then the orbit lines, a blank field as 0).
struct RinexNavRecord {
  QString epoch;  // "2009-12-19 00:00:00", the record's own time scale
  QVector<double> values;
};

// "G03 2009-12-19 00:00:00" (Galileo: with " src 517" after it, as one satellite and time
// has an F/NAV and an I/NAV record) -> record. RINEX 2 files are read as GPS ('N') or
// GLONASS ('G') files by the type in their version line. Adds to out, and counts in
// duplicates the records of a key seen already; false with a reason when the file cannot be
// read, has no END OF HEADER or ends inside a record.
bool readRinexNav(const QString& path, QMap<QString, RinexNavRecord>& out, QString& error, int* duplicates = nullptr);
