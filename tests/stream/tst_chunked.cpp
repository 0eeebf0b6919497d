/*
 * Checks the decoding of HTTP chunked bodies and the reading of HTTP status and header lines, all
 * from memory or recorded files and without a socket. The layout rows and both recordings pass
 * through feedAllWays, which decodes the same bytes in five different splits, each with a new
 * decoder, so a result that depends on where a read happens to end shows up as a difference. The
 * payload collects in a byte array while the status tells whether to go on. The header tests
 * instead hand single lines to kvtHttpAnswer and compare what it made of them.
 */
#include "stream/kvtchunked.h"
#include "stream/kvthttp.h"
#include "support/testdata.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

using Status = kvtChunkDecoder::Status;

// Feeds bytes in pieces whose sizes come from sizes() (called until all is fed); stops at
// the first result other than More.
template <typename Sizes>
Status feedInPieces(const QByteArray& bytes, QByteArray& out, Sizes sizes) {
  // One decoder serves all pieces, because a size line or a payload may begin in one piece and end
  // in a later one.
  kvtChunkDecoder decoder;
  Status status = Status::More;
  qint64 at = 0;
  while (at < bytes.size() && status == Status::More) {
    // At least one byte, or the loop would never end, and no more than is left: with 10 bytes to
    // go, a wanted size of 25 becomes 10.
    const qint64 n = qMin<qint64>(qMax<qint64>(sizes(), 1), bytes.size() - at);
    status = decoder.feed(bytes.constData() + at, n, out);
    at += n;
  }
  return status;
}

// What one way of feeding ended with: the last status and all payload up to then, which is kept
// even when the status is Error.
struct Fed {
  Status status;
  QByteArray out;
};

// The same bytes fed whole, byte by byte, and in random splits of a few seeds.
QList<Fed> feedAllWays(const QByteArray& bytes) {
  // Five results in a fixed order. The one fed whole comes first and serves as the reference in
  // recordedStreamSplittingFrames.
  QList<Fed> result;
  Fed whole;
  whole.status = feedInPieces(bytes, whole.out, [&] { return bytes.size(); });
  result.append(whole);
  Fed bytewise;
  bytewise.status = feedInPieces(bytes, bytewise.out, [] { return 1; });
  result.append(bytewise);
  for (quint32 seed : {1u, 7u, 2024u}) {
    // Fixed seeds give the same splits in every run, so a failure can be repeated.
    QRandomGenerator rng(seed);
    Fed split;
    // The upper bound is exclusive: pieces of 1 to 39 bytes.
    split.status = feedInPieces(bytes, split.out, [&] { return rng.bounded(1, 40); });
    result.append(split);
  }
  return result;
}

}  // namespace

