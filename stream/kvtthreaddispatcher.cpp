#include "stream/kvtthreaddispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

namespace {

qint64 monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The handler does nothing: the signal only ends the ppoll() it interrupts.
void onWakeSignal(int) {}

void installWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = onWakeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must return
    sigaction(kvtThreadDispatcher::wakeSignal(), &action, nullptr);
  });
}

}  // namespace

int kvtThreadDispatcher::wakeSignal() {
  // Ignored by default and never raised by the kernel for a socket without an owner.
  return SIGURG;
}

kvtThreadDispatcher::kvtThreadDispatcher() {
  installWakeHandler();
}

kvtThreadDispatcher::~kvtThreadDispatcher() = default;

void kvtThreadDispatcher::startingUp() {
  // Blocked everywhere but inside the wait, so that the signal never interrupts a system
  // call that does not expect it and a wake-up sent before the wait is kept pending.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, wakeSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
  sigdelset(&waitMask, wakeSignal());
  waitMaskSet = true;
  QMutexLocker lock(&threadMutex);
  threadId = pthread_self();
  threadRunning = true;
}

void kvtThreadDispatcher::closingDown() {
  QMutexLocker lock(&threadMutex);
  threadRunning = false;
}

void kvtThreadDispatcher::wakeUp() {
  woken.store(true);
  QMutexLocker lock(&threadMutex);
  if (threadRunning) {
    pthread_kill(threadId, wakeSignal());
  }
}

void kvtThreadDispatcher::interrupt() {
  interrupted.store(true);
  wakeUp();
}

void kvtThreadDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  notifiers.push_back(notifier);
}

void kvtThreadDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  notifiers.erase(std::remove(notifiers.begin(), notifiers.end(), notifier), notifiers.end());
}

void kvtThreadDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                        QObject* object) {
  timers.push_back(Timer{timerId, qMax<qint64>(interval, 0), timerType, object,
                         monotonicMs() + qMax<qint64>(interval, 0)});
}

bool kvtThreadDispatcher::unregisterTimer(int timerId) {
  const auto it = std::find_if(timers.begin(), timers.end(),
                               [timerId](const Timer& t) { return t.id == timerId; });
  if (it == timers.end()) {
    return false;
  }
  timers.erase(it);
  return true;
}

bool kvtThreadDispatcher::unregisterTimers(QObject* object) {
  const auto end = std::remove_if(timers.begin(), timers.end(),
                                  [object](const Timer& t) { return t.object == object; });
  const bool any = end != timers.end();
  timers.erase(end, timers.end());
  return any;
}

QList<QAbstractEventDispatcher::TimerInfo> kvtThreadDispatcher::registeredTimers(
    QObject* object) const {
  QList<TimerInfo> list;
  for (const Timer& t : timers) {
    if (t.object == object) {
      list.append(TimerInfo(t.id, static_cast<int>(qMin<qint64>(t.intervalMs, INT_MAX)), t.type));
    }
  }
  return list;
}

int kvtThreadDispatcher::remainingTime(int timerId) {
  for (const Timer& t : timers) {
    if (t.id == timerId) {
      return static_cast<int>(qBound<qint64>(0, t.dueMs - monotonicMs(), qint64{INT_MAX}));
    }
  }
  return -1;
}

int kvtThreadDispatcher::nextTimeout() const {
  if (timers.empty()) {
    return -1;
  }
  qint64 due = timers.front().dueMs;
  for (const Timer& t : timers) {
    due = qMin(due, t.dueMs);
  }
  return static_cast<int>(qBound<qint64>(0, due - monotonicMs(), qint64{INT_MAX}));
}

