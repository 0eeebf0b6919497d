#pragma once

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <vector>

class QSocketNotifier;

// The event dispatcher of a retrieval thread. It needs no descriptor of its own: it waits
// in ppoll() on the thread's sockets, and another thread wakes it with a thread-directed
// signal that the thread blocks everywhere but inside that wait (a standard dispatcher
// holds an eventfd or a pipe for this, one or two descriptors per stream, and ends the
// process when it cannot get them). Socket notifiers, timers and posted events work as
// with the standard dispatcher; there are no native events.
class kvtThreadDispatcher : public QAbstractEventDispatcher {
  Q_OBJECT

public:
  kvtThreadDispatcher();
  ~kvtThreadDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;

  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                     QObject* object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int timerId) override;

  // Thread-safe: the waiting thread returns from its wait at once (or does not enter the
  // next one).
  void wakeUp() override;
  void interrupt() override;

  void startingUp() override;
  void closingDown() override;

  // The signal that wakes a waiting thread.
  static int wakeSignal();

  // A wait of the owning thread returns at this deadline at the latest, as if a timer
  // had fired: a wait with a time limit needs no timer object. Forever: none.
  void setWaitDeadline(QDeadlineTimer deadline) { waitDeadline = deadline; }
  QDeadlineTimer waitDeadlineSet() const { return waitDeadline; }

private:
  struct Timer {
    int id;
    qint64 intervalMs;
    Qt::TimerType type;
    QObject* object;
    qint64 dueMs;  // on the monotonic clock
  };

  // Milliseconds until the next timer is due (0 when one is due, -1 without timers).
  int nextTimeout() const;
  bool fireTimers();
  bool activateSockets(const std::vector<struct pollfd>& fds);

  std::vector<QSocketNotifier*> notifiers;
  std::vector<Timer> timers;
  std::vector<struct pollfd> pollSet;  // reused for every wait
  QDeadlineTimer waitDeadline{QDeadlineTimer::Forever};
  sigset_t waitMask{};  // the thread's signal mask inside the wait
  bool waitMaskSet = false;  // by startingUp(); else it is taken at each wait

  std::atomic<bool> woken{false};
  std::atomic<bool> interrupted{false};

  // The thread that runs this dispatcher, while it runs; wakeUp() signals it.
  mutable QMutex threadMutex;
  pthread_t threadId{};
  bool threadRunning = false;
};
