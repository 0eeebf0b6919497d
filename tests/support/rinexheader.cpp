#include "support/rinexheader.h"

#include "core/kvtclock.h"

#include <QDateTime>
#include <QLocale>

QString labelled(const QString& text, const char* label) {
  return text.leftJustified(60) + QLatin1String(label);
}

QString programLineFor(const QString& user) {
  return QStringLiteral("KVT 1.4             ") + user.leftJustified(20) +
         QLocale::c()
             .toString(kvtClock::currentDateTime().date(), QStringLiteral("dd-MMM-yyyy"))
             .leftJustified(20) +
         QStringLiteral("PGM / RUN BY / DATE");
}

QStringList defaultHeaderLines(const QString& station, const QString& programLine,
                               const QString& firstObsLine, const QStringList& comments) {
  const QString zeroes = QStringLiteral("        0.0000        0.0000        0.0000                  ");
  return QStringList{versionLine,
                     programLine,
                     labelled(station, "MARKER NAME"),
                     labelled(QStringLiteral("unknown             unknown"), "OBSERVER / AGENCY"),
                     QStringLiteral("unknown             unknown             unknown             REC # / TYPE / VERS"),
                     QStringLiteral("unknown             unknown                                 ANT # / TYPE"),
                     zeroes + QStringLiteral("APPROX POSITION XYZ"),
                     zeroes + QStringLiteral("ANTENNA: DELTA H/E/N"),
                     wavelengthLine,
                     typesLine,
                     firstObsLine} +
         comments + QStringList{endLine};
}
