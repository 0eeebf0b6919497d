/*
 * Runs kvtSourceTable::getFullTable() against fake casters on localhost and checks two things:
 * where the reading of a table ends, and when a table comes from the cache instead. The fourth
 * argument decides between them: true reads from the network, false may take a table that is held,
 * or just being read, for the same cache key. A result of 0 also covers a table cut short by a
 * time-out or a limit, with the reason in an optional fifth argument; a refused connection gives
 * -1. The configuration and the time-out hook outlive a test, so init() and cleanup() set them
 * back.
 */
#include "core/kvtclock.h"
#include "stream/kvtsourcetable.h"
#include "support/fakecaster.h"
#include "support/testdata.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Splits bytes into lines that keep their line ends, as the fetch returns them.
QStringList linesOf(const QByteArray& bytes) {
  // "a\r\nb" gives "a\r\n" and then "b". Text that ends in \n gives no empty last entry, and empty
  // input gives an empty list.
  QStringList lines;
  int from = 0;
  while (from < bytes.size()) {
    int end = bytes.indexOf('\n', from);
    // With no further \n, the rest of the bytes is the last line. Otherwise end lies one past the
    // \n, so from moves on in each pass and the loop ends.
    end = end < 0 ? bytes.size() : end + 1;
    lines.append(QString::fromUtf8(bytes.mid(from, end - from)));
    from = end;
  }
  return lines;
}

// Cutting the table at "NET;", as two tests do, leaves its head and the two STR records.
const QStringList records = {FakeCaster::strRecord(QStringLiteral("ABCD0")),
                             FakeCaster::strRecord(QStringLiteral("EFGH0"), QStringLiteral("RTCM 2.3")),
                             FakeCaster::netRecord(QStringLiteral("NET1"), QStringLiteral("http://reg.example/"))};

}  // namespace

class tst_sourcetable : public QObject {
  Q_OBJECT

private slots:
  // An empty configuration names no proxy, so the casters are reached directly.
  void init() { kvtWriteConfig({}); }
  void cleanup() { kvtClock::setTimeoutHook(nullptr); }

  void fetch_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("close");
    QTest::addColumn<QStringList>("expected");

