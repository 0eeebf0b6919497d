// A recorded RTCM 3 stream through the whole chain: the replay caster serves the capture
// re-timed to now, "kvt -nw" (a real process in the test's temporary HOME) fetches and
// decodes it, and the synchronized ASCII file must hold, epoch by epoch, exactly the
// records that the decoder makes of the capture itself.
#include "core/kvtclock.h"
#include "core/kvtformat2.h"
#include "decoders/RTCM3Decoder.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>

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

// One station of a multi-station run: a recording and the date it was made.
struct Recorded {
  QString mount;
  QString file;
  QDateTime reference;
};

// The records per epoch that the decoder makes of the first epochs of a recording.
QList<int> recordsPerEpoch(const Recorded& r, int epochs) {
  kvtClock::setFixed(r.reference);
  RTCM3Decoder d;
  QByteArray bytes = kvtTestData(r.file);
  d.Decode(bytes.data(), bytes.size());
  QList<int> counts;
  qint64 last = -1;
  for (Observation* o : d.obsList) {
    const qint64 t = o->wholeSecondEpoch();
    if (t != last) {
      counts << 0;
      last = t;
    }
    ++counts.last();
    delete o;
  }
  kvtClock::reset();
  return counts.mid(0, epochs);
}

// Per epoch of the binary port, its records as images with the time taken out, and the
// epoch's whole second.
struct BinaryEpoch {
  long second = 0;
  QList<QByteArray> records;
  bool operator==(const BinaryEpoch& o) const { return second == o.second && records == o.records; }
};

// The binary port's bytes as epochs; false when they are not framed A (B image)* C.
bool parseBinary(const QByteArray& bytes, QList<BinaryEpoch>& epochs) {
  epochs.clear();
  qsizetype i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != 'A') return false;
    ++i;
    BinaryEpoch e;
    while (i < bytes.size() && bytes[i] == 'B' && i + 1 + qsizetype(sizeof(Observation)) <= bytes.size()) {
      Observation o;
      std::memcpy(static_cast<void*>(&o), bytes.constData() + i + 1, sizeof(Observation));
      e.second = o.wholeSecondEpoch();
      o.GPSWeek = 0;
      o.GPSWeeks = 0.0;
      e.records << QByteArray(reinterpret_cast<const char*>(&o), sizeof(Observation));
      i += 1 + qsizetype(sizeof(Observation));
    }
    if (i >= bytes.size() || bytes[i] != 'C') return false;
    ++i;
    epochs << e;
  }
  return true;
}

