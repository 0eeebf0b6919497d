// An RTCM 2 stream (messages 18 and 19 with other types and text between them) through
// "kvt -nw", a real process in the test's temporary HOME, into the synchronized ASCII file
// and the stream's RINEX file: from the fake caster, and relayed by RTKLIB's caster.

#include "core/kvtclock.h"
#include "decoders/RTCM2Decoder.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rtcm2encoder.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cmath>

namespace {

const QDateTime gpsOrigin(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC);

// The RINEX observation records of one file: per epoch, "Gnn C1 P1 P2 L1 L2" per satellite.
QList<QStringList> readRinex(const QString& path) {
  QList<QStringList> epochs;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return epochs;
  const QStringList lines = QString::fromLatin1(f.readAll()).split(u'\n');
  int k = 0;
  while (k < lines.size() && !lines[k].contains(QLatin1String("END OF HEADER"))) ++k;
  for (++k; k < lines.size(); ++k) {
    const QString& head = lines[k];
    if (head.size() < 32) continue;
    const int n = head.mid(29, 3).trimmed().toInt();
    QStringList sats;
    QString list = head.mid(32);
    for (int more = (n - 1) / 12; more > 0; --more) list += lines[++k].mid(32);
    QStringList epoch;
    for (int s = 0; s < n && k + 2 < lines.size(); ++s) {
      const QString a = lines[++k], b = lines[++k];
      auto field = [](const QString& line, int i) { return line.mid(16 * i, 14).trimmed(); };
      epoch << QStringLiteral("%1 %2 %3 %4 %5 %6")
                   .arg(list.mid(3 * s, 3).replace(u' ', u'0'), field(a, 0), field(a, 2), field(a, 3),
                        field(a, 4), field(b, 0));
    }
    epochs << epoch;
  }
  return epochs;
}

QString rinexEntry(const Observation& o) {
  return QStringLiteral("%1%2 %3 %4 %5 %6 %7")
      .arg(QChar::fromLatin1(o.satSys))
      .arg(o.satNum, 2, 10, QChar(u'0'))
      .arg(o.C1, 0, 'f', 4)
      .arg(o.P1, 0, 'f', 4)
      .arg(o.P2, 0, 'f', 4)
      .arg(o.L1, 0, 'f', 4)
      .arg(o.L2, 0, 'f', 4);
}

// The same satellites in the same order with the same values, to the file's 3 decimals.
bool sameEntries(const QStringList& file, const QStringList& expected) {
  if (file.size() != expected.size()) return false;
  for (int i = 0; i < file.size(); ++i) {
    const QStringList a = file[i].split(u' '), b = expected[i].split(u' ');
    if (a.size() != 6 || b.size() != 6 || a[0] != b[0]) return false;
    for (int k = 1; k < 6; ++k) {
      if (qAbs(a[k].toDouble() - b[k].toDouble()) > 0.0011) return false;
    }
  }
  return true;
}

// A 1 Hz GPS stream from GPS second t0 on: per epoch messages 19 and 18 on L1 and L2 for
// three satellites, a type 3 message every third epoch and a receiver's text reply every
// fourth. The expected records come from the decoder itself, run with the clock at t0.
struct Stream {
  QByteArray bytes;
  QList<QList<QByteArray>> ascii;  // expected record lines per epoch
  QList<QStringList> rinex;        // expected RINEX entries per epoch
};

Stream makeStream(const QByteArray& staID, qint64 t0, int epochs) {
  Stream s;
  Rtcm2Encoder enc;
  s.bytes = QByteArray("\r\n$PASHR,ACK*3D\r\n");
  for (int e = 0; e < epochs; ++e) {
    const qint64 t = t0 + e;
    const int secOfHour = int(t % 3600);
    const int zCount = secOfHour * 10 / 6;
    const auto micros = uint32_t(std::llround((secOfHour - zCount * 0.6) * 1e6));
    if (e % 3 == 0) s.bytes += enc.packet(3, enc.stationID, zCount, {0x123456, 0x654321, 0x0F0F0F, 0xF0F0F0});
    for (int msg = 0; msg < 4; ++msg) {
      const bool l2 = msg % 2;
      std::vector<Rtcm2Sat> sats;
      for (int prn : {2, 17, 31}) {
        const double range = 20000000.0 + 170000.0 * prn + 650.0 * e;
        Rtcm2Sat sat;
        sat.id = prn;
        sat.pCode = l2;
        sat.value = msg < 2 ? range + (l2 ? 2.5 : 0.0)
                            : std::fmod(range / (l2 ? t_CST::lambda2 : t_CST::lambda1) + 0.375 * prn, 8388608.0);
        sats.push_back(sat);
      }
      s.bytes += msg < 2 ? enc.obs19(zCount, l2, micros, sats, msg < 3) : enc.obs18(zCount, l2, micros, sats, msg < 3);
    }
    if (e % 4 == 2) {
      s.bytes += "\r\nOK\r\n";
      enc.setLastParity(false, false);  // the text's 'K' leaves D29* = D30* = 0
    }
  }

  kvtClock::setFixed(gpsOrigin.addSecs(t0));
  RTCM2Decoder dec;
  QByteArray copy = s.bytes;
  dec.Decode(copy.data(), int(copy.size()));
  kvtClock::reset();
  QMap<long, QList<Observation*>> byEpoch;
  for (Observation* o : dec.obsList) byEpoch[o->wholeSecondEpoch()].append(o);
  for (const QList<Observation*>& epoch : byEpoch) {
    QList<QByteArray> lines;
    QStringList entries;
    for (Observation* o : epoch) {
      lines << asciiLine(staID, *o);
      entries << rinexEntry(*o);
      delete o;
    }
    s.ascii << lines;
    s.rinex << entries;
  }
  dec.obsList.clear();
  return s;
}

}  // namespace

