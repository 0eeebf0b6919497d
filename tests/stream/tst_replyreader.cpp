/*
 * Checks how a kvtReplyReader bounds what it takes from a socket: by bytes, by line length, by
 * time and by a request to stop its thread. A FakeCaster on localhost is given its reply first,
 * connectTo() then sends the request that sets it off, and the reader works on that socket. Reads
 * return Status::Ok until something ends them, so several tests loop on that and then look at the
 * final status and the problem text. The time-out hook of kvtClock outlives a test, which is why
 * cleanup() takes it out.
 */
#include "core/kvtclock.h"
#include "stream/kvtreplyreader.h"
#include "support/fakecaster.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <memory>

using Status = kvtReplyReader::Status;

namespace {

// A connection to the fake caster whose request has been sent.
std::unique_ptr<QTcpSocket> connectTo(const FakeCaster& caster) {
  auto socket = std::make_unique<QTcpSocket>();
  socket->connectToHost(QHostAddress::LocalHost, caster.port());
  // The waits block because no event loop runs here. Null tells the caller that no connection came
  // about within 5 s.
  if (!socket->waitForConnected(5000)) {
    return nullptr;
  }
  // Asks for "/", the path under which the tests set their replies.
  socket->write("GET / HTTP/1.0\r\n\r\n");
  socket->waitForBytesWritten(5000);
  return socket;
}

// 1000 bytes for a reply, 100 for a line, and 3000 ms for both times, the value that the hook in
// lines() looks for.
const kvtReplyReader::Limits small{1000, 100, 3000, 3000};

}  // namespace

class tst_replyreader : public QObject {
  Q_OBJECT

private slots:
  void cleanup() { kvtClock::setTimeoutHook(nullptr); }

