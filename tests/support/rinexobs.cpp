/*
 * Turns RINEX observation text into maps keyed by time and satellite, checks such files for
 * structure, and runs convbin. The two map readers first collect the observation types from the
 * header, because data lines identify values by position only, and then move one line cursor
 * through the epochs. The strict reader shares no state with them: it checks the shape of the
 * lines and returns epoch lines, not values. The convbin helpers form the time option and turn a
 * failed run into a message.
 */
#include "support/rinexobs.h"

#include "support/testdata.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTime>

#include <cmath>

qint64 gpsOriginMs() {
  return QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

// The cursor i passes each line once: header, epoch line, satellite continuation lines, data
// lines. Reads inside an epoch use lines.value(), which gives an empty string past the end, so
// satellites of an epoch cut short are still inserted, without the values that are absent.
bool readRinexObs(const QString& path, RinexEpochs& out, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot open ") + path;
    return false;
  }
  const QStringList lines = QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'));
  QStringList types;
  int i = 0;
  for (; i < lines.size(); ++i) {
    const QString& l = lines[i];
    if (l.mid(60).startsWith(QLatin1String("# / TYPES OF OBSERV"))) {
      // A header line holds up to nine types. Longer lists go on in lines with the same label, so
      // types are appended in file order, which is the order of the values.
      for (int k = 0; k < 9; ++k) {
        const QString t = l.mid(6 + 6 * k, 6).trimmed();
        if (!t.isEmpty()) types << t;
      }
    }
    if (l.mid(60).startsWith(QLatin1String("END OF HEADER"))) {
      ++i;
      break;
    }
  }
  if (types.isEmpty()) {
    error = QStringLiteral("no observation types in ") + path;
    return false;
  }
  // Five values to a line, rounded up: 7 types take (7 + 4) / 5 = 2 lines for each satellite.
  const int linesPerSat = (int(types.size()) + 4) / 5;
  while (i < lines.size()) {
    const QString head = lines[i++];
    if (head.isEmpty()) continue;  // the end of the file, or of what has been written so far
    const int flag = head.mid(28, 1).toInt();
    const int n = head.mid(29, 3).toInt();
    // For these flags the count gives the lines that follow, not satellites, so the cursor steps
    // over them.
    if (flag > 1) {
      i += n;  // event records
      continue;
    }
    const int yy = head.mid(1, 2).toInt();
    const QDate date(yy < 80 ? 2000 + yy : 1900 + yy, head.mid(4, 2).toInt(), head.mid(7, 2).toInt());
    const QDateTime t(date, QTime(head.mid(10, 2).toInt(), head.mid(13, 2).toInt()), Qt::UTC);
    // The seconds are left out of the QTime above and added here with their fraction, rounded to
    // the millisecond: 12.3450000 adds 12345.
    const qint64 ms = t.toMSecsSinceEpoch() - gpsOriginMs() +
                      std::llround(head.mid(15, 11).toDouble() * 1000.0);
    QStringList sats;
    QString satLine = head;
    for (int k = 0; k < n; ++k) {
      // An epoch line lists twelve satellites. The 13th (k = 12) starts again at column 32 of the
      // next line.
      if (k > 0 && k % 12 == 0) satLine = lines.value(i++);
      // A blank-padded number gets its zero, so "G 5" and "G05" give the same key.
      sats << satLine.mid(32 + 3 * (k % 12), 3).replace(QLatin1Char(' '), QLatin1Char('0'));
    }
    for (const QString& sat : sats) {
      RinexObs o;
      for (int li = 0; li < linesPerSat; ++li) {
        const QString l = lines.value(i++);
        for (int k = 0; k < 5 && li * 5 + k < types.size(); ++k) {
          const QString field = l.mid(16 * k, 14).trimmed();
          if (!field.isEmpty()) o.values.insert(types[li * 5 + k], field.toDouble());
        }
      }
      out.insert(qMakePair(ms, sat), o);
    }
  }
  return true;
}