bool kvtThreadDispatcher::fireTimers() {
  const qint64 now = monotonicMs();
  // A timer event may start or stop timers: the due ones are taken first, and each is
  // looked up again before it fires.
  QVarLengthArray<int, 8> due;
  for (const Timer& t : timers) {
    if (t.dueMs <= now) {
      due.append(t.id);
    }
  }
  for (const int id : due) {
    const auto it =
        std::find_if(timers.begin(), timers.end(), [id](const Timer& t) { return t.id == id; });
    if (it == timers.end()) {
      continue;
    }
    it->dueMs = now + qMax<qint64>(it->intervalMs, 1);
    QObject* object = it->object;
    QTimerEvent event(id);
    QCoreApplication::sendEvent(object, &event);
  }
  return !due.isEmpty();
}

bool kvtThreadDispatcher::activateSockets(const std::vector<pollfd>& fds) {
  // The set was taken before the wait; a notifier that was removed meanwhile is skipped.
  bool any = false;
  const std::vector<QSocketNotifier*> taken = notifiers;
  for (size_t i = 0; i < fds.size() && i < taken.size(); ++i) {
    const short got = fds[i].revents;
    if (got == 0) {
      continue;
    }
    QSocketNotifier* notifier = taken[i];
    if (std::find(notifiers.begin(), notifiers.end(), notifier) == notifiers.end()) {
      continue;
    }
    if ((got & POLLNVAL) != 0) {
      // A descriptor closed under its notifier would end every wait at once: the notifier is
      // disabled (which unregisters it), as Qt's own dispatcher does.
      qWarning("kvtThreadDispatcher: invalid socket %d, its notifier disabled", fds[i].fd);
      notifier->setEnabled(false);
      continue;
    }
    bool fire = false;
    switch (notifier->type()) {
      case QSocketNotifier::Read:
        fire = (got & (POLLIN | POLLHUP | POLLERR)) != 0;
        break;
      case QSocketNotifier::Write:
        fire = (got & (POLLOUT | POLLERR)) != 0;
        break;
      case QSocketNotifier::Exception:
        fire = (got & POLLPRI) != 0;
        break;
    }
    if (fire) {
      QEvent event(QEvent::SockAct);
      QCoreApplication::sendEvent(notifier, &event);
      any = true;
    }
  }
  return any;
}

bool kvtThreadDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  interrupted.store(false);
  woken.store(false);
  emit awake();
  QCoreApplication::sendPostedEvents();
  if (interrupted.load()) {
    return true;
  }

  const bool withSockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
  pollSet.clear();
  if (withSockets) {
    for (QSocketNotifier* notifier : notifiers) {
      short events = 0;
      switch (notifier->type()) {
        case QSocketNotifier::Read:
          events = POLLIN;
          break;
        case QSocketNotifier::Write:
          events = POLLOUT;
          break;
        case QSocketNotifier::Exception:
          events = POLLPRI;
          break;
      }
      pollSet.push_back(pollfd{static_cast<int>(notifier->socket()), events, 0});
    }
  }

  int timeoutMs = nextTimeout();
  if (!waitDeadline.isForever()) {
    // Rounded up: the wait never returns before the deadline only to wait again.
    const qint64 left = qMax<qint64>(waitDeadline.remainingTime(), 0);
    timeoutMs = timeoutMs < 0 ? static_cast<int>(qMin<qint64>(left, INT_MAX))
                              : static_cast<int>(qMin<qint64>(left, timeoutMs));
  }
  if (!(flags & QEventLoop::WaitForMoreEvents) || woken.load() || interrupted.load()) {
    timeoutMs = 0;
  }
  if (timeoutMs != 0) {
    emit aboutToBlock();
  }

  timespec ts{};
  timespec* tsp = nullptr;
  if (timeoutMs >= 0) {
    ts.tv_sec = timeoutMs / 1000;
    ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    tsp = &ts;
  }
  // The wait is the only place where the wake-up signal gets through.
  if (!waitMaskSet) {
    pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
    sigdelset(&waitMask, wakeSignal());
  }
  const int ready = ppoll(pollSet.data(), pollSet.size(), tsp, &waitMask);
  if (timeoutMs != 0) {
    emit awake();
  }

  bool any = false;
  if (ready > 0) {
    any = activateSockets(pollSet);
  }
  any = fireTimers() || any;
  QCoreApplication::sendPostedEvents();
  return any;
}