  void lines_data() {
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<QList<QByteArray>>("lines");  // the lines read (an empty one is not compared)
    QTest::addColumn<QByteArray>("last");          // what the read that ended with Closed gave
    QTest::addColumn<int>("status");               // how the reading ends
    QTest::addColumn<QByteArray>("problem");
    QTest::newRow("lines, then the end of the connection")
        << FakeReply::send("one\r\ntwo\nlast", true) << QList<QByteArray>{"one\r\n", "two\n"}
        << QByteArray("last") << int(Status::Closed) << QByteArray();
    QTest::newRow("dripped byte by byte") << FakeReply::drip("a\nb\n", 5).closing()
                                          << QList<QByteArray>{"a\n", "b\n"} << QByteArray() << int(Status::Closed)
                                          << QByteArray();
    QTest::newRow("a line beyond the longest")
        << FakeReply::send("ok\n" + QByteArray(150, 'x') + "\n") << QList<QByteArray>{"ok\n"} << QByteArray()
        << int(Status::TooLong) << QByteArray("a line longer than 100 bytes");
    // Each line has 61 bytes: 16 of them make 976, and the 17th would need 1037, past the ceiling
    // of 1000. The 16 empty entries check the count of lines but not their text.
    QTest::newRow("a reply beyond the ceiling")
        << FakeReply::send(QByteArray(60, 'y') + '\n').streamed(QByteArray(60, 'z') + '\n', 1)
        << QList<QByteArray>(16, QByteArray()) << QByteArray() << int(Status::TooLarge)
        << QByteArray("a reply larger than 1000 bytes");
    // The budgets hold their line ends: a line of exactly the longest is read, one byte more
    // is not; the ceiling's last byte may end a line.
    QTest::newRow("a line exactly at the longest")
        << FakeReply::send(QByteArray(99, 'x') + '\n', true) << QList<QByteArray>{QByteArray(99, 'x') + '\n'}
        << QByteArray() << int(Status::Closed) << QByteArray();
    QTest::newRow("a line one byte beyond the longest")
        << FakeReply::send(QByteArray(100, 'x') + '\n', true) << QList<QByteArray>{} << QByteArray()
        << int(Status::TooLong) << QByteArray("a line longer than 100 bytes");
    // Ten lines of 100 bytes use up the 1000 exactly and are still read; what is streamed after
    // them brings TooLarge.
    QTest::newRow("the last line ends exactly at the ceiling")
        << FakeReply::send((QByteArray(99, 'c') + '\n').repeated(10)).streamed("more\n", 1)
        << QList<QByteArray>(10, QByteArray(99, 'c') + '\n') << QByteArray() << int(Status::TooLarge)
        << QByteArray("a reply larger than 1000 bytes");
    // The problem is compared as a prefix, so "no " leaves open which of the two equal time limits
    // was met first.
    QTest::newRow("silence after a line") << FakeReply::send("first\n") << QList<QByteArray>{"first\n"}
                                          << QByteArray() << int(Status::Timeout) << QByteArray("no ");
  }
  void lines() {
    QFETCH(FakeReply, reply);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, last);
    QFETCH(int, status);
    QFETCH(QByteArray, problem);
    // Turns the 3000 ms limits of small into 300 ms, which keeps the silent row short; other times
    // pass unchanged.
    kvtClock::setTimeoutHook([](int ms) { return ms == 3000 ? 300 : ms; });
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), reply);
    auto socket = connectTo(caster);
    QVERIFY(socket);
    kvtReplyReader reader(socket.get(), small);
    QByteArray line;
    Status got = Status::Ok;
    QList<QByteArray> read;
    while ((got = reader.readLine(line)) == Status::Ok) {
      read.append(line);
      // Keeps a reader that does not stop from looping for ever; the longest row expects 16 lines.
      QVERIFY(read.size() < 100);
    }
    QCOMPARE(int(got), status);
    QCOMPARE(read.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
      if (!lines.at(i).isEmpty()) {
        QCOMPARE(read.at(i), lines.at(i));
      }
    }
    // After Closed, line holds the bytes that came without a line end, such as "last" in the first
    // row.
    if (status == int(Status::Closed)) {
      QCOMPARE(line, last);
    }
    QVERIFY2(reader.problem().startsWith(problem), reader.problem().constData());
    // Closed is an ending without failure. Its rows have an empty problem, which the prefix check
    // above would accept for any text.
    QCOMPARE(reader.failed(), !problem.isEmpty());
    QVERIFY(reader.bytesRead() <= small.maxBytes);
  }

  void headerBlockLeavesTheBodyInTheSocket() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\nbody bytes"));
    auto socket = connectTo(caster);
    QVERIFY(socket);
    kvtReplyReader reader(socket.get(), small);
    QByteArray status;
    QCOMPARE(reader.readLine(status), Status::Ok);
    QList<QByteArray> header;
    // The status line has to be taken first, as the block starts where the reader stands. The
    // lines come back with their ends, the blank one included.
    QCOMPARE(reader.readHeaderBlock(header, 10), Status::Ok);
    QCOMPARE(header, (QList<QByteArray>{"A: 1\r\n", "B: 2\r\n", "\r\n"}));
    QByteArray body;
    QCOMPARE(reader.read(body, 4), Status::Ok);
    QCOMPARE(body, QByteArray("body"));
    // "body bytes" has 10 bytes and 4 were read. The comparison is retried because the other 6 may
    // still be on their way.
    QTRY_COMPARE(socket->bytesAvailable(), qint64(6));  // the rest stays for the next reader
  }

  void headerBlockOfTooManyLines() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send("HTTP/1.1 200 OK\r\n").streamed("X: y\r\n", 1));
    auto socket = connectTo(caster);
    QVERIFY(socket);
    // Bytes and times are set wide so that the count of lines ends the block: 20 lines of 6 bytes
    // are just 120 bytes.
    kvtReplyReader reader(socket.get(), kvtReplyReader::Limits{1 << 20, 100, 5000, 5000});
    QByteArray status;
    QCOMPARE(reader.readLine(status), Status::Ok);
    QList<QByteArray> header;
    QCOMPARE(reader.readHeaderBlock(header, 20), Status::TooLarge);
    QCOMPARE(header.size(), 20);
    QCOMPARE(reader.problem(), QByteArray("a header block of too many lines"));
  }

  void readStopsAtTheCeiling() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send(QByteArray(400, 'b')).streamed(QByteArray(400, 'c'), 1));
    auto socket = connectTo(caster);
    QVERIFY(socket);
    kvtReplyReader reader(socket.get(), small);
    qint64 total = 0;
    QByteArray data;
    Status got;
    // The ceiling falls inside the third piece sent: 400 + 400 + 200. A read may give fewer than
    // the 300 bytes asked for, hence the sum.
    while ((got = reader.read(data, 300)) == Status::Ok) {
      QVERIFY(data.size() <= 300);
      total += data.size();
    }
    QCOMPARE(got, Status::TooLarge);
    QCOMPARE(total, small.maxBytes);
  }

  void deadlineOfTheWholeReply() {
    // A line every 50 ms keeps every wait short, yet the reply ends at its deadline.
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send("x\n").streamed("x\n", 50));
    auto socket = connectTo(caster);
    QVERIFY(socket);
    QElapsedTimer timer;
    timer.start();
    // The whole reply may take 1000 ms and a single wait 5000. With 50 ms between lines the first
    // limit ends the loop, after some 20 lines.
    kvtReplyReader reader(socket.get(), kvtReplyReader::Limits{1 << 20, 100, 1000, 5000});
    QByteArray line;
    while (reader.readLine(line) == Status::Ok) {
    }
    QCOMPARE(reader.status(), Status::Timeout);
    QCOMPARE(reader.problem(), QByteArray("no complete reply within 1 s"));
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
  }

  void stopEndsAReadAtOnceEvenWithDataWaiting() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send(QByteArray()).streamed(QByteArray(1000, 'f') + '\n', 1));
    // Written by the thread, and compared here after wait() has returned true.
    Status got = Status::Ok;
    std::unique_ptr<QThread> thread(QThread::create([&] {
      // Connected inside the thread, since a QTcpSocket has to be used in the thread it lives in.
      auto socket = connectTo(caster);
      // Limits out of reach: 2^40 bytes, ten minutes, and 2000 bytes for lines of 1001. That
      // leaves the interruption to end the loop.
      kvtReplyReader reader(socket.get(), kvtReplyReader::Limits{qint64(1) << 40, 2000, 600000, 600000});
      QByteArray line;
      while ((got = reader.readLine(line)) == Status::Ok) {
      }
    }));
    thread->start();
    QTRY_VERIFY(caster.waitForRequests(1));
    QTest::qWait(200);
    QElapsedTimer timer;
    timer.start();
    thread->requestInterruption();
    // requestInterruption() just sets a flag. Waking the dispatcher lets a wait that sleeps in it
    // return and see the flag; the pointer is null when the thread has no dispatcher.
    if (QAbstractEventDispatcher* d = thread->eventDispatcher()) {
      d->wakeUp();
    }
    QVERIFY(thread->wait(2000));
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(got, Status::Stopped);
  }
};

QTEST_GUILESS_MAIN(tst_replyreader)
#include "tst_replyreader.moc"
