/*
 * Checks how kvtGetThread and kvtSourceTable take the answers that a FakeCaster plays back. The
 * helpers build the bytes of a reply, a test hands them to the caster under a path, and start()
 * sets a thread going on that path. The results are then polled in two places: the raw file in the
 * working directory and the signals that Recorder collects. The source table test calls
 * kvtSourceTable directly, without a thread. The clock, its hooks, the configuration and the
 * current directory belong to the whole process, so they are set up and put back around the tests.
 */
#include "core/kvtclock.h"
#include "stream/kvtgetthread.h"
#include "stream/kvtreaderpool.h"
#include "stream/kvtsourcetable.h"
#include "support/fakecaster.h"
#include "support/testdata.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// NTRIP 2 and HTTP-style answers reaching the retrieval thread from a scripted caster:
// the stream bytes that reach the raw pass-through, the messages, the GGA lines seen.
namespace {

// Collects what a thread emits, in order of arrival. The tests declare it before the thread, so
// that it is destroyed after it.
class Recorder : public QObject {
public:
  // Has to run before the thread starts, or early signals are lost. With this as context and a
  // queued connection, the lambdas run in the recorder's own thread: the lists need no lock, but
  // they fill only while that thread's event loop runs, as it does inside the QTRY_ macros.
  void attach(kvtGetThread* t) {
    connect(t, &kvtGetThread::newMessage, this, [this](QByteArray m) { messages.append(m); },
            Qt::QueuedConnection);
    connect(t, &kvtGetThread::error, this, [this](QByteArray id) { errors.append(id); },
            Qt::QueuedConnection);
  }
  QList<QByteArray> messages;
  QList<QByteArray> errors;
};

// The marker for a file that cannot be opened keeps it apart from an empty one, and lets a QTRY_
// macro poll until the thread has created the file.
QByteArray fileContent(const QString& name) {
  QFile file(name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The date comes from kvtClock, not from the system, so the name follows the start time set in
// init(): on 13 March 2024 station M0 gives M0_240313.
QString todaysFile(const QString& station) {
  return station + QLatin1Char('_') + kvtClock::currentDateTime().date().toString(QStringLiteral("yyMMdd"));
}

// The bytes in chunks of the given sizes (the last one takes the rest), each with an
// extension on every second size line, and the final chunk when last is set.
QByteArray chunkedBody(const QByteArray& bytes, const QList<int>& sizes, bool last = true) {
  QByteArray out;
  int at = 0;
  // Empty bytes give no data chunk at all. The sizes must be above zero: a 0 would write a size
  // line that means the end of the body in the middle of the data.
  for (int i = 0; at < bytes.size(); ++i) {
    // qMin keeps a size that is too large within the bytes left; with an empty list everything
    // goes into one chunk.
    const int n = i < sizes.size() ? qMin(sizes.at(i), int(bytes.size()) - at) : int(bytes.size()) - at;
    // Sizes are hexadecimal. "first " with sizes {2} becomes "2\r\nfi\r\n", then "4;seq=1\r\nrst
    // \r\n": the second chunk has no size of its own and takes the remaining 4 bytes, and its odd
    // index adds the extension.
    out += QByteArray::number(n, 16) + (i % 2 == 1 ? ";seq=" + QByteArray::number(i) : QByteArray()) + "\r\n" +
           bytes.mid(at, n) + "\r\n";
    at += n;
  }
  // Without the final chunk the stream counts as still running. With it the thread reports a lost
  // connection and reconnects, which a test that expects a single message could not bear.
  if (last) {
    out += "0\r\n\r\n";
  }
  return out;
}

// Each header passed in must bring its own line end; the "\r\n" added here is then the empty line
// that closes the header.
QByteArray httpOk(const QByteArray& headers) {
  return "HTTP/1.1 200 OK\r\nServer: NTRIP FakeCaster/2.0\r\nCache-Control: no-store\r\n" + headers + "\r\n";
}

// 26 bytes chosen to trip a parser: zero bytes, which need QByteArrayLiteral to keep the full
// length, and in the middle "\r\n0\r\n\r\n", which looks like a final chunk but is data and must
// reach the file unchanged.
const QByteArray stream = QByteArrayLiteral("\xd3\x00\x13 stream\r\n0\r\n\r\n bytes\x00\xff\xd3");

}  // namespace

class tst_ntrip2 : public QObject {
  Q_OBJECT

  QTemporaryDir workDir;
  QString savedDir;

  // The caller owns the thread. The position given here is what the GGA lines in ggaRepeated()
  // must show; nmea "yes" turns those lines on, and version picks the NTRIP version of the
  // request.
  std::unique_ptr<kvtGetThread> start(const QUrl& url, Recorder& rec, int version,
                                      const QByteArray& nmea = "no") {
    std::unique_ptr<kvtGetThread> t(new kvtGetThread(url, "ZERO", "52.436", "-1.128", nmea, 0, version));
    rec.attach(t.get());
    t->start();
    return t;
  }

private slots:
  void initTestCase() {
    QVERIFY(workDir.isValid());
    savedDir = QDir::currentPath();
    // The tests open the raw file by its bare name, so it lands in the temporary directory and
    // leaves nothing behind in the caller's.
    QDir::setCurrent(workDir.path());
    kvtClock::setDelayHook([](int) { return 0; });
  }
  void cleanupTestCase() { QDir::setCurrent(savedDir); }
  // Runs before each data row too, so no row sees the options, clock or file of the one before.
  void init() {
    kvtWriteConfig({});
    kvtClock::setPauseHook([](int) { return 100000; });  // stays in the first pause
    kvtClock::setStart(QDateTime(QDate(2024, 3, 13), QTime(12, 0)));
    // Only after setStart(), because the file name depends on the clock. Bytes left from an
    // earlier row would spoil the comparison of the whole file.
    QFile::remove(todaysFile(QStringLiteral("M0")));
  }
  // Also runs after a failed check, so a hook set inside a test never reaches the next one.
  void cleanup() {
    kvtClock::setPauseHook(nullptr);
    kvtClock::setTimeoutHook(nullptr);
    kvtClock::reset();
  }

  void streamAccepted_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<FakeReply>("reply");
    const QByteArray chunkedHead = httpOk("Content-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n");
    QTest::newRow("ntrip2 chunked, a chunk per byte")
        << 2 << FakeReply::send(chunkedHead + chunkedBody(stream, QList<int>(stream.size(), 1), false));
    // The 26 bytes split into 2, 9, 3, 1, 7 and the remaining 4. The second chunk ends on the "\r"
    // of the first line end inside the data, and the third starts with its "\n".
    QTest::newRow("ntrip2 chunked, boundaries inside the frame and the line ends")
        << 2 << FakeReply::send(chunkedHead + chunkedBody(stream, {2, 9, 3, 1, 7}, false));
    QTest::newRow("ntrip2 chunked, dripped byte by byte")
        << 2 << FakeReply::drip(chunkedHead + chunkedBody(stream, {5, 4, 30}, false), 1);
    // The first 3 bytes come along with the header, the other 23 later as a chunk of their own
    // with size line "17".
    QTest::newRow("ntrip2 chunked, stream in timed chunks")
        << 2
        << FakeReply::send(chunkedHead + chunkedBody(stream.left(3), {}, false))
               .streamed(chunkedBody(stream.mid(3), {}, false), 20, 1);
    // With no transfer coding announced, the "0" line inside the data must not be taken for a
    // final chunk.
    QTest::newRow("ntrip2 not chunked") << 2 << FakeReply::send(httpOk("Content-Type: gnss/data\r\n") + stream);
    QTest::newRow("ntrip2 answered ICY 200 OK") << 2 << FakeReply::send(FakeCaster::icyOk(stream));
    QTest::newRow("ntrip1 answered HTTP/1.1 200 gnss/data")
        << 1 << FakeReply::send(httpOk("Content-Type: gnss/data\r\n") + stream);
    QTest::newRow("ntrip1 answered HTTP/1.0 200 gnss/data, chunked")
        << 1
        << FakeReply::send("HTTP/1.0 200 OK\r\nContent-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunkedBody(stream, {4, 4}, false));
    QTest::newRow("ntrip1 through proxy, caster answering HTTP")
        << 1 << FakeReply::send(FakeCaster::viaProxy(httpOk("Content-Type: gnss/data\r\n") + stream));
  }
  void streamAccepted() {
    QFETCH(int, version);
    QFETCH(FakeReply, reply);
    FakeCaster caster;
    caster.setReply(QStringLiteral("/M0"), reply);
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0"), QStringLiteral("u"), QStringLiteral("p")), rec, version);
    // Compares the whole file, so a size line, an extension or a header byte that slipped through
    // would fail as surely as a lost byte.
    QTRY_COMPARE(fileContent(todaysFile(QStringLiteral("M0"))), stream);
    // The thread's messages come queued: the file can be complete before they are handled.
    QTRY_COMPARE(rec.messages, QList<QByteArray>{"M0: Get Data in original format"});
    // One connection shows that the answer was accepted the first time, not after a retry.
    QCOMPARE(caster.connectionCount(), 1);
    QVERIFY(caster.requests().at(0).startsWith(version == 2 ? "GET /M0 HTTP/1.1\r\n" : "GET /M0 HTTP/1.0\r\n"));
  }

  void answerRefused_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("ntrip2 not found")
        << 2 << FakeReply::send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true)
        << QByteArray("M0: Wrong Caster Response:\nHTTP/1.1 404 Not Found\r\n");
    // The length 16 is exactly "ENDSOURCETABLE\r\n", a table without records.
    QTest::newRow("ntrip2 source table for an unknown mountpoint")
        << 2
        << FakeReply::send(httpOk("Content-Type: gnss/sourcetable\r\nContent-Length: 16\r\n") + "ENDSOURCETABLE\r\n", true)
        << QByteArray("M0: Wrong Caster Response: mountpoint not in the caster's source table");
    QTest::newRow("ntrip1, HTTP 200 of another type: the line behind the header answers")
        << 1 << FakeReply::send(httpOk("Content-Type: text/html\r\n") + "<html>\r\n", true)
        << QByteArray("M0: Wrong Caster Response:\n<html>\r\n");
    // Each header line is 1009 bytes, so 64 of them make 64576 and the 65th passes the ceiling of
    // 65536. The empty line that would end the header never comes.
    QTest::newRow("ntrip2 endless header")
        << 2 << FakeReply::send("HTTP/1.1 200 OK\r\n").streamed("X-Pad: " + QByteArray(1000, 'p') + "\r\n", 1)
        << QByteArray("M0: Wrong Caster Response: a reply larger than 65536 bytes:\n");
    // A recorded stream whose every chunk is a gzip member: nothing a decoder can read.
    const QByteArray gzipped = kvtTestData(QStringLiteral("ntrip/ntrip_encode_chunkedgzip.bin"));
    // The message names gzip alone: chunked is a coding the thread can undo.
    QTest::newRow("ntrip2 gzip transfer coding")
        << 2 << FakeReply::send(httpOk("Content-Type: gnss/data\r\nTransfer-Encoding: gzip, chunked\r\n") + gzipped)
        << QByteArray("M0: Wrong Caster Response: the stream comes in transfer coding gzip, which KVT cannot read");
    QTest::newRow("ntrip2 gzip content coding")
        << 2
        << FakeReply::send(httpOk("Content-Type: gnss/data\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
                           gzipped)
        << QByteArray("M0: Wrong Caster Response: the stream comes in content coding gzip, which KVT cannot read");
    QTest::newRow("ntrip1, gnss/data in deflate content coding")
        << 1 << FakeReply::send(httpOk("Content-Type: gnss/data\r\nContent-Encoding: deflate\r\n") + "\x78\x9c")
        << QByteArray("M0: Wrong Caster Response: the stream comes in content coding deflate, which KVT cannot read");
  }
  void answerRefused() {
    QFETCH(int, version);
    QFETCH(FakeReply, reply);
    QFETCH(QByteArray, message);
    // Only a time-out of 20000 ms is cut, to 2000; any other passes unchanged.
    kvtClock::setTimeoutHook([](int ms) { return ms == 20000 ? 2000 : ms; });
    FakeCaster caster;
    caster.setReply(QStringLiteral("/M0"), reply);
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), rec, version);
    // The message starts as given (behind a ceiling come the bytes that were next).
    QTRY_COMPARE(rec.messages.size(), 2);
    QVERIFY2(rec.messages.at(0).startsWith(message), rec.messages.at(0).constData());
    // The long pause set in init() keeps a second attempt from adding messages, so the count stays
    // at 2.
    QCOMPARE(rec.messages.at(1), QByteArray("M0: initRun failed, reconnecting"));
    QVERIFY(rec.errors.isEmpty());
  }

  // A 401 ends the thread for good instead of making it reconnect. To tell the user where to
  // register, it fetches the source table first: the record of M0 names the network NET9, and the
  // record of NET9 holds the address.
  void unauthorizedEndsTheStream() {
    FakeCaster caster;
    const QByteArray table = chunkedBody(FakeCaster::strRecord(QStringLiteral("M0"), QStringLiteral("RTCM 3.0"),
                                                               QStringLiteral("NET9")).toLatin1() + "\r\n" +
                                             FakeCaster::netRecord(QStringLiteral("NET9"),
                                                                   QStringLiteral("http://register.example/"))
                                                 .toLatin1() +
                                             "\r\nENDSOURCETABLE\r\n",
                                         {20, 50});
    caster.setReply(QStringLiteral("/"), FakeReply::send(httpOk("Content-Type: gnss/sourcetable\r\n"
                                                                "Transfer-Encoding: chunked\r\n") + table));
    caster.setReply(QStringLiteral("/M0"),
                    FakeReply::send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"/M0\"\r\n"
                                    "Content-Length: 0\r\n\r\n", true));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0"), QStringLiteral("u"), QStringLiteral("wrong")), rec, 2);
    // The thread has to finish by itself; nothing here asks it to stop.
    QVERIFY(t->wait(10000));
    // The signals are still queued when wait() returns, as no event loop ran meanwhile, hence the
    // polling.
    QTRY_COMPARE(rec.errors, QList<QByteArray>{"M0"});
    QCOMPARE(rec.messages, QList<QByteArray>{"M0: Caster Response: HTTP/1.1 401 Unauthorized - Adjust User-ID "
                                             "and Password, register at http://register.example/"});
    // The refused request for /M0, then the one for the table, which is asked for in version 2 as
    // well.
    QCOMPARE(caster.connectionCount(), 2);
    QVERIFY(caster.requests().at(1).startsWith("GET / HTTP/1.1\r\n"));
  }

  void finalChunkEndsTheStream() {
    FakeCaster caster;
    const QByteArray head = httpOk("Content-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n");
    // One reply per connection, in this order. The second has no final chunk, so the stream stays
    // up and no further reconnect adds messages.
    caster.setReplies(QStringLiteral("/M0"), {FakeReply::send(head + chunkedBody("first ", {2})),
                                             FakeReply::send(head + chunkedBody("second", {3}, false))});
    // Replaces the long pause of init(), which would hold the thread before its second connection.
    kvtClock::setPauseHook([](int) { return 0; });
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), rec, 2);
    // Both connections write to the same file, the second behind the first.
    QTRY_COMPARE(fileContent(todaysFile(QStringLiteral("M0"))), QByteArray("first second"));
    QTRY_COMPARE(rec.messages.size(), 3);
    QCOMPARE(rec.messages.mid(0, 2), (QList<QByteArray>{"M0: Get Data in original format",
                                                        "M0: Socket not connected, reconnecting"}));
    // The stream delivers again on the next connection, and says so.
    QVERIFY2(rec.messages.at(2).startsWith("M0: Back after reconnecting, down for "), rec.messages.at(2).constData());
  }

  void brokenChunkingReconnects() {
    FakeCaster caster;
    const QByteArray head = httpOk("Content-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n");
    // The size 3 covers "abc"; the line end due next is "XY" instead. The bytes of the complete
    // chunk are still kept, so the file reads "abcdef" after the second connection.
    caster.setReplies(QStringLiteral("/M0"), {FakeReply::send(head + "3\r\nabcXYZ\r\n"),
                                             FakeReply::send(head + chunkedBody("def", {}, false))});
    kvtClock::setPauseHook([](int) { return 0; });
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), rec, 2);
    QTRY_COMPARE(fileContent(todaysFile(QStringLiteral("M0"))), QByteArray("abcdef"));
    // value() gives an empty array while the second message is not there yet, where at() would go
    // out of range.
    QTRY_COMPARE(rec.messages.value(1),
             QByteArray("M0: Broken chunked transfer coding (chunk data not followed by its line end), reconnecting"));
  }

  // Every ggaInterval seconds the caster gets the position again, with the time of sending.
  void ggaRepeated_data() {
    QTest::addColumn<int>("version");
    QTest::newRow("ntrip1: lines behind the request") << 1;
    QTest::newRow("ntrip2: a header, then lines") << 2;
  }
  void ggaRepeated() {
    QFETCH(int, version);
    kvtWriteConfig({QStringLiteral("ggaInterval=1")});
    FakeCaster caster;
    // Data keeps coming faster than the GGA interval: the lines must go out all the same.
    caster.setReply(QStringLiteral("/M0"), FakeReply::send(version == 2 ? httpOk("Content-Type: gnss/data\r\n")
                                                                         : FakeCaster::icyOk())
                                               .streamed("x", 100));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), rec, version, "yes");
    // The position from start() in degrees and minutes: 0.436 * 60 = 26.16 gives 5226.1600 N, and
    // 0.128 * 60 = 7.68 gives 00107.6800 W. The group captures the time of sending.
    static const QRegularExpression gga(QStringLiteral("\\$GPGGA,(\\d{6}),5226\\.1600,N,00107\\.6800,W,[^*]*\\*[0-9a-f]{2}\r\n"));
    QList<QTime> times;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          // The lambda runs again at each poll and reads the whole request anew, so the times of
          // the last round have to go.
          times.clear();
          auto it = gga.globalMatch(QString::fromLatin1(caster.requests().value(0)));
          while (it.hasNext()) {
            times.append(QTime::fromString(it.next().captured(1), QStringLiteral("HHmmss")));
          }
          return times.size() >= 3;
        }(),
        15000);
    const QByteArray seen = caster.requests().value(0);
    // In version 2 the first position is a header field of the request and the lines follow its
    // empty line; in version 1 the first line already stands there.
    if (version == 2) {
      QVERIFY(seen.contains("\r\nNtrip-GGA: $GPGGA,"));
      QCOMPARE(seen.count("\r\n\r\n$GPGGA,"), 1);  // the second one right behind the header
    } else {
      QCOMPARE(seen.count("\r\n\r\n$GPGGA,"), 1);
    }
    // Each repeat must carry a new time, not a copy of the first line.
    for (int i = 1; i < times.size(); ++i) {
      QVERIFY2(times.at(i) > times.at(i - 1), qPrintable(QString::fromLatin1(seen)));
    }
    // secsTo() is negative for a target in the past: from 12:00:02 to 12:00:00 it gives -2. So the
    // times follow kvtClock, started at 12:00.
    QVERIFY(times.last().secsTo(QTime(12, 0)) <= 0);
    QCOMPARE(caster.connectionCount(), 1);
    QCOMPARE(kvtReaderPool::size(), 1);  // the repeats came from the reader pool
  }

  void ggaOnceWithoutInterval() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/M0"), FakeReply::send(FakeCaster::icyOk()).streamed("x", 100));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), rec, 1, "yes");
    // The 9 characters of "<missing>" cannot satisfy the 25, so this waits for real stream bytes,
    // long enough for a repeat to have shown.
    QTRY_VERIFY(fileContent(todaysFile(QStringLiteral("M0"))).size() >= 25);  // 2.5 s of stream
    QCOMPARE(caster.requests().value(0).count("$GPGGA"), 1);
  }

  // The source table of an NTRIP 2 caster: HTTP header kept, body to its Content-Length.
  void sourceTableOverNtrip2_data() {
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<int>("records");
    QTest::addColumn<QByteArray>("problem");  // after "table of 127.0.0.1:port: "
    const QByteArray body = FakeCaster::strRecord(QStringLiteral("M0")).toLatin1() + "\r\n" +
                            FakeCaster::strRecord(QStringLiteral("M1")).toLatin1() + "\r\nENDSOURCETABLE\r\n";
    QTest::newRow("content length, connection kept open")
        << FakeReply::send(httpOk("Content-Type: gnss/sourcetable\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n") + body)
        << 2 << QByteArray();
    // The length covers the first record and its line end only. The second record is sent all the
    // same but lies behind the end of the body, so it must not count.
    QTest::newRow("content length shorter than the records")
        << FakeReply::send(httpOk("Content-Type: gnss/sourcetable\r\nContent-Length: " +
                                  QByteArray::number(body.indexOf('\n') + 1) + "\r\n") + body)
        << 1 << QByteArray();
    QTest::newRow("chunked") << FakeReply::send(httpOk("Content-Type: gnss/sourcetable\r\nTransfer-Encoding: chunked\r\n") +
                                                chunkedBody(body, {7, 100, 3}))
                             << 2 << QByteArray();
    // Refused at its header: its body is not taken for records.
    QTest::newRow("gzip content coding")
        << FakeReply::send(httpOk("Content-Type: gnss/sourcetable\r\nContent-Encoding: gzip\r\n") + body) << 0
        << QByteArray("the table comes in content coding gzip, which KVT cannot read");
  }
  void sourceTableOverNtrip2() {
    QFETCH(FakeReply, reply);
    QFETCH(int, records);
    QFETCH(QByteArray, problem);
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), reply);
    QStringList lines;
    QByteArray what;
    QElapsedTimer timer;
    timer.start();
    // Returns 0 even for the gzip row: there the refusal shows only in what and in the missing
    // records. That row's body is really plain text, so ignoring the coding would yield 2 records.
    QCOMPARE(kvtSourceTable::getFullTable(caster.host(), caster.port(), lines, true, &what, false, 2), 0);
    QVERIFY(timer.elapsed() < 5000);  // ended by the body's end, not by the time-out
    QCOMPARE(lines.value(0), QStringLiteral("HTTP/1.1 200 OK\r\n"));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^STR;"))).size(), records);
    QVERIFY(caster.requests().value(0).startsWith("GET / HTTP/1.1\r\nHost: 127.0.0.1:"));
    QCOMPARE(what, problem.isEmpty() ? QByteArray() : "table of 127.0.0.1:" + QByteArray::number(caster.port()) + ": " + problem);
  }
};

// No GUI is needed, but an application object is, for the event loop that delivers the queued
// signals. The .moc include belongs here because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_ntrip2)
#include "tst_ntrip2.moc"
