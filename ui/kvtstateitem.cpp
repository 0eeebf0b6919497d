/*
 * Shows a stream's shared counters in one table cell. setCounters attaches or detaches them,
 * refresh turns state and reason into text and colours, and data builds the tool tip. Newly
 * attached counters show up only with the next refresh; shownText and shownState remember what the
 * cell has, so that unchanged values cause no update.
 */
#include "ui/kvtstateitem.h"

#include "core/kvtclock.h"
#include "core/kvtstats.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>

namespace {

// Background and text colour of each state, in the order of kvtStreamStateName.
struct StateColours {
  QRgb background;
  QRgb text;
};
constexpr StateColours colours[kvtStreamStateCount] = {
    {0xdde8fb, 0x1d3f80},  // connecting
    {0xd8f5d8, 0x14591a},  // streaming
    {0xfff0c2, 0x7a5600},  // no data
    {0xffe0c7, 0x8a3c00},  // backing off
    {0xf9d0d0, 0x8f1010},  // failed
};

}  // namespace

kvtStateItem::kvtStateItem() {
  setFlags(flags() & ~Qt::ItemIsEditable);
}

void kvtStateItem::setCounters(std::shared_ptr<kvtStreamCounters> streamCounters) {
  counters = std::move(streamCounters);
  // No state has this value, so the next refresh sets the colours even if the new stream is in the
  // same state as the old one.
  shownState = -1;
  if (!counters) {
    shownText.clear();
    setText(QString());
    setToolTip(QString());
    setData(Qt::BackgroundRole, QVariant());
    setData(Qt::ForegroundRole, QVariant());
  }
}

void kvtStateItem::refresh() {
  if (!counters) {
    return;
  }
  // The clamp keeps the index inside colours whatever number is stored.
  const int state = qBound(0, counters->state.load(std::memory_order_acquire), kvtStreamStateCount - 1);
  const QByteArray reason = counters->reason();
  QString text = QLatin1String(kvtStreamStateText(kvtStreamStateName(state)));
  if (!reason.isEmpty()) {
    text += QStringLiteral(": ") + QString::fromLatin1(reason);
  }
  if (text != shownText) {
    shownText = text;
    setText(text);
  }
  if (state != shownState) {
    shownState = state;
    setBackground(QBrush(QColor(colours[state].background)));
    setForeground(QBrush(QColor(colours[state].text)));
  }
}

QVariant kvtStateItem::data(int role) const {
  if (role != Qt::ToolTipRole || !counters) {
    return QTableWidgetItem::data(role);
  }
  const qint64 nowMs = kvtClock::currentMSecsSinceEpoch();
  const qint64 since = counters->stateSinceMs.load(std::memory_order_relaxed);
  const qint64 next = counters->nextAttemptMs.load(std::memory_order_relaxed);
  // Elapsed time is rounded down, the wait below up: 1999 ms since the change give 1 s, 2500 ms to
  // go give (2500 + 999) / 1000 = 3 s. An attempt time already past shows as 0.
  QString tip = shownText + QStringLiteral("\nsince %1 s").arg(qMax<qint64>(0, (nowMs - since) / 1000));
  if (next > 0) {
    tip += QStringLiteral(", next attempt in %1 s").arg(qMax<qint64>(0, (next - nowMs + 999) / 1000));
  }
  tip += QStringLiteral("\n%1 connect failures, %2 reconnects")
             .arg(counters->connectFailures.load(std::memory_order_relaxed))
             .arg(counters->reconnects.load(std::memory_order_relaxed));
  return tip;
}
