#pragma once

#include "app/kvtconst.h"

#include <QByteArray>
#include <QUrl>

// Writes one stream's observations into RINEX 2.11 observation files, one file per
// interval, and runs the user's script on every closed file.
class kvtRinex {
public:
  kvtRinex(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format,
           const QByteArray& latitude, const QByteArray& longitude, const QByteArray& nmea);
  ~kvtRinex();

  void deepCopy(const Observation* obs);
  void dumpEpoch(long maxTime);
  void setReconnectFlag(bool flag);
};
