#include "core/kvtconst.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cmath>
#include <cstring>

// "kvt -nw" as a real process in the test's temporary HOME, driven by a configuration
// file written here, against a fake caster on the loopback.
namespace {

int indexOfPrefix(const QStringList& lines, const QString& prefix) {
  for (int i = 0; i < lines.size(); ++i) {
    if (lines.at(i).startsWith(prefix)) {
      return i;
    }
  }
  return -1;
}

int indexOfSuffix(const QStringList& lines, const QString& suffix) {
  for (int i = 0; i < lines.size(); ++i) {
    if (lines.at(i).endsWith(suffix)) {
      return i;
    }
  }
  return -1;
}

// Pseudorange by which a record tells its satellite and epoch apart.
double metresOf(int sat, int epoch) {
  return 20000000.0 + 1000.0 * sat + 2.0 * epoch;
}

// One epoch of the ASCII file: its record lines split into fields.
using AsciiEpoch = QList<QList<QByteArray>>;

// Reads the whole ASCII file into epochs of records split into fields; false when it is
// missing or its framing is broken.
bool readAsciiFields(const QString& path, QList<AsciiEpoch>& epochs) {
  QList<QList<QByteArray>> lines;
  epochs.clear();
  if (!readAsciiFile(path, lines)) return false;
  for (const QList<QByteArray>& epoch : lines) {
    epochs.append(AsciiEpoch());
    for (const QByteArray& line : epoch) epochs.last().append(line.simplified().split(' '));
  }
  return true;
}

// Parses the binary stream from its first epoch marker into epochs of record images.
bool parseBinary(const QByteArray& bytes, QList<QList<Observation>>& epochs) {
  int i = bytes.indexOf('A');
  if (i < 0) return false;
  while (i < bytes.size()) {
    if (bytes.at(i++) != 'A') return false;
    QList<Observation> epoch;
    while (i < bytes.size() && bytes.at(i) == 'B') {
      if (i + 1 + int(sizeof(Observation)) > bytes.size()) return false;
      Observation obs;
      std::memcpy(static_cast<void*>(&obs), bytes.constData() + i + 1, sizeof(Observation));
      epoch.append(obs);
      i += 1 + int(sizeof(Observation));
    }
    if (i >= bytes.size() || bytes.at(i++) != 'C' || epoch.isEmpty()) return false;
    epochs.append(epoch);
  }
  return true;
}

}  // namespace

class tst_nowindow : public QObject {
  Q_OBJECT

private slots:
  void init() {
    for (const char* name : {"/kvt.log", "/merged.txt", "/relayed.txt"}) {
      QFile::remove(QDir::homePath() + QLatin1String(name));
    }
  }

