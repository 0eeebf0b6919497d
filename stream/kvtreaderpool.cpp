#include "stream/kvtreaderpool.h"

#include <QThread>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr qint64 never = LLONG_MAX;
// One read takes at most this much; what is left is read at the next turn, after the other
// streams that are ready.
constexpr size_t readBufferSize = 64 * 1024;
constexpr int maxEvents = 256;
constexpr int maxThreads = 4;

qint64 monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A registration as the pool thread knows it. Its address is the epoll data of the
// stream's descriptor, so that an event leads to the stream without a look-up. An event
// taken from epoll_wait may still name a registration that has just been removed, so the
// memory stays until the pool thread has served that batch: remove() hands the record to
// the pool thread, which frees it before its next epoll_wait.
struct Entry {
  // Idle: registered, no call running. Busy: the pool thread is in a call on the stream.
  // Removing: busy, and remove() waits for the call's end. Off: no call will come any more.
  enum State : int { Idle, Busy, Removing, Off };
  std::atomic<int> state{Idle};
  kvtPooledStream* stream = nullptr;
  int fd = -1;
  int index = -1;  // in Worker::entries while registered (guarded by the worker's mutex)
};

// One pool thread: an epoll set of stream descriptors, plus an eventfd that wakes it when
// a stream with an earlier due time is added. A call on a registered stream takes no lock:
// the registration's state alone says whether it may start and whether remove() waits for
// its end.
class Worker {
public:
  Worker() {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd >= 0 && wakeFd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;  // streams have their registration here
      epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
    }
  }

  ~Worker() {
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  bool usable() const { return epollFd >= 0 && wakeFd >= 0; }

  // False when no thread could be started (the streams then read for themselves).
  bool start(int index) {
    try {
      std::thread([this, index] {
        // A name for top, perf and gdb.
        char name[16];
        std::snprintf(name, sizeof name, "kvt-reader-%d", index);
        pthread_setname_np(pthread_self(), name);
        run();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  Entry* add(kvtPooledStream* stream, int fd) {
    auto* e = new Entry;
    e->stream = stream;
    e->fd = fd;
    // Published by the state: the pool thread's first call starts by reading it.
    e->state.store(Entry::Idle, std::memory_order_release);
    // Read before the descriptor is watched: from then on the pool thread may serve the
    // stream, which moves its times.
    const qint64 dueMs = stream->poolDueMs();
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = e;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        delete e;  // never seen by the pool thread
        return nullptr;
      }
      e->index = static_cast<int>(entries.size());
      entries.push_back(e);
      wake = lowerNextCheck(dueMs);
      count.fetch_add(1, std::memory_order_relaxed);
    }
    if (wake) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = write(wakeFd, &one, sizeof one);
    }
    return e;
  }

  void remove(Entry* e) {
    std::unique_lock<std::mutex> lock(mutex);
    unregister(e);
    int s = e->state.load(std::memory_order_acquire);
    for (;;) {
      if (s == Entry::Off) {
        break;
      }
      if (s == Entry::Idle) {
        // No call running, and none can start once the state is off.
        if (e->state.compare_exchange_weak(s, Entry::Off, std::memory_order_acq_rel)) {
          break;
        }
        continue;
      }
      // A call runs: its end sets the state off under the mutex and wakes this wait.
      if (s == Entry::Removing ||
          e->state.compare_exchange_weak(s, Entry::Removing, std::memory_order_acq_rel)) {
        idle.wait(lock, [e] { return e->state.load(std::memory_order_acquire) == Entry::Off; });
        break;
      }
    }
    retired.push_back(e);
  }

  int size() const { return count.load(std::memory_order_relaxed); }

private:
  enum class Cause { Readable, Due };

  void run() {
    std::vector<epoll_event> events(maxEvents);
    std::vector<Entry*> due;
    std::vector<Entry*> freeing;
    for (;;) {
      {
        // Registrations removed before this point were taken out of the epoll set before
        // the next epoll_wait and were looked at for the last time in the batch before.
        std::lock_guard<std::mutex> lock(mutex);
        freeing.swap(retired);
      }
      for (Entry* e : freeing) {
        delete e;
      }
      freeing.clear();
      int timeout = -1;
      const qint64 check = nextCheckMs.load(std::memory_order_relaxed);
      if (check != never) {
        timeout = static_cast<int>(std::clamp<qint64>(check - monotonicMs(), 0, INT_MAX));
      }
      const int n = epoll_wait(epollFd, events.data(), maxEvents, timeout);
      if (n < 0 && errno != EINTR) {
        std::perror("kvt reader pool: epoll_wait");
        ::sleep(1);  // never spins on a broken set
        continue;
      }
      // Every registration of the batch is fetched at once, not one cache miss after the
      // other: with thousands of streams each one is cold when its bytes come.
      for (int i = 0; i < n; ++i) {
        __builtin_prefetch(events[i].data.ptr, 1);
      }
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<Entry*>(events[i].data.ptr);
        // The next stream's object too, while this one is served (its registration has
        // come by now; a removed one's memory is still there, and its stream never changes).
        if (i + 1 < n && events[i + 1].data.ptr != nullptr) {
          __builtin_prefetch(static_cast<Entry*>(events[i + 1].data.ptr)->stream);
        }
        if (e == nullptr) {
          uint64_t value = 0;
          [[maybe_unused]] const ssize_t r = read(wakeFd, &value, sizeof value);
          continue;
        }
        serve(e, Cause::Readable);
      }
      const qint64 now = monotonicMs();
      if (now < nextCheckMs.load(std::memory_order_relaxed)) {
        continue;
      }
      due.clear();
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The streams whose time has come; the next check at the earliest of the others.
        qint64 next = never;
        for (Entry* e : entries) {
          const qint64 at = e->stream->poolDueMs();
          if (at <= now) {
            due.push_back(e);
          } else {
            next = std::min(next, at);
          }
        }
        nextCheckMs.store(next, std::memory_order_relaxed);
      }
      for (Entry* e : due) {
        serve(e, Cause::Due);
      }
    }
  }

  void serve(Entry* e, Cause cause) {
    int s = Entry::Idle;
    if (!e->state.compare_exchange_strong(s, Entry::Busy, std::memory_order_acquire)) {
      return;  // removed after the event was taken
    }
    kvtPooledStream* const stream = e->stream;
    bool going = true;
    if (stream->poolStopRequested()) {
      going = false;
    } else if (cause == Cause::Readable) {
      const ssize_t got = recv(e->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      const qint64 now = monotonicMs();
      if (got > 0) {
        going = stream->poolReceived(buffer.data(), got, now);
        if (going && stream->poolDueMs() <= now) {
          going = stream->poolDue(now);
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        stream->poolClosed();
        going = false;
      }
    } else {
      going = stream->poolDue(monotonicMs());
    }
    if (going) {
      lowerNextCheck(stream->poolDueMs());
      s = Entry::Busy;
      if (!e->state.compare_exchange_strong(s, Entry::Idle, std::memory_order_release)) {
        endCall(e);  // remove() waits
      }
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      unregister(e);
    }
    // Still busy: an owner's remove() waits until this call is over.
    stream->poolHandedBack();
    endCall(e);
  }

  // The last call on a registration is over: no other comes, and a remove() waiting for
  // it may return.
  void endCall(Entry* e) {
    int before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = e->state.exchange(Entry::Off, std::memory_order_acq_rel);
    }
    if (before == Entry::Removing) {
      idle.notify_all();
    }
  }

  // Takes the registration out of the epoll set and the due-time scan (mutex held).
  void unregister(Entry* e) {
    if (e->index < 0) {
      return;
    }
    epoll_ctl(epollFd, EPOLL_CTL_DEL, e->fd, nullptr);
    Entry* last = entries.back();
    entries[e->index] = last;
    last->index = e->index;
    entries.pop_back();
    e->index = -1;
    count.fetch_sub(1, std::memory_order_relaxed);
  }

  // The next due-time check at due at the latest; true when that moved it earlier. Written
  // by the pool thread and, under the mutex, by add().
  bool lowerNextCheck(qint64 due) {
    qint64 cur = nextCheckMs.load(std::memory_order_relaxed);
    while (due < cur) {
      if (nextCheckMs.compare_exchange_weak(cur, due, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  int epollFd = -1;
  int wakeFd = -1;
  std::mutex mutex;  // guards the members below, and the state changes that remove() waits for
  std::condition_variable idle;
  std::vector<Entry*> entries;  // the registered streams
  std::vector<Entry*> retired;  // removed, for the pool thread to free
  std::atomic<qint64> nextCheckMs{never};
  std::atomic<int> count{0};
  std::vector<char> buffer = std::vector<char>(readBufferSize);  // pool thread only
};

class Pool {
public:
  Pool() {
    const int n = std::clamp(QThread::idealThreadCount() - 1, 1, maxThreads);
    for (int i = 0; i < n; ++i) {
      auto* w = new Worker;
      if (!w->usable() || !w->start(i)) {
        delete w;  // closes its descriptors
        break;
      }
      workers.push_back(w);
    }
  }
  // The threads serve until the process ends.
  std::vector<Worker*> workers;
};

Pool& pool() {
  // Never destroyed: its threads may still wait in epoll when the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

bool kvtReaderPool::add(kvtPooledStream* stream, int fd) {
  Pool& p = pool();
  if (p.workers.empty() || fd < 0) {
    return false;
  }
  int chosen = 0;
  for (int i = 1; i < static_cast<int>(p.workers.size()); ++i) {
    if (p.workers[i]->size() < p.workers[chosen]->size()) {
      chosen = i;
    }
  }
  stream->poolWorker = chosen;
  Entry* e = p.workers[chosen]->add(stream, fd);
  if (e == nullptr) {
    stream->poolWorker = -1;
    return false;
  }
  stream->poolEntry = e;
  return true;
}

void kvtReaderPool::remove(kvtPooledStream* stream) {
  if (stream->poolWorker < 0) {
    return;
  }
  pool().workers[stream->poolWorker]->remove(static_cast<Entry*>(stream->poolEntry));
  stream->poolWorker = -1;
  stream->poolEntry = nullptr;
}

qint64 kvtReaderPool::nowMs() {
  return monotonicMs();
}

qint64 kvtReaderPool::sendNow(int fd, const char* data, qint64 size) {
  const ssize_t n = send(fd, data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? n : 0;
}

int kvtReaderPool::size() {
  int n = 0;
  for (const Worker* w : pool().workers) {
    n += w->size();
  }
  return n;
}

int kvtReaderPool::threads() {
  return static_cast<int>(pool().workers.size());
}