class tst_chunked : public QObject {
  Q_OBJECT

private slots:
  void layouts_data() {
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("status");

    // The status travels as int, since this enum is not declared as a meta type; layouts() casts
    // the results the same way.
    const int more = static_cast<int>(Status::More);
    const int done = static_cast<int>(Status::Done);
    const int error = static_cast<int>(Status::Error);
    // An RTCM 3 frame header split over two chunks.
    const QByteArray frame = QByteArray::fromHex("d300133ed7d30202980edeef34b4bd62ac0941986f33360b98");

    QTest::newRow("one chunk and the final one") << QByteArray("5\r\nhello\r\n0\r\n\r\n") << QByteArray("hello") << done;
    QTest::newRow("several chunks") << QByteArray("3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n") << QByteArray("abcd") << done;
    // The frame has 25 bytes: chunks of 2 and 23, the second size written as hexadecimal 17.
    QTest::newRow("frame split inside its header")
        << "2\r\n" + frame.left(2) + "\r\n" + QByteArray::number(frame.size() - 2, 16) + "\r\n" + frame.mid(2) +
               "\r\n0\r\n\r\n"
        << frame << done;
    // Hexadecimal 1A is 26 and a is 10. Without a final chunk the decoder still waits for more.
    QTest::newRow("upper and lower case hex") << "1A\r\n" + QByteArray(26, 'x') + "\r\na\r\n" + QByteArray(10, 'y') + "\r\n"
                                              << QByteArray(26, 'x') + QByteArray(10, 'y') << more;
    QTest::newRow("leading zeros") << QByteArray("0004\r\nabcd\r\n") << QByteArray("abcd") << more;
    QTest::newRow("extension skipped") << QByteArray("4;name=value\r\nabcd\r\n0;last\r\n\r\n") << QByteArray("abcd") << done;
    QTest::newRow("quoted extension holding a semicolon")
        << QByteArray("4 ;x=\"a;b\"\r\nabcd\r\n") << QByteArray("abcd") << more;
    QTest::newRow("blanks after the size") << QByteArray("4  \r\nabcd\r\n") << QByteArray("abcd") << more;
    // The payload is 7 bytes long and holds a complete final chunk. Only the count may end a
    // chunk, never what the bytes look like.
    QTest::newRow("payload looking like a final chunk")
        << QByteArray("7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n") << QByteArray("\r\n0\r\n\r\n") << done;
    QTest::newRow("payload of line ends") << QByteArray("4\r\n\r\n\r\n\r\n0\r\n\r\n") << QByteArray("\r\n\r\n") << done;
    QTest::newRow("bare line feeds") << QByteArray("3\nabc\n0\n\n") << QByteArray("abc") << done;
    // Done comes with the zero size line itself, so neither the trailer nor the chunk behind it
    // adds to the payload.
    QTest::newRow("final chunk ends, trailer and more ignored")
        << QByteArray("2\r\nab\r\n0\r\nExpires: never\r\n\r\n5\r\nnever\r\n") << QByteArray("ab") << done;
    QTest::newRow("stream cut inside a chunk") << QByteArray("a\r\n01234") << QByteArray("01234") << more;
    QTest::newRow("stream cut inside a size line") << QByteArray("3\r\nabc\r\n1") << QByteArray("abc") << more;
    QTest::newRow("no number") << QByteArray("\r\nabc\r\n") << QByteArray() << error;
    QTest::newRow("not hexadecimal") << QByteArray("3\r\nabc\r\nzz\r\n") << QByteArray("abc") << error;
    QTest::newRow("digit after blank") << QByteArray("3 1\r\nabc\r\n") << QByteArray() << error;
    // After the three counted bytes a line end is due, but d follows. The payload before the error
    // stays delivered.
    QTest::newRow("data longer than its size") << QByteArray("3\r\nabcd\r\n") << QByteArray("abc") << error;
    // A one and sixteen zeros in hexadecimal is 2 to the power of 64, the first value that no
    // longer fits.
    QTest::newRow("size beyond 64 bits") << QByteArray("10000000000000000\r\n") << QByteArray() << error;
    // No line feed ever comes, so the error has to arise from the length alone.
    QTest::newRow("endless size line") << QByteArray("1;") + QByteArray(5000, 'x') << QByteArray() << error;
    // The longest size line counts every byte up to its line feed.
    const int longest = kvtChunkDecoder::maxSizeLine;
    // Two bytes for the size and semicolon, longest - 4 of filling and two for the line end make
    // exactly longest.
    QTest::newRow("size line exactly at its limit")
        << "1;" + QByteArray(longest - 4, 'x') + "\r\na\r\n" << QByteArray("a") << more;
    QTest::newRow("size line one byte beyond its limit")
        << "1;" + QByteArray(longest - 3, 'x') + "\r\na\r\n" << QByteArray() << error;
  }
  void layouts() {
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, payload);
    QFETCH(int, status);
    const QList<Fed> ways = feedAllWays(encoded);
    for (int i = 0; i < ways.size(); ++i) {
      // Every way of feeding must meet the same expectation, also the rows that end in an error or
      // in the middle of a chunk.
      QCOMPARE(static_cast<int>(ways.at(i).status), status);
      QCOMPARE(ways.at(i).out, payload);
    }
  }

  void statusSticksAfterEnd() {
    kvtChunkDecoder decoder;
    QByteArray out;
    // The zero size line is enough; the empty line that closes the body has not been fed.
    QCOMPARE(decoder.feed("0\r\n", 3, out), Status::Done);
    // A well-formed chunk after the end is swallowed without output until reset() makes the
    // decoder ready for a new body.
    QCOMPARE(decoder.feed("3\r\nabc\r\n", 8, out), Status::Done);
    QVERIFY(out.isEmpty());
    decoder.reset();
    QCOMPARE(decoder.feed("3\r\nabc\r\n", 8, out), Status::More);
    QCOMPARE(out, QByteArray("abc"));
    // A size line is due here, and x is refused at once, without waiting for its line feed.
    QCOMPARE(decoder.feed("x", 1, out), Status::Error);
    QCOMPARE(QByteArray(decoder.errorText()), QByteArray("bad chunk size line"));
  }

  // A recorded NTRIP 2 stream: de-chunked, it is the raw recording of the same stream
  // behind the 420 bytes that precede it there.
  void recordedStreamEqualsRawOne() {
    KVT_REQUIRE_DATA(chunkedPath, "ntrip/ntrip_encode_chunked.bin");
    KVT_REQUIRE_DATA(rawPath, "ntrip/ntrip_encode_none.bin");
    const QByteArray chunked = kvtTestData(QStringLiteral("ntrip/ntrip_encode_chunked.bin"));
    const QByteArray raw = kvtTestData(QStringLiteral("ntrip/ntrip_encode_none.bin"));
    QCOMPARE(raw.size(), 63380);
    for (const Fed& fed : feedAllWays(chunked)) {
      QCOMPARE(fed.status, Status::Done);
      // 63380 bytes of the raw recording less the 420 in front leave 62960.
      QCOMPARE(fed.out.size(), 62960);
      QVERIFY(fed.out == raw.mid(420));
    }
  }

  // Another recording, whose chunks split RTCM frames and behind whose last chunk lie five
  // bytes that are no chunk size line: every way of feeding gives the same payload and
  // stops at those bytes.
  void recordedStreamSplittingFrames() {
    KVT_REQUIRE_DATA(path, "ntrip/ntrip_chunked.bin");
    const QByteArray chunked = kvtTestData(QStringLiteral("ntrip/ntrip_chunked.bin"));
    const QList<Fed> ways = feedAllWays(chunked);
    for (const Fed& fed : ways) {
      // The # behind the last chunk is no hexadecimal digit, so the expected end is Error, with
      // the payload before it intact.
      QCOMPARE(fed.status, Status::Error);
      QCOMPARE(fed.out, ways.first().out);
    }
    QCOMPARE(ways.first().out.size(), 22469);
    QVERIFY(chunked.endsWith(QByteArray("\r\n#E#E\x05")));
  }

  // A code of 0 stands for a line that is not an HTTP/1.x status line with a three-digit code;
  // NTRIP 1 answers such as ICY fall under it.
  void statusLine_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("code");
    QTest::newRow("1.1 ok") << QByteArray("HTTP/1.1 200 OK\r\n") << 200;
    QTest::newRow("1.0 ok") << QByteArray("HTTP/1.0 200 OK\r\n") << 200;
    QTest::newRow("no reason") << QByteArray("HTTP/1.1 404\r\n") << 404;
    QTest::newRow("unauthorized") << QByteArray("HTTP/1.1 401 Unauthorized\r\n") << 401;
    QTest::newRow("icy") << QByteArray("ICY 200 OK\r\n") << 0;
    QTest::newRow("source table") << QByteArray("SOURCETABLE 200 OK\r\n") << 0;
    QTest::newRow("four digits") << QByteArray("HTTP/1.1 2000 OK\r\n") << 0;
    QTest::newRow("letters") << QByteArray("HTTP/1.1 2x0 OK\r\n") << 0;
    QTest::newRow("version 2") << QByteArray("HTTP/2 200 OK\r\n") << 0;
  }
  void statusLine() {
    QFETCH(QByteArray, line);
    QFETCH(int, code);
    QCOMPARE(kvtHttpAnswer::statusCode(line), code);
  }

  // Codings of the body that no decoder can read, as the log line names them.
  void unreadableCodings_data() {
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<QByteArray>("unreadable");
    QTest::addColumn<bool>("chunked");
    using Lines = QList<QByteArray>;
    QTest::newRow("plain") << Lines{"Content-Type: gnss/data\r\n"} << QByteArray() << false;
    QTest::newRow("chunked only") << Lines{"Transfer-Encoding: chunked\r\n"} << QByteArray() << true;
    QTest::newRow("identity") << Lines{"Content-Encoding: identity\r\n", "Transfer-Encoding: Identity, chunked\r\n"}
                              << QByteArray() << true;
    QTest::newRow("gzip content") << Lines{"Content-Encoding: GZIP\r\n"} << QByteArray("content coding gzip") << false;
    QTest::newRow("gzip transfer, then chunked")
        << Lines{"Transfer-Encoding: gzip, chunked\r\n"} << QByteArray("transfer coding gzip") << true;
    // Codings add up over repeated headers whose names differ in case, and the later line does not
    // take chunked back.
    QTest::newRow("transfer coding over two lines")
        << Lines{"Transfer-Encoding: chunked\r\n", "transfer-encoding: br\r\n"} << QByteArray("transfer coding br") << true;
    // The content coding is reported although its header came second, and its parameter is cut
    // off.
    QTest::newRow("content coding named first")
        << Lines{"Transfer-Encoding: deflate, chunked\r\n", "Content-Encoding: x-gzip;q=1\r\n"}
        << QByteArray("content coding x-gzip") << true;
    // The escape character becomes a question mark and the name is cut to 32 characters: a, the
    // mark and 30 of the 60 z.
    QTest::newRow("a coding name shown printable")
        << Lines{"Content-Encoding: a\x1b" + QByteArray(60, 'z') + "\r\n"} << "content coding a?" + QByteArray(30, 'z')
        << false;
  }
  void unreadableCodings() {
    QFETCH(QList<QByteArray>, headers);
    QFETCH(QByteArray, unreadable);
    QFETCH(bool, chunked);
    kvtHttpAnswer a;
    for (const QByteArray& line : headers) {
      a.addHeaderLine(line);
    }
    QCOMPARE(a.unreadableCoding(), unreadable);
    QCOMPARE(a.chunked, chunked);
  }

  void headerLines() {
    kvtHttpAnswer a;
    a.addHeaderLine("Server: NTRIP Caster 2.0\r\n");
    a.addHeaderLine("content-TYPE:  GNSS/Data ; charset=x\r\n");
    a.addHeaderLine("Transfer-Encoding: gzip, Chunked\r\n");
    // A length with a trailing letter is refused as a whole, not read as 12, so the field stays at
    // -1 until a valid line comes.
    a.addHeaderLine("Content-Length: 12x\r\n");
    QCOMPARE(a.contentType, QByteArray("gnss/data"));
    QVERIFY(a.isGnssData());
    QVERIFY(a.chunked);
    QCOMPARE(a.contentLength, qint64(-1));
    a.addHeaderLine("Content-Length: 1234\r\n");
    QCOMPARE(a.contentLength, qint64(1234));
    // A second answer is needed, since the first one is already marked as chunked.
    kvtHttpAnswer b;
    b.addHeaderLine("Content-Type: gnss/sourcetable\r\n");
    QVERIFY(b.isSourceTable());
    QVERIFY(!b.chunked);
  }
};

QTEST_GUILESS_MAIN(tst_chunked)
#include "tst_chunked.moc"
