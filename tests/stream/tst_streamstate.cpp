// A stream's named state and its figures: each state reached by a real peer (the fake
// caster: refusals, 401, silence, garbage, a drop), with its reason and counts; and the
// figures of the records that go on (satellites by system, gaps, latency in GPS time).
#include "core/kvtclock.h"
#include "core/kvtstats.h"
#include "core/kvtutils.h"
#include "stream/kvtgetthread.h"
#include "stream/kvtstreamstate.h"
#include "support/fakecaster.h"
#include "support/rtigsencoder.h"
#include "support/testdata.h"

#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

using State = kvtStreamStateName;

// The pauses before reconnecting: the first `quickPauses` go on at once, later ones last a
// minute (a stop ends them), so that the state after those attempts holds still.
std::atomic<int> quickPausesLeft{0};

// RTIGS records of GPS week 2300: one per epoch, `count` satellites each.
QByteArray rtigsEpoch(quint32 secondOfWeek, int count) {
  QList<rtigsenc::SatObs> sats;
  for (int prn = 1; prn <= count; ++prn) {
    sats << rtigsenc::satellite(prn, 20000000.0 + 1000.0 * prn);
  }
  return rtigsenc::obsRecord(2300u * 604800u + secondOfWeek, sats);
}

// The clock stands near second 12354 of GPS week 2300 (UTC read as GPS time).
QDateTime streamClock() {
  return dateAndTimeFromGPSweek(2300, 12354.0);
}

QByteArray stateText(const kvtStreamCounters& c) {
  return kvtStreamStateText(State(c.state.load()));
}

// The records a thread hands on belong to the receiver: this one lets them go.
void dropRecords(kvtGetThread& thread) {
  QObject::connect(&thread, &kvtStreamThread::newObs, &thread,
                   [](QByteArray, QList<Observation*> records) { qDeleteAll(records); }, Qt::DirectConnection);
}

Observation* record(long epoch, char system, int number) {
  auto* obs = new Observation;
  obs->GPSWeek = int(epoch / 604800);
  obs->GPSWeeks = double(epoch % 604800);
  obs->satSys = system;
  obs->satNum = number;
  return obs;
}

}  // namespace

class tst_streamstate : public QObject {
  Q_OBJECT

private slots:
  void init() {
    kvtWriteConfig({});
    kvtClock::setDelayHook([](int) { return 0; });
    kvtClock::setPauseHook([](int) { return quickPausesLeft.fetch_sub(1) > 0 ? 0 : 60000; });
    kvtClock::setStart(streamClock());
  }
  void cleanup() {
    kvtClock::setPauseHook(nullptr);
    kvtClock::setTimeoutHook(nullptr);
    kvtClock::setDelayHook(nullptr);
    kvtClock::reset();
  }

