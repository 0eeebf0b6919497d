// RTCM 3 Multiple Signal Messages into records: the signal mapping of GPS, GLONASS and SBAS
// MSM3-7, GLONASS channels, the end of an epoch across systems and message kinds, legacy and
// MSM of one satellite in one epoch, and frames that must change nothing.
#include "core/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QFile>
#include <QTemporaryFile>
#include <QtTest>

#include <cmath>
#include <unistd.h>

using rtcm3enc::Msm;
using rtcm3enc::MsmCell;
using rtcm3enc::MsmSat;

// Builds RTCM 3 frames in memory, runs them through an RTCM3Decoder and checks the observations
// that come out against values worked out from the same raw integers. The helpers assemble an Msm,
// rtcm3enc turns it into bytes, and feed() decodes these and collects the records released by that
// call. An epoch stays open while its messages carry the multiple-message bit, so many tests feed
// one message at a time and read an empty result as "still open". Each test has its own decoder,
// and the state the tests share is the fixed clock, set before and reset after each run. One test
// decodes a recorded stream instead.
Q_DECLARE_METATYPE(Msm)

namespace {

// Speed of light in m/s; lightMs is the same per millisecond, because MSM ranges and phases are
// sent as light travel time in milliseconds.
constexpr double c = 299792458.0;
constexpr double lightMs = 299792.458;
constexpr double lambda1 = c / 1575420000.0;
constexpr double lambda2 = c / 1227600000.0;

// Wednesday 5 June 2024 12:00:00 UTC = 12:00:18 GPS, GPS week 2317; 15:00 Moscow time.
const QDateTime refUtc(QDate(2024, 6, 5), QTime(12, 0), Qt::UTC);
constexpr int refWeek = 2317;
// Time of week in ms: three full days since Sunday, 12 hours and the 18 leap seconds give 302418
// s, so 302418000.
constexpr unsigned refTow = (3 * 86400 + 12 * 3600 + 18) * 1000u;
constexpr unsigned refTk = 15 * 3600 * 1000u;
// GLONASS MSM epochs carry the day of the week above 27 bits of Moscow time of day in ms. 15:00
// Moscow is 12:00 UTC, so this is the same instant as refTow, and GPS and GLONASS messages built
// from the two fall into one epoch.
constexpr unsigned refGlo = (3u << 27) | refTk;

struct Rec {
  QString sat;
  // A fixed order that the expected vectors and the index checks rely on: v[0] is C1, v[3] is P2,
  // v[4] is L1, v[6] is S1.
  double v[8];  // C1 C2 P1 P2 L1 L2 S1 S2
  int snr1, snr2;
  int week;
  double sec;
};

// Returns only what this call released, since obsList is emptied each time. The Observation
// objects are deleted here after their values are copied. Full observations are not touched: a
// test that switches them on has to read and delete d.satObsList itself.
QList<Rec> feed(RTCM3Decoder& d, const QByteArray& bytes) {
  // Decode takes a non-const buffer, so it works on a copy and the caller's bytes can be fed
  // again.
  QByteArray copy = bytes;
  d.Decode(copy.data(), copy.size());
  QList<Rec> out;
  for (Observation* o : d.obsList) {
    out << Rec{QStringLiteral("%1%2").arg(QChar(o->satSys)).arg(o->satNum, 2, 10, QChar('0')),
               {o->C1, o->C2, o->P1, o->P2, o->L1, o->L2, o->S1, o->S2},
               o->SNR1, o->SNR2, o->GPSWeek, o->GPSWeeks};
    delete o;
  }
  d.obsList.clear();
  return out;
}

QStringList sats(const QList<Rec>& recs) {
  QStringList s;
  for (const Rec& r : recs) s << r.sat;
  return s;
}

// The defaults give a rough range of 70 ms plus 512/1024 ms, the 70.5 ms that the range and phase
// helpers assume; a test passing other rough values can't use them. An ext of 15 means that a
// GLONASS channel is not known.
MsmSat msat(int id, unsigned roughMs = 70, unsigned roughFrac = 512, unsigned ext = 15) {
  MsmSat s;
  s.id = id;
  s.roughMs = roughMs;
  s.roughFrac = roughFrac;
  s.ext = ext;
  return s;
}

// cnr is in the unit of the message type: whole dB-Hz for MSM4 and MSM5, sixteenths for MSM6 and
// MSM7. So 45 in the first and 720 in the second both mean 45 dB-Hz.
MsmCell cell(int sat, int sig, int pr, int phase, unsigned cnr) {
  MsmCell k;
  k.sat = sat;
  k.sig = sig;
  k.finePr = pr;
  k.finePhase = phase;
  k.cnr = cnr;
  return k;
}

// Cells have to name satellites and signals that are also in s and sigs. The signal IDs mean
// different things in each system, so they are read together with the type.
Msm msm(int type, unsigned epoch, bool sync, const QVector<MsmSat>& s, const QVector<int>& sigs,
        const QVector<MsmCell>& cells) {
  Msm m;
  m.type = type;
  m.epoch = epoch;
  m.sync = sync;
  m.sats = s;
  m.sigs = sigs;
  m.cells = cells;
  return m;
}

// Range (m) of rough 70.5 ms plus a fine value of the MSM6/7 (fine) or MSM4/5 widths.
double range7(int finePr) { return (70.5 + std::ldexp(finePr, -29)) * lightMs; }
// Fine phases have their own scale, 2^-31 ms here against 2^-29 ms for the fine pseudorange. The
// result is in metres; the tests divide by the wavelength to get cycles.
double phase7(int fine) { return (70.5 + std::ldexp(fine, -31)) * lightMs; }
// The same integer means 32 times more here than in range7: 1000 adds about 17.87 m to the rough
// range of 21135368.29 m, against 0.56 m there. A decoder that mixed up the widths would miss the
// tolerance by far.
double range4(int finePr) { return (70.5 + std::ldexp(finePr, -24)) * lightMs; }
double phase4(int fine) { return (70.5 + std::ldexp(fine, -29)) * lightMs; }
// Wavelength in metres on L1. GLONASS satellites differ in frequency by channel, so channel -3
// gives 1600.3125 MHz and about 0.18733 m, and without a channel there is no phase in cycles.
double gloL1(int channel) { return c / (1602e6 + channel * 562500.0); }
double gloL2(int channel) { return c / (1246e6 + channel * 437500.0); }

// A GPS MSM of one satellite with 1C only, for the epoch tests.
QByteArray gps(unsigned tow, bool sync, int id = 1, int type = 1077) {
  return rtcm3enc::msmMessage(msm(type, tow, sync, {msat(id)}, {2}, {cell(id, 2, 1000, 2000, 720)}));
}

// The extended information of 8 stands for channel +1 (the value less 7), so this satellite gets
// its phase without help from earlier messages. The epoch is in the GLONASS form of refGlo, not a
// GPS time of week.
QByteArray glo(unsigned epoch, bool sync, int id = 2) {
  return rtcm3enc::msmMessage(msm(1087, epoch, sync, {msat(id, 70, 512, 8)}, {2}, {cell(id, 2, 1000, 2000, 720)}));
}

// Points file descriptor 2 at a temporary file, which catches output however the decoder writes to
// stderr. text() ends the capture and is to be called once, because it restores the descriptor and
// closes the saved copy.
class StderrCapture {
public:
  StderrCapture() {
    file.open();
    // Text still buffered from before would otherwise end up in the captured file.
    fflush(stderr);
    saved = dup(2);
    dup2(file.handle(), 2);
  }
  QByteArray text() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Opened a second time to read from the start: the redirected descriptor shares its position
    // with the first handle, which by now is at the end of what was written.
    QFile f(file.fileName());
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }

private:
  QTemporaryFile file;
  int saved = -1;
};

}  // namespace

