#pragma once

#include <cstddef>

// Memory of freed observation records, kept for the next ones. Decoders make a record per
// satellite and epoch on the retrieval threads, and the synchronizer (or whoever else holds
// it) deletes it on another thread: each thread keeps a small cache, and full batches of
// freed records pass between threads through one shared stock under a short lock, taken
// once per batch. What exceeds the stock's ceiling goes back to the heap. Built with
// AddressSanitizer, every record is a heap allocation of its own, so that a record used
// after its deletion, deleted twice or never deleted is reported as any other.
class kvtRecordPool {
public:
  // Memory for one record of blockSize bytes.
  static void* take();
  // Gives back what take returned.
  static void give(void* block) noexcept;

  static constexpr std::size_t blockSize = 120;
  // Records per batch, and batches the shared stock keeps at most: 65,536 records (7.5 MiB),
  // room for a whole epoch of a few thousand streams (40,000 records at 2,000 streams of 20
  // satellites), which the synchronizer gives back at once when it releases the epoch.
  static constexpr int batchSize = 64;
  static constexpr int maxStockBatches = 1024;

  // Records now kept in the shared stock, for tests.
  static int stockRecords();

  kvtRecordPool() = delete;
};
