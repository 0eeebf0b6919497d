#include "decoders/RTIGSDecoder.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rtigsencoder.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cmath>

// An RTIGS stream through "kvt -nw" (a real process in the test's temporary HOME) into the
// synchronized ASCII file, from the fake caster directly and relayed by RTKLIB's caster.
namespace {

// An RTIGS stream of one record per second from t0 on, four satellites each, of which the
// third has no C/A range in every other record; station and ephemeris records between.
struct Stream {
  QByteArray bytes;
  QList<QList<QByteArray>> lines;  // expected record lines per epoch
};

Stream makeStream(const QByteArray& staID, quint32 t0, int epochs) {
  Stream s;
  s.bytes = QByteArray("\x13\x57\x00\x9b", 4);  // line noise before the first record
  for (int e = 0; e < epochs; ++e) {
    QList<rtigsenc::SatObs> sats;
    for (int prn : {3, 14, 22, 31}) {
      rtigsenc::SatObs sat = rtigsenc::satellite(prn, 20000000.0 + 150000.0 * prn + 700.0 * e);
      sat.caValid = !(prn == 22 && e % 2 == 1);
      sats.append(sat);
    }
    if (e % 3 == 0) s.bytes += rtigsenc::otherRecord(100, 36);
    const QByteArray record = rtigsenc::obsRecord(t0 + static_cast<quint32>(e), sats);
    s.bytes += record;
    if (e % 4 == 1) s.bytes += rtigsenc::otherRecord(300, 64);

    // What the decoder makes of the record is what the file must show.
    RTIGSDecoder dec;
    QByteArray copy = record;
    dec.Decode(copy.data(), static_cast<int>(copy.size()));
    QList<QByteArray> epochLines;
    for (Observation* o : dec.obsList) {
      epochLines.append(asciiLine(staID, *o));
      delete o;
    }
    dec.obsList.clear();
    s.lines.append(epochLines);
  }
  return s;
}

}  // namespace

class tst_rtigs_chain : public QObject {
  Q_OBJECT

private slots:
  void init() {
    QFile::remove(kvtLogPath());
    QFile::remove(QDir::homePath() + "/rtigs.txt");  // the row before wrote one
  }

  // Straight from the fake caster, a byte every millisecond, so records arrive in pieces.
  // Every released epoch is in the file with exactly the decoder's values; the
  // satellite without a C/A range is missing and its neighbours are intact. A record is
  // a whole epoch: at completeness every epoch goes out with its record, the last ones
  // too; by the wait alone the last "waitTime" epochs wait for records that never come.
  void fromFakeCaster_data() {
    QTest::addColumn<QString>("rule");
    QTest::addColumn<bool>("lastHeld");
    QTest::newRow("complete") << "complete" << false;
    QTest::newRow("wait") << "wait" << true;
  }
  void fromFakeCaster() {
    QFETCH(QString, rule);
    QFETCH(bool, lastHeld);
    const quint32 t0 = static_cast<quint32>(gpsSecondsNow() - 40);
    if (nearGpsWeekEnd(t0)) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    const int epochs = 14, wait = 2;
    const Stream stream = makeStream("RTIG0", t0, epochs);
    FakeCaster caster;
    caster.setReply("/RTIG0", FakeReply::drip(FakeCaster::icyOk(stream.bytes), 1));
    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/rtigs.txt",
                    QStringLiteral("waitTime=%1").arg(wait), "epochRelease=" + rule,
                    QStringLiteral("mountPoints=//u:p@127.0.0.1:%1/RTIG0 RTIGS 50.09 8.66 no")
                        .arg(caster.port())});
    QProcess kvt;
    startKvtNoWindow(kvt);
    const QString out = QDir::homePath() + "/rtigs.txt";
    const int released = lastHeld ? epochs - wait : epochs;
    QList<QList<QByteArray>> ascii;
    QTRY_VERIFY_WITH_TIMEOUT(readAsciiFile(out, ascii) && ascii.size() >= released, 20000);
    QTest::qWait(300);
    kvt.kill();
    kvt.waitForFinished();
    QVERIFY(readAsciiFile(out, ascii));

    const QString log = kvtLogText();
    QVERIFY2(log.contains("RTIG0: Get Data in RTIGS format"), qPrintable(log));
    QVERIFY2(!log.contains("Wrong observation epoch"), qPrintable(log));
    QCOMPARE(ascii.size(), released);
    for (int e = 0; e < released; ++e) {
      QCOMPARE(ascii[e].size(), e % 2 ? 3 : 4);
      QCOMPARE(sortedLines(ascii[e]), sortedLines(stream.lines[e]));
    }
  }

  // Relayed by a real NTRIP caster (RTKLIB str2str), the stream reaches the file unchanged.
  void throughRealCaster() {
    KVT_REQUIRE_PROGRAM(str2str, "str2str", "rtklib");
    const quint32 t0 = static_cast<quint32>(gpsSecondsNow() - 30);
    if (nearGpsWeekEnd(t0)) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    const int epochs = 24, wait = 2;
    const Stream stream = makeStream("MNT", t0, epochs);
    FakeCaster source;
    source.setReply("/SRC", FakeReply::drip(FakeCaster::icyOk(stream.bytes), 2));
    const int casterPort = FakeCaster::freePort();
    QProcess relay;
    QVERIFY(startRelay(relay, str2str, source.port(), "SRC", casterPort, "MNT"));

    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/relayed.txt",
                    QStringLiteral("waitTime=%1").arg(wait),
                    QStringLiteral("mountPoints=//127.0.0.1:%1/MNT RTIGS 50.0 8.0 no").arg(casterPort)});
    QProcess kvt;
    startKvtNoWindow(kvt);
    const QString out = QDir::homePath() + "/relayed.txt";
    const int lastReleased = epochs - 1 - wait;
    const QList<QByteArray> lastLines = sortedLines(stream.lines[lastReleased]);
    QList<QList<QByteArray>> ascii;
    QTRY_VERIFY_WITH_TIMEOUT(readAsciiFile(out, ascii) && !ascii.isEmpty() && sortedLines(ascii.last()) == lastLines,
                             25000);
    kvt.kill();
    kvt.waitForFinished();
    relay.kill();
    relay.waitForFinished();

    // Epochs may be missed before kvt is connected to the relay; from there on none is.
    QVERIFY2(ascii.size() >= 8, qPrintable(QString::number(ascii.size())));
    const int first = lastReleased - static_cast<int>(ascii.size()) + 1;
    for (int k = 0; k < ascii.size(); ++k) {
      QCOMPARE(sortedLines(ascii[k]), sortedLines(stream.lines[first + k]));
    }
  }
};

QTEST_GUILESS_MAIN(tst_rtigs_chain)
#include "tst_rtigs_chain.moc"