class tst_rtcm2_chain : public QObject {
  Q_OBJECT

private slots:
  void init() { QFile::remove(kvtLogPath()); }
  void chain_data();
  void chain();
};

void tst_rtcm2_chain::chain_data() {
  QTest::addColumn<bool>("relayed");
  QTest::newRow("fake caster, a byte every millisecond") << false;
  QTest::newRow("relayed by str2str") << true;
}

// Every released epoch reaches the ASCII file with exactly the decoder's values, and every
// epoch but the last one (written when a later one arrives) reaches the RINEX file.
void tst_rtcm2_chain::chain() {
  QFETCH(bool, relayed);
  const qint64 t0 = gpsSecondsNow() - 40;
  if (nearGpsWeekEnd(t0)) QSKIP("too close to the GPS week end for records that must pass the clock check");
  const int epochs = 8, wait = 2;
  const QByteArray staID = "RT2A0";
  const Stream stream = makeStream(staID, t0, epochs);
  QCOMPARE(stream.ascii.size(), epochs);

  FakeCaster caster;
  caster.setReply(relayed ? "/SRC" : "/" + staID, FakeReply::drip(FakeCaster::icyOk(stream.bytes), 1));
  int port = caster.port();
  QProcess relay;
  if (relayed) {
    KVT_REQUIRE_PROGRAM(str2str, "str2str", "rtklib");
    port = FakeCaster::freePort();
    QVERIFY(startRelay(relay, str2str, caster.port(), "SRC", port, QString::fromLatin1(staID)));
  }

  const QString rnxDir = QDir::homePath() + QStringLiteral("/rnx");
  QVERIFY(QDir().mkpath(rnxDir));
  kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/rtcm2.txt", "rnxPath=${HOME}/rnx",
                  "rnxIntr=1 day", QStringLiteral("waitTime=%1").arg(wait),
                  QStringLiteral("mountPoints=//u:p@127.0.0.1:%1/%2 RTCM_2.3 50.09 8.66 no")
                      .arg(port)
                      .arg(QString::fromLatin1(staID))});
  QProcess kvt;
  startKvtNoWindow(kvt);
  const QString out = QDir::homePath() + QStringLiteral("/rtcm2.txt");
  const int lastReleased = epochs - 1 - wait;
  QList<QList<QByteArray>> ascii;
  QTRY_VERIFY_WITH_TIMEOUT(readAsciiFile(out, ascii) && !ascii.isEmpty() &&
                               sortedLines(ascii.last()) == sortedLines(stream.ascii[lastReleased]),
                           30000);
  QList<QStringList> rinex;
  auto readAllRinex = [&]() {
    rinex.clear();
    const QStringList files = QDir(rnxDir).entryList({QStringLiteral("*O")}, QDir::Files, QDir::Name);
    for (const QString& name : files) rinex += readRinex(rnxDir + u'/' + name);
    return !rinex.isEmpty() && sameEntries(rinex.last(), stream.rinex[epochs - 2]);
  };
  QTRY_VERIFY_WITH_TIMEOUT(readAllRinex(), 10000);
  kvt.kill();
  kvt.waitForFinished();
  if (relayed) {
    relay.kill();
    relay.waitForFinished();
  }

  const QString log = kvtLogText();
  QVERIFY2(log.contains(QLatin1String("RT2A0: Get Data in RTCM 2.x format")), qPrintable(log));
  QVERIFY2(!log.contains(QLatin1String("Wrong observation epoch")), qPrintable(log));
  QVERIFY(readAsciiFile(out, ascii));
  // Straight from the fake caster every epoch arrives; behind the relay the first ones may
  // pass before kvt is connected, and from there on none is missing.
  if (!relayed) QCOMPARE(int(ascii.size()), lastReleased + 1);
  QVERIFY2(ascii.size() >= 4, qPrintable(QString::number(ascii.size())));
  const int first = lastReleased + 1 - int(ascii.size());
  for (int k = 0; k < ascii.size(); ++k) QCOMPARE(sortedLines(ascii[k]), sortedLines(stream.ascii[first + k]));

  if (!relayed) QCOMPARE(int(rinex.size()), epochs - 1);
  const int firstRinex = epochs - 1 - int(rinex.size());
  QVERIFY(firstRinex >= 0);
  for (int k = 0; k < rinex.size(); ++k) {
    QVERIFY2(sameEntries(rinex[k], stream.rinex[firstRinex + k]),
             qPrintable(rinex[k].join(u'\n') + QStringLiteral("\n---\n") + stream.rinex[firstRinex + k].join(u'\n')));
  }
}

QTEST_GUILESS_MAIN(tst_rtcm2_chain)
#include "tst_rtcm2_chain.moc"
