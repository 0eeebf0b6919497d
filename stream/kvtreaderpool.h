#pragma once

#include <QtGlobal>

#include <cstdint>

// A connection served by the reader pool. Its methods run on a pool thread, one call at a
// time, between kvtReaderPool::add() and the stream's hand-back; the thread that added the
// stream must not touch what they use meanwhile.
class kvtPooledStream {
public:
  virtual ~kvtPooledStream() = default;

  // Bytes read from the connection. False ends the stream here (its reason said).
  virtual bool poolReceived(const char* data, qint64 size, qint64 nowMs) = 0;
  // The peer closed the connection or it failed; the stream ends.
  virtual void poolClosed() = 0;
  // The time given by poolDueMs() has come. False ends the stream here.
  virtual bool poolDue(qint64 nowMs) = 0;
  // When the stream wants poolDue() next (kvtReaderPool::nowMs() clock). Read at add()
  // and after every call: it may change only inside the pool's calls.
  virtual qint64 poolDueMs() const = 0;
  // Read before every call: true ends the stream at once, with nothing said.
  virtual bool poolStopRequested() const = 0;
  // The last call of the pool for this registration, made when the stream has ended (not
  // after remove()). The pool still holds the stream until it returns, so the owner's
  // remove() waits for it.
  virtual void poolHandedBack() = 0;

private:
  friend class kvtReaderPool;
  void* poolEntry = nullptr;  // the pool thread's record of the registration
  int poolWorker = -1;
};

// A few threads, each an epoll loop serving the connections of many streams: a stream in
// its steady state costs no thread wake-up of its own. One thread fewer than the cores the
// process may use (at least one, at most four), so that the synchronizer keeps a core
// while every stream's second arrives at once. A stream's descriptor stays owned by its
// owner; the pool only reads and writes it.
class kvtReaderPool {
public:
  // Starts serving the connected, non-blocking descriptor fd for stream. False when it
  // cannot be watched (the owner goes on without the pool).
  static bool add(kvtPooledStream* stream, int fd);
  // Ends the registration if it is still on: after the return no pool thread uses the
  // stream or its descriptor any more. Waits only for a call on the stream that is
  // running (one block), never for I/O. Called once for every add() that succeeded, also
  // after the hand-back: it gives back what the pool kept for the registration. A second
  // call does nothing.
  static void remove(kvtPooledStream* stream);

  // The pool's clock: milliseconds on the monotonic clock.
  static qint64 nowMs();
  // Writes what fits into the socket at once, never blocking; returns the bytes taken
  // (0 when none, also on a failed connection).
  static qint64 sendNow(int fd, const char* data, qint64 size);

  // Streams on the pool now (for tests and the status figures).
  static int size();
  // Pool threads (started with the first stream).
  static int threads();

  kvtReaderPool() = delete;
};
