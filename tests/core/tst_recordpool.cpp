// The record pool as records travel: made on a retrieval thread, deleted on another thread,
// made again on a third. Built with AddressSanitizer, records are plain heap allocations
// and only what holds for both is checked.
#include "core/kvtconst.h"
#include "core/kvtrecordpool.h"

#include <QtTest>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool pooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool pooled = false;
#else
constexpr bool pooled = true;
#endif
#else
constexpr bool pooled = true;
#endif

std::vector<Observation*> makeOnThread(int n) {
  std::vector<Observation*> made;
  std::thread([&] {
    for (int i = 0; i < n; ++i) {
      made.push_back(new Observation);
    }
  }).join();
  return made;
}

void deleteOnThread(const std::vector<Observation*>& records) {
  std::thread([&] {
    for (Observation* obs : records) {
      delete obs;
    }
  }).join();
}

// Deletes its records when its thread ends, after the record cache of that thread is gone.
struct LateHolder {
  std::vector<Observation*> records;
  ~LateHolder() {
    for (Observation* obs : records) {
      delete obs;
    }
  }
};

}  // namespace

class tst_recordpool : public QObject {
  Q_OBJECT

private slots:
  void recordsDeletedOnAnotherThreadServeTheNextThread() {
    const int n = 10 * kvtRecordPool::batchSize + 17;  // whole batches and a part
    const int before = kvtRecordPool::stockRecords();
    std::vector<Observation*> first = makeOnThread(n);
    for (Observation* obs : first) {
      // Whatever the memory held before, a record starts as the constructor makes it.
      obs->GPSWeek = 2000;
      std::memset(obs->StatID, 'x', sizeof obs->StatID);
    }
    const std::set<Observation*> firstSet(first.begin(), first.end());
    deleteOnThread(first);
    if (pooled) {
      // The deleting thread handed everything on when it ended, part batch included.
      QCOMPARE(kvtRecordPool::stockRecords(), before + n);
    }
    std::vector<Observation*> second = makeOnThread(n);
    Observation zero;
    for (Observation* obs : second) {
      QVERIFY(std::memcmp(obs, &zero, sizeof zero) == 0);
      if (pooled) {
        QVERIFY(firstSet.count(obs) == 1);
      }
    }
    if (pooled) {
      QCOMPARE(kvtRecordPool::stockRecords(), before);
    }
    deleteOnThread(second);
  }

  void stockKeepsNoMoreThanItsCeiling() {
    const int ceiling = kvtRecordPool::maxStockBatches * kvtRecordPool::batchSize;
    std::vector<Observation*> many = makeOnThread(ceiling + 5 * kvtRecordPool::batchSize);
    deleteOnThread(many);
    QVERIFY(kvtRecordPool::stockRecords() <= ceiling);
    if (pooled) {
      QCOMPARE(kvtRecordPool::stockRecords(), ceiling);
    }
    // Taken again, the stock runs dry and the heap makes up the rest.
    std::vector<Observation*> again = makeOnThread(ceiling + kvtRecordPool::batchSize);
    QCOMPARE(kvtRecordPool::stockRecords(), 0);
    deleteOnThread(again);
  }

  void recordsDeletedWhileTheirThreadEnds() {
    std::vector<Observation*> made = makeOnThread(3 * kvtRecordPool::batchSize);
    std::thread([&] {
      thread_local LateHolder holder;  // constructed before the thread's record cache
      holder.records.push_back(new Observation);
      for (Observation* obs : made) {
        delete obs;  // fills the cache of this thread
      }
      for (int i = 0; i < 5; ++i) {
        holder.records.push_back(new Observation);
      }
    }).join();
    // Nothing to compare: the holder's records went to the heap after the cache was
    // handed on; a sanitizer or valgrind run sees any misstep.
    QVERIFY(true);
  }

  void containersOfRecordsByValue() {
    // Records held by value are placed in their container's memory, never in the pool's.
    QList<Observation> list;
    for (int i = 0; i < 100; ++i) {
      Observation obs;
      obs.satNum = i;
      list.append(obs);
    }
    list.removeFirst();
    QCOMPARE(list.size(), 99);
    QCOMPARE(list.first().satNum, 1);
    QCOMPARE(list.last().satNum, 99);
  }
};

QTEST_GUILESS_MAIN(tst_recordpool)
#include "tst_recordpool.moc"