// The streams' record counts from the status endpoint, by name; empty when it does not answer.
QHash<QString, qint64> streamRecords(int statusPort) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(statusPort));
  if (!s.waitForConnected(2000)) return {};
  s.write("GET /status HTTP/1.0\r\n\r\n");
  QByteArray answer;
  while (s.waitForReadyRead(2000)) answer += s.readAll();
  answer += s.readAll();
  const QJsonDocument doc = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4));
  QHash<QString, qint64> out;
  for (const QJsonValue& v : doc.object().value("streams").toArray()) {
    out.insert(v.toObject().value("name").toString(), v.toObject().value("records").toInteger());
  }
  return out;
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

  // Several recorded stations of different receivers and message sets (legacy GPS and
  // GLONASS in either order, MSM7 with Galileo, legacy and MSM in one epoch), served side
  // by side epoch by epoch, once per release rule. Both rules give the ASCII file and the
  // binary port exactly the same epochs and records; at completeness each epoch reaches
  // the port before a byte of the next one is sent (the wait of 30 s, and the records
  // 30 s newer that would end it, never come within the test), the first two epochs of a
  // stream aside, which a stream needs to show that its epochs end once each.
  void bothRulesGiveTheSameEpochs() {
    if (nearGpsWeekEnd(gpsSecondsNow() + 18)) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    const QList<Recorded> stations{
        {"GLOSBAS", "rtcm3/testglo.rtcm3", QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC)},
        {"GLOFIRST", "rtcm3/sn-1012_first.rtcm", QDateTime(QDate(2017, 4, 18), QTime(10, 39), Qt::UTC)},
        {"MSMGAL", "rtcm3/gpsd-rtcm3.2.log", QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC)},
        {"MIXED", "rtcm3/sn-mixed-msm-legacy.rtcm", QDateTime(QDate(2018, 5, 24), QTime(9, 3), Qt::UTC)},
        {"BNDM", "rtcm3/gpsd-rtcm3.bndm.log", QDateTime(QDate(2020, 1, 25), QTime(2, 16), Qt::UTC)}};
    const int epochs = 12;
    QStringList mounts;
    QHash<QString, QList<qint64>> cumulative;  // records of each station through epoch k
    for (const Recorded& r : stations) {
      const QString path = kvtTestDataPath(r.file);
      QVERIFY2(!path.isEmpty(), qPrintable(r.file));
      mounts << r.mount + "=" + path;
      const QList<int> counts = recordsPerEpoch(r, epochs);
      QCOMPARE(counts.size(), epochs);
      qint64 sum = 0;
      for (int c : counts) cumulative[r.mount] << (sum += c);
    }

    QHash<QString, QList<QList<QByteArray>>> ascii;
    QHash<QString, QList<BinaryEpoch>> binary;
    for (const QString rule : {"wait", "complete"}) {
      QProcess replay;
      const int port = startReplay(replay, QStringList{"--step", "--once"} + mounts);
      QVERIFY(port > 0);
      const int outPort = FakeCaster::freePort();
      const int statusPort = FakeCaster::freePort();
      QStringList entries;
      for (const Recorded& r : stations) {
        entries << QStringLiteral("//u:p@127.0.0.1:%1/%2 RTCM_3.0 50.09 8.66 no").arg(port).arg(r.mount);
      }
      const QString out = QDir::homePath() + "/out-" + rule + ".txt";
      QFile::remove(kvtLogPath());
      kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=" + out, "waitTime=30", "epochRelease=" + rule,
                      QStringLiteral("outPort=%1").arg(outPort), QStringLiteral("statusPort=%1").arg(statusPort),
                      "mountPoints=" + entries.join(", ")});
      QProcess kvt;
      startKvtNoWindow(kvt);
      QVERIFY(kvt.waitForStarted(5000));
      QTcpSocket client;
      const auto connected = [&] {
        client.abort();
        client.connectToHost(QHostAddress::LocalHost, quint16(outPort));
        return client.waitForConnected(500);
      };
      QTRY_VERIFY_WITH_TIMEOUT(connected(), 10000);
      // Every stream connected before the first epoch is sent.
      QTRY_VERIFY_WITH_TIMEOUT(kvtLogText().count(": Get Data in RTCM 3.0 format") == stations.size(), 10000);

      const auto allIn = [&](int status, int k) {
        const QHash<QString, qint64> records = streamRecords(status);
        for (const Recorded& r : stations) {
          if (records.value(r.mount) != cumulative[r.mount][k]) return false;
        }
        return true;
      };
      QByteArray bytes;
      for (int k = 0; k < epochs; ++k) {
        replay.write("\n");
        QVERIFY(replay.waitForBytesWritten(2000));
        // Every stream's records of the epoch are in before the next epoch is sent.
        QTRY_VERIFY_WITH_TIMEOUT(allIn(statusPort, k), 10000);
        if (rule == QLatin1String("complete") && k >= 2) {
          QList<BinaryEpoch> got;
          const auto released = [&] {
            bytes += client.readAll();
            return parseBinary(bytes, got) && got.size() == k + 1;
          };
          QTRY_VERIFY_WITH_TIMEOUT(released(), 10000);
        }
      }
      kvt.terminate();  // the epochs still held go out
      QVERIFY(kvt.waitForFinished(10000));
      QCOMPARE(kvt.exitCode(), 0);
      while (client.state() == QAbstractSocket::ConnectedState && client.waitForReadyRead(2000)) {
        bytes += client.readAll();
      }
      bytes += client.readAll();
      replay.kill();
      replay.waitForFinished();

      const QString log = kvtLogText();
      QVERIFY2(!log.contains("thrown away") && !log.contains("Wrong observation epoch"), qPrintable(log));
      QVERIFY(parseBinary(bytes, binary[rule]));
      QVERIFY(readAsciiFile(out, ascii[rule]));
      QCOMPARE(binary[rule].size(), epochs);
      QCOMPARE(ascii[rule].size(), epochs);
      // The time out of both, counted from the run's first epoch; within an epoch the
      // stations come in the order their threads handed them over, in either run.
      const long first = binary[rule].first().second;
      for (BinaryEpoch& e : binary[rule]) {
        e.second -= first;
        std::sort(e.records.begin(), e.records.end());
      }
      for (QList<QByteArray>& e : ascii[rule]) {
        for (QByteArray& line : e) {
          qint64 second = 0;
          line = withoutTime(line, second);
          line += " +" + QByteArray::number(second - first);
        }
        e = sortedLines(e);
      }
    }
    QCOMPARE(ascii["complete"], ascii["wait"]);
    QVERIFY(binary["complete"] == binary["wait"]);
  }
};

QTEST_GUILESS_MAIN(tst_rtcm3_chain)
#include "tst_rtcm3_chain.moc"
