#include "decoders/RTIGSDecoder.h"
#include "support/fakecaster.h"
#include "support/rtigsencoder.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cmath>

// An RTIGS stream through "kvt -nw" (a real process in the test's temporary HOME) into the
// synchronized ASCII file, from the fake caster directly and relayed by RTKLIB's caster.
namespace {

QString logPath() {
  return QDir::homePath() + QStringLiteral("/kvt.log");
}

QString logText() {
  QFile f(logPath());
  return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
}

void startKvt(QProcess& kvt) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  kvt.setProcessEnvironment(env);
  kvt.start(kvtBinaryPath(), {QStringLiteral("-nw")});
}

// Whole GPS seconds of the system clock (UTC read as GPS time, as kvt does).
quint32 gpsNow() {
  const qint64 ms = QDateTime::currentMSecsSinceEpoch() -
                    QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
  return static_cast<quint32>(ms / 1000);
}

// The ASCII file as epochs of record lines; false when its A/C framing is broken.
bool parseAscii(const QByteArray& text, QList<QList<QByteArray>>& epochs) {
  bool open = false;
  for (const QByteArray& line : text.split('\n')) {
    if (line == "A") {
      if (open) return false;
      open = true;
      epochs.append(QList<QByteArray>());
    } else if (line == "C") {
      if (!open || epochs.last().isEmpty()) return false;
      open = false;
    } else if (!line.isEmpty()) {
      if (!open) return false;
      epochs.last().append(line);
    }
  }
  return !open;
}

bool readAscii(const QString& path, QList<QList<QByteArray>>& epochs) {
  QFile f(path);
  epochs.clear();
  return f.open(QIODevice::ReadOnly) && parseAscii(f.readAll(), epochs);
}

// The line the ASCII output must hold for a record of station staID.
QByteArray asciiLine(const QByteArray& staID, const Observation& o) {
  QString line = QString::asprintf("%s %c%02d %4d %14.7f", staID.constData(), o.satSys, o.satNum,
                                   o.GPSWeek, o.GPSWeeks);
  for (double v : {o.C1, o.C2, o.P1, o.P2, o.L1, o.L2, o.S1, o.S2}) {
    line += QString::asprintf(" %14.3f", v);
  }
  line += QString::asprintf(" %d %d", o.SNR1, o.SNR2);
  return line.toLatin1();
}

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

// The lines of one epoch in the file, in any order of satellites.
QList<QByteArray> sorted(QList<QByteArray> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

class tst_rtigs_chain : public QObject {
  Q_OBJECT

private slots:
  void init() { QFile::remove(logPath()); }

  // Straight from the fake caster, a byte every millisecond, so records arrive in pieces.
  // Every released epoch is in the file with exactly the decoder's values; the
  // satellite without a C/A range is missing and its neighbours are intact.
  void fromFakeCaster() {
    const quint32 t0 = gpsNow() - 40;
    if (t0 % 604800 < 700 || t0 % 604800 > 604800 - 700) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    const int epochs = 14, wait = 2;
    const Stream stream = makeStream("RTIG0", t0, epochs);
    FakeCaster caster;
    caster.setReply("/RTIG0", FakeReply::drip(FakeCaster::icyOk(stream.bytes), 1));
    kvtWriteConfig({"logFile=" + logPath(), "outFile=${HOME}/rtigs.txt",
                    QStringLiteral("waitTime=%1").arg(wait),
                    QStringLiteral("mountPoints=//u:p@127.0.0.1:%1/RTIG0 RTIGS 50.09 8.66 no")
                        .arg(caster.port())});
    QProcess kvt;
    startKvt(kvt);
    const QString out = QDir::homePath() + "/rtigs.txt";
    const int released = epochs - wait;
    QList<QList<QByteArray>> ascii;
    QTRY_VERIFY_WITH_TIMEOUT(readAscii(out, ascii) && ascii.size() >= released, 20000);
    QTest::qWait(300);
    kvt.kill();
    kvt.waitForFinished();
    QVERIFY(readAscii(out, ascii));

    const QString log = logText();
    QVERIFY2(log.contains("Get Data: RTIG0 in RTIGS format"), qPrintable(log));
    QVERIFY2(!log.contains("Wrong observation epoch"), qPrintable(log));
    QCOMPARE(ascii.size(), released);
    for (int e = 0; e < released; ++e) {
      QCOMPARE(ascii[e].size(), e % 2 ? 3 : 4);
      QCOMPARE(sorted(ascii[e]), sorted(stream.lines[e]));
    }
  }

  // Relayed by a real NTRIP caster (RTKLIB str2str), the stream reaches the file unchanged.
  void throughRealCaster() {
    const QString str2str = QStandardPaths::findExecutable(QStringLiteral("str2str"));
    if (str2str.isEmpty()) QFAIL("str2str (Debian package rtklib) is not installed");
    const quint32 t0 = gpsNow() - 30;
    if (t0 % 604800 < 700 || t0 % 604800 > 604800 - 700) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    const int epochs = 24, wait = 2;
    const Stream stream = makeStream("MNT", t0, epochs);
    FakeCaster source;
    source.setReply("/SRC", FakeReply::drip(FakeCaster::icyOk(stream.bytes), 2));
    const int casterPort = FakeCaster::freePort();
    QProcess relay;
    relay.start(str2str, {"-in", QStringLiteral("ntrip://127.0.0.1:%1/SRC").arg(source.port()),
                          "-out", QStringLiteral("ntripc://:%1/MNT").arg(casterPort)});
    QVERIFY(relay.waitForStarted());

    kvtWriteConfig({"logFile=" + logPath(), "outFile=${HOME}/relayed.txt",
                    QStringLiteral("waitTime=%1").arg(wait),
                    QStringLiteral("mountPoints=//127.0.0.1:%1/MNT RTIGS 50.0 8.0 no").arg(casterPort)});
    QProcess kvt;
    startKvt(kvt);
    const QString out = QDir::homePath() + "/relayed.txt";
    const int lastReleased = epochs - 1 - wait;
    const QList<QByteArray> lastLines = sorted(stream.lines[lastReleased]);
    QList<QList<QByteArray>> ascii;
    QTRY_VERIFY_WITH_TIMEOUT(readAscii(out, ascii) && !ascii.isEmpty() && sorted(ascii.last()) == lastLines,
                             25000);
    kvt.kill();
    kvt.waitForFinished();
    relay.kill();
    relay.waitForFinished();

    // Epochs may be missed before kvt is connected to the relay; from there on none is.
    QVERIFY2(ascii.size() >= 8, qPrintable(QString::number(ascii.size())));
    const int first = lastReleased - static_cast<int>(ascii.size()) + 1;
    for (int k = 0; k < ascii.size(); ++k) {
      QCOMPARE(sorted(ascii[k]), sorted(stream.lines[first + k]));
    }
  }
};

QTEST_GUILESS_MAIN(tst_rtigs_chain)
#include "tst_rtigs_chain.moc"
