#include "core/kvtrecordpool.h"

#include <atomic>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define KVT_RECORDS_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT_RECORDS_ON_HEAP 1
#endif
#endif

#ifdef KVT_RECORDS_ON_HEAP

void* kvtRecordPool::take() {
  return ::operator new(blockSize);
}

void kvtRecordPool::give(void* block) noexcept {
  ::operator delete(block);
}

int kvtRecordPool::stockRecords() {
  return 0;
}

#else

namespace {

// Kept records travel in batches: a container of pointers to their blocks, so that taking
// a record reads nothing of its (cold) memory; the blocks themselves hold nothing while
// they are kept. Containers come from the heap, never back: one is emptied on the thread
// that takes records and filled again on the thread that deletes them.
struct Batch {
  Batch* next;  // in the stock
  int count;
  void* items[kvtRecordPool::batchSize];
};

// Whole batches shared by all threads, and the empty containers. Constant-initialised and
// trivially destructible, so it serves from the first static constructor to the last
// static destructor.
struct Stock {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  Batch* batches = nullptr;
  int numBatches = 0;
  int records = 0;
  Batch* empties = nullptr;
};
Stock stock;

// Held for a few pointer moves only.
void lockStock() {
  while (stock.busy.test_and_set(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

void unlockStock() {
  stock.busy.clear(std::memory_order_release);
}

void putEmpty(Batch* b) {
  lockStock();
  b->next = stock.empties;
  stock.empties = b;
  unlockStock();
}

// A container for records to be kept; null when none can be had.
Batch* takeEmpty() {
  lockStock();
  Batch* b = stock.empties;
  if (b != nullptr) {
    stock.empties = b->next;
  }
  unlockStock();
  if (b == nullptr) {
    b = new (std::nothrow) Batch;
    if (b == nullptr) {
      return nullptr;
    }
  }
  b->next = nullptr;
  b->count = 0;
  return b;
}

// A batch with records, into the stock or, beyond its ceiling, back to the heap.
void putBatch(Batch* b) {
  lockStock();
  if (stock.numBatches < kvtRecordPool::maxStockBatches) {
    b->next = stock.batches;
    stock.batches = b;
    ++stock.numBatches;
    stock.records += b->count;
    unlockStock();
    return;
  }
  unlockStock();
  for (int i = 0; i < b->count; ++i) {
    ::operator delete(b->items[i]);
  }
  b->count = 0;
  putEmpty(b);
}

Batch* takeBatch() {
  lockStock();
  Batch* b = stock.batches;
  if (b != nullptr) {
    stock.batches = b->next;
    --stock.numBatches;
    stock.records -= b->count;
  }
  unlockStock();
  return b;
}

// One thread's cache: the batch being taken from and given to, and one full batch beside
// it, so that a thread that takes and gives around a batch border does not pass batches
// to and fro. Plain data: the fast paths read it without any guard. current is set only
// while the thread's flusher is in place.
struct Cache {
  Batch* current;
  Batch* spare;  // batchSize records, or none
  bool armed;    // the thread's flusher is in place
  bool gone;     // the thread is ending: straight to and from the heap
};
thread_local Cache cache;

// Hands a thread's cache to the stock when the thread ends.
struct Flusher {
  bool armed = false;
  ~Flusher() {
    cache.armed = false;
    cache.gone = true;
    if (cache.current != nullptr) {
      if (cache.current->count > 0) {
        putBatch(cache.current);
      } else {
        putEmpty(cache.current);
      }
    }
    if (cache.spare != nullptr) {
      putBatch(cache.spare);
    }
    cache.current = nullptr;
    cache.spare = nullptr;
  }
};
thread_local Flusher flusher;

void arm() {
  flusher.armed = true;  // constructs the flusher, which registers its destructor
  cache.armed = true;
}

void* takeSlow() {
  if (cache.gone) {
    return ::operator new(kvtRecordPool::blockSize);
  }
  if (!cache.armed) {
    arm();
  }
  Batch* next = cache.spare;
  cache.spare = nullptr;
  if (next == nullptr) {
    next = takeBatch();
  }
  if (next == nullptr) {
    return ::operator new(kvtRecordPool::blockSize);
  }
  if (cache.current != nullptr) {
    putEmpty(cache.current);
  }
  cache.current = next;
  return next->items[--next->count];  // batches in the stock and spares hold records
}

void giveSlow(void* block) {
  if (cache.gone) {
    ::operator delete(block);
    return;
  }
  if (!cache.armed) {
    arm();
  }
  if (cache.current != nullptr && cache.current->count >= kvtRecordPool::batchSize) {
    if (cache.spare != nullptr) {
      putBatch(cache.spare);
    }
    cache.spare = cache.current;
    cache.current = nullptr;
  }
  if (cache.current == nullptr) {
    cache.current = takeEmpty();
  }
  if (cache.current == nullptr) {
    ::operator delete(block);
    return;
  }
  cache.current->items[cache.current->count++] = block;
}

}  // namespace

void* kvtRecordPool::take() {
  Batch* c = cache.current;
  if (c != nullptr && c->count > 0) {
    return c->items[--c->count];
  }
  return takeSlow();
}

void kvtRecordPool::give(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  Batch* c = cache.current;
  if (c != nullptr && c->count < batchSize) {
    c->items[c->count++] = block;
    return;
  }
  giveSlow(block);
}

int kvtRecordPool::stockRecords() {
  lockStock();
  const int n = stock.records;
  unlockStock();
  return n;
}

#endif
