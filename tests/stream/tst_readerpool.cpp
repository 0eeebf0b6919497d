#include "stream/kvtreaderpool.h"

#include "core/kvtwait.h"

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>

namespace {

// A stream over one end of a socket pair: it records what the pool calls, and may hold a
// call until the test lets it go.
class Probe : public kvtPooledStream {
public:
  Probe() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      mine = fds[0];
      peer = fds[1];
    }
  }
  ~Probe() override {
    kvtReaderPool::remove(this);
    closePeer();
    if (mine >= 0) ::close(mine);
  }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  void send(const QByteArray& bytes) { QCOMPARE(::write(peer, bytes.constData(), bytes.size()), bytes.size()); }

  bool poolReceived(const char* data, qint64 size, qint64) override {
    {
      QMutexLocker lock(&mutex);
      got.append(data, size);
      inCall = true;
      changed.wakeAll();
      while (hold) kvtWaitLocked(changed, mutex);
      inCall = false;
    }
    if (onReceived) onReceived();
    callEnded.store(true);
    return !endOn.isEmpty() ? !got.endsWith(endOn) : true;
  }
  void poolClosed() override { closed.store(true); }
  bool poolDue(qint64 now) override {
    dueCalls.fetch_add(1);
    dueAt.store(now);
    dueMs.store(LLONG_MAX);  // nothing due any more
    return !endWhenDue;
  }
  qint64 poolDueMs() const override { return dueMs.load(); }
  bool poolStopRequested() const override { return stopping.load(); }
  void poolHandedBack() override { handedBack.store(true); }

  QByteArray received() {
    QMutexLocker lock(&mutex);
    return got;
  }
  bool waitInCall() {
    QMutexLocker lock(&mutex);
    QDeadlineTimer deadline(5000);
    while (!inCall && !deadline.hasExpired()) kvtWaitLocked(changed, mutex, deadline);
    return inCall;
  }
  void release() {
    QMutexLocker lock(&mutex);
    hold = false;
    changed.wakeAll();
  }

  int mine = -1;
  int peer = -1;
  QMutex mutex;
  QWaitCondition changed;
  QByteArray got;
  bool inCall = false;
  bool hold = false;
  QByteArray endOn;  // poolReceived ends the stream once the bytes end with this
  std::function<void()> onReceived;  // run on the pool thread at the end of poolReceived
  bool endWhenDue = true;
  std::atomic<qint64> dueMs{LLONG_MAX};
  std::atomic<bool> stopping{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> handedBack{false};
  std::atomic<bool> callEnded{false};
  std::atomic<int> dueCalls{0};
  std::atomic<qint64> dueAt{0};
};

}  // namespace