  // Nothing to retrieve: the start line and the reason, then status 2 without an event loop.
  void nothingToRetrieve_data() {
    QTest::addColumn<QStringList>("mountPoints");
    QTest::newRow("no key") << QStringList{};
    QTest::newRow("empty list") << QStringList{"mountPoints="};
    QTest::newRow("single-field entries")
        << QStringList{"mountPoints=//127.0.0.1:1/ONE, //127.0.0.1:1/TWO"};
  }
  void nothingToRetrieve() {
    QFETCH(QStringList, mountPoints);
    kvtWriteConfig(QStringList{"logFile=${HOME}/kvt.log", "waitTime=2"} + mountPoints);
    QProcess kvt;
    startKvtNoWindow(kvt);
    QVERIFY(kvt.waitForFinished(15000));
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kvt.exitCode(), 2);
    const QStringList log = kvtLogMessages();
    QCOMPARE(log.size(), 2);
    QCOMPARE(log.at(0), QStringLiteral("============ Start KVT ============"));
    QVERIFY2(log.at(1).startsWith("Nothing to run: the configuration "), qPrintable(log.at(1)));
  }

  // Entries, the first with a single field: the threads of the next two are numbered 1 and
  // 2, which shows in the names of the two equal mountpoints (SAME and SAM1; with 0 and 1
  // both would be SAME). All are refused at once, and the run ends by itself.
  void refusedStreamsEndTheRun() {
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::unauthorized(), true));
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(caster.port());
    kvtWriteConfig({"logFile=" + kvtLogPath(), "waitTime=2",
                    "mountPoints=//" + hostPort + "/SAME, //u:p@" + hostPort +
                        "/SAME RTCM_3.0 50.09 8.66 no, //" + hostPort +
                        "/SAME RTCM_3.0 50.09 8.66 no, //" + hostPort + "/SHORT RTCM_3.0"});
    QProcess kvt;
    startKvtNoWindow(kvt);
    QVERIFY(kvt.waitForFinished(20000));
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kvt.exitCode(), 1);  // every stream failed

    const QStringList log = kvtLogMessages();
    QCOMPARE(log.value(0), QStringLiteral("============ Start KVT ============"));
    QVERIFY2(indexOfPrefix(log, "SAME: Caster Response: HTTP/1.0 401 Unauthorized") > 0,
             qPrintable(log.join('\n')));
    QVERIFY2(indexOfPrefix(log, "SAM1: Caster Response: HTTP/1.0 401 Unauthorized") > 0,
             qPrintable(log.join('\n')));
    // An entry of two fields is a stream as well, without position and nmea flag.
    QVERIFY2(indexOfPrefix(log, "SHORT: Caster Response: HTTP/1.0 401 Unauthorized") > 0,
             qPrintable(log.join('\n')));
    const int two = indexOfSuffix(log, ": stream ended for good, 2 streams left");
    const int one = indexOfSuffix(log, ": stream ended for good, 1 stream left");
    const int none = indexOfSuffix(log, ": stream ended for good, 0 streams left");
    QVERIFY(two > 0);
    QVERIFY(one > two);
    QVERIFY(none > one);
    QCOMPARE(log.value(none + 1), QStringLiteral("No stream left: every stream has failed for good"));
    QCOMPARE(log.last(), QStringLiteral("============ Stop KVT ============"));

    // Two stream requests, the first with the first entry's account.
    int streamRequests = 0;
    for (const QByteArray& request : caster.requests()) {
      if (request.startsWith("GET /SAME HTTP/1.0\r\n")) {
        ++streamRequests;
      }
    }
    QCOMPARE(streamRequests, 2);
  }

  // One refused stream of two does not end the run.
  void oneLiveStreamKeepsTheRun() {
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::unauthorized(), true));
    caster.setReply("/LIVE", FakeReply::send(FakeCaster::icyOk()));  // accepted, then silent
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(caster.port());
    kvtWriteConfig({"logFile=" + kvtLogPath(),
                    "mountPoints=//" + hostPort + "/DENIED RTCM_3.0 0 0 no, //" + hostPort +
                        "/LIVE RTCM_3.0 0 0 no"});
    QProcess kvt;
    startKvtNoWindow(kvt);
    QTRY_VERIFY_WITH_TIMEOUT(kvtLogMessages().contains("DENIED: stream ended for good, 1 stream left"), 15000);
    QVERIFY(!kvt.waitForFinished(1500));
    QVERIFY(!kvtLogMessages().contains("No stream left: every stream has failed for good"));
    kvt.kill();
    kvt.waitForFinished();
  }

  // A real caster between: RTKLIB str2str relays the stream as an NTRIP caster and kvt
  // takes it from there into the ASCII file, one epoch after another.
  void throughRealCaster() {
    KVT_REQUIRE_PROGRAM(str2str, "str2str", "rtklib");
    const qint64 gpsMs = QDateTime::currentMSecsSinceEpoch() -
                         QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const int tow0 = int(gpsMs / 1000 % 604800) - 30;
    if (tow0 < 700 || tow0 > 604800 - 700) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    // Long enough that kvt joins while it flows, even after a slow start of the relay.
    const int epochs = 80;
    QByteArray frames;
    for (int e = 0; e < epochs; ++e) {
      frames += rtcm3enc::message(1004, unsigned(tow0 + e) * 1000u, false,
                                  {rtcm3enc::gpsSat(9, metresOf(9, e), 0.25, 160)});
    }
    FakeCaster source;
    source.setReply("/SRC", FakeReply::drip(FakeCaster::icyOk(frames), 5));
    const int casterPort = FakeCaster::freePort();
    QProcess relay;
    QVERIFY(startRelay(relay, str2str, source.port(), "SRC", casterPort, "MNT"));

    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/relayed.txt", "waitTime=2",
                    QStringLiteral("mountPoints=//127.0.0.1:%1/MNT RTCM_3.0 50.0 8.0 no").arg(casterPort)});
    QProcess kvt;
    startKvtNoWindow(kvt);
    QList<AsciiEpoch> ascii;
    const bool enough = QTest::qWaitFor(
        [&] { return readAsciiFields(QDir::homePath() + "/relayed.txt", ascii) && ascii.size() >= 10; },
        20000);
    kvt.kill();
    kvt.waitForFinished();
    relay.kill();
    relay.waitForFinished();
    QVERIFY2(enough, qPrintable(kvtLogMessages().join('\n')));

    // Epochs may pass before kvt is connected; from its first one on none is missing.
    const int first = ascii.first().value(0).value(3).toDouble();
    for (int k = 0; k < ascii.size(); ++k) {
      QCOMPARE(ascii[k].size(), 1);
      const QList<QByteArray>& f = ascii[k].first();
      QCOMPARE(f[0] + ' ' + f[1], QByteArray("MNT G09"));
      QCOMPARE(f[3], QByteArray::number(first + k) + ".0000000");
      QVERIFY2(std::fabs(f[4].toDouble() - metresOf(9, first + k - tow0)) <= 0.0105,
               f.join(' ').constData());
    }
  }

  // Two RTCM 3 streams of the same epochs, merged epoch by epoch into the ASCII file and
  // the binary port; the client's images agree with the file's lines record by record.
  void mergesStreamsIntoBothOutputs() {
    const qint64 gpsMs = QDateTime::currentMSecsSinceEpoch() -
                         QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const int gpsWeek = int(gpsMs / 604800000);
    const int tow0 = int(gpsMs / 1000 % 604800) - 20;  // 20 s in the past
    if (tow0 < 700 || tow0 > 604800 - 700) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    // Both streams drip from their own connection on, about 0.37 s an epoch; the wait of
    // four epochs lets the second stream lag the first by well over a second (threads
    // start 100 ms apart, and a loaded machine adds more) before its records count as late.
    const int epochs = 12;
    const int wait = 4;
    QByteArray sta1, sta2;
    for (int e = 0; e < epochs; ++e) {
      QVector<rtcm3enc::Sat> a{rtcm3enc::gpsSat(1, metresOf(1, e), 0.5, 180),
                               rtcm3enc::gpsSat(2, metresOf(2, e), -0.5, 100)};
      QVector<rtcm3enc::Sat> b{rtcm3enc::gpsSat(3, metresOf(3, e), 1.0, 120),
                               rtcm3enc::gpsSat(4, metresOf(4, e), 0.0, 200)};
      sta1 += rtcm3enc::message(1004, unsigned(tow0 + e) * 1000u, false, a);
      sta2 += rtcm3enc::message(1004, unsigned(tow0 + e) * 1000u, false, b);
    }
    FakeCaster caster;
    caster.setReply("/STA1", FakeReply::drip(FakeCaster::icyOk(sta1), 8));
    caster.setReply("/STA2", FakeReply::drip(FakeCaster::icyOk(sta2), 8));
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(caster.port());
    const int outPort = FakeCaster::freePort();
    const QString outFile = QDir::homePath() + "/merged.txt";
    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/merged.txt",
                    QStringLiteral("outPort=%1").arg(outPort), QStringLiteral("waitTime=%1").arg(wait),
                    "mountPoints=//" + hostPort + "/STA1 RTCM_3.0 50.0 8.0 no, //" + hostPort +
                        "/STA2 RTCM_3.0 50.0 8.0 no"});
    QProcess kvt;
    startKvtNoWindow(kvt);
    QTcpSocket client;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          client.abort();
          client.connectToHost(QHostAddress::LocalHost, quint16(outPort));
          return client.waitForConnected(200);
        }(),
        10000);

    QByteArray binary;
    QList<AsciiEpoch> ascii;
    const int released = epochs - wait;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          binary += client.readAll();
          return readAsciiFields(outFile, ascii) && ascii.size() >= released && ascii.last().size() == 4;
        }(),
        20000);
    // The images of the last epoch may still be on their way once its line is in the file
    // (slow on a loaded machine or under the sanitizers).
    (void)QTest::qWaitFor(
        [&] {
          binary += client.readAll();
          QList<QList<Observation>> parsed;
          return parseBinary(binary, parsed) && parsed.size() >= released;
        },
        20000);
    QTest::qWait(200);
    binary += client.readAll();
    kvt.kill();
    kvt.waitForFinished();
    QVERIFY2(!kvtLogText().contains("Wrong observation epoch"), qPrintable(kvtLogText()));

    // Every released epoch holds both stations' satellites, in ascending order.
    QCOMPARE(ascii.size(), released);
    for (int e = 0; e < released; ++e) {
      QCOMPARE(ascii[e].size(), 4);
      QSet<QByteArray> sats;
      for (const QList<QByteArray>& f : ascii[e]) {
        QCOMPARE(f.size(), 14);
        const int sat = f[1].mid(1).toInt();
        QCOMPARE(f[0], QByteArray(sat <= 2 ? "STA1" : "STA2"));
        QCOMPARE(f[2].toInt(), gpsWeek);
        QCOMPARE(f[3], QByteArray::number(tow0 + e) + ".0000000");
        QVERIFY(std::fabs(f[4].toDouble() - metresOf(sat, e)) <= 0.0105);  // 0.02 m steps
        sats.insert(f[1]);
      }
      QCOMPARE(sats, (QSet<QByteArray>{"G01", "G02", "G03", "G04"}));
    }

    // The client connected before the first release: it has the same epochs, and each
    // image carries what its line shows.
    QList<QList<Observation>> images;
    QVERIFY(parseBinary(binary, images));
    QCOMPARE(images.size(), released);
    for (int e = 0; e < released; ++e) {
      QCOMPARE(images[e].size(), ascii[e].size());
      for (int r = 0; r < images[e].size(); ++r) {
        const Observation& o = images[e][r];
        const QList<QByteArray>& f = ascii[e][r];
        QCOMPARE(QByteArray(o.StatID), f[0]);
        QCOMPARE(QByteArray(o.StatID, 21).mid(4), QByteArray(17, '\0'));
        QCOMPARE(QByteArray(1, o.satSys) + QByteArray::number(o.satNum).rightJustified(2, '0'), f[1]);
        QCOMPARE(QByteArray::number(o.GPSWeek), f[2]);
        QCOMPARE(o.flags, 0);
        QCOMPARE(o.slot, 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&o) + 26, 2), QByteArray(2, '\0'));
        const double values[9] = {o.GPSWeeks, o.C1, o.C2, o.P1, o.P2, o.L1, o.L2, o.S1, o.S2};
        for (int k = 0; k < 9; ++k) {
          const double resolution = k == 0 ? 5e-8 : 5e-4;
          QVERIFY2(std::fabs(values[k] - f[3 + k].toDouble()) <= resolution * 1.0001,
                   qPrintable(QStringLiteral("epoch %1 record %2 field %3").arg(e).arg(r).arg(k)));
        }
        QVERIFY(o.C1 != 0.0 && o.L1 != 0.0 && o.S1 != 0.0);
        QCOMPARE(QByteArray::number(o.SNR1), f[12]);
        QCOMPARE(QByteArray::number(o.SNR2), f[13]);
      }
    }
  }
};

QTEST_GUILESS_MAIN(tst_nowindow)
#include "tst_nowindow.moc"