// Qt Test runs each private slot as a test, once for every row of the slot with the same name and
// _data behind it.
class tst_rtcm3msm : public QObject {
  Q_OBJECT

private slots:
  // MSM epochs hold a time within the week but no week number, so the week in the records depends
  // on the clock. Fixing it at the reference time makes refWeek the expected week whenever the
  // test is run.
  void init() { kvtClock::setFixed(refUtc); }
  void cleanup() { kvtClock::reset(); }

  // Each row is a single message with the multiple-message bit clear, so it completes its epoch at
  // once. Raw values differ from signal to signal, which shows which signal a record field was
  // taken from. The expected signal digits fit strength divided by 6 and cut: 45 gives 7, 37.5
  // gives 6, 35 gives 5. Where there is no phase the digit is 0, even if the strength is known.
  void signalMapping_data() {
    QTest::addColumn<Msm>("m");
    QTest::addColumn<QString>("satName");
    QTest::addColumn<QVector<double>>("expected");  // C1 C2 P1 P2 L1 L2 S1 S2
    QTest::addColumn<int>("snr1");
    QTest::addColumn<int>("snr2");
    QTest::addColumn<QVector<double>>("lockTimes");  // s, of the full observation's signals; empty: not looked at

    // GPS signal IDs: 2 1C, 3 1P, 4 1W, 9 2P, 10 2W, 15 2S, 16 2L, 17 2X, 22 5I.
    QTest::newRow("MSM7 GPS 1C 1W 2W 2X")
        << msm(1077, refTow, false, {msat(5)}, {2, 4, 10, 17},
               {cell(5, 2, 1000, 2000, 720), cell(5, 4, 1100, 2100, 640), cell(5, 10, 1200, 2200, 560),
                cell(5, 17, 1300, 2300, 600)})
        << "G05"
        << QVector<double>{range7(1000), range7(1300), range7(1100), range7(1200), phase7(2000) / lambda1,
                           phase7(2200) / lambda2, 45, 35}
        << 7 << 5 << QVector<double>();
    QTest::newRow("MSM4 GPS 1C 2L: L2 from 2L without 2W")
        << msm(1074, refTow, false, {msat(5)}, {2, 16}, {cell(5, 2, 1000, 2000, 45), cell(5, 16, 1300, 2300, 40)})
        << "G05"
        << QVector<double>{range4(1000), range4(1300), 0, 0, phase4(2000) / lambda1, phase4(2300) / lambda2, 45, 40}
        << 7 << 6 << QVector<double>();
    QTest::newRow("MSM4 GPS 1W only: L1 from 1W")
        << msm(1074, refTow, false, {msat(12)}, {4}, {cell(12, 4, -500, -700, 30)}) << "G12"
        << QVector<double>{0, 0, range4(-500), 0, phase4(-700) / lambda1, 0, 30, 0} << 5 << 0 << QVector<double>();
    QTest::newRow("MSM6 GPS 1C 2P 5I: no L5 in the record")
        << msm(1076, refTow, false, {msat(30)}, {2, 9, 22},
               {cell(30, 2, 1000, 2000, 800), cell(30, 9, 1200, 2200, 400), cell(30, 22, 1400, 2400, 900)})
        << "G30"
        << QVector<double>{range7(1000), 0, 0, range7(1200), phase7(2000) / lambda1, phase7(2200) / lambda2, 50, 25}
        << 8 << 4 << QVector<double>();
    // GLONASS signal IDs: 2 1C, 3 1P, 8 2C, 9 2P; extended information 4: channel -3.
    QTest::newRow("MSM7 GLONASS channel -3 from extended information")
        << msm(1087, refGlo, false, {msat(7, 70, 512, 4)}, {2, 3, 8, 9},
               {cell(7, 2, 1000, 2000, 720), cell(7, 3, 1100, 2100, 640), cell(7, 8, 1200, 2200, 560),
                cell(7, 9, 1300, 2300, 600)})
        << "R07"
        << QVector<double>{range7(1000), range7(1200), range7(1100), range7(1300), phase7(2000) / gloL1(-3),
                           phase7(2300) / gloL2(-3), 45, 37.5}
        << 7 << 6 << QVector<double>();
    QTest::newRow("MSM5 GLONASS channel +6")
        << msm(1085, refGlo, false, {msat(24, 70, 512, 13)}, {2}, {cell(24, 2, 1000, 2000, 45)}) << "R24"
        << QVector<double>{range4(1000), 0, 0, 0, phase4(2000) / gloL1(6), 0, 45, 0} << 7 << 0 << QVector<double>();
    QTest::newRow("MSM4 GLONASS without a known channel: codes, no phase")
        << msm(1084, refGlo, false, {msat(3)}, {2, 9}, {cell(3, 2, 1000, 2000, 45), cell(3, 9, 1300, 2300, 40)})
        << "R03" << QVector<double>{range4(1000), 0, 0, range4(1300), 0, 0, 45, 40} << 0 << 0 << QVector<double>();
    // Satellite 9 of the SBAS mask is PRN 128, as the mask starts at PRN 120; the record number is
    // the PRN less 100. Signal 22 is on L5 and has no field in the record.
    QTest::newRow("MSM7 SBAS PRN 128 as S28")
        << msm(1107, refTow, false, {msat(9)}, {2, 22}, {cell(9, 2, 1000, 2000, 720), cell(9, 22, 1, 1, 720)})
        << "S28" << QVector<double>{range7(1000), 0, 0, 0, phase7(2000) / lambda1, 0, 45, 0} << 7 << 0 << QVector<double>();
    // Only the code is lost: the phase is the rough range plus its own fine value and doesn't need
    // the fine pseudorange.
    QTest::newRow("MSM7 invalid fine pseudorange: phase still given")
        << msm(1077, refTow, false, {msat(5)}, {2}, {cell(5, 2, Msm::invalidFinePr7, 2000, 720)}) << "G05"
        << QVector<double>{0, 0, 0, 0, phase7(2000) / lambda1, 0, 45, 0} << 7 << 0 << QVector<double>();
    QTest::newRow("MSM4 invalid fine phase")
        << msm(1074, refTow, false, {msat(5)}, {2}, {cell(5, 2, 1000, Msm::invalidFinePhase4, 45)}) << "G05"
        << QVector<double>{range4(1000), 0, 0, 0, 0, 0, 45, 0} << 0 << 0 << QVector<double>();
    // 255 ms marks the rough range as invalid. Fine values alone can't give a range or a phase, so
    // both stay 0 although the cell has them.
    QTest::newRow("MSM7 without rough range: strength only")
        << msm(1077, refTow, false, {msat(5, 255)}, {2}, {cell(5, 2, 1000, 2000, 720)}) << "G05"
        << QVector<double>{0, 0, 0, 0, 0, 0, 45, 0} << 0 << 0 << QVector<double>();
      // Lock time indicators (DF402: 0 none, else 2^(i + 4) ms; DF407 in MSM6/7).
    MsmCell c1 = cell(5, 2, 1000, 2000, 45), w1 = cell(5, 4, 1100, 2100, 40), w2 = cell(5, 10, 1200, 2200, 35),
            l2 = cell(5, 16, 1300, 2300, 30);
    c1.lock = 0;
    // Indicator 1 is 2^5 = 32 ms, 5 is 2^9 = 512 ms and 15 is 2^19 = 524288 ms; the column below
    // has them in seconds.
    w1.lock = 1;
    w2.lock = 5;
    l2.lock = 15;
    QTest::newRow("MSM4 GPS lock time indicators 0, 1, 5, 15")
        << msm(1074, refTow, false, {msat(5)}, {2, 4, 10, 16}, {c1, w1, w2, l2}) << "G05"
        << QVector<double>{range4(1000), range4(1300), range4(1100), range4(1200), phase4(2000) / lambda1,
                           phase4(2200) / lambda2, 45, 35}
        << 7 << 5 << QVector<double>{0.0, 0.032, 0.512, 524.288};
    MsmCell f1 = cell(5, 2, 1000, 2000, 720), f2 = cell(5, 10, 1200, 2200, 560);
    // Up to 63 the MSM7 indicator is the time in ms itself. 704 is the top of the scale, 2^26 =
    // 67108864 ms.
    f1.lock = 63;
    f2.lock = 704;
    QTest::newRow("MSM7 GPS lock time indicators 63, 704")
        << msm(1077, refTow, false, {msat(5)}, {2, 10}, {f1, f2}) << "G05"
        << QVector<double>{range7(1000), 0, 0, range7(1200), phase7(2000) / lambda1, phase7(2200) / lambda2, 45, 35}
        << 7 << 5 << QVector<double>{0.063, 67108.864};
}
  void signalMapping() {
    QFETCH(Msm, m);
    QFETCH(QString, satName);
    QFETCH(QVector<double>, expected);
    QFETCH(int, snr1);
    QFETCH(int, snr2);
    QFETCH(QVector<double>, lockTimes);
    RTCM3Decoder d;
    d.setFullObservations(true);
    const QList<Rec> recs = feed(d, rtcm3enc::msmMessage(m));
    QCOMPARE(d.satObsList.size(), 1);
    // Copied by value because the object is deleted on the next line, before its signals are
    // compared.
    const kvtSatObs full = *d.satObsList[0];
    qDeleteAll(d.satObsList);
    if (!lockTimes.isEmpty()) {
      QCOMPARE(full.numSignals, lockTimes.size());
      for (int j = 0; j < full.numSignals; ++j) {
        QCOMPARE(full.sig[j].lockTime, lockTimes[j]);
      }
    }
    QCOMPARE(recs.size(), 1);
    const Rec& got = recs[0];
    QCOMPARE(got.sat, satName);
    for (int k = 0; k < 8; ++k) {
      // The tolerance is far below one step of the finest field: 2^-31 ms is about 0.14 mm, or
      // 0.0007 cycles on L1, so an error of one unit in a raw value fails the check.
      QVERIFY2(std::fabs(got.v[k] - expected[k]) < 1e-6,
               qPrintable(QStringLiteral("observable %1: %2 expected %3")
                              .arg(k)
                              .arg(got.v[k], 0, 'f', 6)
                              .arg(expected[k], 0, 'f', 6)));
    }
    QCOMPARE(got.snr1, snr1);
    QCOMPARE(got.snr2, snr2);
    QCOMPARE(got.week, refWeek);
    // This holds for the GLONASS rows too: their Moscow time has to be turned into GPS time, leap
    // seconds included, to give the same 302418 s.
    QCOMPARE(got.sec, refTow / 1000.0);
  }

