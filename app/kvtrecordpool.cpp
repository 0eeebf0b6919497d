#include "app/kvtrecordpool.h"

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

// A record's memory while it is kept: a stack of blocks per batch, batches chained in the
// stock (count and nextBatch are meaningful in a batch's first block only).
struct Block {
  Block* next;
  Block* nextBatch;
  int count;
};
static_assert(sizeof(Block) <= kvtRecordPool::blockSize, "a kept record holds its links");

// Whole batches shared by all threads. Constant-initialised and trivially destructible, so
// it serves from the first static constructor to the last static destructor.
struct Stock {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  Block* batches = nullptr;
  int numBatches = 0;
  int records = 0;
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

void freeBatch(Block* b) {
  while (b != nullptr) {
    Block* next = b->next;
    ::operator delete(b);
    b = next;
  }
}

void putBatch(Block* head, int count) {
  lockStock();
  if (stock.numBatches < kvtRecordPool::maxStockBatches) {
    head->count = count;
    head->nextBatch = stock.batches;
    stock.batches = head;
    ++stock.numBatches;
    stock.records += count;
    unlockStock();
    return;
  }
  unlockStock();
  freeBatch(head);
}

Block* takeBatch(int& count) {
  lockStock();
  Block* b = stock.batches;
  if (b != nullptr) {
    stock.batches = b->nextBatch;
    --stock.numBatches;
    count = b->count;
    stock.records -= count;
  }
  unlockStock();
  return b;
}

// One thread's cache: the batch being taken from and given to, and one full batch beside
// it, so that a thread that takes and gives around a batch border does not pass batches
// to and fro. Plain data: the fast paths read it without any guard.
struct Cache {
  Block* current;
  int currentCount;
  Block* spare;  // batchSize blocks, or none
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
      putBatch(cache.current, cache.currentCount);
    }
    if (cache.spare != nullptr) {
      putBatch(cache.spare, kvtRecordPool::batchSize);
    }
    cache.current = nullptr;
    cache.currentCount = 0;
    cache.spare = nullptr;
  }
};
thread_local Flusher flusher;

void arm() {
  flusher.armed = true;  // constructs the flusher, which registers its destructor
  cache.armed = true;
}

}  // namespace

void* kvtRecordPool::take() {
  if (Block* b = cache.current) {
    cache.current = b->next;
    --cache.currentCount;
    // The blocks come back from the thread that deleted the records, cold here, and each
    // one's link leads to the next: the next one is fetched while this one is filled.
    __builtin_prefetch(cache.current, 1);
    return b;
  }
  if (cache.spare != nullptr) {
    cache.current = cache.spare;
    cache.currentCount = batchSize;
    cache.spare = nullptr;
  } else if (!cache.gone) {
    int count = 0;
    if (Block* batch = takeBatch(count)) {
      if (!cache.armed) {
        arm();
      }
      cache.current = batch;
      cache.currentCount = count;
    }
  }
  if (Block* b = cache.current) {
    cache.current = b->next;
    --cache.currentCount;
    return b;
  }
  return ::operator new(blockSize);
}

void kvtRecordPool::give(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  Block* b = static_cast<Block*>(block);
  if (cache.armed && cache.currentCount < batchSize) {
    b->next = cache.current;
    cache.current = b;
    ++cache.currentCount;
    return;
  }
  if (cache.gone) {
    ::operator delete(block);
    return;
  }
  if (!cache.armed) {
    arm();
  }
  if (cache.currentCount >= batchSize) {
    if (cache.spare != nullptr) {
      putBatch(cache.spare, batchSize);
    }
    cache.spare = cache.current;
    cache.current = nullptr;
    cache.currentCount = 0;
  }
  b->next = cache.current;
  cache.current = b;
  ++cache.currentCount;
}

int kvtRecordPool::stockRecords() {
  lockStock();
  const int n = stock.records;
  unlockStock();
  return n;
}

#endif
