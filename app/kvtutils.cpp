/*
 * Helpers that rewrite text for paths, logs and file names, and convert between calendar time and
 * GPS week and second. They work on their arguments, the environment and the program's clock, and
 * keep no changing state between calls.
 */
#include "app/kvtutils.h"

#include "app/kvtclock.h"

#include <QRegularExpression>

void expandEnvVar(QString& str) {
  // Greedy: the match runs from the first "${" to the last "}" of the text.
  static const QRegularExpression envVar(QStringLiteral("(\\$\\{.+\\})"));
  const QRegularExpressionMatch match = envVar.match(str);
  if (!match.hasMatch()) {
    return;
  }
  const QString reference = match.captured(1);
  // Drops "${" and "}": "${HOME}" has length 7, so mid(2, 4) leaves "HOME". An unset variable
  // yields an empty value, which removes the reference.
  const QString name = reference.mid(2, reference.length() - 3);
  const QString value = QString::fromLocal8Bit(qgetenv(name.toLocal8Bit().constData()));
  str.replace(reference, value);
}

void currentGPSWeeks(int& week, double& sec) {
  const QDateTime now = kvtClock::currentDateTimeUtc();
  const QDate date = now.date();
  const QTime time = now.time();

  // The Julian day of 1980-01-06 is 2444245, so that Sunday gives 0.5 / 7, week 0. Saturday the
  // 12th gives 6.5 / 7, still 0, and Sunday the 13th 7.5 / 7, week 1.
  week = static_cast<int>((static_cast<double>(date.toJulianDay()) - 2444244.5) / 7.0);

  const int dayOfWeek = date.dayOfWeek() % 7;  // Sunday 0 .. Saturday 6
  sec = dayOfWeek * 24.0 * 3600.0 + time.hour() * 3600.0 + time.minute() * 60.0 + time.second() +
        time.msec() / 1000.0;
}

QDateTime dateAndTimeFromGPSweek(int GPSWeek, double GPSWeeks) {
  static const QDate origin(1980, 1, 6);

  // Second 100000 is day 1 of the week with 13600 s left, thus Monday 03:46:40.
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
    // The unsigned value matters here: bytes from 0x80 up would be negative as signed char and get
    // escaped, whereas now they pass unchanged.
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
