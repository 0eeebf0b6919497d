/*
 * Compares, byte for byte, what kvtNtripRequest::open() sends with the text that a data row
 * expects. The fake caster records the request and plays either the caster itself or, when the
 * configuration names its port, the proxy. Configuration and clock are shared state and must be
 * set before open() is called: the first picks the route and the form of the target, the second
 * gives the time in the GGA line. Two further tests cover refused connections, where open()
 * returns null and adds the reason to the message.
 */
#include "core/kvtclock.h"
#include "stream/kvtntriprequest.h"
#include "support/fakecaster.h"
#include "support/testdata.h"

#include <QTcpSocket>
#include <QtTest>

#include <memory>

// The exact bytes of the NTRIP request, read back by a caster on the other end.
class tst_request : public QObject {
  Q_OBJECT

private slots:
  // Undoes setFixed(), so that the fixed time does not reach the next row or test.
  void cleanup() { kvtClock::reset(); }

  void requestBytes_data() {
    QTest::addColumn<QString>("url");  // PORT stands for the caster's port
    QTest::addColumn<QByteArray>("latitude");
    QTest::addColumn<QByteArray>("longitude");
    QTest::addColumn<QByteArray>("nmea");
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<QTime>("utc");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("version");

    // Stops after "Basic ", so that a row can add its own encoded account and whatever follows it.
    const QByteArray head = "User-Agent: NTRIP KVT 1.4\r\nAuthorization: Basic ";
    const QTime midnight(0, 0);
    // The position 52.436, -1.128 at midnight: 0.436 * 60 = 26.16 gives 5226.1600, and 0.128 * 60
    // = 7.68 gives 00107.6800 with W for the minus sign. A change between $ and * needs a new
    // checksum after the *.
    const QByteArray gga = "$GPGGA,000000,5226.1600,N,00107.6800,W,1,05,1.00,+00100,M,10.000,M,,*5d\r\n";

    QTest::newRow("source table, no account")
        << "//127.0.0.1:PORT" << QByteArray() << QByteArray() << QByteArray() << false << midnight
        << "GET / HTTP/1.0\r\n" + head + "Og==\r\n\r\n" << 1;
    // The target keeps the empty path of the URL, while the direct request above sends "/". The
    // NTRIP 2 source table further down does get its slash.
    QTest::newRow("source table through proxy: no slash after the port")
        << "//caster.example:2101" << QByteArray() << QByteArray() << QByteArray() << true << midnight
        << "GET http://caster.example:2101 HTTP/1.0\r\n" + head + "Og==\r\n\r\n" << 1;
    QTest::newRow("stream through proxy: account not in the target")
        << "//u:p@caster.example:2101/MOUNT" << QByteArray() << QByteArray() << QByteArray("no") << true
        << midnight << "GET http://caster.example:2101/MOUNT HTTP/1.0\r\n" + head + "dTpw\r\n\r\n" << 1;
    // No default port is filled in: the target repeats the URL as it was given.
    QTest::newRow("through proxy, URL without port")
        << "//caster.example/MOUNT" << QByteArray() << QByteArray() << QByteArray() << true << midnight
        << "GET http://caster.example/MOUNT HTTP/1.0\r\n" + head + "Og==\r\n\r\n" << 1;
    QTest::newRow("nmea yes: GGA line after the blank line")
        << "//u:p@127.0.0.1:PORT/MOUNT" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("yes")
        << false << midnight << "GET /MOUNT HTTP/1.0\r\n" + head + "dTpw\r\n\r\n" + gga << 1;
    QTest::newRow("nmea no")
        << "//u:p@127.0.0.1:PORT/MOUNT" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("no")
        << false << midnight << "GET /MOUNT HTTP/1.0\r\n" + head + "dTpw\r\n\r\n" << 1;
    QTest::newRow("nmea YES is not yes")
        << "//u:p@127.0.0.1:PORT/MOUNT" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("YES")
        << false << midnight << "GET /MOUNT HTTP/1.0\r\n" + head + "dTpw\r\n\r\n" << 1;
    // "/M" counts 2 characters with its slash, so no GGA line follows in spite of the yes.
    QTest::newRow("nmea yes, path shorter than 3 characters")
        << "//127.0.0.1:PORT/M" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("yes") << false
        << midnight << "GET /M HTTP/1.0\r\n" + head + "Og==\r\n\r\n" << 1;
    // Host carries no port here, unlike in the NTRIP 2 rows.
    QTest::newRow("skeleton file: Host header, never GGA")
        << "//127.0.0.1:PORT/x/ABCD.skl" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("yes")
        << false << midnight << "GET /x/ABCD.skl HTTP/1.0\r\n" + head + "Og==\r\nHost: 127.0.0.1\r\n\r\n" << 1;
    // 358.872 - 360 = -1.128, so the same gga is expected as for the negative longitude.
    QTest::newRow("longitude 358.872 is 1.128 west")
        << "//127.0.0.1:PORT/MOUNT" << QByteArray("52.436") << QByteArray("358.872") << QByteArray("yes")
        << false << midnight << "GET /MOUNT HTTP/1.0\r\n" + head + "Og==\r\n\r\n" + gga << 1;
    // -190 + 360 = 170, which moves the position to the eastern side: 17000.0000 with E.
    QTest::newRow("longitude -190 is 170 east")
        << "//127.0.0.1:PORT/MOUNT" << QByteArray("52.436") << QByteArray("-190") << QByteArray("yes")
        << false << midnight
        << "GET /MOUNT HTTP/1.0\r\n" + head +
               "Og==\r\n\r\n$GPGGA,000000,5226.1600,N,17000.0000,E,1,05,1.00,+00100,M,10.000,M,,*41\r\n" << 1;
    // The lower edge is not wrapped round to +180, so the letter stays W.
    QTest::newRow("longitude -180 is 180 west")
        << "//127.0.0.1:PORT/MOUNT" << QByteArray("52.436") << QByteArray("-180") << QByteArray("yes")
        << false << midnight
        << "GET /MOUNT HTTP/1.0\r\n" + head +
               "Og==\r\n\r\n$GPGGA,000000,5226.1600,N,18000.0000,W,1,05,1.00,+00100,M,10.000,M,,*5c\r\n" << 1;
    // 0.567 * 60 = 34.02 gives 2434.0200, with S in place of the sign. 13.4 is 13 degrees 24
    // minutes, and a leading zero fills the three digits for degrees: 01324.0000.
    QTest::newRow("latitude -24.567 is south")
        << "//127.0.0.1:PORT/MOUNT" << QByteArray("-24.567") << QByteArray("13.4") << QByteArray("yes")
        << false << midnight
        << "GET /MOUNT HTTP/1.0\r\n" + head +
               "Og==\r\n\r\n$GPGGA,000000,2434.0200,S,01324.0000,E,1,05,1.00,+00100,M,10.000,M,,*59\r\n" << 1;
    // "north" and the empty longitude both count as 0, and 0 takes the letters N and E. Rounding
    // 23:59:59.999 up would give 000000 instead of 235959.
    QTest::newRow("no numbers give 0, milliseconds dropped")
        << "//127.0.0.1:PORT/MOUNT" << QByteArray("north") << QByteArray() << QByteArray("yes") << false
        << QTime(23, 59, 59, 999)
        << "GET /MOUNT HTTP/1.0\r\n" + head +
               "Og==\r\n\r\n$GPGGA,235959,0000.0000,N,00000.0000,E,1,05,1.00,+00100,M,10.000,M,,*42\r\n" << 1;
    // The URL must be split before it is decoded, or %3A and %40 would be taken for separators.
    // The account that gets encoded is us:er with the password p@ss%.
    QTest::newRow("encoded : @ % in the account reach Base64 decoded")
        << "//us%3Aer:p%40ss%25@127.0.0.1:PORT/MOUNT" << QByteArray() << QByteArray() << QByteArray()
        << false << midnight << "GET /MOUNT HTTP/1.0\r\n" + head + "dXM6ZXI6cEBzcyU=\r\n\r\n" << 1;

    // NTRIP 2: HTTP/1.1 with Host and Ntrip-Version; the GGA line as a header.
    const QByteArray v2 = "Ntrip-Version: Ntrip/2.0\r\n" + head;
    // chopped(2) returns a copy without the CRLF of the GGA line, and the header then brings its
    // own line end. gga itself stays whole for the rows that use it.
    const QByteArray ggaHeader = "Ntrip-GGA: " + gga.chopped(2) + "\r\n";
    QTest::newRow("ntrip2 stream")
        << "//u:p@127.0.0.1:PORT/MOUNT" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("no")
        << false << midnight
        << "GET /MOUNT HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + v2 + "dTpw\r\nConnection: close\r\n\r\n" << 2;
    QTest::newRow("ntrip2 stream with GGA header")
        << "//u:p@127.0.0.1:PORT/MOUNT" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("yes")
        << false << midnight
        << "GET /MOUNT HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + v2 + "dTpw\r\n" + ggaHeader +
               "Connection: close\r\n\r\n"
        << 2;
    QTest::newRow("ntrip2 through proxy, absolute target")
        << "//u:p@caster.example:2101/MOUNT" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("no")
        << true << midnight
        << "GET http://caster.example:2101/MOUNT HTTP/1.1\r\nHost: caster.example:2101\r\n" + v2 +
               "dTpw\r\nConnection: close\r\n\r\n"
        << 2;
    QTest::newRow("ntrip2 through proxy with GGA header")
        << "//caster.example:2101/MOUNT" << QByteArray("52.436") << QByteArray("-1.128") << QByteArray("yes")
        << true << midnight
        << "GET http://caster.example:2101/MOUNT HTTP/1.1\r\nHost: caster.example:2101\r\n" + v2 + "Og==\r\n" +
               ggaHeader + "Connection: close\r\n\r\n"
        << 2;
    // Port 80 stays in the target but not in Host, and the empty path becomes "/".
    QTest::newRow("ntrip2 source table, default port left out of Host")
        << "//caster.example:80" << QByteArray() << QByteArray() << QByteArray() << true << midnight
        << "GET http://caster.example:80/ HTTP/1.1\r\nHost: caster.example\r\n" + v2 +
               "Og==\r\nConnection: close\r\n\r\n"
        << 2;
    // Version 2 is asked for, yet the .skl path gets the same request as with version 1, again
    // without GGA.
    QTest::newRow("ntrip2 skeleton file stays HTTP/1.0")
        << "//127.0.0.1:PORT/x/ABCD.skl" << QByteArray() << QByteArray() << QByteArray("yes") << false << midnight
        << "GET /x/ABCD.skl HTTP/1.0\r\n" + head + "Og==\r\nHost: 127.0.0.1\r\n\r\n" << 2;
  }
  void requestBytes() {
    QFETCH(QString, url);
    QFETCH(QByteArray, latitude);
    QFETCH(QByteArray, longitude);
    QFETCH(QByteArray, nmea);
    QFETCH(bool, proxy);
    QFETCH(QTime, utc);
    QFETCH(QByteArray, expected);
    QFETCH(int, version);

    FakeCaster caster;
    // The caster does not answer, so open() has to hand over a connected socket without having
    // seen a reply.
    caster.setDefaultReply(FakeReply::silence());
    // Both branches write the configuration, as a direct row can follow a proxy row and must not
    // keep its proxy.
    if (proxy) {
      kvtWriteConfig({QStringLiteral("proxyHost=127.0.0.1"),
                      QStringLiteral("proxyPort=%1").arg(caster.port())});
    } else {
      kvtWriteConfig({});
    }
    // The date does not show in the request: the GGA line holds hours, minutes and seconds.
    kvtClock::setFixed(QDateTime(QDate(2024, 3, 13), utc, Qt::UTC));

    // replace() changes the fetched url in place, so PORT is already a number when QUrl parses it.
    // Rows with caster.example have no PORT and stay as they are.
    const QUrl mountPoint(url.replace(QLatin1String("PORT"), QString::number(caster.port())));
    QString msg;
    // The plain pointer from open() is owned here, so the socket is also deleted when a check ends
    // the test early.
    std::unique_ptr<QTcpSocket> socket(
        kvtNtripRequest::open(mountPoint, latitude, longitude, nmea, 5000, msg, version));
    QVERIFY(socket);
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    QVERIFY(msg.isEmpty());
    // Closing comes before the comparison: once the caster has seen the close, the whole request
    // has arrived and no half of it is compared.
    socket.reset();
    QVERIFY(caster.waitForClosed(1));
    QCOMPARE(caster.requests().value(0), expected.replace("PORT", QByteArray::number(caster.port())));
  }

