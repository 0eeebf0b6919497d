// The replay caster tools/kvt-replay as a client sees it over a real socket: its source
// table, and a recording re-timed to the current clock, paced, looped, with every value
// and every other frame left as recorded.
#include "core/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "support/kvtprocess.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cmath>

namespace {

// Sends request, reads for at most ms milliseconds or until the peer closes.
QByteArray fetch(int port, const QByteArray& request, int ms) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  if (!s.waitForConnected(3000)) return QByteArray();
  s.write(request);
  QByteArray got;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms && s.state() == QAbstractSocket::ConnectedState) {
    s.waitForReadyRead(100);
    got += s.readAll();
  }
  got += s.readAll();
  return got;
}

struct Epoch {
  qint64 gpsSecond = 0;  // since the GPS origin
  QStringList values;    // "G05 C1 ... S2" per satellite, without the time
};

QList<Epoch> decode(const QByteArray& bytes) {
  RTCM3Decoder d;
  QByteArray copy = bytes;
  d.Decode(copy.data(), copy.size());
  QList<Epoch> epochs;
  for (Observation* o : d.obsList) {
    const qint64 t = o->GPSWeek * 604800LL + std::llround(o->GPSWeeks);
    if (epochs.isEmpty() || epochs.last().gpsSecond != t) {
      epochs.append(Epoch{t, {}});
    }
    epochs.last().values << QString::asprintf("%c%02d %.3f %.3f %.3f %.3f %.3f %.3f %.2f %.2f %d %d",
                                              o->satSys, o->satNum, o->C1, o->C2, o->P1, o->P2,
                                              o->L1, o->L2, o->S1, o->S2, o->SNR1, o->SNR2);
    delete o;
  }
  return epochs;
}

// GPS time by the system clock, as the replay caster re-times its recordings.
qint64 gpsNowSeconds() { return gpsSecondsNow() + 18; }

}  // namespace

