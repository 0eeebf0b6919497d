// RTCM 2 messages 18 and 19: epochs gathered from their four (or eight) parts, time and
// ambiguity resolution, and the decoder's deliveries.

#include "core/kvtclock.h"
#include "decoders/RTCM2Decoder.h"
#include "support/rtcm2encoder.h"

#include <QtTest>
#include <cmath>

using rtcm2::RTCM2_Obs;
using rtcm2::RTCM2packet;

namespace {

constexpr double A = 8388608.0;  // 2^23 cycles
const double lambda1 = t_CST::lambda1;
const double lambda2 = t_CST::lambda2;

std::string toStd(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

// Packets taken one by one into fresh packet objects, encoded each by a fresh encoder (a
// fresh register expects D29* = D30* = 0 before the header).
RTCM2packet packetOf(const QByteArray& bytes) {
  RTCM2packet p;
  std::string buf = toStd(bytes);
  p.getPacket(buf);
  if (!p.valid()) qFatal("test packet does not decode");
  return p;
}

// A phase whose value is exact in 1/256 cycle near the given number of cycles.
double onGrid(double cycles) { return std::floor(cycles * 256.0) / 256.0; }

// One line per record, the records deleted.
QStringList take(GPSDecoder& d) {
  QStringList out;
  for (Observation* o : d.obsList) {
    out << QStringLiteral("%1%2 %3 %4 C1=%5 P1=%6 P2=%7 L1=%8 L2=%9")
               .arg(QChar::fromLatin1(o->satSys))
               .arg(o->satNum, 2, 10, QChar(u'0'))
               .arg(o->GPSWeek)
               .arg(o->GPSWeeks, 0, 'f', 2)
               .arg(o->C1, 0, 'f', 2)
               .arg(o->P1, 0, 'f', 2)
               .arg(o->P2, 0, 'f', 2)
               .arg(o->L1, 0, 'f', 4)
               .arg(o->L2, 0, 'f', 4);
    // Fields the decoder leaves at their defaults.
    if (o->C2 != 0 || o->S1 != 0 || o->S2 != 0 || o->SNR1 || o->SNR2 || o->flags || o->slot ||
        o->StatID[0]) {
      out.last() += QStringLiteral(" (defaults changed)");
    }
    delete o;
  }
  d.obsList.clear();
  return out;
}

void feed(RTCM2Decoder& d, const QByteArray& bytes) {
  QByteArray copy = bytes;
  d.Decode(copy.data(), static_cast<int>(copy.size()));
}

// A GPS satellite with everything the four parts carry.
struct Sat {
  int id;
  double range;   // L1 and L2 pseudorange, m
  double phase1;  // true L1 phase, cycles (sent modulo 2^23)
  double phase2;
  bool pCode = false;
  bool glonass = false;
};

QByteArray part(Rtcm2Encoder& e, const QString& name, int zCount, uint32_t micros,
                const std::vector<Sat>& sats, bool glonass = false) {
  const bool l2 = name.endsWith(QLatin1String("L2"));
  std::vector<Rtcm2Sat> out;
  for (const Sat& s : sats) {
    Rtcm2Sat r;
    r.id = s.id;
    r.pCode = s.pCode || l2;
    r.glonass = glonass;
    if (name.startsWith(QLatin1String("19"))) {
      r.value = s.range + (l2 ? 1.5 : 0.0);
    } else {
      r.value = std::fmod(l2 ? s.phase2 : s.phase1, A);
    }
    out.push_back(r);
  }
  return name.startsWith(QLatin1String("19")) ? e.obs19(zCount, l2, micros, out, !l2)
                                              : e.obs18(zCount, l2, micros, out, !l2);
}

const QDateTime refTime(QDate(2009, 12, 18), QTime(23, 12, 0), Qt::UTC);  // week 1562, 515520 s

}  // namespace

class TestRtcm2Decoder : public QObject {
  Q_OBJECT

private slots:
  void init() { kvtClock::setFixed(refTime); }
  void cleanup() { kvtClock::reset(); }

