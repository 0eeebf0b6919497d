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
  void refresh();
  // The tool tip (since when, the next attempt, the counts) is made when it is asked for,
  // not with every refresh of every row.
  QVariant data(int role) const override;

private:
  std::shared_ptr<kvtStreamCounters> counters;
  int shownState = -1;
  QString shownText;
};