  void statesByRealPeers_data() {
    QTest::addColumn<QList<FakeReply>>("replies");  // empty: nothing listens on the port
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("quickPauses");
    QTest::addColumn<bool>("shortTimeouts");  // the 20 s of answer and data last 300 ms
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QByteArray>("reason");   // %1: the caster's port
    QTest::addColumn<int>("connectFailures");
    QTest::addColumn<int>("reconnects");

    const QByteArray records = rtigsEpoch(12350, 5) + rtigsEpoch(12351, 5);
    QRandomGenerator rng(32);
    QByteArray noise(4096, Qt::Uninitialized);
    for (char& c : noise) {
      c = char(rng.bounded(256));
    }
    const FakeReply notFound = FakeReply::send("HTTP/1.0 404 Not Found\r\n\r\n", true);
    const FakeReply silentStream = FakeReply::send(FakeCaster::icyOk());
    const FakeReply dropped = FakeReply::send(FakeCaster::icyOk(records), true);

    QTest::newRow("connecting: no answer yet") << QList<FakeReply>{FakeReply::silence()} << QByteArray("RTIGS") << 0
                                               << false << QByteArray("connecting") << QByteArray() << 0 << 0;
    QTest::newRow("streaming") << QList<FakeReply>{FakeReply::send(FakeCaster::icyOk(records))} << QByteArray("RTIGS")
                               << 0 << true << QByteArray("streaming") << QByteArray() << 0 << 0;
    QTest::newRow("refused") << QList<FakeReply>{} << QByteArray("RTIGS") << 0 << true << QByteArray("backing off")
                             << QByteArray("connection refused (127.0.0.1:%1)") << 1 << 1;
    QTest::newRow("refused again and again: each attempt counted, one reconnection")
        << QList<FakeReply>{} << QByteArray("RTIGS") << 5 << true << QByteArray("backing off")
        << QByteArray("connection refused (127.0.0.1:%1)") << 6 << 1;
    QTest::newRow("no answer") << QList<FakeReply>{FakeReply::silence()} << QByteArray("RTIGS") << 0 << true
                               << QByteArray("backing off") << QByteArray("no answer within 20 s") << 1 << 1;
    QTest::newRow("wrong answer") << QList<FakeReply>{notFound} << QByteArray("RTIGS") << 0 << true
                                  << QByteArray("backing off") << QByteArray("wrong caster response: 404 Not Found")
                                  << 1 << 1;
    QTest::newRow("401 at the first attempt: failed")
        << QList<FakeReply>{FakeReply::send(FakeCaster::unauthorized(), true)} << QByteArray("RTIGS") << 0 << true
        << QByteArray("failed") << QByteArray("401 Unauthorized") << 1 << 0;
    QTest::newRow("401 while reconnecting: backing off")
        << QList<FakeReply>{dropped, FakeReply::send(FakeCaster::unauthorized(), true)} << QByteArray("RTIGS") << 1
        << true << QByteArray("backing off") << QByteArray("401 Unauthorized") << 1 << 1;
    QTest::newRow("unknown format: failed") << QList<FakeReply>{silentStream} << QByteArray("CMR+") << 0 << true
                                            << QByteArray("failed") << QByteArray("unknown data format CMR+") << 0
                                            << 0;
    QTest::newRow("silent after the answer") << QList<FakeReply>{silentStream} << QByteArray("RTIGS") << 0 << true
                                             << QByteArray("no data") << QByteArray("no data for 20 s") << 0 << 1;
    QTest::newRow("garbage") << QList<FakeReply>{FakeReply::send(FakeCaster::icyOk()).streamed(noise, 5)}
                             << QByteArray("RTCM_3.0") << 0 << true << QByteArray("no data")
                             << QByteArray("no decodable data for 20 s") << 0 << 1;
    QTest::newRow("no data, and again after reconnecting")
        << QList<FakeReply>{silentStream} << QByteArray("RTIGS") << 1 << true << QByteArray("no data")
        << QByteArray("no data for 20 s") << 0 << 2;
    QTest::newRow("records that all fail the clock test")
        << QList<FakeReply>{FakeReply::send(FakeCaster::icyOk(rtigsEpoch(11000, 3)))} << QByteArray("RTIGS") << 0
        << false << QByteArray("no data") << QByteArray("records more than 600 s behind the clock thrown away") << 0
        << 0;
    QTest::newRow("dropped after records") << QList<FakeReply>{dropped} << QByteArray("RTIGS") << 0 << true
                                           << QByteArray("backing off") << QByteArray("connection lost") << 0 << 1;
  }
  void statesByRealPeers() {
    QFETCH(QList<FakeReply>, replies);
    QFETCH(QByteArray, format);
    QFETCH(int, quickPauses);
    QFETCH(bool, shortTimeouts);
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, reason);
    QFETCH(int, connectFailures);
    QFETCH(int, reconnects);
    if (shortTimeouts) {
      kvtClock::setTimeoutHook([](int ms) { return ms == 20000 ? 300 : ms; });
    }
    quickPausesLeft = quickPauses;
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::sourceTable({})));  // the table a 401 looks up
    caster.setReplies(QStringLiteral("/ST0"), replies);
    const quint16 port = replies.isEmpty() ? FakeCaster::freePort() : caster.port();
    QUrl url = caster.url(QStringLiteral("/ST0"));
    url.setPort(port);
    const qint64 startMs = kvtClock::currentMSecsSinceEpoch();
    kvtGetThread thread(url, format, "50.0", "8.0", "no", 0);
    dropRecords(thread);
    const auto counters = thread.streamCounters();
    QCOMPARE(stateText(*counters), QByteArray("connecting"));
    QCOMPARE(counters->source(), "127.0.0.1:" + QByteArray::number(port));
    thread.start();
    if (!replies.isEmpty()) {
      QVERIFY(caster.waitForRequests(1));
    }
    const QByteArray expectedReason = QString::fromLatin1(reason).arg(port).toLatin1();
    const auto settled = [&] {
      return stateText(*counters) == state && counters->reason() == expectedReason &&
             counters->connectFailures.load() == connectFailures && counters->reconnects.load() == reconnects;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(settled(), qPrintable(QStringLiteral("%1 (%2), %3 connect failures, %4 reconnects")
                                                       .arg(QString::fromLatin1(stateText(*counters)),
                                                            QString::fromLatin1(counters->reason()))
                                                       .arg(counters->connectFailures.load())
                                                       .arg(counters->reconnects.load())),
                              10000);
    const qint64 since = counters->stateSinceMs.load();
    QVERIFY(since >= startMs && since <= kvtClock::currentMSecsSinceEpoch());
    const qint64 next = counters->nextAttemptMs.load();
    // Waiting for the next attempt, or connected (and "up") meanwhile.
    const bool waits = (state == "backing off" || state == "no data") && !reason.startsWith("records");
    if (waits) {
      QVERIFY2(next >= since + 1000, qPrintable(QString::number(next - since)));  // the pause's nominal length
    } else {
      QCOMPARE(next, qint64(0));
    }
    QCOMPARE(counters->up.load(), state == "streaming" || (state == "no data" && !waits));
  }

  // The figures of a real stream: records of one epoch far behind the clock and of one far
  // ahead are thrown away and counted; the epochs that go on skip one (a gap); the
  // satellites are those of the last epoch; its latency is its arrival in GPS time (UTC
  // and the 18 leap seconds) minus its time.
  void figuresOfARealStream() {
    const QByteArray stream = rtigsEpoch(11000, 2) + rtigsEpoch(12350, 5) + rtigsEpoch(12351, 5) +
                              rtigsEpoch(13500, 3) + rtigsEpoch(12353, 4);
    FakeCaster caster;
    caster.setReply(QStringLiteral("/FIG0"), FakeReply::send(FakeCaster::icyOk(stream)));
    kvtGetThread thread(caster.url(QStringLiteral("/FIG0")), "RTIGS", "50.0", "8.0", "no", 0);
    dropRecords(thread);
    const auto c = thread.streamCounters();
    thread.start();
    QTRY_COMPARE(c->records.load(), qint64(5 + 5 + 4));
    QCOMPARE(stateText(*c), QByteArray("streaming"));
    QCOMPARE(c->oldRecords.load(), qint64(2));
    QCOMPARE(c->aheadRecords.load(), qint64(3));
    QCOMPARE(c->gaps.load(), qint64(1));
    QCOMPARE(c->satellites[kvtStreamCounters::systemIndex('G')].load(), 4);
    QCOMPARE(c->satellites[kvtStreamCounters::systemIndex('R')].load(), 0);
    double p50 = 0.0;
    double p99 = 0.0;
    QVERIFY(c->latencyPercentiles(kvtClock::currentMSecsSinceEpoch(), p50, p99));
    // 12354 + 18 - 12353 = 19 s for the last epoch; earlier ones, when read in blocks of
    // their own, up to 22 s; a few seconds more where the machine is slow.
    QVERIFY2(p50 >= 19.0 && p99 >= p50 && p99 < 26.0, qPrintable(QStringLiteral("%1 %2").arg(p50).arg(p99)));
    const auto timestamp = kvtStats::streamFigures().last()->read(*c, kvtClock::currentMSecsSinceEpoch());
    QVERIFY(timestamp.has_value());
    QCOMPARE(*timestamp, double(dateAndTimeFromGPSweek(2300, 12353.0).toMSecsSinceEpoch()) / 1000.0 - 18.0);
  }

  // Gaps and satellites from blocks of records (epochs in whole seconds after e).
  void blockFigures_data() {
    QTest::addColumn<QList<QList<int>>>("blocks");     // each record: epoch offset
    QTest::addColumn<QByteArray>("systems");           // system of each record, in order
    QTest::addColumn<int>("gaps");
    QTest::addColumn<QByteArray>("satellites");        // "G2R1": the last epoch's
    QTest::newRow("steady 1 Hz") << QList<QList<int>>{{0}, {1}, {2}} << QByteArray("GGG") << 0 << QByteArray("G1");
    QTest::newRow("one epoch skipped") << QList<QList<int>>{{0}, {1}, {3}} << QByteArray("GGG") << 1
                                       << QByteArray("G1");
    QTest::newRow("5 s interval, one of them skipped")
        << QList<QList<int>>{{0}, {5}, {10}, {20}} << QByteArray("GGGG") << 1 << QByteArray("G1");
    QTest::newRow("an outage before the interval is known is not told")
        << QList<QList<int>>{{0}, {7}, {8}} << QByteArray("GGG") << 0 << QByteArray("G1");
    QTest::newRow("an older record leaves the last epoch as it is")
        << QList<QList<int>>{{1, 1}, {0}} << QByteArray("GRE") << 0 << QByteArray("G1R1");
    QTest::newRow("every system, one epoch") << QList<QList<int>>{{0, 0, 0, 0, 0, 0, 0, 0, 0}}
                                             << QByteArray("GGRECJSI?") << 0 << QByteArray("G2R1E1C1J1S1I1X1");
    QTest::newRow("one epoch over two blocks") << QList<QList<int>>{{4, 4}, {4}} << QByteArray("GGR") << 0
                                               << QByteArray("G2R1");
    QTest::newRow("a record that comes again counts once")
        << QList<QList<int>>{{0, 0}, {0, 0}} << QByteArray("GRGR") << 0 << QByteArray("G1R1");
    QTest::newRow("a new epoch starts the count anew")
        << QList<QList<int>>{{0, 0, 0}, {1}} << QByteArray("GRRE") << 0 << QByteArray("E1");
  }
  void blockFigures() {
    QFETCH(QList<QList<int>>, blocks);
    QFETCH(QByteArray, systems);
    QFETCH(int, gaps);
    QFETCH(QByteArray, satellites);
    const long e = 2300L * 604800 + 12000;
    const bool repeats = QByteArray(QTest::currentDataTag()).contains("comes again");
    kvtStreamCounters counters("UNIT0");
    kvtStreamState state(counters);
    int n = 0;
    for (const QList<int>& block : blocks) {
      QList<Observation*> passed;
      for (const int offset : block) {
        // Numbered within their system, so that the same system twice is two satellites,
        // except where a block repeats the one before.
        passed.append(record(e + offset, systems.at(n), repeats ? (n % 2) + 1 : n + 1));
        ++n;
      }
      state.recordsPassed(passed, 1700000000000LL);
      qDeleteAll(passed);
    }
    QCOMPARE(counters.gaps.load(), qint64(gaps));
    QByteArray shown;
    for (int i = 0; i < kvtStreamCounters::systemCount; ++i) {
      if (const int count = counters.satellites[i].load()) {
        shown += (i < kvtStreamCounters::systemCount - 1 ? kvtStreamCounters::satelliteSystems[i] : 'X') +
                 QByteArray::number(count);
      }
    }
    QCOMPARE(shown, satellites);
  }

  // Latency is arrival minus epoch in GPS time: the clock's UTC with the leap seconds of
  // that date; one sample per epoch, in the histogram's bucket.
  void latency_data() {
    QTest::addColumn<QDateTime>("arrival");   // UTC
    QTest::addColumn<double>("latency");      // seconds
    QTest::addColumn<int>("bucket");
    const QDateTime y2024(QDate(2024, 3, 13), QTime(12, 0), Qt::UTC);
    QTest::newRow("2024: 18 leap seconds") << y2024 << 0.8 << 2;
    QTest::newRow("just before the leap second of 2017: 17")
        << QDateTime(QDate(2016, 12, 31), QTime(23, 59, 59, 500), Qt::UTC) << 0.3 << 1;
    QTest::newRow("at it: 18") << QDateTime(QDate(2017, 1, 1), QTime(0, 0), Qt::UTC) << 2.0 << 3;
    QTest::newRow("1999: 13") << QDateTime(QDate(1999, 6, 1), QTime(8, 0), Qt::UTC) << 45.0 << 7;
    QTest::newRow("beyond the last bucket") << y2024 << 75.0 << 8;
    QTest::newRow("ahead of the clock: below the first") << y2024 << -3.0 << 0;
  }
  void latency() {
    QFETCH(QDateTime, arrival);
    QFETCH(double, latency);
    QFETCH(int, bucket);
    const qint64 arrivalMs = arrival.toMSecsSinceEpoch();
    const int leap = gpsLeapSeconds(arrivalMs);
    // The epoch `latency` seconds before the arrival, in GPS time.
    const double gps = double(arrivalMs - QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch()) /
                           1000.0 + leap - latency;
    auto* obs = new Observation;
    obs->GPSWeek = int(gps / 604800.0);
    obs->GPSWeeks = gps - 604800.0 * obs->GPSWeek;
    kvtStreamCounters counters("LAT0");
    kvtStreamState state(counters);
    state.recordsPassed({obs}, arrivalMs);
    state.recordsPassed({obs}, arrivalMs + 1000);  // the same epoch again: no second sample
    delete obs;
    QCOMPARE(counters.latencyCount.load(), qint64(1));
    QCOMPARE(counters.latencySumMs.load(), qint64(std::llround(latency * 1000.0)));
    QCOMPARE(counters.latencyBuckets[bucket].load(), qint64(1));
    double p50 = 0.0;
    double p99 = 0.0;
    QVERIFY(counters.latencyPercentiles(arrivalMs + 59000, p50, p99));
    QCOMPARE(p50, latency);
    QVERIFY(!counters.latencyPercentiles(arrivalMs + 61000, p50, p99));  // older than a minute
    QCOMPARE(leap, arrival.date().year() == 1999 ? 13 : arrival < QDateTime(QDate(2017, 1, 1), QTime(0, 0), Qt::UTC) ? 17 : 18);
  }

  // p50 and p99 by nearest rank over the minute's samples; older ones and the ring's
  // overwritten ones are not among them.
  void latencyPercentiles_data() {
    QTest::addColumn<QList<int>>("samplesMs");  // one a second, the last at now
    QTest::addColumn<double>("p50");
    QTest::addColumn<double>("p99");
    QTest::newRow("one") << QList<int>{700} << 0.7 << 0.7;
    QTest::newRow("ten") << QList<int>{10000, 1000, 9000, 2000, 8000, 3000, 7000, 4000, 6000, 5000} << 5.0 << 10.0;
    QList<int> ninety;
    for (int i = 0; i < 90; ++i) {
      ninety << (i < 30 ? 99000 : 1000 + i);  // the first 30 lie more than a minute back
    }
    QTest::newRow("only the last minute") << ninety << 1.059 << 1.089;
  }
  void latencyPercentiles() {
    QFETCH(QList<int>, samplesMs);
    QFETCH(double, p50);
    QFETCH(double, p99);
    kvtStreamCounters counters("P0");
    const qint64 nowMs = 1700000000000LL;
    for (int i = 0; i < samplesMs.size(); ++i) {
      counters.addLatency(nowMs - 1000LL * (samplesMs.size() - 1 - i), samplesMs.at(i));
    }
    double got50 = 0.0;
    double got99 = 0.0;
    QVERIFY(counters.latencyPercentiles(nowMs, got50, got99));
    QCOMPARE(got50, p50);
    QCOMPARE(got99, p99);
  }

  void answerReason_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("HTTP") << QByteArray("HTTP/1.0 401 Unauthorized\r\n") << QByteArray("401 Unauthorized");
    QTest::newRow("ICY") << QByteArray("ICY 401 Unauthorized") << QByteArray("401 Unauthorized");
    QTest::newRow("a caster's own words") << QByteArray("ERROR - Bad Password\r\n")
                                          << QByteArray("ERROR - Bad Password");
    QTest::newRow("control characters shown") << QByteArray("HTTP/1.1 403 \x1b[2Jgone") << QByteArray("403 \\x1b[2Jgone");
  }
  void answerReason() {
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reason);
    QCOMPARE(kvtStreamState::answerReason(line), reason);
  }
};

QTEST_GUILESS_MAIN(tst_streamstate)
#include "tst_streamstate.moc"
