/*
 * Parses a navigation file into records keyed by satellite and epoch. The version line picks the
 * column layout, the header is skipped, and each pass of the main loop then takes one record: its
 * head line and a fixed number of orbit lines set by the system letter. Records go into the
 * caller's map as they are read, so a failure midway leaves the earlier ones there.
 */
#include "support/rinexnav.h"

#include <QFile>
#include <QList>

namespace {

double field(const QByteArray& line, int at) {
  QByteArray f = line.mid(at, 19).trimmed();
  f.replace('D', 'E');
  f.replace('d', 'E');
  return f.isEmpty() ? 0.0 : f.toDouble();
}

}  // namespace

bool readRinexNav(const QString& path, QMap<QString, RinexNavRecord>& out, QString& error, int* duplicates) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = path + QStringLiteral(": cannot be read");
    return false;
  }
  const QList<QByteArray> lines = file.readAll().split('\n');
  if (lines.isEmpty()) {
    error = path + QStringLiteral(": empty");
    return false;
  }
  const bool v3 = lines[0].trimmed().startsWith('3');
  const char v2System = lines[0].size() > 20 && lines[0][20] == 'G' ? 'R' : 'G';
  qsizetype i = 0;
  while (i < lines.size() && !lines[i].mid(60).startsWith("END OF HEADER")) ++i;
  if (i == lines.size()) {
    error = path + QStringLiteral(": no END OF HEADER");
    return false;
  }
  ++i;
  const int first = v3 ? 4 : 3;  // column of the first value on an orbit line
  while (i < lines.size()) {
    const QByteArray& head = lines[i];
    if (head.trimmed().isEmpty()) {
      ++i;
      continue;
    }
    char sys;
    int sat, year;
    QList<QByteArray> date;
    int valuesAt;
    if (v3) {
      sys = head[0];
      sat = head.mid(1, 2).toInt();
      year = head.mid(4, 4).toInt();
      date = head.mid(9, 14).simplified().split(' ');
      valuesAt = 23;
    } else {
      sys = v2System;
      sat = head.left(2).trimmed().toInt();
      year = head.mid(3, 2).toInt();
      // Two-digit years turn at 80: 79 gives 2079, 80 gives 1980.
      year += year < 80 ? 2000 : 1900;
      date = head.mid(6, 16).simplified().split(' ');
      valuesAt = 22;
    }
    const int orbitLines = sys == 'R' || sys == 'S' ? 3 : 7;
    // The last orbit line is at i + orbitLines, so that index must exist before field() reads the
    // lines below.
    if (date.size() < 5 || i + orbitLines >= lines.size()) {
      error = path + QStringLiteral(": a record cut at line %1").arg(i + 1);
      return false;
    }
    RinexNavRecord r;
    r.epoch = QStringLiteral("%1-%2-%3 %4:%5:%6")
                  .arg(year, 4, 10, QLatin1Char('0'))
                  .arg(date[0].toInt(), 2, 10, QLatin1Char('0'))
                  .arg(date[1].toInt(), 2, 10, QLatin1Char('0'))
                  .arg(date[2].toInt(), 2, 10, QLatin1Char('0'))
                  .arg(date[3].toInt(), 2, 10, QLatin1Char('0'))
                  .arg(int(date[4].toDouble()), 2, 10, QLatin1Char('0'));
    for (int k = 0; k < 3; ++k) r.values << field(head, valuesAt + 19 * k);
    for (int l = 1; l <= orbitLines; ++l) {
      for (int k = 0; k < 4; ++k) r.values << field(lines[i + l], first + 19 * k);
    }
    QString key = QStringLiteral("%1%2 %3").arg(QChar(sys)).arg(sat, 2, 10, QLatin1Char('0')).arg(r.epoch);
    // Index 20 is the second value of the fifth orbit line: 3 clock values, 4 lines of 4, then one
    // more.
    if (sys == 'E') key += QStringLiteral(" src %1").arg(qRound(r.values.value(3 + 4 * 4 + 1)));
    // Counted before the insert, which replaces the record held under the same key.
    if (out.contains(key) && duplicates != nullptr) ++*duplicates;
    out.insert(key, r);
    i += orbitLines + 1;
  }
  return true;
}