// Works like readRinexObs(), but keeps a type list for each system letter and takes one line,
// however long, for each satellite.
bool readRinex3Obs(const QString& path, RinexEpochs& out, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot open ") + path;
    return false;
  }
  const QStringList lines = QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'));
  QMap<QChar, QStringList> types;
  QChar current;
  int i = 0;
  for (; i < lines.size(); ++i) {
    const QString& l = lines[i];
    if (l.mid(60).startsWith(QLatin1String("SYS / # / OBS TYPES"))) {
      // Continuation lines leave the system column blank, so their types go to the system named
      // last.
      if (l.at(0) != QLatin1Char(' ')) current = l.at(0);
      for (int k = 0; k < 13; ++k) {
        const QString t = l.mid(7 + 4 * k, 3).trimmed();
        if (!t.isEmpty()) types[current] << t;
      }
    }
    if (l.mid(60).startsWith(QLatin1String("END OF HEADER"))) {
      ++i;
      break;
    }
  }
  if (types.isEmpty()) {
    error = QStringLiteral("no observation types in ") + path;
    return false;
  }
  while (i < lines.size()) {
    const QString head = lines[i++];
    if (!head.startsWith(QLatin1Char('>'))) continue;
    const int flag = head.mid(31, 1).toInt();
    const int n = head.mid(32, 3).toInt();
    if (flag > 1) {
      i += n;
      continue;
    }
    const QDate date(head.mid(2, 4).toInt(), head.mid(7, 2).toInt(), head.mid(10, 2).toInt());
    const QDateTime t(date, QTime(head.mid(13, 2).toInt(), head.mid(16, 2).toInt()), Qt::UTC);
    const qint64 ms = t.toMSecsSinceEpoch() - gpsOriginMs() +
                      std::llround(head.mid(18, 11).toDouble() * 1000.0);
    for (int k = 0; k < n && i < lines.size(); ++k) {
      const QString l = lines[i++];
      const QString sat = l.left(3).replace(QLatin1Char(' '), QLatin1Char('0'));
      // value() returns a copy, which the const reference keeps alive for the loop. A system
      // without declared types gives an empty list, and its satellite is inserted with no values.
      const QStringList& ts = types.value(l.at(0));
      RinexObs o;
      for (int j = 0; j < ts.size(); ++j) {
        // Fields are 16 columns apart: 14 for the value and 2 for indicators, which are not read.
        const QString field = l.mid(3 + 16 * j, 14).trimmed();
        if (!field.isEmpty()) o.values.insert(ts[j], field.toDouble());
      }
      out.insert(qMakePair(ms, sat), o);
    }
  }
  return true;
}

QStringList convbinTime(const QDateTime& reference) {
  return {QStringLiteral("-tr"), reference.toString(QStringLiteral("yyyy/MM/dd")),
          reference.toString(QStringLiteral("HH:mm:ss"))};
}

bool runConvbin(const QStringList& args, QString& error, int timeoutMs, const QString& workDir) {
  const QString convbin = kvtFindProgram(QStringLiteral("convbin"));
  if (convbin.isEmpty()) {
    error = QStringLiteral("convbin (Debian package rtklib) is not installed");
    return false;
  }
  QProcess p;
  // Error output is merged in, so the readAll() below reports it together with normal output.
  p.setProcessChannelMode(QProcess::MergedChannels);
  if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
  p.start(convbin, args);
  if (!p.waitForFinished(timeoutMs)) {
    error = QStringLiteral("convbin did not finish within %1 ms").arg(timeoutMs);
    // Leaving here destroys p, and the QProcess destructor kills a process that is still running.
    return false;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    error = QStringLiteral("convbin ended with status %1:\n").arg(p.exitCode()) +
            QString::fromLocal8Bit(p.readAll());
    return false;
  }
  return true;
}

