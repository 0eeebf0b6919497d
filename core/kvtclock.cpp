/*
 * Supplies the current time and the length of waits, each from the system or from a replacement
 * set at run time. The setters of the clock change a shared mode and value, from which the readers
 * work out the instant at each call. Waits go through throughHook, which asks the installed hook
 * or falls back to the requested length. Nothing here sleeps: callers get milliseconds, and a
 * fixed clock shortens no wait.
 */
#include "core/kvtclock.h"

#include <QMutex>
#include <QMutexLocker>
#include <atomic>

namespace {

enum class Mode { System, Fixed, Shifted };

// Mode and offset are read on every clock read (per record), so they are atomics; the
// hook is rarely used and sits behind a mutex.
std::atomic<int> mode{static_cast<int>(Mode::System)};
std::atomic<qint64> valueMs{0};  // Fixed: the instant; Shifted: offset to the system clock

QMutex hookMutex;
kvtClock::PauseHook pauseHook;
kvtClock::DelayHook delayHook;
kvtClock::TimeoutHook timeoutHook;

template <typename Hook>
int throughHook(const Hook& stored, int value, int fallback) {
  // The hook is copied under the lock and called after its release, so a hook may itself set hooks
  // without deadlocking on this non-recursive mutex.
  Hook hook;
  {
    QMutexLocker lock(&hookMutex);
    hook = stored;
  }
  return hook ? hook(value) : fallback;
}

}  // namespace

QDateTime kvtClock::currentDateTimeUtc() {
  switch (static_cast<Mode>(mode.load())) {
    case Mode::Fixed:
      return QDateTime::fromMSecsSinceEpoch(valueMs.load(), Qt::UTC);
    case Mode::Shifted:
      return QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() + valueMs.load(),
                                            Qt::UTC);
    case Mode::System:
      break;
  }
  return QDateTime::currentDateTimeUtc();
}

qint64 kvtClock::currentMSecsSinceEpoch() {
  switch (static_cast<Mode>(mode.load())) {
    case Mode::Fixed:
      return valueMs.load();
    case Mode::Shifted:
      return QDateTime::currentMSecsSinceEpoch() + valueMs.load();
    case Mode::System:
      break;
  }
  return QDateTime::currentMSecsSinceEpoch();
}

QDateTime kvtClock::currentDateTime() {
  return currentDateTimeUtc().toLocalTime();
}

void kvtClock::setFixed(const QDateTime& t) {
  // The value goes in before the mode: a reader that sees System turn into Fixed finds the new
  // instant already there.
  valueMs.store(t.toMSecsSinceEpoch());
  mode.store(static_cast<int>(Mode::Fixed));
}

void kvtClock::setStart(const QDateTime& t) {
  // With t at 5000 ms and the system at 2000 the offset is 3000, so at system time 2500 the clock
  // reads 5500.
  valueMs.store(t.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch());
  mode.store(static_cast<int>(Mode::Shifted));
}

void kvtClock::reset() {
  mode.store(static_cast<int>(Mode::System));
  valueMs.store(0);
}

void kvtClock::setPauseHook(PauseHook hook) {
  QMutexLocker lock(&hookMutex);
  pauseHook = std::move(hook);
}

int kvtClock::pauseMs(int seconds) {
  return throughHook(pauseHook, seconds, seconds * 1000);
}

void kvtClock::setDelayHook(DelayHook hook) {
  QMutexLocker lock(&hookMutex);
  delayHook = std::move(hook);
}

int kvtClock::delayMs(int ms) {
  return throughHook(delayHook, ms, ms);
}

void kvtClock::setTimeoutHook(TimeoutHook hook) {
  QMutexLocker lock(&hookMutex);
  timeoutHook = std::move(hook);
}

int kvtClock::timeoutMs(int ms) {
  return throughHook(timeoutHook, ms, ms);
}
