#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

// QWaitCondition::wait with the mutex that the caller holds. The wait unlocks the mutex and
// locks it again inside Qt's library; a ThreadSanitizer build of KVT sees the locks taken in
// its own code only (Qt's headers tell it of those), so the two inside the wait are told to
// it here, else it takes the mutex for held by the waiting thread all along and reports
// the others' locks of it as double locks and what they guard as races. Costs nothing in
// any other build.
inline bool kvtWaitLocked(QWaitCondition& condition, QMutex& mutex,
                          QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever)) {
  QtTsan::mutexPreUnlock(&mutex, 0u);
  QtTsan::mutexPostUnlock(&mutex, 0u);
  const bool woken = condition.wait(&mutex, deadline);
  QtTsan::mutexPreLock(&mutex, 0u);
  QtTsan::mutexPostLock(&mutex, 0u, 0);
  return woken;
}

inline bool kvtWaitLocked(QWaitCondition& condition, QMutex& mutex, int ms) {
  return kvtWaitLocked(condition, mutex, QDeadlineTimer(ms));
}

// The end of a thread's run() as ThreadSanitizer sees it. QThread::wait() returns at once,
// inside Qt's library, for a thread that has ended already, without any ordering that it
// can see: what the thread did last would seem to race with what its waiter does next. A
// kvtRunEnds made first thing in run() marks the end as the run returns, and
// kvtThreadJoined(thread) after the wait takes it up. Nothing in any other build.
class kvtRunEnds {
public:
  explicit kvtRunEnds(const QThread* thread) : thread(thread) {}
  ~kvtRunEnds() { QtTsan::futexRelease(const_cast<QThread*>(thread)); }
  kvtRunEnds(const kvtRunEnds&) = delete;
  kvtRunEnds& operator=(const kvtRunEnds&) = delete;

private:
  const QThread* const thread;
};
inline void kvtThreadJoined(const QThread* thread) {
  QtTsan::futexAcquire(const_cast<QThread*>(thread));
}