class tst_readerpool : public QObject {
  Q_OBJECT

private slots:
  // How a registration ends: each way hands the stream back once, with the calls it needs.
  void endings_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("peer closes, bytes before the close read first") << "close";
    QTest::newRow("the stream ends on what it received") << "received";
    QTest::newRow("its due time comes") << "due";
    QTest::newRow("a stop request: nothing read") << "stop";
  }
  void endings() {
    QFETCH(QString, how);
    Probe p;
    QVERIFY(p.mine >= 0);
    if (how == QLatin1String("received")) p.endOn = "END";
    const qint64 due = kvtReaderPool::nowMs() + 30;
    if (how == QLatin1String("due")) p.dueMs.store(due);
    QVERIFY(kvtReaderPool::add(&p, p.mine));
    if (how == QLatin1String("close")) {
      p.send("last bytes");
      p.closePeer();
    } else if (how == QLatin1String("received")) {
      p.send("abc");
      QTRY_COMPARE(p.received(), QByteArray("abc"));
      QVERIFY(!p.handedBack.load());
      p.send("xEND");
    } else if (how == QLatin1String("stop")) {
      p.stopping.store(true);
      p.send("never read");
    }
    QTRY_VERIFY(p.handedBack.load());
    QCOMPARE(p.closed.load(), how == QLatin1String("close"));
    QCOMPARE(p.received(), how == QLatin1String("close")      ? QByteArray("last bytes")
                           : how == QLatin1String("received") ? QByteArray("abcxEND")
                                                              : QByteArray());
    QCOMPARE(p.dueCalls.load(), how == QLatin1String("due") ? 1 : 0);
    if (how == QLatin1String("due")) {
      QVERIFY(p.dueAt.load() >= due);
    }
    QCOMPARE(kvtReaderPool::size(), 0);
  }

  // A due time that moves later is waited for again, not handed back early; one added
  // earlier than any other wakes the pool thread from a long wait.
  void dueTimesMoveAndWake() {
    Probe later;
    later.dueMs.store(kvtReaderPool::nowMs() + 60000);
    QVERIFY(kvtReaderPool::add(&later, later.mine));
    Probe soon;
    soon.endWhenDue = false;
    soon.dueMs.store(kvtReaderPool::nowMs() + 20);
    QVERIFY(kvtReaderPool::add(&soon, soon.mine));
    QTRY_VERIFY(soon.dueCalls.load() >= 1);
    QVERIFY(!soon.handedBack.load());
    const int calls = soon.dueCalls.load();
    soon.send("x");
    QTRY_COMPARE(soon.received(), QByteArray("x"));
    QCOMPARE(soon.dueCalls.load(), calls);
    QCOMPARE(later.dueCalls.load(), 0);
  }

  // remove() while the pool is inside a call on the stream returns only after that call:
  // the owner may take the stream back at once.
  void removeWaitsForTheRunningCall() {
    Probe p;
    p.hold = true;
    QVERIFY(kvtReaderPool::add(&p, p.mine));
    p.send("block");
    QVERIFY(p.waitInCall());
    std::atomic<bool> removed{false};
    std::atomic<bool> endedFirst{false};
    std::thread owner([&] {
      kvtReaderPool::remove(&p);
      endedFirst.store(p.callEnded.load());
      removed.store(true);
    });
    QTest::qWait(50);  // room for a remove() that would not wait
    QVERIFY(!removed.load());
    p.release();
    owner.join();
    QVERIFY(endedFirst.load());
    QVERIFY(!p.handedBack.load());  // taken back by the owner, not ended by the pool
    p.send("more");
    QTest::qWait(20);
    QCOMPARE(p.received(), QByteArray("block"));
  }

  // A stream removed while its bytes wait in the batch that the pool thread is serving:
  // the pool thread passes over them and never calls the stream again. Stream i goes to
  // pool thread i modulo the threads (each takes the least loaded), so first, hold and
  // later share one; while hold's call runs, first and later become readable, and the
  // next batch has both, first's bytes before later's.
  void removedWhileItsEventWaits() {
    QCOMPARE(kvtReaderPool::size(), 0);
    const int threads = kvtReaderPool::threads();
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 2 * threads + 1; ++i) {
      probes.push_back(std::make_unique<Probe>());
      QVERIFY(kvtReaderPool::add(probes.back().get(), probes.back()->mine));
    }
    Probe& hold = *probes[0];
    Probe& first = *probes[threads];
    Probe& later = *probes[2 * threads];
    hold.hold = true;
    hold.send("h");
    QVERIFY(hold.waitInCall());
    std::atomic<bool> removed{false};
    first.onReceived = [&] {
      if (!removed.load()) {
        kvtReaderPool::remove(&later);
        removed.store(true);
      }
    };
    first.send("f");
    later.send("never read");
    hold.release();
    QTRY_VERIFY(removed.load());
    QTRY_COMPARE(first.received(), QByteArray("f"));
    // More bytes for later and for the others: the pool serves on, later stays untouched.
    later.send("more");
    for (auto& p : probes) {
      if (p.get() != &later) p->send("x");
    }
    QTRY_COMPARE(first.received(), QByteArray("fx"));
    QTRY_COMPARE(hold.received(), QByteArray("hx"));
    QCOMPARE(later.received(), QByteArray());
    QVERIFY(!later.handedBack.load());
    QVERIFY(!later.closed.load());
    QCOMPARE(later.dueCalls.load(), 0);
    QCOMPARE(kvtReaderPool::size(), 2 * threads);
    probes.clear();
    QCOMPARE(kvtReaderPool::size(), 0);
  }

  // Streams on different pool threads and on the same one: each one's bytes in order.
  void manyStreamsInOrder() {
    constexpr int n = 64;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < n; ++i) {
      probes.push_back(std::make_unique<Probe>());
      QVERIFY(kvtReaderPool::add(probes.back().get(), probes.back()->mine));
    }
    QCOMPARE(kvtReaderPool::size(), n);
    QByteArray expected[n];
    for (int round = 0; round < 50; ++round) {
      for (int i = 0; i < n; ++i) {
        const QByteArray piece = QByteArray::number(i) + ':' + QByteArray::number(round) + ';';
        expected[i] += piece;
        probes[i]->send(piece);
      }
    }
    for (int i = 0; i < n; ++i) {
      QTRY_COMPARE(probes[i]->received(), expected[i]);
    }
    probes.clear();
    QCOMPARE(kvtReaderPool::size(), 0);
  }
};

QTEST_GUILESS_MAIN(tst_readerpool)
#include "tst_readerpool.moc"
