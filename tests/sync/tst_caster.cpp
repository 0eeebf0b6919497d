#include "core/kvtclock.h"
#include "core/kvtstats.h"
#include "core/kvtconst.h"
#include "core/kvtstreamthread.h"
#include "core/kvtformat2.h"
#include "decoders/RTCM3Decoder.h"
#include "core/kvtutils.h"
#include "stream/kvtgetthread.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/testdata.h"
#include "sync/kvtcaster.h"

#include <QtNetwork>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace {

constexpr int week = 1421;

Observation plain(double secOfWeek, int satNum = 1, char satSys = 'G') {
  Observation obs;
  obs.GPSWeek = week;
  obs.GPSWeeks = secOfWeek;
  obs.satNum = satNum;
  obs.satSys = satSys;
  return obs;
}

Observation* record(double secOfWeek, int satNum = 1, char satSys = 'G') {
  return new Observation(plain(secOfWeek, satNum, satSys));
}

QString asciiPath() {
  return QDir::homePath() + QStringLiteral("/sync.txt");
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The ASCII output in short: markers as they stand, a record line as
// "station satellite second-of-week" (the second without its decimals).
QStringList released() {
  QStringList out;
  const QList<QByteArray> lines = readFile(asciiPath()).split('\n');
  for (const QByteArray& line : lines) {
    if (line.isEmpty()) {
      continue;
    }
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 4) {
      out << QString::fromLatin1(line);
    } else {
      out << QString::fromLatin1(f[0] + ' ' + f[1] + ' ' + f[3].left(f[3].indexOf('.')));
    }
  }
  return out;
}

// A loopback port that was free a moment ago.
int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::AnyIPv4, 0);
  return probe.serverPort();
}

QByteArray image(const Observation& obs) {
  return QByteArray(reinterpret_cast<const char*>(&obs), sizeof(Observation));
}

// What the binary port sends for one epoch.
QByteArray epochBytes(const QList<Observation>& records) {
  QByteArray out("A");
  for (const Observation& obs : records) {
    out += 'B' + image(obs);
  }
  return out + 'C';
}

Observation stamped(Observation obs, const char* staID) {
  std::memset(obs.StatID, 0, sizeof(obs.StatID));
  std::memcpy(obs.StatID, staID, qMin<size_t>(std::strlen(staID), 20));
  return obs;
}

// A stream as the synchronizer sees it, without a connection of its own: the test says
// whether it is connected and when it fails.
class StubStream : public kvtStreamThread {
public:
  explicit StubStream(const QByteArray& name) : name(name) {}
  QByteArray staID() const override { return name; }
  void stop() override {}
  void finishOutputs() override {}
  bool connected() const override { return up.load(); }
  void fail() { emit error(name); }
  std::atomic<bool> up{true};

private:
  QByteArray name;
};
// A full observation of one signal per entry of sigs: "1C" code, phase, Doppler, strength
// (0: absent), lock time (-1 not told) and half-cycle flag.
struct SignalValues {
  const char* type;
  double code, phase, doppler, snr, lockTime;
  bool halfCycle;
};
kvtSatObs fullObs(char sys, int num, int gpsWeek, double sow, std::initializer_list<SignalValues> sigs,
                  int channel = -100) {
  kvtSatObs o;
  o.satSys = sys;
  o.satNum = num;
  o.gloChannel = channel;
  o.GPSWeek = gpsWeek;
  o.GPSWeeks = sow;
  for (const SignalValues& v : sigs) {
    kvtSignal& s = o.sig[o.numSignals++];
    s = kvtSignal{};
    s.rnxType[0] = v.type[0];
    s.rnxType[1] = v.type[1];
    s.hasCode = v.code != 0;
    s.code = v.code;
    s.hasPhase = v.phase != 0;
    s.phase = v.phase;
    s.hasDoppler = v.doppler != 0;
    s.doppler = v.doppler;
    s.hasSnr = v.snr != 0;
    s.snr = v.snr;
    s.lockTime = v.lockTime;
    s.halfCycle = v.halfCycle;
  }
  return o;
}

// A stream's blocks of full observations, one block per epoch, as format 2 records.
QList<QByteArray> fullBlocks(const QList<kvtSatObs>& sats) {
  kvtFormat2Records maker;
  QList<QByteArray> blocks;
  qint64 lastMs = -1;
  for (const kvtSatObs& o : sats) {
    const qint64 ms = qint64(o.GPSWeek) * 604800000LL + std::llround(o.GPSWeeks * 1000.0);
    if (ms != lastMs || blocks.isEmpty()) blocks << QByteArray();
    lastMs = ms;
    maker.append(o, blocks.last());
  }
  return blocks;
}

// The standalone example client of the binary port, fed with bytes on its standard input:
// what it prints.
QByteArray format2ClientPrints(const QByteArray& bytes) {
#ifdef KVT_FORMAT2_CLIENT
  QProcess client;
  client.start(QStringLiteral(KVT_FORMAT2_CLIENT), {QStringLiteral("-")});
  if (!client.waitForStarted(5000)) return "not started";
  client.write(bytes);
  client.closeWriteChannel();
  if (!client.waitForFinished(20000) || client.exitCode() != 0) return "failed: " + client.readAllStandardError();
  return client.readAllStandardOutput();
#else
  Q_UNUSED(bytes);
  return "no client built";
#endif
}

}  // namespace

Q_DECLARE_METATYPE(kvtSatObs)

class tst_caster : public QObject {
  Q_OBJECT

private slots:
  void init() { QFile::remove(asciiPath()); }

  // One record line per row, released by a record one second later.
  void recordLine_data() {
    QTest::addColumn<QByteArray>("staID");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("length");
    const QByteArray zero("          0.000");  // separator + 0.000 in a field of 14

    QTest::newRow("GPS, all zero") << QByteArray("ABCD0")
                                   << "ABCD0 G05 1421 345600.0000000" + zero.repeated(8) + " 0 0"
                                   << 153;
    QTest::newRow("GLONASS with values")
        << QByteArray("GLO1")
        << QByteArray("GLO1 R07 1421     12.5000000   21000000.123          0.000   21000001.500"
                      "         -0.250 -110356789.124 123456789012.500         45.250          0.000"
                      " 7 -1")
        << -1;
    QTest::newRow("huge and not a number")
        << QByteArray("HUGE")
        << "HUGE G05 1421 345600.0000000 100000000000000000000.000" + zero.repeated(6) +
               "            nan 0 0"
        << -1;
    QTest::newRow("25-character name")
        << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXY")
        << "ABCDEFGHIJKLMNOPQRST G123 1421 345600.0000000" + zero.repeated(8) + " 0 0" << -1;
  }
  void recordLine() {
    QFETCH(QByteArray, staID);
    QFETCH(QByteArray, expected);
    QFETCH(int, length);
    kvtWriteConfig({"waitTime=1"});
    kvtCaster caster(asciiPath(), 0);

    Observation* obs;
    if (QByteArray(QTest::currentDataTag()).startsWith("GLONASS")) {
      obs = record(12.5, 7, 'R');
      obs->C1 = 21000000.1234;
      obs->P1 = 21000001.5;
      obs->P2 = -0.25;
      obs->L1 = -110356789.1239;
      obs->L2 = 123456789012.5;
      obs->S1 = 45.25;
      obs->SNR1 = 7;
      obs->SNR2 = -1;
    } else {
      obs = record(345600.0, staID.size() > 20 ? 123 : 5);
      if (QByteArray(QTest::currentDataTag()).startsWith("huge")) {
        obs->C1 = 1e20;
        obs->S2 = std::numeric_limits<double>::quiet_NaN();
      }
    }
    const double next = obs->GPSWeeks + 1;
    caster.newObs(staID, true, obs);
    caster.newObs("NEXT", true, record(next));

    const QList<QByteArray> lines = readFile(asciiPath()).split('\n');
    QCOMPARE(lines, (QList<QByteArray>{"A", expected, "C", ""}));
    if (length > 0) {
      QCOMPARE(lines.at(1).size(), length);
    }
  }

