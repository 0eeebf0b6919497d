#include "support/rinexobs.h"

#include "support/testdata.h"

#include <QFile>
#include <QProcess>
#include <QTime>

#include <cmath>

qint64 gpsOriginMs() {
  return QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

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
  const int linesPerSat = (int(types.size()) + 4) / 5;
  while (i < lines.size()) {
    const QString head = lines[i++];
    if (head.isEmpty()) continue;  // the end of the file, or of what has been written so far
    const int flag = head.mid(28, 1).toInt();
    const int n = head.mid(29, 3).toInt();
    if (flag > 1) {
      i += n;  // event records
      continue;
    }
    const int yy = head.mid(1, 2).toInt();
    const QDate date(yy < 80 ? 2000 + yy : 1900 + yy, head.mid(4, 2).toInt(), head.mid(7, 2).toInt());
    const QDateTime t(date, QTime(head.mid(10, 2).toInt(), head.mid(13, 2).toInt()), Qt::UTC);
    const qint64 ms = t.toMSecsSinceEpoch() - gpsOriginMs() +
                      std::llround(head.mid(15, 11).toDouble() * 1000.0);
    QStringList sats;
    QString satLine = head;
    for (int k = 0; k < n; ++k) {
      if (k > 0 && k % 12 == 0) satLine = lines.value(i++);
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
      const QStringList& ts = types.value(l.at(0));
      RinexObs o;
      for (int j = 0; j < ts.size(); ++j) {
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
  p.setProcessChannelMode(QProcess::MergedChannels);
  if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
  p.start(convbin, args);
  if (!p.waitForFinished(timeoutMs)) {
    error = QStringLiteral("convbin did not finish within %1 ms").arg(timeoutMs);
    return false;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    error = QStringLiteral("convbin ended with status %1:\n").arg(p.exitCode()) +
            QString::fromLocal8Bit(p.readAll());
    return false;
  }
  return true;
}
