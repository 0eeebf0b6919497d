#include "ui/kvttableitem.h"

#include "core/kvtconst.h"
#include "core/kvtstats.h"

#include <QMutexLocker>

#include <cmath>

kvtTableItem::kvtTableItem() : QTableWidgetItem(formatBytes(0.0)) {}

kvtTableItem::~kvtTableItem() = default;

QString kvtTableItem::formatBytes(double total) {
  if (total < 1000.0) {
    // Truncated toward zero; a negative or non-finite total cannot come from a counter.
    const double whole = std::isfinite(total) ? std::trunc(total) : 0.0;
    return QStringLiteral("%1 byte(s)").arg(static_cast<qint64>(whole));
  }
  if (total < 1000000.0) {
    // At least 5 characters wide with up to 6 significant digits: 2000 gives "2 kb" with four
    // blanks in front, and 1234567 gives "1.23457 Mb" below.
    return QStringLiteral("%1 kb").arg(total / 1000.0, 5, 'g', 6);
  }
  return QStringLiteral("%1 Mb").arg(total / 1000000.0, 5, 'g', 6);
}

void kvtTableItem::setCounters(std::shared_ptr<kvtStreamCounters> streamCounters) {
  QMutexLocker lock(&mutex);
  counters = std::move(streamCounters);
}

void kvtTableItem::slotNewBytes(QByteArray staID, double bytes) {
  Q_UNUSED(staID);
  QMutexLocker lock(&mutex);
  if (counters) {
    // The records figure of the status endpoint, at 120 bytes a record.
    nbyte = kvtStats::streamRecords.read(*counters, 0).value_or(0.0) * double(sizeof(Observation));
  } else {
    nbyte += bytes;
  }
  setText(formatBytes(nbyte));
}