  void refusedConnectionGivesNull() {
    kvtWriteConfig({});
    QUrl mountPoint;
    mountPoint.setScheme(QStringLiteral("http"));
    mountPoint.setHost(QStringLiteral("127.0.0.1"));
    mountPoint.setPort(FakeCaster::freePort());
    mountPoint.setPath(QStringLiteral("/MOUNT"));
    QByteArray none;
    // Text already in the message must survive, as open() appends its own line to it.
    QString msg = QStringLiteral("before\n");
    QTcpSocket* socket = kvtNtripRequest::open(mountPoint, none, none, none, 2000, msg);
    QVERIFY(socket == nullptr);
    QCOMPARE(msg, QStringLiteral("before\nConnect failed: connection refused\n"));
  }

  void unreachableProxyGivesNull() {
    // The proxy, not the caster, is the connection's end.
    FakeCaster caster;
    // The caster would accept a connection, but the proxy's port has no listener. A connection
    // count of 0 then shows that open() does not fall back to the direct way.
    kvtWriteConfig({QStringLiteral("proxyHost=127.0.0.1"),
                    QStringLiteral("proxyPort=%1").arg(FakeCaster::freePort())});
    QByteArray none;
    QString msg;
    QTcpSocket* socket = kvtNtripRequest::open(caster.url(QStringLiteral("/MOUNT")), none, none, none, 2000, msg);
    QVERIFY(socket == nullptr);
    QCOMPARE(msg, QStringLiteral("Connect failed: connection refused\n"));
    QCOMPARE(caster.connectionCount(), 0);
  }
};

QTEST_GUILESS_MAIN(tst_request)
#include "tst_request.moc"
