#include "net/kvtreaderpool.h"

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
#include <unordered_map>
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

// One pool thread: an epoll set of stream descriptors, plus an eventfd that wakes it when
// a stream with an earlier due time is added.
class Worker {
public:
  Worker() {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd >= 0 && wakeFd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;  // stream ids start at 1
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

  bool add(kvtPooledStream* stream, int fd, quint64& idOut) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const quint64 id = ++lastId;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      streams.emplace(id, Entry{stream, fd});
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        streams.erase(id);
        return false;
      }
      idOut = id;
      const qint64 due = stream->poolDueMs();
      if (due < nextCheckMs) {
        nextCheckMs = due;
        wake = true;
      }
      count.fetch_add(1, std::memory_order_relaxed);
    }
    if (wake) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = write(wakeFd, &one, sizeof one);
    }
    return true;
  }

  void remove(kvtPooledStream* stream, quint64 id, int fd) {
    std::unique_lock<std::mutex> lock(mutex);
    if (streams.erase(id) > 0) {
      epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
      count.fetch_sub(1, std::memory_order_relaxed);
    }
    if (busy == stream) {
      ++waiters;
      idle.wait(lock, [this, stream] { return busy != stream; });
      --waiters;
    }
  }

  int size() const { return count.load(std::memory_order_relaxed); }

private:
  enum class Cause { Readable, Due };

  void run() {
    std::vector<epoll_event> events(maxEvents);
    std::vector<quint64> due;
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (nextCheckMs != never) {
          timeout = static_cast<int>(std::clamp<qint64>(nextCheckMs - monotonicMs(), 0, INT_MAX));
        }
      }
      const int n = epoll_wait(epollFd, events.data(), maxEvents, timeout);
      if (n < 0 && errno != EINTR) {
        std::perror("kvt reader pool: epoll_wait");
        ::sleep(1);  // never spins on a broken set
        continue;
      }
      for (int i = 0; i < n; ++i) {
        const quint64 id = events[i].data.u64;
        if (id == 0) {
          uint64_t value = 0;
          [[maybe_unused]] const ssize_t r = read(wakeFd, &value, sizeof value);
          continue;
        }
        serve(id, Cause::Readable);
      }
      const qint64 now = monotonicMs();
      due.clear();
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (now < nextCheckMs) {
          continue;
        }
        // The streams whose time has come; the next check at the earliest of the others.
        qint64 next = never;
        for (const auto& [id, entry] : streams) {
          const qint64 at = entry.stream->poolDueMs();
          if (at <= now) {
            due.push_back(id);
          } else {
            next = std::min(next, at);
          }
        }
        nextCheckMs = next;
      }
      for (const quint64 id : due) {
        serve(id, Cause::Due);
      }
    }
  }

  void serve(quint64 id, Cause cause) {
    kvtPooledStream* stream = nullptr;
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = streams.find(id);
      if (it == streams.end()) {
        return;  // removed after the event was taken
      }
      stream = it->second.stream;
      fd = it->second.fd;
      busy = stream;
    }
    bool going = true;
    if (stream->poolStopRequested()) {
      going = false;
    } else if (cause == Cause::Readable) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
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
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!going) {
        if (streams.erase(id) > 0) {
          epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
          count.fetch_sub(1, std::memory_order_relaxed);
        }
      } else {
        nextCheckMs = std::min(nextCheckMs, stream->poolDueMs());
      }
    }
    if (!going) {
      // Still marked busy: an owner's remove() waits until this call is over.
      stream->poolHandedBack();
    }
    bool notify = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      busy = nullptr;
      notify = waiters > 0;
    }
    if (notify) {
      idle.notify_all();
    }
  }

  struct Entry {
    kvtPooledStream* stream;
    int fd;
  };

  int epollFd = -1;
  int wakeFd = -1;
  std::mutex mutex;  // guards the members below
  std::condition_variable idle;
  std::unordered_map<quint64, Entry> streams;
  kvtPooledStream* busy = nullptr;  // the stream a call runs for
  int waiters = 0;
  quint64 lastId = 0;
  qint64 nextCheckMs = never;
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
  stream->poolFd = fd;
  stream->poolWorker = chosen;
  quint64 id = 0;
  if (!p.workers[chosen]->add(stream, fd, id)) {
    stream->poolWorker = -1;
    return false;
  }
  stream->poolId = id;
  return true;
}

void kvtReaderPool::remove(kvtPooledStream* stream) {
  if (stream->poolWorker < 0) {
    return;
  }
  pool().workers[stream->poolWorker]->remove(stream, stream->poolId, stream->poolFd);
  stream->poolWorker = -1;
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