  void gpsEpochInAnyOrder_data();
  void gpsEpochInAnyOrder();
  void newZCountDiscardsTheGatheredParts();
  void glonassNeedsItsFourPartsToo();
  void secondFrequencyBitChangesNothing();
  void phaseSign();
  void ambiguity_data();
  void ambiguity();
  void resolveEpoch_data();
  void resolveEpoch();
  void epochFromTheClock_data();
  void epochFromTheClock();
  void otherTypesAndBrokenPacketsInOneBlock();
  void lossOfContinuityCounts();
};

void TestRtcm2Decoder::gpsEpochInAnyOrder_data() {
  QTest::addColumn<QStringList>("order");
  QTest::addColumn<bool>("pCode");
  QTest::newRow("19 L1, 19 L2, 18 L1, 18 L2") << QStringList{"19L1", "19L2", "18L1", "18L2"} << false;
  QTest::newRow("reversed") << QStringList{"18L2", "18L1", "19L2", "19L1"} << false;
  QTest::newRow("phases first, interleaved") << QStringList{"18L1", "19L2", "18L2", "19L1"} << false;
  QTest::newRow("P code on L1") << QStringList{"19L2", "19L1", "18L1", "18L2"} << true;
}

// Nothing is delivered before the fourth part; then one record per satellite with the
// ranges, and phases that are the true ones although they were sent modulo 2^23.
void TestRtcm2Decoder::gpsEpochInAnyOrder() {
  QFETCH(QStringList, order);
  QFETCH(bool, pCode);

  const std::vector<Sat> sats = {
      {3, 20287564.06, onGrid(20287564.06 / lambda1) + 10.25, onGrid(20287564.06 / lambda2) - 3.5, pCode},
      {0, 24583945.16, onGrid(24583945.16 / lambda1) - 100.5, onGrid(24583945.16 / lambda2) + 7.75, pCode},
      {22, 21000000.00, onGrid(21000000.00 / lambda1) + 0.125, onGrid(21000000.00 / lambda2), pCode}};

  Rtcm2Encoder e;
  RTCM2Decoder d;
  for (int k = 0; k < order.size(); ++k) {
    feed(d, part(e, order[k], 1241, 400000, sats));  // 1241 * 0.6 s + 0.4 s = 745 s
    if (k < 3) QVERIFY2(d.obsList.isEmpty(), qPrintable(order[k]));
  }
  const QStringList got = take(d);
  QStringList expected;
  for (const Sat& s : sats) {
    expected << QStringLiteral("G%1 1562 515545.00 C1=%2 P1=%3 P2=%4 L1=%5 L2=%6")
                    .arg(s.id == 0 ? 32 : s.id, 2, 10, QChar(u'0'))
                    .arg(pCode ? 0.0 : s.range, 0, 'f', 2)
                    .arg(pCode ? s.range : 0.0, 0, 'f', 2)
                    .arg(s.range + 1.5, 0, 'f', 2)
                    .arg(s.phase1, 0, 'f', 4)
                    .arg(s.phase2, 0, 'f', 4);
  }
  QCOMPARE(got, expected);

  // Delivered once: nothing more without new parts.
  feed(d, QByteArray());
  QVERIFY(d.obsList.isEmpty());
}

// A message 19 L1 of a new time discards what was gathered; only the new epoch comes out.
void TestRtcm2Decoder::newZCountDiscardsTheGatheredParts() {
  const std::vector<Sat> before = {{3, 20000000.0, 0, 0}, {5, 21000000.0, 0, 0}};
  const std::vector<Sat> after = {{7, 22000000.0, onGrid(22000000.0 / lambda1), onGrid(22000000.0 / lambda2)}};
  Rtcm2Encoder e;
  RTCM2Decoder d;
  for (const char* name : {"19L1", "19L2", "18L1"}) feed(d, part(e, QLatin1String(name), 100, 0, before));
  for (const char* name : {"19L1", "19L2", "18L1", "18L2"}) feed(d, part(e, QLatin1String(name), 101, 0, after));
  const QStringList got = take(d);
  QCOMPARE(got.size(), 1);
  QVERIFY2(got[0].startsWith(QLatin1String("G07 1562 514860.60 C1=22000000.00")), qPrintable(got[0]));
}

// Once a GLONASS message has been seen, an epoch needs all eight parts; a GLONASS part before
// any GPS part of its epoch is dropped. GLONASS satellites keep their transmitted number.
void TestRtcm2Decoder::glonassNeedsItsFourPartsToo() {
  const std::vector<Sat> gps = {{3, 20000000.0, onGrid(20000000.0 / lambda1), onGrid(20000000.0 / lambda2)}};
  const std::vector<Sat> early = {{4, 19000000.0, 0, 0}};
  const std::vector<Sat> glo = {{9, 19500000.0, onGrid(19500000.0 / lambda1) + 2, onGrid(19500000.0 / lambda2)},
                                {0, 19600000.0, onGrid(19600000.0 / lambda1), onGrid(19600000.0 / lambda2)}};
  Rtcm2Encoder e;
  RTCM2Decoder d;
  // At the start of the hour, the time of an empty epoch: only the GPS-part rule drops it.
  feed(d, part(e, QStringLiteral("19L1"), 0, 0, early, true));
  for (const char* name : {"19L1", "19L2", "18L1", "18L2"}) {
    feed(d, part(e, QLatin1String(name), 0, 0, gps));
  }
  QVERIFY(d.obsList.isEmpty());
  for (const char* name : {"19L1", "19L2", "18L2"}) feed(d, part(e, QLatin1String(name), 0, 0, glo, true));
  QVERIFY(d.obsList.isEmpty());
  feed(d, part(e, QStringLiteral("18L1"), 0, 0, glo, true));

  QStringList got = take(d);
  QCOMPARE(got.size(), 3);
  QVERIFY2(got[0].startsWith(QLatin1String("G03 1562 514800.00 C1=20000000.00")), qPrintable(got[0]));
  QVERIFY2(got[1].startsWith(QLatin1String("R09 1562 514800.00 C1=19500000.00 P1=0.00 P2=19500001.50")),
           qPrintable(got[1]));
  QVERIFY2(got[2].startsWith(QLatin1String("R32 1562 514800.00 C1=19600000.00")), qPrintable(got[2]));

  // The next epoch with GPS parts only stays undelivered for good.
  for (const char* name : {"19L1", "19L2", "18L1", "18L2"}) feed(d, part(e, QLatin1String(name), 1243, 0, gps));
  QVERIFY(d.obsList.isEmpty());
}

// A message with the second frequency bit set touches neither the epoch nor gpsOnly.
void TestRtcm2Decoder::secondFrequencyBitChangesNothing() {
  RTCM2_Obs obs;
  obs.extract(packetOf(Rtcm2Encoder().obs19(100, false, 0, {{3, 20000000.0}})));
  QCOMPARE(obs.numSat, 1);
  QCOMPARE(obs.partsSeen, uint8_t(0x01));

  Rtcm2Sat glo;
  glo.id = 9;
  glo.value = 19000000.0;
  glo.glonass = true;
  Rtcm2Sat gps;
  gps.id = 5;
  gps.value = 19000000.0;
  for (const Rtcm2Sat& s : {glo, gps}) {
    obs.extract(packetOf(Rtcm2Encoder().obs19(200, true, 0, {s}, false, true)));
    QCOMPARE(obs.numSat, 1);
    QCOMPARE(obs.partsSeen, uint8_t(0x01));
    QCOMPARE(obs.epochSecOfHour, 60.0);
    QVERIFY(obs.gpsOnly);
    QCOMPARE(obs.rangeC1[0], 20000000.0);
  }
}

void TestRtcm2Decoder::phaseSign() {
  RTCM2_Obs obs;
  Rtcm2Sat s;
  s.id = 3;
  s.rawField = true;
  s.value = 256;
  obs.extract(packetOf(Rtcm2Encoder().obs18(0, false, 0, {s})));
  s.value = -512;
  obs.extract(packetOf(Rtcm2Encoder().obs18(0, true, 0, {s})));
  QCOMPARE(obs.phaseL1.at(0), -1.0);
  QCOMPARE(obs.phaseL2.at(0), 2.0);
  QCOMPARE(obs.partsSeen, uint8_t(0x0C));
}

void TestRtcm2Decoder::ambiguity_data() {
  QTest::addColumn<double>("c1");
  QTest::addColumn<double>("p1");
  QTest::addColumn<double>("phase1");  // transmitted, NaN: satellite absent from 18 L1
  QTest::addColumn<double>("phase2");
  QTest::addColumn<double>("expectL1");
  QTest::addColumn<double>("expectL2");

  const double nan = std::nan("");
  const double k1 = std::floor(20000000.0 / lambda1 / A + 0.5) * A;
  const double k2 = std::floor(20000000.0 / lambda2 / A + 0.5) * A;
  QCOMPARE(k1, 13 * A);
  QTest::newRow("range 20000000 m, phase 0") << 20000000.0 << 0.0 << 0.0 << 0.0 << k1 << k2;
  QTest::newRow("P1 when C1 is 0") << 0.0 << 20000000.0 << 0.0 << 0.0 << k1 << k2;
  QTest::newRow("C1 before P1") << 20000000.0 << 30000000.0 << 0.0 << 0.0 << k1 << k2;
  QTest::newRow("no range: 0") << 0.0 << 0.0 << 1234.5 << 77.0 << 0.0 << 0.0;
  // 20000000 m / lambda1 = 105100709.37 cycles = 12 * 2^23 + 4437413.37: a phase more
  // than half the interval below that goes up by 13 intervals, one just less by 12.
  QTest::newRow("more than half an interval below")
      << 20000000.0 << 0.0 << 4437413.0 - A / 2 - 1 << 0.0 << 4437413.0 - A / 2 - 1 + 13 * A << k2;
  QTest::newRow("less than half an interval below")
      << 20000000.0 << 0.0 << 4437413.0 - A / 2 + 1 << 0.0 << 4437413.0 - A / 2 + 1 + 12 * A << k2;
  QTest::newRow("negative transmitted phase") << 20000000.0 << 0.0 << -1000.25 << 0.0
                                               << -1000.25 + 13 * A << k2;
  QTest::newRow("a phase never received stays 0") << 20000000.0 << 0.0 << nan << 5.5 << 0.0
                                                   << 5.5 + k2;
}

void TestRtcm2Decoder::ambiguity() {
  QFETCH(double, c1);
  QFETCH(double, p1);
  QFETCH(double, phase1);
  QFETCH(double, phase2);
  QFETCH(double, expectL1);
  QFETCH(double, expectL2);

  RTCM2_Obs obs;
  auto sat = [](double v, bool p) {
    Rtcm2Sat s;
    s.id = 3;
    s.value = v;
    s.pCode = p;
    return s;
  };
  // The satellite in the first part keeps list entry 0; satellite 4 fills parts it is missing from.
  Rtcm2Sat other = sat(21000000.0, false);
  other.id = 4;
  std::vector<Rtcm2Sat> l1 = {sat(c1, false), other};
  if (p1 != 0.0) l1.push_back(sat(p1, true));
  obs.extract(packetOf(Rtcm2Encoder().obs19(5, false, 0, l1)));
  obs.extract(packetOf(Rtcm2Encoder().obs19(5, true, 0, {sat(20000001.0, true), other})));
  obs.extract(packetOf(Rtcm2Encoder().obs18(5, false, 0, std::isnan(phase1) ? std::vector<Rtcm2Sat>{other}
                                                               : std::vector<Rtcm2Sat>{sat(phase1, false), other})));
  obs.extract(packetOf(Rtcm2Encoder().obs18(5, true, 0, {sat(phase2, false), other})));
  QVERIFY(obs.valid());
  QCOMPARE(obs.satList.at(0), 3);
  QCOMPARE(obs.resolvedPhase_L1(0), expectL1);
  QCOMPARE(obs.resolvedPhase_L2(0), expectL2);
  QCOMPARE(obs.resolvedPhase_L1(2), 0.0);
  QCOMPARE(obs.resolvedPhase_L1(-1), 0.0);

  // An epoch that is not complete resolves nothing.
  RTCM2_Obs partial;
  partial.extract(packetOf(Rtcm2Encoder().obs19(5, false, 0, l1)));
  partial.extract(packetOf(Rtcm2Encoder().obs18(5, false, 0, {sat(0.0, false)})));
  QCOMPARE(partial.resolvedPhase_L1(0), 0.0);
}

void TestRtcm2Decoder::resolveEpoch_data() {
  QTest::addColumn<double>("secOfHour");
  QTest::addColumn<int>("refWeek");
  QTest::addColumn<double>("refSecs");
  QTest::addColumn<int>("week");
  QTest::addColumn<double>("secs");

  QTest::newRow("same hour") << 745.0 << 1562 << 515520.0 << 1562 << 515545.0;
  QTest::newRow("3599.5 with the reference 2 s into the next hour")
      << 3599.5 << 1562 << 3602.0 << 1562 << 3599.5;
  QTest::newRow("early in the next hour, reference late in this one")
      << 1.0 << 1562 << 3599.0 << 1562 << 3601.0;
  QTest::newRow("before the week start: previous week") << 3599.5 << 1563 << 1.0 << 1562 << 604799.5;
  QTest::newRow("after the week end: next week") << 2.0 << 1562 << 604799.0 << 1563 << 2.0;
  QTest::newRow("exactly 604800 stays") << 0.0 << 1562 << 604790.0 << 1562 << 604800.0;
}

void TestRtcm2Decoder::resolveEpoch() {
  QFETCH(double, secOfHour);
  QFETCH(int, refWeek);
  QFETCH(double, refSecs);
  QFETCH(int, week);
  QFETCH(double, secs);

  RTCM2_Obs obs;
  obs.epochSecOfHour = secOfHour;
  int gotWeek = 0;
  double gotSecs = 0.0;
  obs.resolveEpoch(refWeek, refSecs, gotWeek, gotSecs);
  QCOMPARE(gotWeek, week);
  QCOMPARE(gotSecs, secs);
}

void TestRtcm2Decoder::epochFromTheClock_data() {
  QTest::addColumn<QDateTime>("clock");
  QTest::addColumn<int>("zCount");
  QTest::addColumn<int>("micros");
  QTest::addColumn<QString>("epoch");

  QTest::newRow("capture time") << refTime << 1241 << 400000 << "1562 515545.00";
  QTest::newRow("time rounded to 0.01 s") << refTime << 1241 << 404999 << "1562 515545.00";
  QTest::newRow("just after the week start")
      << QDateTime(QDate(2009, 12, 20), QTime(0, 0, 1), Qt::UTC) << 5999 << 100000 << "1562 604799.50";
}

// The reference time comes from the clock seam.
void TestRtcm2Decoder::epochFromTheClock() {
  QFETCH(QDateTime, clock);
  QFETCH(int, zCount);
  QFETCH(int, micros);
  QFETCH(QString, epoch);

  kvtClock::setFixed(clock);
  const std::vector<Sat> sats = {{3, 20000000.0, 0, 0}};
  Rtcm2Encoder e;
  RTCM2Decoder d;
  for (const char* name : {"19L1", "19L2", "18L1", "18L2"}) {
    feed(d, part(e, QLatin1String(name), zCount, static_cast<uint32_t>(micros), sats));
  }
  const QStringList got = take(d);
  QCOMPARE(got.size(), 1);
  QCOMPARE(got[0].section(u' ', 1, 2), epoch);
}

// One block holding other message types, a packet with a parity error and all four parts
// yields the epoch in that same call.
void TestRtcm2Decoder::otherTypesAndBrokenPacketsInOneBlock() {
  const std::vector<Sat> sats = {{3, 20000000.0, 0, 0}, {12, 23000000.0, 0, 0}};
  Rtcm2Encoder e;
  QByteArray block = part(e, QStringLiteral("19L1"), 1241, 400000, sats);
  block += e.packet(3, 7, 1241, {0x123456, 0x654321, 0x111111, 0x222222});
  QByteArray broken = e.packet(19, 7, 1241, {0x000000, 0xFFFFFF, 0x0F0F0F});
  broken[12] = static_cast<char>(broken[12] ^ 0x04);
  block += broken;
  // The register is cleared after the parity error; the text's 'K' leaves D29* = D30* = 0.
  e.setLastParity(false, false);
  block += QByteArray("\r\nOK\r\n");
  block += part(e, QStringLiteral("19L2"), 1241, 400000, sats);
  block += e.packet(22, 7, 1241, {0xABCDEF});
  block += part(e, QStringLiteral("18L1"), 1241, 400000, sats);
  block += part(e, QStringLiteral("18L2"), 1241, 400000, sats);
  block += part(e, QStringLiteral("19L1"), 1243, 0, sats);  // the next epoch begins

  RTCM2Decoder whole;
  feed(whole, block);
  const QStringList got = take(whole);
  QCOMPARE(got.size(), 2);
  QVERIFY(got[0].startsWith(QLatin1String("G03 1562 515545.00 C1=20000000.00 P1=0.00 P2=20000001.50")));
  QVERIFY(got[1].startsWith(QLatin1String("G12 1562 515545.00 C1=23000000.00")));

  RTCM2Decoder bytewise;
  QStringList each;
  for (int k = 0; k < block.size(); ++k) {
    feed(bytewise, block.mid(k, 1));
    each += take(bytewise);
  }
  QCOMPARE(each, got);
}

void TestRtcm2Decoder::lossOfContinuityCounts() {
  // The 5-bit cumulative loss-of-continuity indicator of each band's message 18 reaches the
  // full observation's phase signals (the RINEX writers mark a change as a slip); the
  // quality bits before it do not.
  const std::vector<Sat> sats = {{3, 20000000.0, 1000.25, 800.5}, {12, 23000000.0, 2000.5, 1500.75}};
  Rtcm2Encoder e;
  QByteArray block = part(e, QStringLiteral("19L1"), 1241, 400000, sats);
  block += part(e, QStringLiteral("19L2"), 1241, 400000, sats);
  for (bool l2 : {false, true}) {
    std::vector<Rtcm2Sat> out;
    for (const Sat& sat : sats) {
      Rtcm2Sat r;
      r.id = sat.id;
      r.pCode = l2;
      r.value = std::fmod(l2 ? sat.phase2 : sat.phase1, A);
      r.quality = (7 << 5) | (sat.id + (l2 ? 10 : 0));  // quality 7, count id (+ 10 on L2)
      out.push_back(r);
    }
    block += e.obs18(1241, l2, 400000, out, !l2);
  }
  RTCM2Decoder d;
  d.setFullObservations(true);
  feed(d, block);
  QCOMPARE(d.satObsList.size(), 2);
  for (const kvtSatObs* full : std::as_const(d.satObsList)) {
    int phases = 0;
    for (int i = 0; i < full->numSignals; ++i) {
      const kvtSignal& sig = full->sig[i];
      if (!sig.hasPhase) {
        QVERIFY(!sig.hasLossCount);
        continue;
      }
      ++phases;
      QVERIFY(sig.hasLossCount);
      QCOMPARE(int(sig.lossCount), full->satNum + (sig.rnxType[0] == '2' ? 10 : 0));
    }
    QCOMPARE(phases, 2);
  }
  qDeleteAll(d.obsList);
  qDeleteAll(d.satObsList);
}

QTEST_GUILESS_MAIN(TestRtcm2Decoder)
#include "tst_rtcm2decoder.moc"
