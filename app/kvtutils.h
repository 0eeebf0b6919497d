#pragma once

#include <QDateTime>
#include <QString>

// Replaces one ${NAME} reference (from the first "${" to the last "}") by the variable's value.
void expandEnvVar(QString& str);

// GPS week and second of week of the current clock, UTC read as GPS time.
void currentGPSWeeks(int& week, double& sec);

// Calendar date and time of day of a GPS week and second of week, without any time-zone
// or leap-second conversion.
QDateTime dateAndTimeFromGPSweek(int GPSWeek, double GPSWeeks);