class tst_replay_caster : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(replayBinary()).isExecutable(), qPrintable(replayBinary()));
  }
  void cleanup() { kvtClock::reset(); }

  void sourceTable_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("root") << QByteArray("GET / HTTP/1.0\r\nUser-Agent: NTRIP x\r\n\r\n");
    QTest::newRow("unknown mountpoint") << QByteArray("GET /NONE HTTP/1.0\r\n\r\n");
  }
  void sourceTable() {
    QFETCH(QByteArray, request);
    KVT_REQUIRE_DATA(a, "rtcm3/sn-glo_day_rollover.rtcm");
    KVT_REQUIRE_DATA(b, "rtcm3/testglo.rtcm3");
    QProcess replay;
    const int port = startReplay(replay, {"ROLL=" + a, "GLO=" + b});
    QVERIFY(port > 0);
    const QByteArray answer = fetch(port, request, 3000);
    QVERIFY2(answer.startsWith("SOURCETABLE 200 OK\r\n"), answer.constData());
    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    QVERIFY(body.startsWith("STR;ROLL;ROLL;RTCM 3.0;"));
    QVERIFY(body.contains("\r\nSTR;GLO;GLO;RTCM 3.0;"));
    QVERIFY(body.endsWith("ENDSOURCETABLE\r\n"));
    QVERIFY(answer.contains("Content-Length: " + QByteArray::number(body.size()) + "\r\n"));
    replay.kill();
    replay.waitForFinished();
  }

  void streamIsRetimedPacedAndLooped() {
    // 7 epochs at 1 Hz played 8 times faster: in 3 s two to three passes arrive.
    KVT_REQUIRE_DATA(path, "rtcm3/sn-glo_day_rollover.rtcm");
    QProcess replay;
    const int port = startReplay(replay, {"--rate", "8", "ROLL=" + path});
    QVERIFY(port > 0);
    const qint64 before = gpsNowSeconds();
    QElapsedTimer wall;
    wall.start();
    const QByteArray got = fetch(port, "GET /ROLL HTTP/1.0\r\n\r\n", 3000);
    replay.kill();
    replay.waitForFinished();
    QVERIFY(got.startsWith("ICY 200 OK\r\n"));
    const QByteArray stream = got.mid(12);

    kvtClock::setFixed(QDateTime(QDate(2017, 7, 28), QTime(21, 43), Qt::UTC));
    const QList<Epoch> recorded = decode(kvtTestData("rtcm3/sn-glo_day_rollover.rtcm"));
    kvtClock::reset();
    const QList<Epoch> played = decode(stream);
    QCOMPARE(recorded.size(), 7);
    // Play starts on the next whole GPS second, up to 1 s after the connection, so 16 to 25
    // epochs are due after 3 s at 8 Hz; the last of them stays open in the decoder. More
    // than one pass is needed (with room for a loaded machine), and no more than the pace allows.
    QVERIFY2(played.size() >= 10 && played.size() <= 26, qPrintable(QString::number(played.size())));

    // The first epoch is the next whole GPS second after the connection.
    QVERIFY(played[0].gpsSecond >= before && played[0].gpsSecond <= before + 2);
    for (int i = 0; i < played.size(); ++i) {
      QCOMPARE(played[i].gpsSecond, played[0].gpsSecond + i);  // passes continue the epochs
      QCOMPARE(played[i].values, recorded[i % 7].values);      // GPS and GLONASS kept together
    }
    // Frames that are no observations go out byte for byte.
    const QByteArray original = kvtTestData("rtcm3/sn-glo_day_rollover.rtcm");
    const QByteArray frame1029 = original.mid(313, 29 + 6);
    QCOMPARE(static_cast<unsigned char>(frame1029[0]), 0xD3u);
    QVERIFY(stream.contains(frame1029));
    QVERIFY(wall.elapsed() < 6000);
  }

  void onceStopsAfterOnePass() {
    KVT_REQUIRE_DATA(path, "rtcm3/sn-glo_day_rollover.rtcm");
    QProcess replay;
    const int port = startReplay(replay, {"--once", "--rate", "10", "ROLL=" + path});
    QVERIFY(port > 0);
    const QByteArray got = fetch(port, "GET /ROLL HTTP/1.0\r\n\r\n", 2000);
    replay.kill();
    replay.waitForFinished();
    const QByteArray original = kvtTestData("rtcm3/sn-glo_day_rollover.rtcm");
    QCOMPARE(got.size(), 12 + original.size());
    QCOMPARE(decode(got.mid(12)).size(), 7);
  }

  void teeHoldsWhatWasServed() {
    KVT_REQUIRE_DATA(path, "rtcm3/sn-glo_day_rollover.rtcm");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tee = tmp.filePath(QStringLiteral("served.rtcm"));
    QProcess replay;
    const int port = startReplay(replay, {"--once", "--rate", "10", "--tee", tee, "ROLL=" + path});
    QVERIFY(port > 0);
    QVERIFY(fetch(port, "GET / HTTP/1.0\r\n\r\n", 1000).startsWith("SOURCETABLE 200 OK"));
    const QByteArray got = fetch(port, "GET /ROLL HTTP/1.0\r\n\r\n", 2000);
    replay.kill();
    replay.waitForFinished();
    QVERIFY(got.startsWith("ICY 200 OK\r\n"));
    QFile f(tee);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray copy = f.readAll();
    // The stream as the client got it, re-timed, without the answer line or the table.
    QCOMPARE(copy, got.mid(12));
    const QByteArray original = kvtTestData("rtcm3/sn-glo_day_rollover.rtcm");
    QCOMPARE(copy.size(), original.size());
    QVERIFY(copy != original);

    // A copy that cannot be written is an error at start.
    QProcess bad;
    bad.start(replayBinary(), {"--port", "0", "--tee", tmp.filePath(QStringLiteral("no/such/dir")), "ROLL=" + path});
    QVERIFY(bad.waitForFinished(5000));
    QCOMPARE(bad.exitCode(), 1);
    QVERIFY(bad.readAllStandardError().contains("cannot write"));
  }
};

QTEST_GUILESS_MAIN(tst_replay_caster)
#include "tst_replay_caster.moc"