  // One stream at 1 Hz: epoch s0 is released by the record at s0 + wait, never earlier.
  void waitTime_data() {
    QTest::addColumn<QString>("waitTime");
    QTest::addColumn<int>("wait");
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("3") << "3" << 3;
    QTest::newRow("0") << "0" << 1;
    QTest::newRow("negative") << "-4" << 1;
    QTest::newRow("text") << "soon" << 1;
  }
  void waitTime() {
    QFETCH(QString, waitTime);
    QFETCH(int, wait);
    kvtWriteConfig({"waitTime=" + waitTime});
    kvtCaster caster(asciiPath(), 0);
    const int s0 = 1000;
    QStringList expected;
    for (int k = 0; k <= 5; ++k) {
      caster.newObs("S", true, record(s0 + k));
      if (k - wait >= 0) {
        expected << "A" << QStringLiteral("S G01 %1").arg(s0 + k - wait) << "C";
      }
      QCOMPARE(released(), expected);
    }
  }

  // Records for epochs at or behind the release frontier go without output.
  void lateRecordsAreDropped() {
    kvtWriteConfig({"waitTime=2", "outFile=" + asciiPath()});
    kvtCaster caster(asciiPath(), 0);
    QSignalSpy messages(&caster, &kvtCaster::newMessage);
    // The streams' own counts of epochs thrown away (shown per stream by the status).
    const auto y = kvtStats::addStream("Y");
    const auto z = kvtStats::addStream("Z");
    const auto unregister = qScopeGuard([&] {
      kvtStats::removeStream(y);
      kvtStats::removeStream(z);
    });
    const int s0 = 2000;
    caster.newObs("X", true, record(s0));
    caster.newObs("Y", true, record(s0 - 3));  // below the very first epoch
    caster.newObs("X", true, record(s0 + 3));  // releases s0 .. s0+1
    caster.newObs("Z", true, record(s0 + 1));  // at lastDumpedSecond
    caster.newObs("Z", true, record(s0 + 2));  // still in time
    caster.newObs("X", true, record(s0 + 10));
    QCOMPARE(released(), (QStringList{"A", "X G01 2000", "C", "A", "Z G01 2002", "C", "A",
                                      "X G01 2003", "C"}));
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).at(0).toByteArray(), QByteArray("Y: old epoch 1997 thrown away"));
    QCOMPARE(messages.at(1).at(0).toByteArray(), QByteArray("Z: old epoch 2001 thrown away"));
    QCOMPARE(y->lateEpochs.load(), qint64(1));
    QCOMPARE(z->lateEpochs.load(), qint64(1));
  }

  // Whether a late record is said follows the outputs the synchronizer was made with; the
  // file is not read again for it ("outPort=0" written out is no output).
  void lateMessage_data() {
    QTest::addColumn<QString>("outFile");
    QTest::addColumn<int>("port");
    QTest::addColumn<QStringList>("configAfter");
    QTest::addColumn<bool>("firstObs");
    QTest::addColumn<bool>("reported");
    QTest::newRow("ASCII file") << "/nonexistent/out.txt" << 0 << QStringList() << true << true;
    QTest::newRow("port only") << QString() << freePort() << QStringList() << true << true;
    QTest::newRow("no outputs") << QString() << 0 << QStringList() << true << false;
    QTest::newRow("no outputs, file edited later")
        << QString() << 0 << QStringList{"outFile=/nonexistent/out.txt", "outPort=2101"} << true << false;
    QTest::newRow("not first of block") << QString() << freePort() << QStringList() << false << false;
  }
  void lateMessage() {
    QFETCH(QString, outFile);
    QFETCH(int, port);
    QFETCH(QStringList, configAfter);
    QFETCH(bool, firstObs);
    QFETCH(bool, reported);
    kvtWriteConfig({"waitTime=2", QStringLiteral("outPort=%1").arg(port)});
    kvtCaster caster(outFile, port);
    QSignalSpy messages(&caster, &kvtCaster::newMessage);
    caster.newObs("FIRST", true, record(345610.0));
    kvtWriteConfig(configAfter + QStringList{"waitTime=2"});
    caster.newObs("LATE", firstObs, record(345599.6));
    if (reported) {
      QCOMPARE(messages.size(), 1);
      QCOMPARE(messages.at(0).at(0).toByteArray(),
               QByteArray("LATE: old epoch 345600 thrown away"));
    } else {
      QCOMPARE(messages.size(), 0);
    }
  }

  // Within an epoch the newest record goes first; equal records are all kept.
  void orderWithinEpoch() {
    kvtWriteConfig({"waitTime=1"});
    kvtCaster caster(asciiPath(), 0);
    caster.newObs("a", true, record(500, 1));
    caster.newObs("b", true, record(500, 2));
    caster.newObs("b", false, record(500, 2));
    caster.newObs("c", true, record(500.4, 3));
    caster.newObs("a", true, record(501, 1));
    QCOMPARE(released(), (QStringList{"A", "c G03 500", "b G02 500", "b G02 500", "a G01 500", "C"}));
  }

  // An epoch whose wait has passed is released by the clock, without a newer record: the
  // last epoch before a silence is not held. After the silence the release frontier
  // stands at the newest epoch seen, so a stream that comes back is not late.
  void releaseByTheClock() {
    kvtWriteConfig({"waitTime=1", "outFile=" + asciiPath()});
    kvtCaster caster(asciiPath(), 0);
    QSignalSpy messages(&caster, &kvtCaster::newMessage);
    QElapsedTimer elapsed;
    elapsed.start();
    caster.newObs("S", true, record(700, 1));
    caster.newObs("S", true, record(700, 2));
    QCOMPARE(released(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(released(), (QStringList{"A", "S G02 700", "S G01 700", "C"}), 10000);
    QVERIFY2(elapsed.elapsed() >= 900, qPrintable(QString::number(elapsed.elapsed())));

    QTest::qWait(1500);  // a quiet moment, longer than the wait
    caster.newObs("T", true, record(701, 3));
    QTRY_COMPARE_WITH_TIMEOUT(released(), (QStringList{"A", "S G02 700", "S G01 700", "C", "A", "T G03 701", "C"}), 10000);
    QCOMPARE(messages.size(), 0);
  }

  // Without release by the clock only a newer record releases an epoch, or the word that a
  // record of a newer epoch is on its way behind every record filed (not before any record,
  // not for an epoch far ahead of the clock, never back).
  void releaseByRecordsOnly() {
    kvtWriteConfig({"waitTime=1"});
    kvtCaster caster(asciiPath(), 0);
    caster.setClockRelease(false);
    const auto epoch = [](double sec) { return plain(sec).wholeSecondEpoch(); };
    caster.newerEpochArrived(epoch(905));
    caster.newObs("S", true, record(900, 1));
    QTest::qWait(1800);
    QCOMPARE(released(), QStringList());
    caster.newObs("S", true, record(901, 1));
    QCOMPARE(released(), (QStringList{"A", "S G01 900", "C"}));

    caster.newerEpochArrived(epoch(901) + 604800L * 2000);  // decades ahead
    caster.newerEpochArrived(epoch(900));
    QCOMPARE(caster.releasedThrough(), epoch(900));
    caster.newerEpochArrived(epoch(902));
    QCOMPARE(released(), (QStringList{"A", "S G01 900", "C", "A", "S G01 901", "C"}));
    caster.newObs("S", true, record(902, 2));  // its epoch stays open until a newer one
    QCOMPARE(caster.releasedThrough(), epoch(901));
  }

  // A block is filed whole before anything is released, so a record behind a newer one
  // in the same block is in time; late records of a block are reported once, with the
  // second of the first one late.
  void blocks() {
    kvtWriteConfig({"waitTime=1", "outFile=" + asciiPath()});
    kvtCaster caster(asciiPath(), 0);
    QSignalSpy messages(&caster, &kvtCaster::newMessage);
    caster.newObs("A", QList<Observation*>{record(800, 1), record(800, 2)});
    caster.newObs("B", QList<Observation*>{record(801, 5), record(800, 6), record(801, 7)});
    QCOMPARE(released(), (QStringList{"A", "B G06 800", "A G02 800", "A G01 800", "C"}));
    caster.newObs("C", QList<Observation*>{record(802, 8), record(800, 9), record(799, 10),
                                           record(801, 11)});
    QCOMPARE(released(), (QStringList{"A", "B G06 800", "A G02 800", "A G01 800", "C", "A",
                                      "C G11 801", "B G07 801", "B G05 801", "C"}));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).at(0).toByteArray(), QByteArray("C: old epoch 800 thrown away"));
  }

  // A stream whose epochs run far ahead of the clock, before or after the others have
  // begun, moves the release of no other stream: the stream that keeps time (18 s ahead
  // of the clock, as GPS time is of UTC) loses no record. The records ahead go nowhere and
  // are said once, then once a minute with the count of those thrown away since.
  void streamAheadOfTheClock_data() {
    QTest::addColumn<int>("ahead");  // of the stream that keeps time
    QTest::addColumn<bool>("aheadFirst");
    QTest::addColumn<bool>("minutePasses");
    QTest::newRow("ten minutes, after the others") << 600 << false << true;
    QTest::newRow("ten minutes, first of all") << 600 << true << true;
    QTest::newRow("just beyond the bound") << int(kvtCaster::maxAheadSeconds) - 18 + 1 << true << false;
  }
  void streamAheadOfTheClock() {
    QFETCH(int, ahead);
    QFETCH(bool, aheadFirst);
    QFETCH(bool, minutePasses);
    kvtWriteConfig({"waitTime=1", "outFile=" + asciiPath()});
    const int s0 = 345600;
    const QDateTime clock = dateAndTimeFromGPSweek(week, s0 - 18);
    kvtClock::setFixed(clock);
    QStringList expected;
    QStringList messages;
    const auto h = kvtStats::addStream("H");
    const auto unregister = qScopeGuard([&] { kvtStats::removeStream(h); });
    {
      kvtCaster caster(asciiPath(), 0);
      QSignalSpy said(&caster, &kvtCaster::newMessage);
      for (int k = 0; k < 6; ++k) {
        const auto sendAhead = [&] {
          caster.newObs("H", QList<Observation*>{record(s0 + ahead + k, 7), record(s0 + ahead + k, 8)});
        };
        if (aheadFirst) {
          sendAhead();
        }
        caster.newObs("G", QList<Observation*>{record(s0 + k, 1), record(s0 + k, 2)});
        if (!aheadFirst) {
          sendAhead();
        }
        if (k == 3 && minutePasses) {
          kvtClock::setFixed(clock.addSecs(kvtCaster::aheadReportMs / 1000));
        }
        expected << "A" << QStringLiteral("G G02 %1").arg(s0 + k) << QStringLiteral("G G01 %1").arg(s0 + k)
                 << "C";
      }
      caster.stopAndRelease();
      for (const QList<QVariant>& m : std::as_const(said)) {
        messages << m.at(0).toString();
      }
    }
    kvtClock::reset();
    QCOMPARE(released(), expected);
    // The clock moved on by a minute with the fourth epoch: the first line, then one for
    // the records since (the clock's minute also moves the bound, which all stay beyond).
    const QString line = QStringLiteral("H: %1 records more than %2 s ahead of the clock thrown away "
                                        "(newest epoch %3, week %4)");
    QStringList lines{line.arg(2).arg(kvtCaster::maxAheadSeconds).arg(s0 + ahead).arg(week)};
    if (minutePasses) {
      lines << line.arg(8).arg(kvtCaster::maxAheadSeconds).arg(s0 + ahead + 4).arg(week);
    }
    QCOMPARE(messages, lines);
    QCOMPARE(h->aheadRecords.load(), qint64(12));  // each counted, said or not
  }

  // Blocks handed over from many threads at once all reach the synchronizer, each
  // stream's blocks and records in the order they were handed over.
  void blocksFromThreads() {
    kvtWriteConfig({"waitTime=1"});
    kvtCaster caster(asciiPath(), 0);
    QHash<QByteArray, QList<int>> filed;  // station -> satellite numbers as filed
    int count = 0;
    caster.setRecordSink([&filed, &count](Observation* obs) {
      filed[QByteArray(obs->StatID)].append(obs->satNum);
      ++count;
      delete obs;
    });
    constexpr int threads = 8;
    constexpr int blocks = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&caster, t] {
        const QByteArray staID = "T" + QByteArray::number(t);
        for (int b = 0; b < blocks; ++b) {
          caster.queueObs(staID, QList<Observation*>{record(1000 + b, 2 * b), record(1000 + b, 2 * b + 1)});
        }
      });
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
    QTRY_COMPARE(count, threads * blocks * 2);
    QList<int> inOrder;
    for (int n = 0; n < 2 * blocks; ++n) {
      inOrder << n;
    }
    QCOMPARE(filed.size(), threads);
    for (auto it = filed.cbegin(); it != filed.cend(); ++it) {
      QCOMPARE(it.value(), inOrder);
    }
  }

  // Blocks still waiting for the synchronizer's thread when the run stops are written.
  void blocksWaitingAtStop() {
    kvtWriteConfig({"waitTime=5"});
    kvtCaster caster(asciiPath(), 0);
    std::thread worker([&caster] {
      caster.queueObs("S", QList<Observation*>{record(900, 1), record(900, 2)});
      caster.queueObs("S", QList<Observation*>{record(901, 3)});
    });
    worker.join();
    caster.stopAndRelease();  // no event loop ran in between
    QCOMPARE(released(), (QStringList{"A", "S G02 900", "S G01 900", "C", "A", "S G03 901", "C"}));
  }

  // Sampling keeps whole epochs whose whole-second epoch, weeks included, is a multiple.
  void sampling_data() {
    QTest::addColumn<int>("interval");
    QTest::newRow("5") << 5;
    QTest::newRow("11, weeks count") << 11;  // 604800 is no multiple of 11
  }
  void sampling() {
    QFETCH(int, interval);
    kvtWriteConfig({"waitTime=1", QStringLiteral("rnxSampl=%1").arg(interval)});
    kvtCaster caster(asciiPath(), 0);
    QStringList expected;
    for (int s = 100; s <= 125; ++s) {
      caster.newObs("P", true, record(s, 1));
      caster.newObs("Q", true, record(s, 2));
      if (s < 125 && (long(week) * 604800 + s) % interval == 0) {
        expected << "A" << QStringLiteral("Q G02 %1").arg(s) << QStringLiteral("P G01 %1").arg(s)
                 << "C";
      }
    }
    QVERIFY(expected.size() >= 8);
    QCOMPARE(released(), expected);
  }

  void appendRule_data() {
    QTest::addColumn<QString>("rnxAppend");
    QTest::addColumn<bool>("kept");
    QTest::newRow("2 appends") << "2" << true;
    QTest::newRow("1 replaces") << "1" << false;
    QTest::newRow("absent replaces") << "" << false;
  }
  void appendRule() {
    QFETCH(QString, rnxAppend);
    QFETCH(bool, kept);
    {
      QFile old(asciiPath());
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("A\nOLD G01 1421      5.0000000\nC\n");
    }
    kvtWriteConfig({"waitTime=1", "rnxAppend=" + rnxAppend});
    kvtCaster caster(QStringLiteral("${HOME}/sync.txt"), 0);
    caster.newObs("S", true, record(10));
    caster.newObs("S", true, record(11));
    QStringList expected{"A", "S G01 10", "C"};
    if (kept) {
      expected = QStringList{"A", "OLD G01 5", "C"} + expected;
    }
    QCOMPARE(released(), expected);
  }

  // A continued file is cut back to its last whole epoch before the next one is written
  // (a process that died in mid-write); a file whose end cannot be made out within the
  // bounded tail, or that holds text no epoch begins with, is left as it is and not written.
  void continuedFile_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("kept");  // -1: not written to
    const QByteArray whole("A\nHEAL0 G03 2452 151496.0000000\nC\n");
    QByteArray bigEpoch("A\n");
    const QByteArray line = "HEAL0 G03 2452 151497.0000000" + QByteArray(120, ' ') + "0 0\n";
    while (bigEpoch.size() < 3 * 1024 * 1024) {
      bigEpoch += line;
    }
    QTest::newRow("empty") << QByteArray() << qint64(0);
    QTest::newRow("whole") << whole << qint64(whole.size());
    QTest::newRow("cut record") << whole + "A\nHEAL0 G03 2452 151497.0000000   20" << qint64(whole.size());
    QTest::newRow("cut C line") << whole + "A\nHEAL0 G03 2452 151497.0000000\nC" << qint64(whole.size());
    QTest::newRow("cut after A") << whole + "A" << qint64(whole.size());
    QTest::newRow("only a cut epoch") << QByteArray("A\nHEAL0 G03 2452 1514") << qint64(0);
    QTest::newRow("cut epoch of megabytes") << whole + bigEpoch << qint64(whole.size());
    QTest::newRow("no epoch end in the bounded tail")
        << whole + bigEpoch.repeated(6) << qint64(-1);
    QTest::newRow("foreign text") << QByteArray("notes\n") << qint64(-1);
    QTest::newRow("text behind the last epoch") << whole + "notes\n" << qint64(-1);
  }
  void continuedFile() {
    QFETCH(QByteArray, content);
    QFETCH(qint64, kept);
    {
      QFile old(asciiPath());
      QVERIFY(old.open(QIODevice::WriteOnly));
      QCOMPARE(old.write(content), content.size());
    }
    kvtWriteConfig({"waitTime=1", "rnxAppend=2"});
    {
      kvtCaster caster(asciiPath(), 0);
      caster.newObs("S", true, record(10));
      caster.newObs("S", true, record(11));
    }
    const QByteArray text = readFile(asciiPath());
    if (kept < 0) {
      QVERIFY(text == content);
      return;
    }
    QVERIFY(text.startsWith(content.left(kept)));
    QCOMPARE(text.mid(kept).left(2), QByteArray("A\n"));
    QList<QList<QByteArray>> epochs;
    QVERIFY(parseAscii(text, epochs));
    QCOMPARE(epochs.last().size(), 1);
    QVERIFY(epochs.last().first().startsWith("S G01 1421     10.0000000"));
  }

  // One writer per ASCII file: a second one is refused and leaves the file whole, also when
  // it would empty the file; once the first has closed it, the file can be taken.
  void secondWriterRefused() {
    kvtWriteConfig({"waitTime=1"});
    auto first = std::make_unique<kvtCaster>(asciiPath(), 0);
    first->newObs("ONE", true, record(10));
    first->newObs("ONE", true, record(11));
    {
      kvtCaster second(asciiPath(), 0);
      second.newObs("TWO", true, record(20));
      second.newObs("TWO", true, record(21));
    }
    first->newObs("ONE", true, record(12));
    QCOMPARE(released(), (QStringList{"A", "ONE G01 10", "C", "A", "ONE G01 11", "C"}));
    first.reset();
    kvtCaster third(asciiPath(), 0);
    third.newObs("THREE", true, record(30));
    third.newObs("THREE", true, record(31));
    QCOMPARE(released(), (QStringList{"A", "THREE G01 30", "C"}));
  }

  // A reload's new outputs: the port kept keeps its client, the held epochs go on to the
  // outputs, a new file gets the epochs from then on; an epoch begun before an output was
  // there is left out of it whole, never written in part.
  void reconfigureKeepsWhatDidNotChange() {
    kvtWriteConfig({"waitTime=1"});
    const int port = freePort();
    kvtCaster caster(QString(), port);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);

    caster.newObs("S", true, record(10));
    caster.reconfigure(QString(), port);  // nothing changed
    caster.newObs("S", true, record(11));  // releases 10
    caster.reconfigure(asciiPath(), port);  // a file is added; 11 is held
    caster.newObs("S", true, record(12));  // releases 11
    kvtWriteConfig({"waitTime=2"});
    caster.reconfigure(asciiPath(), port);
    caster.newObs("S", true, record(13));  // 12 is held for two seconds now
    caster.newObs("S", true, record(14));  // releases 12
    QByteArray got;
    const QByteArray expected =
        epochBytes({stamped(plain(10), "S")}) + epochBytes({stamped(plain(11), "S")}) +
        epochBytes({stamped(plain(12), "S")});
    QTRY_VERIFY((got += client.readAll()).size() >= expected.size());
    QCOMPARE(got, expected);
    QCOMPARE(released(), (QStringList{"A", "S G01 11", "C", "A", "S G01 12", "C"}));
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);

    // Outputs added while an epoch is being filed: that epoch is in neither of them.
    QFile::remove(asciiPath());
    caster.reconfigure(QString(), 0);
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);  // the port is gone
    caster.newObs("S", true, record(15));  // releases 13, to no output
    caster.reconfigure(asciiPath(), 0);
    caster.newObs("S", false, record(15, 2));
    caster.newObs("S", true, record(16));  // releases 14
    caster.newObs("S", true, record(17));  // releases 15
    caster.newObs("S", true, record(18));  // releases 16
    // 14 was filed whole while the port was open; 15 began before the file was there.
    QCOMPARE(released(), (QStringList{"A", "S G01 14", "C", "A", "S G01 16", "C"}));
  }

  // Release at completeness, step by step. "A 10 9": station A hands over a block with a
  // record of second 10 (its satellite the station's letter) and says it has delivered
  // every epoch through second 9 whole ("-" for no record, no word); "B down", "B up",
  // "B fails", "B removed" (a reload that drops its entry): its stream's state; "=10": released through second 10 now. The release by
  // the clock is off, so that only records and words decide. waitTime 2.
  void completion_data() {
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("out");  // the ASCII file in the end, where it matters
    QTest::newRow("an epoch goes once every station has told it whole")
        << "complete"
        << QStringList{"A 10 9", "B 10 9", "=9", "A 11 11", "=9", "B 11 11", "=11", "B 12 12", "A 12 12", "=12"}
        << QStringList{"A", "B G02 10", "A G01 10", "C", "A", "B G02 11", "A G01 11", "C",
                       "A", "A G01 12", "B G02 12", "C"};
    QTest::newRow("the wait rule hears no word")
        << "wait" << QStringList{"A 10 10", "B 10 10", "A 11 11", "B 11 11", "=9", "A 12 12", "=10"}
        << QStringList{"A", "B G02 10", "A G01 10", "C"};
    // A stream that tells no end of its epochs (RTCM 2) holds every epoch to the wait.
    QTest::newRow("a station without a word holds to the wait")
        << "complete" << QStringList{"A 10 9", "R 10 -", "A 11 11", "R 11 -", "=9", "A 12 12", "=10", "R 12 -", "=10"}
        << QStringList();
    QTest::newRow("a late station holds at most the wait, then is in time again")
        << "complete"
        << QStringList{"A 10 9", "B 10 9", "A 11 11", "A 12 12", "=10", "B 11 11", "=11", "B 12 12", "=12"}
        << QStringList{"A", "B G02 10", "A G01 10", "C", "A", "B G02 11", "A G01 11", "C",
                       "A", "B G02 12", "A G01 12", "C"};
    // Expected for the "waitTime" epochs after its last record, no longer.
    QTest::newRow("a station gone quiet holds only the wait's epochs")
        << "complete"
        << QStringList{"A 10 9", "B 10 9", "A 11 10", "B 11 10", "=10", "A 12 12", "=10", "A 13 13", "=11",
                       "A 14 14", "=12", "A 15 15", "=15"}
        << QStringList();
    QTest::newRow("a station that reconnects holds nothing meanwhile")
        << "complete" << QStringList{"A 10 9", "B 10 9", "A 11 11", "B 11 11", "=11", "B down", "A 12 12", "=12",
                                     "A 13 13", "=13", "B up", "B 14 13", "A 14 14", "=13", "B 15 15", "A 15 15", "=15"}
        << QStringList();
    QTest::newRow("a station that fails for good holds nothing")
        << "complete" << QStringList{"A 10 9", "B 10 9", "A 11 11", "=9", "B fails", "=11"} << QStringList();
    QTest::newRow("a station a reload removes holds nothing")
        << "complete" << QStringList{"A 10 9", "B 10 9", "A 11 11", "=9", "B removed", "=11"} << QStringList();
    QTest::newRow("a new station holds the epoch of its records")
        << "complete" << QStringList{"A 10 9", "A 11 10", "A 12 12", "=12", "N 13 12", "A 13 13", "=12", "N 14 13", "=13"}
        << QStringList();
    // Five epochs of a 5 Hz stream make one whole second: out when its last is told.
    QTest::newRow("epochs of a faster stream go out with their second")
        << "complete" << QStringList{"A 9.6 9", "A 9.8 9", "A 10 9", "A 10.2 9", "=9", "A 10.4 10", "=10"}
        << QStringList{"A", "A G01 10", "A G01 10", "A G01 10", "A G01 9", "A G01 9", "C"};
    // A word for seconds beyond every record filed releases nothing ahead of them.
    QTest::newRow("never beyond the newest record")
        << "complete" << QStringList{"A 10 9", "A 11 10", "A 12 20", "=12", "B 13 12", "=12", "B - 13", "=13"}
        << QStringList();
    QTest::newRow("a record after its station told the epoch whole is late")
        << "complete" << QStringList{"A 10 9", "A 11 11", "=11", "A 11 11", "A 12 12", "=12"}
        << QStringList{"A", "A G01 10", "C", "A", "A G01 11", "C", "A", "A G01 12", "C"};
  }
  void completion() {
    QFETCH(QString, rule);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, out);
    kvtWriteConfig({"waitTime=2", "epochRelease=" + rule});
    kvtCaster caster(asciiPath(), 0);
    caster.setClockRelease(false);
    QHash<QString, StubStream*> streams;
    for (const QString& step : steps) {
      const QString name = step.section(' ', 0, 0);
      if (!name.startsWith('=') && !streams.contains(name)) {
        streams.insert(name, new StubStream(name.toLatin1()));
        caster.addGetThread(streams.value(name));
      }
    }
    const long week0 = long(week) * 604800L;
    for (const QString& step : steps) {
      const QStringList f = step.split(' ');
      if (f[0].startsWith('=')) {
        QVERIFY2(caster.releasedThrough() - week0 == f[0].mid(1).toLong(),
                 qPrintable(step + ": released through " + QString::number(caster.releasedThrough() - week0)));
        continue;
      }
      StubStream* stream = streams.value(f[0]);
      if (f[1] == "down" || f[1] == "up") {
        stream->up = f[1] == "up";
        continue;
      }
      if (f[1] == "fails") {
        stream->fail();
        continue;
      }
      if (f[1] == "removed") {
        caster.removeGetThreads({stream});
        streams.remove(f[0]);
        continue;
      }
      QList<Observation*> block;
      if (f[1] != "-") block << record(f[1].toDouble(), f[0].at(0).toLatin1() - 'A' + 1);
      caster.newObs(f[0].toLatin1(), block, f[2] == "-" ? 0 : plain(f[2].toDouble()).wholeSecondEpoch());
    }
    if (!out.isEmpty()) QCOMPARE(released(), out);
  }

  // The threads' failures: how many streams are left, and at the last one the end signal.
  void stationFailures() {
    kvtWriteConfig({});
    kvtCaster caster(QString(), 0);
    QSignalSpy messages(&caster, &kvtCaster::newMessage);
    QSignalSpy ended(&caster, &kvtCaster::getThreadErrors);
    auto* single = new kvtGetThread(QUrl("//127.0.0.1:1/SINGLE"), "RTCM_3.0", "", "", "no", 0);
    auto* shared1 = new kvtGetThread(QUrl("//127.0.0.1:1/SHARED"), "RTCM_3.0", "", "", "no", 1);
    auto* shared2 = new kvtGetThread(QUrl("//127.0.0.1:2/SHARED"), "RTCM_3.0", "", "", "no", 2);
    for (kvtGetThread* t : {single, shared1, shared2}) {
      caster.addGetThread(t);
    }
    QCOMPARE(caster.numStations(), 3);

    emit shared1->error("SHARED");  // removes both entries of the shared name
    QCOMPARE(caster.numStations(), 1);
    QCOMPARE(ended.size(), 0);
    emit single->error("SINGLE");
    QCOMPARE(caster.numStations(), 0);
    QCOMPARE(ended.size(), 1);
    emit shared2->error("SHARED");  // a further report repeats the end
    QCOMPARE(ended.size(), 2);

    QList<QByteArray> texts;
    for (const QList<QVariant>& m : std::as_const(messages)) {
      texts << m.at(0).toByteArray();
    }
    QCOMPARE(texts, (QList<QByteArray>{"SHARED: stream ended for good, 1 stream left",
                                       "SINGLE: stream ended for good, 0 streams left",
                                       "No stream left: every stream has failed for good",
                                       "SHARED: stream ended for good, 0 streams left",
                                       "No stream left: every stream has failed for good"}));
  }

  // Streams taken out by a reload are no failures: no end signal, and the entry of another
  // stream is left alone, also when the one taken out had failed before.
  void removedThreadsAreNoFailure() {
    kvtWriteConfig({});
    kvtCaster caster(QString(), 0);
    QSignalSpy ended(&caster, &kvtCaster::getThreadErrors);
    auto* one = new kvtGetThread(QUrl("//127.0.0.1:1/ONE"), "RTCM_3.0", "", "", "no", 0);
    auto* failed = new kvtGetThread(QUrl("//127.0.0.1:1/TWO"), "RTCM_3.0", "", "", "no", 1);
    auto* other = new kvtGetThread(QUrl("//127.0.0.1:1/OTHER"), "RTCM_3.0", "", "", "no", 2);
    for (kvtGetThread* t : {one, failed, other}) {
      caster.addGetThread(t);
    }
    emit failed->error("TWO");
    QCOMPARE(caster.numStations(), 2);
    caster.removeGetThreads({failed});
    QCOMPARE(caster.numStations(), 2);
    QPointer<kvtGetThread> gone(one);
    caster.removeGetThreads({one, one});
    QVERIFY(gone.isNull());
    QCOMPARE(caster.numStations(), 1);
    QCOMPARE(ended.size(), 0);
    emit other->error("OTHER");
    QCOMPARE(ended.size(), 1);
  }

  // Pending records, also those still queued for delivery, go without output (and under
  // the sanitizer build without a leak).
  void destructionDropsPendingRecords() {
    kvtWriteConfig({"waitTime=3"});
    {
      kvtCaster caster(asciiPath(), 0);
      caster.newObs("S", true, record(10));
      caster.newObs("S", true, record(11));
      QMetaObject::invokeMethod(&caster, "newObs", Qt::QueuedConnection,
                                Q_ARG(QByteArray, "S"), Q_ARG(bool, true),
                                Q_ARG(Observation*, record(20)));
    }
    QCOMPARE(readFile(asciiPath()), QByteArray());
  }

  // Destroying the synchronizer ends its threads at once, whether a thread waits for data
  // (20 s time-out) or sits in a reconnection pause.
  void destructionStopsRunningThreads() {
    kvtWriteConfig({});
    FakeCaster caster;
    caster.setReply("/QUIET", FakeReply::send(FakeCaster::icyOk()));  // accepted, then silent
    caster.setReply("/GONE", FakeReply::send(QByteArray(), true));     // closed at once: retries
    // The first retry comes at once, the next pause lasts its full seconds.
    auto pausesAsked = std::make_shared<std::atomic<int>>(0);
    kvtClock::setPauseHook([pausesAsked](int seconds) { return (*pausesAsked)++ == 0 ? 0 : seconds * 1000; });
    auto sync = std::make_unique<kvtCaster>(QString(), 0);
    QList<QPointer<kvtGetThread>> threads;
    int iMount = 0;
    for (const char* path : {"/QUIET", "/GONE"}) {
      auto* t = new kvtGetThread(caster.url(path), "RTCM_3.0", "0", "0", "no", iMount++);
      sync->addGetThread(t);
      t->start();
      threads << t;
    }
    QVERIFY(caster.waitForRequests(3, 10000));  // /GONE has been retried: it is in a pause
    QElapsedTimer timer;
    timer.start();
    sync.reset();
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    kvtClock::setPauseHook(nullptr);
    for (const QPointer<kvtGetThread>& t : threads) {
      QVERIFY(t.isNull());  // deleted with the synchronizer
    }
  }

  // A real client on the loopback parses A, B + image, C and compares every byte.
  void binaryFraming() {
    kvtWriteConfig({"waitTime=1"});
    const int port = freePort();
    kvtCaster caster(QString(), port);
    QTcpSocket early;
    early.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(early.waitForConnected(5000));
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);

    Observation* gps = record(345600.0, 5);
    gps->C1 = 20000000.5;
    gps->SNR1 = 7;
    Observation* glo = record(345600.2, 21, 'R');
    glo->L2 = -123.25;
    std::memset(glo->StatID, 'x', sizeof(glo->StatID));  // the stamp replaces every byte
    const Observation gpsCopy = *gps;
    const Observation gloCopy = *glo;
    caster.newObs("ABCDEFGHIJKLMNOPQRST", true, gps);
    caster.newObs("TOOLONGNAMEOFTWENTYFIVE12", false, glo);
    caster.newObs("ABCDEFGHIJKLMNOPQRST", true, record(345601.0, 5));

    const QByteArray first = epochBytes(
        {stamped(gloCopy, "TOOLONGNAMEOFTWENTYF"), stamped(gpsCopy, "ABCDEFGHIJKLMNOPQRST")});
    QByteArray got;
    QTRY_VERIFY((got += early.readAll()).size() >= first.size());
    QCOMPARE(got.size(), 2 + 2 * 121);
    QCOMPARE(got, first);
    QCOMPARE(got.mid(2 + 4, 20), QByteArray("TOOLONGNAMEOFTWENTYF"));
    QCOMPARE(got.at(2 + 24), '\0');
    QCOMPARE(got.at(2 + 25), 'R');

    // A client that comes between two epochs starts with the next A.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(late.waitForConnected(5000));
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 2);
    caster.newObs("ABCDEFGHIJKLMNOPQRST", true, record(345602.0, 5));
    const QByteArray second = epochBytes({stamped(plain(345601.0, 5), "ABCDEFGHIJKLMNOPQRST")});
    QByteArray gotLate;
    got.clear();
    QTRY_VERIFY((gotLate += late.readAll()).size() >= second.size() &&
                (got += early.readAll()).size() >= second.size());
    QCOMPARE(gotLate, second);
    QCOMPARE(got, second);
  }

  // Format 2 lines as they stand in the ASCII file: each row's full observations are one
  // station's blocks, an epoch each (plus, where given, format 1 records without full
  // observations beside them, as a merger gets them), released at the stop.
  void format2Lines_data() {
    QTest::addColumn<QByteArray>("staID");
    QTest::addColumn<QList<kvtSatObs>>("full");
    QTest::addColumn<bool>("recordsAlone");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("Galileo, code phase Doppler strength")
        << QByteArray("ABCD0")
        << QList<kvtSatObs>{fullObs('E', 11, 2452, 151497.0, {{"1C", 23456789.123, 123456789.123, -123.456, 45.25, -1, false}})}
        << false
        << QByteArray("A\nABCD0 E11 2452 151497.0000000 4 C1C 23456789.123 L1C 123456789.123 D1C -123.456 "
                      "S1C 45.250 LLI:0\nC\n");
    // Half cycle on L1 at first; a second later L2's lock time fell to 0: lost lock.
    QTest::newRow("GPS L1 L2: half cycle, then loss of lock")
        << QByteArray("GPS1")
        << QList<kvtSatObs>{fullObs('G', 5, 2452, 10.0, {{"1C", 2e7, 1.05e8, 0, 40, 100, true}, {"2W", 2e7 + 3.5, 8.2e7, 0, 0, 100, false}}),
                            fullObs('G', 5, 2452, 11.0, {{"1C", 2e7 + 1, 1.05e8 + 5, 0, 40, 101, false}, {"2W", 2e7 + 4.5, 8.2e7 + 4, 0, 0, 0, false}})}
        << false
        << QByteArray("A\nGPS1 G05 2452 10.0000000 5 C1C 20000000.000 L1C 105000000.000 S1C 40.000 C2W 20000003.500 "
                      "L2W 82000000.000 LLI:20\nC\n"
                      "A\nGPS1 G05 2452 11.0000000 5 C1C 20000001.000 L1C 105000005.000 S1C 40.000 C2W 20000004.500 "
                      "L2W 82000004.000 LLI:01\nC\n");
    QTest::newRow("GLONASS, SBAS, BeiDou, QZSS of one epoch, newest first; 25-character name")
        << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXY")
        << QList<kvtSatObs>{fullObs('R', 7, 2452, 0.5, {{"1C", 19100000.25, 0, 0, 0, -1, false}}, -3),
                            fullObs('S', 20, 2452, 0.5, {{"1C", 38000000.0, 0, 0, 39.5, -1, false}}),
                            fullObs('C', 19, 2452, 0.5, {{"2I", 0, -2.5, 0, 0, -1, false}}),
                            fullObs('J', 2, 2452, 0.5, {{"5Q", 0, 0, 1234.5678, 0, -1, false}})}
        << false
        << QByteArray("A\nABCDEFGHIJKLMNOPQRST J02 2452 0.5000000 1 D5Q 1234.568 LLI:\n"
                      "ABCDEFGHIJKLMNOPQRST C19 2452 0.5000000 1 L2I -2.500 LLI:0\n"
                      "ABCDEFGHIJKLMNOPQRST S20 2452 0.5000000 2 C1C 38000000.000 S1C 39.500 LLI:\n"
                      "ABCDEFGHIJKLMNOPQRST R07 2452 0.5000000 1 C1C 19100000.250 LLI:\nC\n");
    // A value that is not finite is left out, a satellite without any observation has no
    // line, a value beyond the fast formatting is written in full.
    QTest::newRow("not finite, nothing observed, huge")
        << QByteArray("X")
        << QList<kvtSatObs>{fullObs('E', 1, 2452, 7.0, {{"1X", std::numeric_limits<double>::quiet_NaN(), 1e20, 0, 0, -1, false}}),
                            fullObs('E', 2, 2452, 7.0, {})}
        << false << QByteArray("A\nX E01 2452 7.0000000 1 L1X 100000000000000000000.000 LLI:0\nC\n");
    // A merger's records of the 120-byte form: their values under RINEX 3 codes.
    QTest::newRow("records without full observations")
        << QByteArray("OLD0") << QList<kvtSatObs>() << true
        << QByteArray("A\nOLD0 R07 1421 345600.0000000 4 C1C 21000000.125 L1C 110000000.500 S1C 45.000 C2P 21000002.250 LLI:0\n"
                      "OLD0 G05 1421 345600.0000000 5 C1C 20000000.500 L1C 105000000.250 C2W 20000002.000 L2W 81000000.750 "
                      "S2W 30.000 LLI:00\nC\n");
  }
  void format2Lines() {
    QFETCH(QByteArray, staID);
    QFETCH(QList<kvtSatObs>, full);
    QFETCH(bool, recordsAlone);
    QFETCH(QByteArray, expected);
    kvtWriteConfig({"waitTime=1", "outFormat=2"});
    kvtCaster caster(asciiPath(), 0);
    for (const QByteArray& block : fullBlocks(full)) {
      caster.newObs(staID, QList<Observation*>(), 0, block);
    }
    if (recordsAlone) {
      Observation* gps = record(345600.0, 5);
      gps->C1 = 20000000.5;
      gps->L1 = 105000000.25;
      gps->P2 = 20000002.0;
      gps->L2 = 81000000.75;
      gps->S2 = 30.0;
      gps->SNR2 = 5;
      Observation* glo = record(345600.0, 7, 'R');
      glo->C1 = 21000000.125;
      glo->L1 = 110000000.5;
      glo->S1 = 45.0;
      glo->P2 = 21000002.25;
      caster.newObs(staID, QList<Observation*>{gps, glo});
    }
    caster.stopAndRelease();
    QCOMPARE(readFile(asciiPath()), expected);
  }

  // The binary port in format 2 carries what the ASCII file does: the standalone example
  // client, given the bytes a client of the port received, prints the file line for line.
  // Real full observations of five systems from two stations, records of the 120-byte form
  // from a third; behind them an epoch of records a later version might send: one of an
  // unknown version (skipped by its length) and one of version 2 with longer header and
  // observations (the known fields read where they stand).
  void format2BinaryAsTheClientPrints() {
    KVT_REQUIRE_DATA(path, "rtcm3/sn-switch-legacy-msm-legacy-msm.rtcm");
    kvtClock::setFixed(QDateTime(QDate(2018, 5, 23), QTime(13, 46), Qt::UTC));
    RTCM3Decoder decoder;
    decoder.setFullObservations(true);
    QByteArray bytes = kvtTestData("rtcm3/sn-switch-legacy-msm-legacy-msm.rtcm");
    decoder.Decode(bytes.data(), bytes.size());
    QList<kvtSatObs> sats;
    for (kvtSatObs* o : std::as_const(decoder.satObsList)) {
      sats << *o;
      delete o;
    }
    QMap<qint64, QList<Observation*>> records;  // by epoch, ms
    for (Observation* o : std::as_const(decoder.obsList)) {
      records[qint64(o->GPSWeek) * 604800000LL + std::llround(o->GPSWeeks * 1000.0)] << o;
    }
    decoder.obsList.clear();
    decoder.satObsList.clear();
    QSet<char> systems;
    for (const kvtSatObs& o : std::as_const(sats)) systems.insert(o.satSys);
    QCOMPARE(systems.size(), 5);  // no SBAS in this capture
    kvtClock::setFixed(QDateTime(QDate(2018, 5, 23), QTime(15, 0), Qt::UTC));

    kvtWriteConfig({"waitTime=1", "outFormat=2"});
    const int port = freePort();
    QByteArray got;
    QTcpSocket client;
    {
      kvtCaster caster(asciiPath(), port);
      client.connectToHost(QHostAddress::LocalHost, port);
      QVERIFY(client.waitForConnected(5000));
      QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);
      // Sixty epochs spread over the capture: its legacy parts and its MSM parts.
      const QList<QByteArray> all = fullBlocks(sats);
      QVERIFY(all.size() > 120);
      for (int i = 0; i < 60; ++i) {
        const QByteArray& block = all.at(i * all.size() / 60);
        caster.newObs("USCL0", QList<Observation*>(), 0, block);
        caster.newObs("SECOND", QList<Observation*>(), 0, block);
        const qint64 ms = qint64(kvtFormat2::readI32(block.constData() + 12)) * 604800000LL +
                          std::llround(kvtFormat2::readF64(block.constData() + 16) * 1000.0);
        caster.newObs("RECS", records.take(ms));
        QCoreApplication::processEvents();  // the client reads as a client would
        got += client.readAll();
      }
      caster.stopAndRelease();
      for (const QList<Observation*>& rest : std::as_const(records)) qDeleteAll(rest);
    }
    // The caster is gone with its connections: the client reads to the end.
    while (client.waitForReadyRead(10000)) got += client.readAll();
    got += client.readAll();
    QByteArray expected = readFile(asciiPath());
    QVERIFY(expected.count("\nA\n") > 5);
    QVERIFY(expected.contains("RECS G"));
    for (const char sys : systems) QVERIFY2(expected.contains(QByteArray(" ") + sys), qPrintable(QString(QChar(sys))));

    // Version 3 (unknown): skipped whole. Version 2 with a 56-byte header and 16-byte
    // observations: what version 2 knows, read at the lengths the record gives.
    QByteArray unknown(60, '\x7f');
    unknown[0] = 3;
    unknown[1] = 0;
    unknown[2] = 60;
    unknown[3] = 0;
    QByteArray longer(56 + 2 * 16, '\0');
    longer[0] = 2;
    longer[2] = char(longer.size());
    longer[4] = 56;
    longer[5] = 16;
    longer[6] = 2;
    longer[7] = 'E';
    longer[8] = 3;
    const int32_t week2 = 2452;
    const double sow = 100.25, code = 22000000.5, phase = -4.125;
    std::memcpy(longer.data() + 12, &week2, 4);
    std::memcpy(longer.data() + 16, &sow, 8);
    std::memcpy(longer.data() + 24, "NEXT", 4);
    std::memcpy(longer.data() + 56, "C5Q", 3);
    std::memcpy(longer.data() + 60, &code, 8);
    std::memcpy(longer.data() + 72, "L5Q\x01", 4);
    std::memcpy(longer.data() + 76, &phase, 8);
    got += "AB" + unknown + "B" + longer + "C";
    expected += "A\nNEXT E03 2452 100.2500000 2 C5Q 22000000.500 L5Q -4.125 LLI:1\nC\n";
    QCOMPARE(format2ClientPrints(got), expected);
    kvtClock::reset();
  }

  // A reload that changes the format: the epochs held back then, begun in the other format,
  // are left out whole (and said); the next ones go out in the new format.
  void formatChangedByAReload() {
    kvtWriteConfig({"waitTime=1"});
    kvtCaster caster(asciiPath(), 0);
    QSignalSpy messages(&caster, &kvtCaster::newMessage);
    const auto withCode = [](double sec) {
      Observation* obs = record(sec);
      obs->C1 = 20000000.5 + sec;
      return obs;
    };
    caster.newObs("S", true, withCode(10));
    caster.newObs("S", true, withCode(11));  // releases 10 in format 1; 11 is held
    kvtWriteConfig({"waitTime=1", "outFormat=2"});
    caster.reconfigure(asciiPath(), 0);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).at(0).toByteArray(),
             QByteArray("Synchronized outputs in format 2 from now on: 1 epoch held back is left out"));
    caster.newObs("S", true, withCode(12));  // releases 11: left out
    caster.newObs("S", true, withCode(13));  // releases 12 in format 2
    QCOMPARE(released(), (QStringList{"A", "S G01 10", "C", "A", "S G01 12", "C"}));
    QVERIFY(readFile(asciiPath()).endsWith("A\nS G01 1421 12.0000000 1 C1C 20000012.500 LLI:\nC\n"));
  }

  // The binary epoch is made while its records are filed, in a buffer that grows and is
  // used again by later epochs. Whatever path the records take in, epochs of very
  // different sizes, split over many blocks of interleaved stations, with late records
  // and records ahead of the clock among them, and epochs left out by the sampling
  // interval, go out as the images of exactly the records filed, newest first, and the
  // ASCII file has the same records in the same order.
  void binaryEpochsAcrossFilingPaths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("interval");
    QTest::newRow("record by record") << "record" << 0;
    QTest::newRow("blocks") << "block" << 0;
    QTest::newRow("queued blocks") << "queue" << 0;
    QTest::newRow("blocks, every other epoch") << "block" << 2;
  }
  void binaryEpochsAcrossFilingPaths() {
    QFETCH(QString, path);
    QFETCH(int, interval);
    kvtWriteConfig({"waitTime=1", QStringLiteral("rnxSampl=%1").arg(interval)});
    const int port = freePort();
    kvtCaster caster(asciiPath(), port);
    caster.setClockRelease(false);  // only the next epoch's first record releases one
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);

    const auto file = [&](const QByteArray& staID, const QList<Observation*>& block) {
      if (path == "record") {
        for (int i = 0; i < block.size(); ++i) caster.newObs(staID, i == 0, block[i]);
      } else if (path == "block") {
        caster.newObs(staID, block);
      } else {
        caster.queueObs(staID, block);  // filed in order of arrival once the events run
      }
    };
    // Far more records than the first buffer holds, then fewer, then more again.
    const QList<int> sizes{150, 3, 400, 1, 70, 260, 5};
    const long s0 = 2000;  // even: with interval 2 the epochs 0, 2, 4, ... go out
    QByteArray expected;
    QStringList lines;
    int tag = 0;
    for (int e = 0; e < sizes.size(); ++e) {
      QList<Observation> images;  // newest first
      int made = 0;
      while (made < sizes[e]) {
        const QByteArray staID = "ST" + QByteArray::number(made % 3);
        QList<Observation*> block;
        for (int k = 0; k < 7 && made < sizes[e]; ++k, ++made) {
          block << record(s0 + e + (k % 2 ? 0.2 : 0.0), made % 32 + 1);
          block.last()->C1 = ++tag;
          images.prepend(stamped(*block.last(), staID.constData()));
        }
        if (e > 0 && made > 7 && made % 5 == 0) {
          block << record(s0 + e - 1, 33);  // its epoch went with the first block: late
        }
        if (made % 11 == 0) {
          block << record(s0 + e, 34);
          block.last()->GPSWeek = 9999;  // far ahead of the clock
        }
        file(staID, block);
      }
      if (e + 1 < sizes.size() && (interval == 0 || (s0 + e) % interval == 0)) {
        expected += epochBytes(images);
        lines << "A";
        for (const Observation& obs : std::as_const(images)) {
          lines << QStringLiteral("%1 G%2 %3").arg(QLatin1String(obs.StatID)).arg(obs.satNum, 2, 10, QLatin1Char('0'))
                       .arg(s0 + e);
        }
        lines << "C";
      }
    }
    QByteArray got;
    QTRY_VERIFY((got += client.readAll()).size() >= expected.size());
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QCOMPARE(released(), lines);
  }

  // Epochs larger than what the client's socket takes at once: the part the kernel takes
  // and the part queued behind it join up, byte for byte, epoch after epoch.
  void epochsBeyondTheSocketBuffer() {
    kvtWriteConfig({"waitTime=1"});
    const int port = freePort();
    kvtCaster caster(QString(), port);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);

    constexpr int epochs = 8;
    constexpr int perEpoch = 1000;
    QByteArray expected;
    for (int e = 0; e <= epochs; ++e) {
      QList<Observation*> block;
      QList<Observation> images;
      for (int k = 0; k < perEpoch; ++k) {
        block << record(1000 + e, k + 1);
        block.last()->C1 = e * 1e6 + k;
        images.prepend(stamped(*block.last(), "S"));  // the newest record goes first
      }
      caster.newObs("S", block);  // releases the epoch before it; nothing is read yet
      if (e < epochs) {
        expected += epochBytes(images);
      }
    }
    QByteArray got;
    QElapsedTimer waited;
    waited.start();
    char buffer[65536];
    while (got.size() < expected.size() && waited.elapsed() < 20000) {
      QCoreApplication::processEvents();  // the synchronizer sends what it queued
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        got.append(buffer, n);
      } else {
        QTest::qWait(1);
      }
    }
    ::close(fd);
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
  }

  // Clients that come and go leave nothing behind; the one that stays gets every byte.
  void goneClientsAreRemoved() {
    kvtWriteConfig({"waitTime=1"});
    const int port = freePort();
    kvtCaster caster(QString(), port);
    QTcpSocket stays;
    stays.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(stays.waitForConnected(5000));
    for (int i = 0; i < 20; ++i) {
      QTcpSocket goes;
      goes.connectToHost(QHostAddress::LocalHost, port);
      QVERIFY(goes.waitForConnected(5000));
      QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 2);
      caster.newObs("S", true, record(100 + i));
      goes.abort();
      QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);
    }
    caster.newObs("S", true, record(120));
    QByteArray expected;
    for (int i = 1; i < 20; ++i) {  // the first record releases nothing
      expected += epochBytes({stamped(plain(100 + i - 1), "S")});
    }
    expected += epochBytes({stamped(plain(119), "S")});
    QByteArray got;
    QTRY_VERIFY((got += stays.readAll()).size() >= expected.size());
    QCOMPARE(got, expected);
  }

  // A client that never reads is cut off once its backlog passes the bound; a client
  // that reads at its own pace loses nothing.
  // An epoch of thousands of streams is larger than the bound on what a client may have
  // unsent: a client that reads gets it whole and stays.
  void epochLargerThanTheBacklogBound() {
    kvtWriteConfig({"waitTime=1"});
    const int port = freePort();
    kvtCaster caster(QString(), port);
    // Only the newer record releases the epoch: filing 100,000 records may take longer
    // than the wait time on a busy machine, and a release by the clock meanwhile would
    // leave the rest of the stations late.
    caster.setClockRelease(false);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(client >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);
    // Three times the bound in one epoch: 25,000 stations of 4 satellites.
    const int stations = int(3 * kvtCaster::maxClientBacklog / (4 * 121)) + 1;
    for (int st = 0; st < stations; ++st) {
      QList<Observation*> block;
      for (int sat = 1; sat <= 4; ++sat) block.append(record(1000, sat));
      caster.newObs("S" + QByteArray::number(st), block);
    }
    caster.newObs("S0", true, record(1001, 1));  // releases epoch 1000
    // The client reads only from now on, as one busy with the epoch before would.
    std::atomic<qint64> received{0};
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
        if (n <= 0) break;
        received += n;
      }
    });
    // A failed check below ends the reader too, instead of aborting on a running thread.
    struct Joiner {
      int fd;
      std::thread& t;
      ~Joiner() {
        if (t.joinable()) {
          ::shutdown(fd, SHUT_RDWR);
          t.join();
        }
        ::close(fd);
      }
    } joiner{client, reader};
    const qint64 size = qint64(stations) * 4 * 121 + 2;
    QTRY_VERIFY_WITH_TIMEOUT(received >= size, 20000);
    QCOMPARE(caster.findChildren<QTcpSocket*>().size(), 1);
    ::shutdown(client, SHUT_RDWR);
    reader.join();
    QCOMPARE(received.load(), size);
  }

  void slowClientCannotHoldBackOthers() {
    kvtWriteConfig({"waitTime=1"});
    const int port = freePort();
    kvtCaster caster(QString(), port);

    const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(slow >= 0);
    const int small = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);

    const int fast = ::socket(AF_INET, SOCK_STREAM, 0);
    QCOMPARE(::connect(fast, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 2);

    // Three times the bound and more than any kernel buffers on the way.
    const int perEpoch = 10;
    const int epochs = int(3 * kvtCaster::maxClientBacklog / (perEpoch * 121)) + 1000;
    QByteArray expected;
    expected.reserve(epochs * (perEpoch * 121 + 2));
    std::atomic<qint64> received{0};
    QByteArray got;
    got.reserve(expected.capacity());
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char buf[65536];
      while (!done) {
        const ssize_t n = ::recv(fast, buf, sizeof(buf), 0);
        if (n <= 0) {
          break;
        }
        got.append(buf, n);
        received += n;
      }
    });

    for (int e = 0; e <= epochs; ++e) {
      QList<Observation> records;
      for (int sat = 1; sat <= perEpoch; ++sat) {
        Observation* obs = record(1000 + e, sat);
        obs->L1 = e * 100.0 + sat;
        records.prepend(stamped(*obs, "FAST"));
        caster.newObs("FAST", sat == 1, obs);
      }
      if (e < epochs) {
        expected += epochBytes(records);  // the last epoch stays pending
      }
      // The reader keeps up at its own pace: a few hundred kilobytes behind at most.
      while (expected.size() - perEpoch * 121 - 2 - received > 256 * 1024) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
    }
    QTRY_VERIFY_WITH_TIMEOUT(received >= expected.size(), 20000);
    QTRY_COMPARE(caster.findChildren<QTcpSocket*>().size(), 1);  // the slow one is gone
    done = true;
    ::shutdown(fast, SHUT_RDWR);
    reader.join();
    ::close(fast);
    ::close(slow);
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
  }
};

QTEST_GUILESS_MAIN(tst_caster)
#include "tst_caster.moc"
