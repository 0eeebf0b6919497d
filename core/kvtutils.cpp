#include "core/kvtutils.h"

#include <cmath>

#include "core/kvtclock.h"

#include <QRegularExpression>

void expandEnvVar(QString& str) {
  // Greedy: the match runs from the first "${" to the last "}" of the text.
  static const QRegularExpression envVar(QStringLiteral("(\\$\\{.+\\})"));
  const QRegularExpressionMatch match = envVar.match(str);
  if (!match.hasMatch()) {
    return;
  }
  const QString reference = match.captured(1);
  const QString name = reference.mid(2, reference.length() - 3);
  const QString value = QString::fromLocal8Bit(qgetenv(name.toLocal8Bit().constData()));
  str.replace(reference, value);
}

void currentGPSWeeks(int& week, double& sec) {
  // Calendar arithmetic on the clock's milliseconds (UTC has no leap seconds here either):
  // whole weeks since 1980-01-06 00:00, and the seconds into the week.
  constexpr qint64 originMs = 315964800000LL;  // 1980-01-06 00:00 UTC
  constexpr qint64 weekMs = 604800000LL;
  const qint64 ms = kvtClock::currentMSecsSinceEpoch() - originMs;
  qint64 weeks = ms / weekMs;
  if (ms % weekMs < 0) {
    --weeks;  // whole weeks before the instant, also before the origin
  }
  const qint64 rest = ms - weeks * weekMs;
  week = static_cast<int>(weeks);
  // Whole seconds and the milliseconds added apart, as the calendar fields would be.
  sec = static_cast<double>(rest / 1000) + static_cast<double>(rest % 1000) / 1000.0;
}

int gpsLeapSeconds(qint64 utcMs) {
  // The first instant (UTC ms since 1970) of each new count, the latest first.
  static constexpr qint64 since[] = {
      1483228800000LL,  // 2017-01-01: 18
      1435708800000LL,  // 2015-07-01: 17
      1341100800000LL,  // 2012-07-01: 16
      1230768000000LL,  // 2009-01-01: 15
      1136073600000LL,  // 2006-01-01: 14
      915148800000LL,   // 1999-01-01: 13
      867715200000LL,   // 1997-07-01: 12
      820454400000LL,   // 1996-01-01: 11
      773020800000LL,   // 1994-07-01: 10
      741484800000LL,   // 1993-07-01: 9
      709948800000LL,   // 1992-07-01: 8
      662688000000LL,   // 1991-01-01: 7
      631152000000LL,   // 1990-01-01: 6
      567993600000LL,   // 1988-01-01: 5
      489024000000LL,   // 1985-07-01: 4
      425865600000LL,   // 1983-07-01: 3
      394329600000LL,   // 1982-07-01: 2
      362793600000LL,   // 1981-07-01: 1
  };
  constexpr int newest = 18;
  for (int i = 0; i < newest; ++i) {
    if (utcMs >= since[i]) {
      return newest - i;
    }
  }
  return 0;
}

long currentGPSSecond() {
  int week = 0;
  double sec = 0.0;
  currentGPSWeeks(week, sec);
  return static_cast<long>(week) * 604800L + static_cast<long>(std::floor(sec));
}

QDateTime dateAndTimeFromGPSweek(int GPSWeek, double GPSWeeks) {
  static const QDate origin(1980, 1, 6);

  const int days = static_cast<int>(GPSWeeks) / 86400;
  const QDate date = origin.addDays(static_cast<qint64>(GPSWeek) * 7 + days);
  const int msOfDay = static_cast<int>((GPSWeeks - days * 86400.0) * 1000.0);
  const QTime time = QTime(0, 0).addMSecs(msOfDay);

  // Marked UTC rather than local: these are GPS-time calendar values that are only compared
  // and printed, and a local time zone would move or reject times inside a summer-time gap.
  return QDateTime(date, time, Qt::UTC);
}

QByteArray kvtPrintable(const QByteArray& text) {
  qsizetype body = text.size();
  if (text.endsWith("\r\n")) {
    body -= 2;
  } else if (text.endsWith('\n')) {
    body -= 1;
  }
  QByteArray out;
  out.reserve(body + 8);
  static const char hex[] = "0123456789abcdef";
  for (qsizetype i = 0; i < body; ++i) {
    const unsigned char c = static_cast<unsigned char>(text.at(i));
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += text.mid(body);
  return out;
}

QString kvtFileNamePart(const QByteArray& name) {
  QString part;
  part.reserve(name.size());
  for (const char ch : name) {
    const bool safe = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_' || ch == '.' || ch == '+';
    part += safe ? QLatin1Char(ch) : QLatin1Char('_');
  }
  return part;
}

int entryNtripVersion(const QStringList& fields) {
  return fields.size() > 5 && fields.at(5) == QLatin1String("ntrip2") ? 2 : 1;
}

QUrl entryUrl(const QString& text) {
  return QUrl(text);
}

QList<QUrl> entryBackups(const QStringList& fields) {
  static const QLatin1String key("backup=");
  QList<QUrl> backups;
  for (qsizetype i = 5; i < fields.size(); ++i) {
    const QString& field = fields.at(i);
    if (field.startsWith(key) && field.size() > key.size()) {
      backups.append(entryUrl(field.mid(key.size())));
    }
  }
  return backups;
}
