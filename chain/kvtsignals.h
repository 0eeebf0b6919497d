#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP turned into Qt signals on the main thread. The handler only
// writes the signal's number into a socket pair; the notifier reads it in the event loop,
// where the stop or reload is done. One instance at a time; its destructor restores the
// default actions.
class kvtSignals : public QObject {
  Q_OBJECT

public:
  explicit kvtSignals(QObject* parent = nullptr);
  ~kvtSignals() override;

signals:
  void terminateRequested(int signalNumber);  // SIGTERM, SIGINT
  void reloadRequested();                     // SIGHUP

private slots:
  void slotReadable();

private:
  int fds[2] = {-1, -1};
  QSocketNotifier* notifier = nullptr;
};
