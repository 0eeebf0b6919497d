#pragma once

#include <QDeadlineTimer>
#include <QMutex>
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
