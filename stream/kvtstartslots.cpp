/*
 * Staggers first connections by keeping, for each hop string, the next free slot and the time of
 * the last creation.
 */
#include "stream/kvtstartslots.h"

QString kvtStartSlots::hop(const QString& casterHost, const QString& proxyHost, int proxyPort) {
  if (!proxyHost.isEmpty()) {
    return QStringLiteral("proxy ") + proxyHost.toLower() + QLatin1Char(':') + QString::number(proxyPort);
  }
  return casterHost.toLower();
}

qint64 kvtStartSlots::take(const QString& hop, qint64 nowMs, int spacingMs) {
  Sequence& s = sequences[hop];
  if (s.lastCreation < 0 || nowMs - s.lastCreation > 1000) {
    s.nextSlot = nowMs;
  }
  s.lastCreation = nowMs;
  // With a spacing of 100, three calls at 5000 return 5000, 5100 and 5200.
  const qint64 slot = qMax(nowMs, s.nextSlot);
  s.nextSlot = slot + spacingMs;
  return slot;
}
