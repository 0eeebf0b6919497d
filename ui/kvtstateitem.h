#pragma once

#include <QTableWidgetItem>

#include <memory>

struct kvtStreamCounters;

// The "state" cell of a mountpoint row: the stream's named state and its reason, in a
// colour by state, from the stream's shared counters (what the status endpoint shows).
// Empty while no stream runs for the row.
class kvtStateItem : public QTableWidgetItem {
public:
  kvtStateItem();

  void setCounters(std::shared_ptr<kvtStreamCounters> streamCounters);
  // Reads the counters again and shows what they say now.
  void refresh(qint64 nowMs);

private:
  std::shared_ptr<kvtStreamCounters> counters;
  int shownState = -1;
  QString shownText;
};