    const QByteArray table = FakeCaster::sourceTable(records);
    // The caster does not close, so ENDSOURCETABLE is the sign by which the fetch must know the
    // end.
    QTest::newRow("whole table, connection stays open") << table << false << linesOf(table);
    QTest::newRow("proxy status line and headers dropped")
        << FakeCaster::viaProxy(table) << false << linesOf(table);
    const QByteArray cut = table.left(table.indexOf("NET;"));
    QTest::newRow("no ENDSOURCETABLE, connection closed") << cut << true << linesOf(cut);
    // chopped(2) takes off the final CRLF. ENDSOURCETABLE is then an unfinished line, which still
    // has to be returned.
    QTest::newRow("last line without line end") << table.chopped(2) << true << linesOf(table.chopped(2));
    // The connection stays open here as well, so the status line itself must end the reading; what
    // follows it is not returned.
    QTest::newRow("error status: the single line")
        << FakeCaster::unauthorized() << false << QStringList{QStringLiteral("HTTP/1.0 401 Unauthorized\r\n")};
  }
  void fetch() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, close);
    QFETCH(QStringList, expected);
    // A fetch that missed its end would sit out this time-out and show in the elapsed time.
    kvtClock::setTimeoutHook([](int) { return 30000; });
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send(reply, close));
    // The old entry must be gone afterwards: the table replaces what the list held.
    QStringList lines{QStringLiteral("old")};
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(kvtSourceTable::getFullTable(caster.host(), caster.port(), lines, true), 0);
    QVERIFY2(elapsed.elapsed() < 10000, "reading did not stop at the end of the answer");
    QCOMPARE(lines, expected);
    QVERIFY(caster.requests().value(0).startsWith("GET / HTTP/1.0\r\n"));
  }

  void realCasterTable() {
    // A caster's answer as recorded (LF line ends), after the recording's comment lines.
    QByteArray answer;
    for (const QByteArray& line : kvtTestData(QStringLiteral("ntrip/gpsd-ntrip_sourcetable.log")).split('\n')) {
      if (!line.startsWith('#')) {
        // split() has removed the line feeds, so each line kept gets its own back.
        answer += line + '\n';
      }
    }
    // The piece after the last line feed is empty but was given one too; this takes it off again.
    answer.chop(1);
    QVERIFY(answer.startsWith("SOURCETABLE 200 OK"));
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send(answer, true));
    QStringList lines;
    QCOMPARE(kvtSourceTable::getFullTable(caster.host(), caster.port(), lines, true), 0);
    // ENDSOURCETABLE has 14 characters, and the line feed makes 15. Whatever the recording holds
    // after that must not be in the result.
    QCOMPARE(lines, linesOf(answer.left(answer.indexOf("ENDSOURCETABLE") + 15)));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^CAS;"))).size(), 15);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^STR;"))).size(), 4);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^NET;"))).size(), 1);
  }

  void silentCasterEndsAfterTimeOut() {
    // Shortens the 10000 ms wait to 300 ms and leaves other times alone, so the test does not sit
    // out the full wait.
    kvtClock::setTimeoutHook([](int ms) { return ms == 10000 ? 300 : ms; });
    const QByteArray table = FakeCaster::sourceTable(records);
    const QByteArray cut = table.left(table.indexOf("NET;"));
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send(cut));
    QStringList lines;
    // Running into the time-out still gives 0, together with the lines that came before it.
    QCOMPARE(kvtSourceTable::getFullTable(caster.host(), caster.port(), lines, true), 0);
    QCOMPARE(lines, linesOf(cut));
  }

  void lineWithoutEndIsBounded() {
    // Megabytes without a line end end the read instead of filling memory.
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send("SOURCETABLE 200 OK\r\nSTR;")
                                             .streamed(QByteArray(64 * 1024, 'x'), 1));
    QStringList lines;
    QCOMPARE(kvtSourceTable::getFullTable(caster.host(), caster.port(), lines, true), 0);
    // The finished first line is kept; the endless STR line is dropped and not returned in part.
    QCOMPARE(lines, QStringList{QStringLiteral("SOURCETABLE 200 OK\r\n")});
  }

  void hostileTablesEndWithTheirProblem_data() {
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<int>("keptLines");  // -1: more than 1000
    QTest::addColumn<QByteArray>("problem");
    // The hook swaps 60000 for this value, so rows that give 60000 keep the real deadline.
    QTest::addColumn<int>("deadlineMs");  // what the whole-table deadline of 60 s lasts here
    const QByteArray strLine = FakeCaster::strRecord(QStringLiteral("FLOOD0")).toLatin1() + "\r\n";
    // Everything before ENDSOURCETABLE, so that the records streamed after it continue a table
    // that never ends.
    const QByteArray head = FakeCaster::sourceTable({}).left(FakeCaster::sourceTable({}).indexOf("ENDSOURCETABLE"));
    QTest::newRow("a stream instead of a table ends at once")
        << FakeReply::send(FakeCaster::icyOk("\xd3\x00")).streamed(QByteArray(4096, 'z'), 5) << 1
        << QByteArray("answered with ICY 200 OK, not a source table") << 60000;
    // The division rounds down, so a piece holds whole records and has at most 64 KiB. The limit
    // is 16 * 1024 * 1024 bytes, which takes at least 256 such pieces.
    QTest::newRow("a table beyond the size limit")
        << FakeReply::send(head).streamed(strLine.repeated(64 * 1024 / strLine.size()), 1) << -1
        << QByteArray("a reply larger than 16777216 bytes") << 60000;
    // One record every 20 ms for 1500 ms makes about 75, and the exact count depends on timing.
    // Hence -2, which stands for at least 4 and fewer than 1000 lines. The problem still names 60
    // s, the limit before the hook changed it.
    QTest::newRow("lines dripped for ever meet the deadline")
        << FakeReply::send(head).streamed(strLine, 20) << -2
        << QByteArray("no complete reply within 60 s") << 1500;
    // Status line and headers of a proxy are not part of the table, so no line is kept.
    QTest::newRow("proxy header lines without end")
        << FakeReply::send("HTTP/1.0 200 OK\r\n").streamed("X: " + QByteArray(100, 'p') + "\r\n", 1) << 0
        << QByteArray("a header block of too many lines") << 60000;
  }
  void hostileTablesEndWithTheirProblem() {
    QFETCH(FakeReply, reply);
    QFETCH(int, keptLines);
    QFETCH(QByteArray, problem);
    QFETCH(int, deadlineMs);
    kvtClock::setTimeoutHook([deadlineMs](int ms) { return ms == 60000 ? deadlineMs : ms; });
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), reply);
    QStringList lines;
    QByteArray what;
    QElapsedTimer elapsed;
    elapsed.start();
    // Even a reply that breaks a limit returns 0; what is the place to learn that the table is not
    // whole.
    QCOMPARE(kvtSourceTable::getFullTable(caster.host(), caster.port(), lines, true, &what), 0);
    QVERIFY2(elapsed.elapsed() < 30000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(what, "table of 127.0.0.1:" + QByteArray::number(caster.port()) + ": " + problem);
    if (keptLines == -1) {
      QVERIFY(lines.size() > 1000);
    } else if (keptLines == -2) {
      QVERIFY(lines.size() >= 4 && lines.size() < 1000);
    } else {
      QCOMPARE(lines.size(), keptLines);
    }
    // The lines kept here are ASCII, so their length in characters is also their length in bytes.
    qint64 bytes = 0;
    for (const QString& line : lines) {
      bytes += line.size();
    }
    QVERIFY(bytes <= kvtSourceTable::maxTableBytes);
  }

  void noLockAcrossTheNetwork() {
    // One fetch waits on a caster that drips its table; a fetch from another caster, and one
    // of a cached table, are not held up by it.
    kvtClock::setTimeoutHook([](int ms) { return ms == 60000 ? 2500 : ms; });
    const QByteArray table = FakeCaster::sourceTable(records);
    FakeCaster slow;
    slow.setReply(QStringLiteral("/"), FakeReply::drip(table, 50));
    FakeCaster fast;
    fast.setReply(QStringLiteral("/"), FakeReply::send(table));
    QStringList slowLines;
    std::unique_ptr<QThread> blocked(QThread::create([&] {
      kvtSourceTable::getFullTable(slow.host(), slow.port(), slowLines, true);
    }));
    blocked->start();
    // The slow fetch must be under way before the other one starts, or the two would not overlap
    // and the test would prove nothing.
    QVERIFY(slow.waitForRequests(1));
    QElapsedTimer elapsed;
    elapsed.start();
    QStringList lines;
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("localhost"), fast.port(), lines, true), 0);
    QCOMPARE(lines, linesOf(table));
    // 1500 ms is well under the 2500 ms of the slow fetch, so a fast one that had to wait for it
    // would show here.
    QVERIFY2(elapsed.elapsed() < 1500, qPrintable(QString::number(elapsed.elapsed())));
    // The thread writes to slowLines and uses slow, so it has to end before these go out of scope.
    QVERIFY(blocked->wait(10000));
  }

  void uncachedHostIsFetchedOnceForAllWaiting() {
    // "LocalHost": a cache key of its own. Two callers that may take a cached table while
    // the table is being read share that one read.
    const QByteArray table = FakeCaster::sourceTable(records);
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::drip(table, 2));
    QStringList first;
    QStringList second;
    std::unique_ptr<QThread> a(QThread::create(
        [&] { kvtSourceTable::getFullTable(QStringLiteral("LocalHost"), caster.port(), first, false); }));
    a->start();
    // The second caller starts once the request of the first has arrived, while the table is still
    // dripping at 2 ms a byte.
    QVERIFY(caster.waitForRequests(1));
    std::unique_ptr<QThread> b(QThread::create(
        [&] { kvtSourceTable::getFullTable(QStringLiteral("LocalHost"), caster.port(), second, false); }));
    b->start();
    QVERIFY(a->wait(10000));
    QVERIFY(b->wait(10000));
    QCOMPARE(first, linesOf(table));
    QCOMPARE(second, first);
    // One connection for two callers: the second got its lines without a request of its own.
    QCOMPARE(caster.connectionCount(), 1);
  }

  void stopEndsAWaitForAFetch() {
    // A thread asked to stop leaves both its own read and its wait for another's at once.
    kvtClock::setTimeoutHook([](int ms) { return ms == 60000 ? 20000 : ms; });
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::drip(FakeCaster::sourceTable(records), 100));
    QStringList reading;
    QStringList waiting;
    std::unique_ptr<QThread> reader(QThread::create(
        [&] { kvtSourceTable::getFullTable(QStringLiteral("LOCALHOST"), caster.port(), reading, false); }));
    reader->start();
    QVERIFY(caster.waitForRequests(1));
    std::unique_ptr<QThread> waiter(QThread::create(
        [&] { kvtSourceTable::getFullTable(QStringLiteral("LOCALHOST"), caster.port(), waiting, false); }));
    waiter->start();
    // Gives the second thread time to reach its wait for the fetch of the first.
    QTest::qWait(200);
    QElapsedTimer elapsed;
    elapsed.start();
    // Both threads are told to stop before either is waited for. The flag alone does not end a
    // sleep, so the dispatcher is woken as well, if the thread has one.
    for (QThread* t : {waiter.get(), reader.get()}) {
      t->requestInterruption();
      if (t->eventDispatcher() != nullptr) {
        t->eventDispatcher()->wakeUp();
      }
    }
    QVERIFY(waiter->wait(2000));
    QVERIFY(reader->wait(2000));
    QVERIFY2(elapsed.elapsed() < 1000, qPrintable(QString::number(elapsed.elapsed())));
    // Still one connection: the waiting thread did not begin a read of its own when it was
    // stopped.
    QCOMPARE(caster.connectionCount(), 1);
  }

  // The cache's key: scheme, host without regard to case, and port (the scheme's when none).
  void cacheKey_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("key");
    QTest::newRow("port given") << QStringLiteral("caster.example") << 2101 << false
                                << QStringLiteral("http://caster.example:2101");
    // -1 is what QUrl::port() gives for a URL without a port. Filling in 80, or 443 over TLS, lets
    // such a URL share its key with one that names that port.
    QTest::newRow("no port: 80") << QStringLiteral("caster.example") << -1 << false
                                 << QStringLiteral("http://caster.example:80");
    QTest::newRow("no port over TLS: 443") << QStringLiteral("caster.example") << -1 << true
                                           << QStringLiteral("https://caster.example:443");
    QTest::newRow("TLS on the same port is apart") << QStringLiteral("caster.example") << 2101 << true
                                                   << QStringLiteral("https://caster.example:2101");
    QTest::newRow("case of the host") << QStringLiteral("Caster.EXAMPLE") << 2101 << false
                                      << QStringLiteral("http://caster.example:2101");
  }
  void cacheKey() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);
    QFETCH(QString, key);
    QCOMPARE(kvtSourceTable::cacheKey(host, port, tls), key);
  }

  void cacheByCaster() {
    // Two casters on one host: each keeps a table of its own.
    FakeCaster first;
    first.setReply(QStringLiteral("/"), FakeReply::send(FakeCaster::sourceTable(records)));
    QStringList lines;
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("localhost"), first.port(), lines, true), 0);
    // A copy is kept because lines is the output of the calls that follow.
    const QStringList firstTable = lines;
    QCOMPARE(first.connectionCount(), 1);

    // Another port of the same host is another caster: read, not taken from the cache.
    FakeCaster second;
    // One record instead of three, so the tables of the two casters differ and a mix-up would
    // show.
    second.setReply(QStringLiteral("/"), FakeReply::send(FakeCaster::sourceTable({records.at(0)})));
    lines.clear();
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("localhost"), second.port(), lines, false), 0);
    const QStringList secondTable = lines;
    QCOMPARE(second.connectionCount(), 1);
    QVERIFY(secondTable != firstTable);

    // Cached: no connection, for the host named in any case; none for the same port over TLS.
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("LocalHost"), first.port(), lines, false), 0);
    QCOMPARE(lines, firstTable);
    QCOMPARE(first.connectionCount(), 1);
    // cachedTable() tells by its result whether the key is held. The same host and port with TLS
    // is another key, so the second lookup must fail.
    QVERIFY(kvtSourceTable::cachedTable(QStringLiteral("localhost"), second.port(), false, lines));
    QCOMPARE(lines, secondTable);
    QVERIFY(!kvtSourceTable::cachedTable(QStringLiteral("localhost"), second.port(), true, lines));

    // A refused connection leaves lines empty and the cache as it was.
    lines = QStringList{QStringLiteral("old")};
    // Nothing listens on this port. The old entry is cleared although no table came.
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("localhost"), FakeCaster::freePort(), lines, true), -1);
    QVERIFY(lines.isEmpty());
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("localhost"), first.port(), lines, false), 0);
    QCOMPARE(lines, firstTable);

    // Reading afresh replaces the caster's cached table, and only that one.
    first.setReply(QStringLiteral("/"), FakeReply::send(FakeCaster::sourceTable(records.mid(1))));
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("localhost"), first.port(), lines, true), 0);
    QCOMPARE(first.connectionCount(), 2);
    const QStringList renewed = lines;
    QVERIFY(renewed != firstTable);
    // This call may use the cache and must get the renewed table, not the first one.
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("localhost"), first.port(), lines, false), 0);
    QCOMPARE(lines, renewed);
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("localhost"), second.port(), lines, false), 0);
    QCOMPARE(lines, secondTable);
  }
};

// Runs the tests under a QCoreApplication, without a GUI. The moc output is included below because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_sourcetable)
#include "tst_sourcetable.moc"