// Clears epochLines first, then appends each epoch line before its body is checked, so after a
// failure the list can end with the faulty epoch.
bool readRinexWhole(const QString& path, QStringList& epochLines, QString& error) {
  epochLines.clear();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot open ") + path;
    return false;
  }
  const QByteArray all = f.readAll();
  if (all.isEmpty() || !all.endsWith('\n')) {
    error = all.isEmpty() ? QStringLiteral("empty file") : QStringLiteral("the last line is cut");
    return false;
  }
  QStringList lines = QString::fromLatin1(all).split(QLatin1Char('\n'));
  lines.removeLast();  // after the last line end
  if (lines.isEmpty() || !lines[0].mid(60).startsWith(QLatin1String("RINEX VERSION / TYPE"))) {
    error = QStringLiteral("no version line first: ") + lines.value(0);
    return false;
  }
  const int version = lines[0].left(9).trimmed().toDouble() >= 3.0 ? 3 : 2;
  int v2Types = 0;
  int i = 1;
  for (; i < lines.size(); ++i) {
    const QString label = lines[i].mid(60);
    if (label.startsWith(QLatin1String("RINEX VERSION / TYPE"))) {
      error = QStringLiteral("a second version line at line %1").arg(i + 1);
      return false;
    }
    // Only the first line with this label carries the count. The continuation lines leave it
    // blank, and the zero test keeps them from replacing it.
    if (label.startsWith(QLatin1String("# / TYPES OF OBSERV")) && v2Types == 0) {
      v2Types = lines[i].left(6).trimmed().toInt();
    }
    if (label.startsWith(QLatin1String("END OF HEADER"))) break;
  }
  if (i == lines.size()) {
    error = QStringLiteral("no END OF HEADER");
    return false;
  }
  ++i;
  // The patterns fix the columns read below: in version 2 the time fills the first 26, the flag is
  // at 28 and the count at 29 to 31. Only flags 0 and 1 match, so an event record is reported as
  // no epoch line.
  const QRegularExpression v2Epoch(QStringLiteral("^( \\d\\d){5} [ \\d]\\d\\.\\d{7}  [01][ \\d]{2}\\d"));
  const QRegularExpression v3Epoch(QStringLiteral("^> \\d{4}( \\d\\d){4} [ \\d]\\d\\.\\d{7}  [01][ \\d]{2}\\d"));
  const QRegularExpression v3Sat(QStringLiteral("^[GRESCJI][ \\d]\\d"));
  const int linesPerSat = (v2Types + 4) / 5;
  QString last;
  while (i < lines.size()) {
    const QString head = lines[i];
    const bool isEpoch = (version == 3 ? v3Epoch : v2Epoch).match(head).hasMatch();
    if (!isEpoch) {
      error = QStringLiteral("line %1 is no epoch line: %2").arg(i + 1).arg(head);
      return false;
    }
    const QString when = version == 3 ? head.mid(2, 27) : head.left(26);
    // Fixed columns with the seconds right-aligned: as texts, later times sort after.
    if (!last.isEmpty() && !(when > last)) {
      error = QStringLiteral("epoch %1 not after %2").arg(when, last);
      return false;
    }
    last = when;
    epochLines << head;
    const int n = head.mid(version == 3 ? 32 : 29, 3).trimmed().toInt();
    // Version 3 has one line for each satellite. In version 2, 14 satellites with 7 types need (14
    // - 1) / 12 = 1 continuation line and 14 * 2 data lines, 29 in all.
    int needed = version == 3 ? n : (n > 0 ? (n - 1) / 12 : 0) + n * linesPerSat;
    for (int k = 1; k <= needed; ++k) {
      if (i + k >= lines.size()) {
        error = QStringLiteral("the epoch %1 is cut").arg(head);
        return false;
      }
      const QString& l = lines[i + k];
      // A version 2 continuation line is blank up to the satellite list at column 32. Data lines
      // are checked for length only, as their fields may be blank.
      const bool ok = version == 3 ? v3Sat.match(l).hasMatch()
                                   : (k <= (n - 1) / 12 ? l.startsWith(QString(32, QLatin1Char(' '))) : l.size() <= 80);
      if (!ok) {
        error = QStringLiteral("line %1 of the epoch %2 is no part of it: %3").arg(k).arg(head, l);
        return false;
      }
    }
    i += needed + 1;
  }
  return true;
}
