// A recorded RTCM 3 stream through the whole chain: the replay caster serves the capture
// re-timed to now, "kvt -nw" (a real process in the test's temporary HOME) fetches and
// decodes it, and the synchronized ASCII file must hold, epoch by epoch, exactly the
// records that the decoder makes of the capture itself.
#include "core/kvtclock.h"
#include "core/kvtformat2.h"
#include "decoders/RTCM3Decoder.h"
#include "support/kvtprocess.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cmath>

namespace {

// A record line without its time (week and second of week), and that time in seconds.
QByteArray withoutTime(const QByteArray& line, qint64& gpsSecond) {
  const QList<QByteArray> f = line.simplified().split(' ');
  if (f.size() < 4) return line;
  gpsSecond = f[2].toLongLong() * 604800 + std::llround(f[3].toDouble());
  QList<QByteArray> rest = f;
  rest.remove(2, 2);
  return rest.join(' ');
}

}  // namespace

class tst_rtcm3_chain : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(replayBinary()).isExecutable(), qPrintable(replayBinary()));
    QVERIFY2(QFileInfo(kvtBinaryPath()).isExecutable(), qPrintable(kvtBinaryPath()));
  }

  void captureThroughKvt_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("epochs");  // released from the first pass
    QTest::addColumn<int>("format");  // "outFormat"
    // 1004 then 1012 per epoch, across the GLONASS day; played twice as fast.
    QTest::newRow("GPS+GLONASS") << "rtcm3/sn-glo_day_rollover.rtcm"
                                 << QDateTime(QDate(2017, 7, 28), QTime(21, 43), Qt::UTC) << 2.0 << 6 << 1;
    // GPS, GLONASS and SBAS, the first 40 epochs at 8 Hz.
    QTest::newRow("GPS+GLONASS+SBAS") << "rtcm3/testglo.rtcm3"
                                      << QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC) << 8.0 << 40 << 1;
    // MSM7 only: GPS, GLONASS and SBAS records, Galileo left out.
    QTest::newRow("MSM7 GPS+GLONASS+Galileo+SBAS") << "rtcm3/gpsd-rtcm3.2.log"
                                                   << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC) << 4.0 << 20 << 1;
    // The same in format 2: Galileo too, every signal, the loss-of-lock indicators.
    QTest::newRow("MSM7 in format 2") << "rtcm3/gpsd-rtcm3.2.log"
                                      << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC) << 4.0 << 20 << 2;
  }
  void captureThroughKvt() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(double, rate);
    QFETCH(int, epochs);
    QFETCH(int, format);
    const QString path = kvtTestDataPath(file);
    QVERIFY2(!path.isEmpty(), qPrintable(file));

    // What the decoder itself makes of the capture, as lines without their time.
    kvtClock::setFixed(reference);
    QList<QList<QByteArray>> expected;
    QList<qint64> expectedTimes;
    {
      RTCM3Decoder d;
      d.setFullObservations(format == 2);
      QByteArray bytes = kvtTestData(file);
      d.Decode(bytes.data(), bytes.size());
      kvtFormat2Records maker;
      for (kvtSatObs* o : std::as_const(d.satObsList)) {
        const qint64 t = o->GPSWeek * 604800LL + std::llround(o->GPSWeeks);
        if (expectedTimes.isEmpty() || expectedTimes.last() != t) {
          expectedTimes << t;
          expected << QList<QByteArray>();
        }
        QByteArray record;
        maker.append(*o, record);
        delete o;
        if (record.isEmpty()) continue;
        kvtFormat2::stamp(record.data(), "REPLAY", 6);
        QByteArray line;
        kvtFormat2::appendLine(record.constData(), line);
        line.chop(1);
        qint64 ignored = 0;
        expected.last().prepend(withoutTime(line, ignored));
      }
      for (Observation* o : d.obsList) {
        if (format == 2) {
          delete o;
          continue;
        }
        const qint64 t = o->GPSWeek * 604800LL + std::llround(o->GPSWeeks);
        if (expectedTimes.isEmpty() || expectedTimes.last() != t) {
          expectedTimes << t;
          expected << QList<QByteArray>();
        }
        qint64 ignored = 0;
        // The synchronizer writes an epoch's records newest first.
        expected.last().prepend(withoutTime(asciiLine("REPLAY", *o), ignored));
        delete o;
      }
    }
    kvtClock::reset();
    QVERIFY(expected.size() > epochs);

    QProcess replay;
    const int port = startReplay(replay, {"--once", "--rate", QString::number(rate), "REPLAY=" + path});
    QVERIFY(port > 0);
    // The rows share the temporary HOME: the file and log of the row before are removed,
    // or they would be read as this row's until kvt has made its own.
    const QString out = QDir::homePath() + QStringLiteral("/out.txt");
    QVERIFY(!QFileInfo::exists(out) || QFile::remove(out));
    QVERIFY(!QFileInfo::exists(kvtLogPath()) || QFile::remove(kvtLogPath()));
    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/out.txt", "waitTime=1",
                    "outFormat=" + QString::number(format),
                    QStringLiteral("mountPoints=//u:p@127.0.0.1:%1/REPLAY RTCM_3.0 50.09 8.66 no").arg(port)});
    QProcess kvt;
    const qint64 startGps = gpsSecondsNow() + 18;  // the replay caster's epochs are GPS time
    startKvtNoWindow(kvt);
    QVERIFY(kvt.waitForStarted(5000));

    QList<QList<QByteArray>> got;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 25000) {
      QTest::qWait(200);
      // kvt makes the file as it starts, which can take longer than a wait on a loaded
      // machine. The file is read while kvt writes it: an epoch still open at its end is
      // left out.
      if (!QFileInfo::exists(out)) continue;
      QVERIFY(readAsciiFile(out, got, AsciiFraming::WhileWritten));
      if (got.size() >= epochs) break;
    }
    kvt.kill();
    kvt.waitForFinished();
    replay.kill();
    replay.waitForFinished();
    const QString logText = kvtLogText();
    QVERIFY2(got.size() >= epochs, qPrintable(logText));
    QVERIFY(logText.contains("REPLAY: Get Data in RTCM 3.0 format"));
    QVERIFY(!logText.contains("Wrong observation epoch"));

    // Record by record the same, each epoch moved by one whole-second shift to about now.
    qint64 shift = 0;
    for (int e = 0; e < got.size() && e < expected.size(); ++e) {
      QList<QByteArray> lines;
      qint64 second = 0;
      for (const QByteArray& l : got[e]) lines << withoutTime(l, second);
      if (e == 0) {
        shift = second - expectedTimes[0];
        QVERIFY2(second >= startGps && second <= startGps + 3, qPrintable(QString::number(second - startGps)));
      }
      QCOMPARE(second - expectedTimes[e], shift);
      QCOMPARE(lines, expected[e]);
    }
  }
};

QTEST_GUILESS_MAIN(tst_rtcm3_chain)
#include "tst_rtcm3_chain.moc"
