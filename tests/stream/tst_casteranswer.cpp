// The caster's answer as the retrieval thread judges it, read from a real socket, and the
// pauses between a stream's attempts.
#include "stream/kvtcasteranswer.h"
#include "stream/kvtntriprequest.h"
#include "stream/kvtreconnect.h"
#include "support/fakecaster.h"

#include <QTcpSocket>
#include <QtTest>

#include <memory>

using Kind = kvtCasterAnswer::Kind;
// Qt's data tables store values by meta type, so the enum must be declared here before addColumn,
// the row values and QTEST can carry it.
Q_DECLARE_METATYPE(kvtCasterAnswer::Kind)

class tst_casteranswer : public QObject {
  Q_OBJECT

private slots:
  void answers_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("ntripVersion");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<QByteArray>("unreadable");
    const QByteArray http200 = "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n";
    QTest::newRow("NTRIP 1 stream") << FakeCaster::icyOk("\xd3") << 1 << Kind::Stream << false << QByteArray();
    QTest::newRow("NTRIP 2 stream, chunked")
        << http200 + "Transfer-Encoding: chunked\r\n\r\n" << 2 << Kind::Stream << true << QByteArray();
    // The Content-Type may be missing: for version 2 the status alone makes it a stream.
    QTest::newRow("any 200 to NTRIP 2") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << 2 << Kind::Stream << false
                                        << QByteArray();
    // Here the first 200 is not the verdict. Reading has to go on past the proxy's header to the
    // caster's own line.
    QTest::newRow("a proxy's 200 in front of the caster's answer")
        << FakeCaster::viaProxy(FakeCaster::icyOk()) << 1 << Kind::Stream << false << QByteArray();
    QTest::newRow("401") << FakeCaster::unauthorized() << 1 << Kind::Unauthorized << false << QByteArray();
    QTest::newRow("401 in HTTP form") << QByteArray("HTTP/1.1 401 Unauthorized\r\n\r\n") << 2 << Kind::Unauthorized
                                      << false << QByteArray();
    QTest::newRow("source table: no such mountpoint")
        << FakeCaster::sourceTable({FakeCaster::strRecord("OTHER")}) << 1 << Kind::NoSuchMountpoint << false
        << QByteArray();
    // The status line is the same as that of a stream. Only the content type tells the two apart.
    QTest::newRow("source table in HTTP form")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\n\r\nSTR;A;\r\n") << 2
        << Kind::NoSuchMountpoint << false << QByteArray();
    QTest::newRow("compressed stream") << http200 + "Content-Encoding: gzip\r\n\r\n" << 2 << Kind::Unreadable
                                       << false << QByteArray("content coding gzip");
    QTest::newRow("404") << QByteArray("HTTP/1.1 404 Not Found\r\n\r\n") << 2 << Kind::Wrong << false << QByteArray();
    QTest::newRow("something else") << QByteArray("hello\r\n") << 1 << Kind::Wrong << false << QByteArray();
  }
  void answers() {
    QFETCH(QByteArray, reply);
    QFETCH(int, ntripVersion);
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(reply));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, caster.port());
    QVERIFY(socket.waitForConnected(5000));
    // Every row sends this same request, those of version 2 too. The version reaches the judgement
    // only as the argument of read().
    socket.write("GET /MOUNT HTTP/1.0\r\n\r\n");
    QVERIFY(socket.waitForBytesWritten(5000));
    kvtReplyReader reader(&socket, kvtNtripRequest::answerLimits(5000));
    const kvtCasterAnswer answer = kvtCasterAnswer::read(reader, ntripVersion);
    // Refusals and wrong answers are read with status Ok as well: the status says that an answer
    // arrived, and kind() says what it means.
    QCOMPARE(answer.got, kvtReplyReader::Status::Ok);
    QTEST(answer.kind(), "kind");
    QTEST(answer.chunked, "chunked");
    QFETCH(QByteArray, unreadable);
    // A substring test, so the text may say more than the coding's name.
    QVERIFY2(answer.unreadable.contains(unreadable), answer.unreadable.constData());
  }

  // Pauses double from 1 s to 256 s with up to 5 s of jitter, never two attempts within
  // 10 s, and a connection that carried data for a minute starts them afresh.
  void reconnectPauses() {
    kvtReconnectPolicy policy;
    // No attempt has been made yet, so the 10 s spacing does not lift the first pause of 1 s.
    QCOMPARE(policy.pauseSeconds(0), 1);
    policy.attemptStarted(1000);
    QCOMPARE(policy.pauseSeconds(1000), 10);   // the attempt was just made
    QCOMPARE(policy.pauseSeconds(5500), 6);    // 4.5 s after it: 5.5 s left, rounded up
    QCOMPARE(policy.pauseSeconds(-5000), 10);  // a clock set back: as if just made
    int expectedAtMost = 1;
    for (int i = 0; i < 12; ++i) {
      policy.attemptMade();
      // The bound doubles the jitter of earlier steps along with the pause: 1 gives 7, then 19,
      // 43, 91, 187 and, once capped, 261.
      expectedAtMost = qMin(expectedAtMost * 2, 256) + 5;
      // This clock value lies 999 s after the attempt at 1000 ms, so the spacing is over and the
      // growing pause shows by itself.
      const int pause = policy.pauseSeconds(1000000);
      QVERIFY2(pause >= 2 && pause <= expectedAtMost, qPrintable(QString::number(pause)));
    }
    // Eight doublings of 1 s reach 256 even without jitter, and twelve were made.
    QVERIFY(policy.pauseSeconds(1000000) >= 256);
    policy.connectionEnded(100000, 100000 + kvtReconnectPolicy::goodConnectionMs - 1);
    QVERIFY(policy.pauseSeconds(1000000) >= 256);  // not long enough to count as good
    // One millisecond more than above: the limit itself already counts as good.
    policy.connectionEnded(100000, 100000 + kvtReconnectPolicy::goodConnectionMs);
    QCOMPARE(policy.pauseSeconds(1000000), 1);
    policy.connectionEnded(-1, 1000000);  // never accepted: nothing changes
    QCOMPARE(policy.pauseSeconds(1000000), 1);
  }
};

QTEST_GUILESS_MAIN(tst_casteranswer)
#include "tst_casteranswer.moc"
