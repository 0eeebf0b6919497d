#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTableWidgetItem>

#include <memory>

struct kvtStreamCounters;

// The "bytes" cell of a mountpoint row: adds up what the row's retrieval thread reports
// and shows the running total in a compact decimal unit.
class kvtTableItem : public QObject, public QTableWidgetItem {
  Q_OBJECT

public:
  kvtTableItem();
  ~kvtTableItem() override;

  // The text shown for a total of bytes: "N byte(s)" below 1000, else kb or Mb (decimal).
  static QString formatBytes(double total);

  // Shows the stream's shared counters (what the status endpoint reports: 120 bytes a
  // record) instead of adding up the reports itself.
  void setCounters(std::shared_ptr<kvtStreamCounters> streamCounters);

public slots:
  void slotNewBytes(QByteArray staID, double nbyte);

private:
  double nbyte = 0.0;
  std::shared_ptr<kvtStreamCounters> counters;
  QMutex mutex;
};