  // The MSM4 under test has extended information 15, so its channel can only come from what the
  // decoder kept from an earlier message about the same slot.
  void glonassChannelFromTheStream_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<double>("l1");
    QTest::addColumn<double>("l2");
    rtcm3enc::Sat legacy;
    legacy.id = 3;
    legacy.channel = 4;  // channel -3
    legacy.pr1 = 1000;
    legacy.amb = 40;
    QTest::newRow("from a 1012 seen before")
        << rtcm3enc::message(1012, refTk - 1000, false, {legacy}) << phase4(2000) / gloL1(-3)
        << phase4(2300) / gloL2(-3);
    QTest::newRow("from a 1020 ephemeris") << rtcm3enc::glonassEphemeris(3, 17) << phase4(2000) / gloL1(10)
                                           << phase4(2300) / gloL2(10);
    // A channel belongs to its slot. With only slot 4 known, slot 3 gives no phases, while the
    // code range is still there.
    QTest::newRow("of another slot only") << rtcm3enc::glonassEphemeris(4, 17) << 0.0 << 0.0;
  }
  void glonassChannelFromTheStream() {
    QFETCH(QByteArray, before);
    QFETCH(double, l1);
    QFETCH(double, l2);
    RTCM3Decoder d;
    // The 1012 is one second older and complete in itself, so its own record is dropped here and
    // can't mix with the MSM's epoch.
    feed(d, before);
    const QList<Rec> recs = feed(d, rtcm3enc::msmMessage(msm(1084, refGlo, false, {msat(3)}, {2, 9},
                                                             {cell(3, 2, 1000, 2000, 45), cell(3, 9, 1300, 2300, 40)})));
    QCOMPARE(sats(recs), QStringList{"R03"});
    QVERIFY2(std::fabs(recs[0].v[4] - l1) < 1e-6, qPrintable(QString::number(recs[0].v[4], 'f', 4)));
    QVERIFY2(std::fabs(recs[0].v[5] - l2) < 1e-6, qPrintable(QString::number(recs[0].v[5], 'f', 4)));
    QCOMPARE(recs[0].v[0], range4(1000));
  }

  void epochEndsAtTheLastMultipleMessageBit_data() {
    QTest::addColumn<QByteArray>("last");
    QTest::addColumn<QStringList>("expected");
    // The records come in the order the messages arrived, not sorted by system: in the legacy row
    // G20 stands behind R02.
    QTest::newRow("SBAS MSM") << gps(refTow, false, 9, 1107) << QStringList{"G01", "R02", "S28"};
    QTest::newRow("Galileo MSM") << gps(refTow, false, 4, 1097) << QStringList{"G01", "R02"};
    // BeiDou time runs 14 s behind GPS time, so this time of week is the same instant as refTow.
    // Taken as GPS time it would be an epoch of its own.
    QTest::newRow("BeiDou MSM, 14 s behind") << gps(refTow - 14000, false, 4, 1127) << QStringList{"G01", "R02"};
    QTest::newRow("QZSS MSM4") << gps(refTow, false, 1, 1114) << QStringList{"G01", "R02"};
    QTest::newRow("legacy 1004") << rtcm3enc::message(1004, refTow, false, {rtcm3enc::gpsSat(20, 2e7)})
                                 << QStringList{"G01", "R02", "G20"};
    // The bit counts even when there is nothing else in the message; otherwise G01 and R02 would
    // be held back until a later epoch.
    QTest::newRow("MSM without satellites") << rtcm3enc::msmMessage(msm(1077, refTow, false, {}, {}, {}))
                                            << QStringList{"G01", "R02"};
  }
  void epochEndsAtTheLastMultipleMessageBit() {
    QFETCH(QByteArray, last);
    QFETCH(QStringList, expected);
    RTCM3Decoder d;
    QVERIFY(feed(d, gps(refTow, true)).isEmpty());
    QVERIFY(feed(d, glo(refGlo, true)).isEmpty());
    const QList<Rec> recs = feed(d, last);
    QCOMPARE(sats(recs), expected);
    for (const Rec& r : recs) QCOMPARE(r.sec, refTow / 1000.0);
  }

  void otherSystemsEpochsAreTheirOwn() {
    // A Galileo or BeiDou MSM of another epoch ends the open one, as any message of another
    // epoch does; it gives no record of its own.
    RTCM3Decoder d;
    QVERIFY(feed(d, gps(refTow, true)).isEmpty());
    QCOMPARE(sats(feed(d, gps(refTow + 1000, true, 4, 1097))), QStringList{"G01"});
    // The same number read as BeiDou time lies 14 s later in GPS time, so this closes the Galileo
    // epoch. The result is empty because neither system has records.
    QVERIFY(feed(d, gps(refTow + 1000, false, 4, 1127)).isEmpty());  // BeiDou 14 s later
    QVERIFY(feed(d, gps(refTow + 2000, true)).isEmpty());
    // With the 14 s taken off, the message falls into the open GPS epoch and its clear bit
    // completes it.
    QCOMPARE(sats(feed(d, gps(refTow + 2000 - 14000, false, 5, 1127))), QStringList{"G01"});
  }

  void legacyAndMsmGiveOneEntry_data() {
    QTest::addColumn<bool>("msmFirst");
    QTest::newRow("legacy first") << false;
    QTest::newRow("MSM first") << true;
  }
  void legacyAndMsmGiveOneEntry() {
    QFETCH(bool, msmFirst);
    // The legacy message and the MSM for G05 both have the bit set, so nothing comes out until the
    // 1004 with G06 closes the epoch. By then the two have to be merged into one entry.
    const QByteArray legacy = rtcm3enc::message(1004, refTow, true, {rtcm3enc::gpsSat(5, 2.1e7, 0, 180)});
    const QByteArray other = rtcm3enc::message(1004, refTow, false, {rtcm3enc::gpsSat(6, 2.2e7, 0, 180)});
    const QByteArray m = rtcm3enc::msmMessage(
        msm(1077, refTow, true, {msat(5)}, {2, 4}, {cell(5, 2, 1000, 2000, 720), cell(5, 4, 1100, 2100, 640)}));
    RTCM3Decoder d;
    QVERIFY(feed(d, msmFirst ? m + legacy : legacy + m).isEmpty());
    const QList<Rec> recs = feed(d, other);
    QCOMPARE(sats(recs), (QStringList{"G05", "G06"}));
    // The MSM's values stand, whichever came first.
    QCOMPARE(recs[0].v[0], range7(1000));
    QCOMPARE(recs[0].v[2], range7(1100));
    QCOMPARE(recs[0].v[6], 45.0);
  }

  // Most of these frames carry a time one second later than the open epoch. Had the decoder taken
  // that time from one of them, G01 would come out at once and the test would see a record where
  // it expects none.
  void framesThatChangeNothing_data() {
    QTest::addColumn<QByteArray>("frame");
    // Nine satellites with eight signals: 72 cells, beyond the 64 the format allows.
    Msm wide = msm(1077, refTow + 1000, false, {}, {2, 3, 4, 9, 10, 15, 16, 17}, {});
    for (int s = 1; s <= 9; ++s) {
      wide.sats << msat(s);
      wide.cells << cell(s, 2, 1, 1, 700);
    }
    QTest::newRow("more than 64 cells") << rtcm3enc::msmMessage(wide);
    QByteArray shortPayload = rtcm3enc::msmPayload(
        msm(1077, refTow + 1000, false, {msat(3), msat(4)}, {2, 10},
            {cell(3, 2, 1, 1, 700), cell(3, 10, 1, 1, 700), cell(4, 2, 1, 1, 700)}));
    // The payload is cut before it is framed, so the frame around it is whole and the shortage
    // shows only when the masks are compared with the length.
    shortPayload.chop(3);
    QTest::newRow("too short for its masks") << rtcm3enc::frame(shortPayload);
    // Twenty bytes are 160 bits, while the MSM header with its satellite and signal masks takes
    // 169. The multiple-message bit in it is clear, so acting on it would end the open epoch
    // early.
    QTest::newRow("header cut") << rtcm3enc::frame(rtcm3enc::msmPayload(msm(1087, refGlo, false, {}, {}, {})).left(20));
    QTest::newRow("MSM1") << rtcm3enc::msmMessage(msm(1071, refTow + 1000, true, {msat(8)}, {2}, {cell(8, 2, 1, 1, 0)}));
  }
  void framesThatChangeNothing() {
    QFETCH(QByteArray, frame);
    RTCM3Decoder d;
    QVERIFY(feed(d, gps(refTow, true)).isEmpty());
    QVERIFY(feed(d, frame).isEmpty());
    // The open epoch is untouched: its next message completes it alone.
    const QList<Rec> recs = feed(d, glo(refGlo, false));
    QCOMPARE(sats(recs), (QStringList{"G01", "R02"}));
    QCOMPARE(recs[0].sec, refTow / 1000.0);
  }

  void msm3RangesAreModuloOneMillisecond() {
    StderrCapture capture;
    RTCM3Decoder d;
    // MSM3 sends no whole milliseconds, only the fraction: 512/1024 gives 0.5 ms, about 149896 m,
    // plus the fine value in MSM4 widths. It has no signal strength either, hence S1 is 0.
    const QList<Rec> recs = feed(d, rtcm3enc::msmMessage(msm(1073, refTow, false, {msat(5, 0, 512)}, {2, 10},
                                                             {cell(5, 2, 1000, 2000, 0), cell(5, 10, 1200, 2200, 0)})));
    // Taken before the first check, since a failing check returns from the test and stderr would
    // stay redirected.
    const QByteArray text = capture.text();
    QCOMPARE(sats(recs), QStringList{"G05"});
    QVERIFY(std::fabs(recs[0].v[0] - (0.5 + std::ldexp(1000, -24)) * lightMs) < 1e-6);
    QVERIFY(std::fabs(recs[0].v[3] - (0.5 + std::ldexp(1200, -24)) * lightMs) < 1e-6);
    QVERIFY(std::fabs(recs[0].v[4] - (0.5 + std::ldexp(2000, -29)) * lightMs / lambda1) < 1e-6);
    QCOMPARE(recs[0].v[6], 0.0);
    QCOMPARE(text, QByteArray("No valid RINEX! All values are modulo 299792.458!\n"));
  }

  // Each message has one signal, so even 40 satellites stay within the 64 cells an MSM may have.
  // The first two keep the epoch open and the SBAS message completes it.
  void mostSatellitesInOneEpoch() {
    // 39 GPS, 27 GLONASS and 39 SBAS (PRN 120-158) satellites in one epoch, all kept.
    Msm g = msm(1074, refTow, true, {}, {2}, {});
    for (int s = 1; s <= 39; ++s) {
      g.sats << msat(s);
      g.cells << cell(s, 2, 1, 1, 40);
    }
    Msm r = msm(1084, refGlo, true, {}, {2}, {});
    for (int s = 1; s <= 27; ++s) {
      r.sats << msat(s);
      r.cells << cell(s, 2, 1, 1, 40);
    }
    Msm sb = msm(1104, refTow, false, {}, {2}, {});
    for (int s = 1; s <= 40; ++s) {
      sb.sats << msat(s);
      sb.cells << cell(s, 2, 1, 1, 40);
    }
    RTCM3Decoder d;
    const QList<Rec> recs =
        feed(d, rtcm3enc::msmMessage(g) + rtcm3enc::msmMessage(r) + rtcm3enc::msmMessage(sb));
    QCOMPARE(recs.size(), 39 + 27 + 39);  // SBAS PRN 159 has no RINEX number
    const QStringList names = sats(recs);
    QVERIFY(names.contains("G39") && names.contains("R27") && names.contains("S20") && names.contains("S58"));
    // The set is smaller than the list if a satellite was entered twice, which the count alone
    // would not show.
    QCOMPARE(QSet<QString>(names.cbegin(), names.cend()).size(), names.size());
  }

  // The Galileo and BeiDou messages leave the epoch open and the 1004 releases all three
  // satellites together, in the order they arrived.
  void fullObservations() {
    // Galileo E11 with E1C, E5aQ and E5bQ in MSM7, BeiDou C08 (time 14 s behind), GPS G05
    // from a 1004: all in one epoch of full observations; the records hold G05 only.
    Msm gal = msm(1097, refTow, true, {msat(11)}, {2, 15, 23},
                  {cell(11, 2, 1000, 2000, 720), cell(11, 15, 1100, 2100, 640), cell(11, 23, 1200, 2200, 560)});
    gal.sats[0].roughRate = -300;
    // In units of 0.0001 m/s, so the full rate is -300 + 0.1234 = -299.8766 m/s. Doppler has the
    // opposite sign, which gives about +1576 Hz on E1.
    gal.cells[0].rate = 1234;
    gal.cells[1].halfCycle = 1;
    gal.cells[2].lock = 100;  // 4 * 100 - 256 ms
    const Msm bds = msm(1124, refTow - 14000, true, {msat(8)}, {2, 14}, {cell(8, 2, 1000, 2000, 40), cell(8, 14, 1100, 2100, 35)});
    rtcm3enc::Sat legacy = rtcm3enc::gpsSat(5, 2.1e7, 0, 180);
    // L2 code 3 makes the signal 2W, which is the range the record shows as P2.
    legacy.l2Code = 3;
    // Legacy messages give strength in quarters of a dB-Hz, so 160 is 40.
    legacy.cnr2 = 160;
    RTCM3Decoder d;
    d.setFullObservations(true);
    QByteArray bytes = rtcm3enc::msmMessage(gal) + rtcm3enc::msmMessage(bds) +
                       rtcm3enc::message(1004, refTow, false, {legacy});
    d.Decode(bytes.data(), bytes.size());
    QCOMPARE(d.obsList.size(), 1);
    QCOMPARE(d.obsList[0]->satSys, 'G');
    QCOMPARE(d.satObsList.size(), 3);
    const kvtSatObs* e = d.satObsList[0];
    QCOMPARE(e->satSys, 'E');
    QCOMPARE(e->satNum, 11);
    QCOMPARE(e->GPSWeek, refWeek);
    QCOMPARE(e->GPSWeeks, refTow / 1000.0);
    QCOMPARE(e->numSignals, 3);
    const kvtSignal* e1 = e->find("1C");
    const kvtSignal* e7 = e->find("7Q");
    const kvtSignal* e5 = e->find("5Q");
    QVERIFY(e1 && e7 && e5);
    QCOMPARE(e1->code, range7(1000));
    // Signal 15 is 7Q on E5b and 23 is 5Q on E5a; the two wavelengths would give clearly different
    // cycles if they were swapped.
    QVERIFY(std::fabs(e7->phase - phase7(2100) / (c / 1207.14e6)) < 1e-6);
    QVERIFY(std::fabs(e5->phase - phase7(2200) / (c / 1176.45e6)) < 1e-6);
    QVERIFY(std::fabs(e1->doppler - (300 - 0.1234) / lambda1) < 1e-6);
    QVERIFY(!e7->hasDoppler || std::fabs(e7->doppler - 300 / (c / 1207.14e6)) < 1e-6);
    QVERIFY(e7->halfCycle && !e1->halfCycle);
    QCOMPARE(e5->lockTime, 0.144);
    QCOMPARE(e1->snr, 45.0);
    const kvtSatObs* b = d.satObsList[1];
    QCOMPARE(b->satSys, 'C');
    // The BeiDou time of week has been moved forward by 14 s to GPS time.
    QCOMPARE(b->GPSWeeks, refTow / 1000.0);
    QVERIFY(b->find("2I") && b->find("7I"));
    QVERIFY(std::fabs(b->find("7I")->phase - phase4(2100) / (c / 1207.14e6)) < 1e-6);
    QCOMPARE(b->find("2I")->lockTime, 0.0);
    const kvtSatObs* g = d.satObsList[2];
    QCOMPARE(g->satSys, 'G');
    QVERIFY(g->find("1C") && g->find("2W"));
    QCOMPARE(g->find("1C")->code, d.obsList[0]->C1);
    QCOMPARE(g->find("2W")->code, d.obsList[0]->P2);
    QCOMPARE(g->find("2W")->snr, 40.0);
    qDeleteAll(d.obsList);
    qDeleteAll(d.satObsList);
  }

  // One system telling a time far from the stream's (GPS) time: its messages are left out,
  // said once a minute of stream time; every GPS epoch goes on at its own time.
  void implausibleTimeOfOneSystemIsLeftOut_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("offsetS");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("SBAS MSM three days behind")
        << 1107 << -3 * 86400 << QByteArray("SBAS messages left out: epoch 259200 s behind the stream's GPS time");
    QTest::newRow("Galileo MSM a day ahead")
        << 1097 << 86400 << QByteArray("Galileo messages left out: epoch 86400 s ahead of the stream's GPS time");
    QTest::newRow("GLONASS MSM three hours behind")
        << 1087 << -3 * 3600 << QByteArray("GLONASS messages left out: epoch 10800 s behind the stream's GPS time");
    // Together with the last row this brackets the limit: 601 s is left out, 14 s is kept.
    QTest::newRow("GLONASS 1012 601 s ahead")
        << 1012 << 601 << QByteArray("GLONASS messages left out: epoch 601 s ahead of the stream's GPS time");
    QTest::newRow("BeiDou MSM 14 s off: kept") << 1127 << 14 << QByteArray();
  }
  void implausibleTimeOfOneSystemIsLeftOut() {
    QFETCH(int, type);
    QFETCH(int, offsetS);
    QFETCH(QByteArray, line);
    RTCM3Decoder d;
    d.setFullObservations(true);
    const int epochs = 150;
    QByteArray bytes;
    for (int k = 0; k < epochs; ++k) {
      const unsigned tow = refTow + 1000u * k;
      // Adding a week before the remainder keeps the time of week from going negative when the
      // offset reaches back past the start of the week.
      const unsigned off = static_cast<unsigned>((static_cast<int>(tow) + offsetS * 1000 + 604800000) % 604800000);
      bytes += gps(tow, true, 1);
      if (type == 1087) {
        // A negative offset wraps in unsigned arithmetic and the sum still comes out right:
        // 54000000 - 10800000 = 43200000 ms for the first epoch.
        bytes += glo((3u << 27) | (refTk + 1000u * k + offsetS * 1000), false);
      } else if (type == 1012) {
        rtcm3enc::Sat s;
        s.id = 2;
        s.pr1 = 1000;
        s.amb = 30;
        bytes += rtcm3enc::message(1012, refTk + 1000u * k + offsetS * 1000, false, {s});
      } else if (type == 1127) {
        // The row's offset of 14 s cancels out here, so the message repeats the GPS number as
        // BeiDou time. That is 14 s ahead of the GPS epoch and has to be kept.
        bytes += gps(off - 14000u, false, 8, type);  // BeiDou time runs 14 s behind GPS time
      } else {
        bytes += gps(off, false, 9, type);
      }
    }
    QList<Rec> recs = feed(d, bytes);
    QSet<QString> ownTimes;
    for (const kvtSatObs* full : std::as_const(d.satObsList)) {
      if (full->satSys != 'G') {
        // The key is the system letter and the distance from the reference time, so every distinct
        // epoch of the other system counts once.
        ownTimes.insert(QString(QChar(full->satSys)) + QString::number(full->GPSWeeks - refTow / 1000.0));
      }
    }
    qDeleteAll(d.satObsList);
    d.satObsList.clear();
    // The GPS message of each epoch has its multiple-message bit set: without the message
    // behind it an epoch completes with the next one.
    QList<Rec> gpsRecs;
    for (const Rec& r : recs) {
      if (r.sat == QLatin1String("G01")) gpsRecs << r;
    }
    QCOMPARE(gpsRecs.size(), line.isEmpty() ? epochs : epochs - 1);
    for (int k = 0; k < gpsRecs.size(); ++k) {
      QCOMPARE(gpsRecs[k].week, refWeek);
      QCOMPARE(gpsRecs[k].sec, refTow / 1000.0 + k);
    }
    if (line.isEmpty()) {
      // Each a time of its own, 14 s off; the last one waits for the epoch after it.
      QCOMPARE(ownTimes.size(), epochs - 1);
      QVERIFY(d.messages.isEmpty());
      return;
    }
    QCOMPARE(recs.size(), gpsRecs.size());
    QVERIFY2(ownTimes.isEmpty(), qPrintable(ownTimes.values().join(' ')));
    // At one epoch a second the line is said at 0, 60 and 120 s. Each repeat counts the 59
    // messages passed over in between; those after 120 s have not been reported when the stream
    // ends.
    QCOMPARE(d.messages, (QList<QByteArray>{line, line + " (59 more since the last line)",
                                             line + " (59 more since the last line)"}));
  }

  void runningTimeFollowsTheSystemLeft() {
    // GPS and Galileo for 10 s, then Galileo alone for 15 minutes: its epochs give the
    // stream's time once GPS has fallen silent, and none of them is left out.
    RTCM3Decoder d;
    d.setFullObservations(true);
    QByteArray bytes;
    for (int k = 0; k < 910; ++k) {
      const unsigned tow = refTow + 1000u * k;
      // The GPS message keeps the epoch open and the Galileo message of the same time closes it.
      // From the eleventh epoch on Galileo is the only source of time.
      if (k < 10) bytes += gps(tow, true, 1);
      bytes += gps(tow, false, 11, 1097);
    }
    // Galileo has no records, so only the ten GPS epochs show here.
    QCOMPARE(feed(d, bytes).size(), 10);
    int k = 0;
    for (const kvtSatObs* full : std::as_const(d.satObsList)) {
      if (full->satSys != 'E') continue;
      QCOMPARE(full->GPSWeek, refWeek);
      QCOMPARE(full->GPSWeeks, refTow / 1000.0 + k);
      ++k;
    }
    QCOMPARE(k, 910);
    QVERIFY(d.messages.isEmpty());
    qDeleteAll(d.satObsList);
  }

  void weekEndCapture() {
    // MSM7 GPS, GLONASS, QZSS and BeiDou across a GPS week end: every epoch gives its GPS and
    // GLONASS satellites, the week turns with the time of week.
    kvtClock::setFixed(QDateTime(QDate(2012, 10, 13), QTime(23, 59), Qt::UTC));
    RTCM3Decoder d;
    const QList<Rec> recs = feed(d, kvtTestData(QStringLiteral("rtcm3/GMSD7_20121014.rtcm3")));
    QMap<qint64, QSet<QChar>> epochs;
    for (const Rec& r : recs) {
      QVERIFY(r.sat[0] == 'G' || r.sat[0] == 'R');
      // Week and second are joined into one running count, so second 604799 of week 1709 and
      // second 0 of week 1710 are neighbours. A week that turned too early or too late would show
      // as a jump of 604800.
      epochs[qint64(r.week) * 604800 + qint64(std::llround(r.sec))].insert(r.sat[0]);
    }
    QVERIFY2(epochs.size() >= 250, qPrintable(QString::number(epochs.size())));
    QCOMPARE(epochs.firstKey(), 1709LL * 604800 + 604784);
    QVERIFY(epochs.lastKey() > 1710LL * 604800);
    qint64 previous = epochs.firstKey() - 1;
    for (auto it = epochs.cbegin(); it != epochs.cend(); ++it) {
      // Requires one epoch for every second without a gap, across the week end as well.
      QCOMPARE(it.key(), previous + 1);
      previous = it.key();
      QVERIFY(it.value().contains('G') && it.value().contains('R'));
    }
  }
};

QTEST_GUILESS_MAIN(tst_rtcm3msm)
#include "tst_rtcm3msm.moc"
