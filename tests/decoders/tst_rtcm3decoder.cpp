// RTCM 3 messages 1002/1004/1010/1012 into records: scales, invalid markers, ambiguity,
// merging of one epoch by the synchronous flag, GLONASS time, and the conversion rules.
#include "core/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "rinex/kvtrinexnav.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QFile>
#include <QSet>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QtTest>

#include <cmath>
#include <memory>
#include <unistd.h>

using rtcm3enc::Sat;

// Lets QTest::addColumn and QFETCH carry a Sat through QVariant; the macro has to stand at global
// scope and ahead of the first such use.
Q_DECLARE_METATYPE(Sat)

namespace {

// Metres light travels in one millisecond, the step of the GPS ambiguity field. The GLONASS step
// MR is two milliseconds, so the same ambiguity adds twice the distance there.
constexpr double M = 299792.458;
constexpr double MR = 599584.916;
constexpr double c = 299792458.0;
// Wavelengths in metres, c / 1575.42 MHz and c / 1227.60 MHz. They turn expected phase distances
// into cycles for GPS and SBAS; GLONASS rows compute theirs from the channel.
constexpr double lambda1 = 0.19029367279836487;
constexpr double lambda2 = 0.24421021342456825;

// The reference instant of these tests: Wednesday 5 June 2024 12:00:00 UTC, 18 s behind
// GPS time; GPS week 2317 began on Sunday 2 June.
const QDateTime refUtc(QDate(2024, 6, 5), QTime(12, 0), Qt::UTC);
constexpr int refWeek = 2317;
// Wednesday is day 3 counted from Sunday, so this is 302418 s into the week, in milliseconds. It
// is the same instant as refTk, which is why either kind of message can be checked against it.
constexpr unsigned refTow = (3 * 86400 + 12 * 3600 + 18) * 1000u;
// 12:00:00 UTC is 15:00:00 Moscow time.
constexpr unsigned refTk = 15 * 3600 * 1000u;

// A copy of one Observation that outlives it, so tests can compare values after the decoder's
// objects are deleted.
struct Rec {
  QString sat;
  // In the order C1 C2 P1 P2 L1 L2 S1 S2; tests rely on v[0] being C1, v[1] C2 and v[6] S1.
  double v[8];
  int snr1, snr2;
  int week;
  double sec;
};

// Takes over the finished records: copies each one, deletes it and empties the list, keeping the
// order in which the decoder delivered them.
QList<Rec> take(RTCM3Decoder& d) {
  QList<Rec> out;
  for (Observation* o : d.obsList) {
    Rec r{QStringLiteral("%1%2").arg(QChar(o->satSys)).arg(o->satNum, 2, 10, QChar('0')),
          {o->C1, o->C2, o->P1, o->P2, o->L1, o->L2, o->S1, o->S2},
          o->SNR1, o->SNR2, o->GPSWeek, o->GPSWeeks};
    out << r;
    delete o;
  }
  // The pointers are dangling by now. Clearing also makes the next call return just the epochs
  // completed since this one.
  d.obsList.clear();
  return out;
}

// Runs bytes through Decode and returns what they completed. The decoder keeps its open epoch
// between calls, so a test can feed one message at a time and see which one triggers delivery.
QList<Rec> feed(RTCM3Decoder& d, const QByteArray& bytes) {
  QByteArray copy = bytes;
  d.Decode(copy.data(), copy.size());
  return take(d);
}

// Names in delivery order, so comparing them checks the order of the satellites and not just their
// presence.
QStringList sats(const QList<Rec>& recs) {
  QStringList s;
  for (const Rec& r : recs) {
    s << r.sat;
  }
  return s;
}

// Images of all records decoded from bytes, cut into the given pieces.
QByteArray decodeImages(const QByteArray& bytes, const QList<int>& cuts) {
  RTCM3Decoder d;
  QByteArray copy = bytes;
  int pos = 0;
  for (int n : cuts) {
    d.Decode(copy.data() + pos, n);
    pos += n;
  }
  d.Decode(copy.data() + pos, copy.size() - pos);
  QByteArray images;
  for (Observation* o : d.obsList) {
    images.append(reinterpret_cast<const char*>(o), sizeof(Observation));
    delete o;
  }
  // The ephemerides as their records say them, with the time the stream brought them.
  for (const kvtEphemeris& e : std::as_const(d.ephemerides)) {
    images += kvtRinexNavFormat::record(e, 3) + QByteArray::number(e.received, 'f', 0) + '\n';
  }
  return images;
}

// The payload of the n-th frame of that type in a capture (empty when it has none).
QByteArray payloadOf(const QByteArray& bytes, int type, int n = 0) {
  for (qsizetype i = 0; i + 6 <= bytes.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + i;
    if (p[0] != 0xD3) continue;
    const int len = ((p[1] & 3) << 8) | p[2];
    if (i + 6 + len > bytes.size() || len < 2) continue;
    if (CRC24(len + 3, p) != ((p[3 + len] << 16) | (p[4 + len] << 8) | p[5 + len])) continue;
    if (((p[3] << 4) | (p[4] >> 4)) == type && n-- == 0) return bytes.mid(i + 3, len);
    i += len + 5;
  }
  return QByteArray();
}

// GPS seconds since the origin of a UTC instant (leap seconds of 2009-2024 as given).
double gpsSeconds(const QDateTime& utc, int leap) {
  return double(QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).secsTo(utc) + leap);
}

QString calendarOf(double t) {
  return QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC)
      .addSecs(qint64(std::llround(t)))
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// Builds a satellite from raw field values, not metres. With the defaults, pr1 = 100 gives C1 =
// 100 * 0.02 + one ambiguity step, and cnr1 = 180 gives 45 dB-Hz.
Sat sat(int id, unsigned pr1, int phase1 = 0, unsigned amb = 1, unsigned cnr1 = 180) {
  Sat s;
  s.id = id;
  s.pr1 = pr1;
  s.phase1 = phase1;
  s.amb = amb;
  s.cnr1 = cnr1;
  return s;
}

// Collects what the process writes to its standard error while alive.
class StderrCapture {
public:
  StderrCapture() {
    file.open();
    // Text still buffered belongs to the real standard error, so it has to go out before
    // descriptor 2 is pointed at the file.
    fflush(stderr);
    saved = dup(2);
    dup2(file.handle(), 2);
  }
  // Ends the capture and returns the text. Call it once: it gives descriptor 2 back and closes the
  // saved copy.
  QByteArray text() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Opened anew by name to read from the start; the handle in file shares its position with the
    // redirected descriptor, which stands behind the last text written.
    QFile f(file.fileName());
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }

private:
  QTemporaryFile file;
  int saved = -1;
};

}  // namespace

class tst_rtcm3decoder : public QObject {
  Q_OBJECT

private slots:
  // Runs before each test function and each data row. Tests that need another date set the clock
  // again in their own body.
  void init() { kvtClock::setFixed(refUtc); }
  void cleanup() { kvtClock::reset(); }

  void observables_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<Sat>("s");
    QTest::addColumn<QString>("satName");
    // C1 C2 P1 P2 L1 L2 S1 S2
    QTest::addColumn<QVector<double>>("expected");
    QTest::addColumn<int>("snr1");
    QTest::addColumn<int>("snr2");

    // The base satellite of all rows: pseudorange 1000000 * 0.02 = 20000 m, phase -12345 * 0.0005
    // = -6.1725 m, ambiguity 70, strength 200 / 4 = 50 dB-Hz.
    Sat full = sat(5, 1000000, -12345, 70, 200);
    // On L2: -300 * 0.02 = -6 m against the L1 pseudorange, phase 54321 * 0.0005 = 27.1605 m,
    // strength 160 / 4 = 40 dB-Hz.
    full.diff2 = -300;
    full.phase2 = 54321;
    full.cnr2 = 160;
    // 20000 + 70 * 299792.458 = 21005472.06 m. The L2 pseudorange and both phases are offsets from
    // this value, so the ambiguity enters them all.
    const double r = 20000.0 + 70 * M;
    QTest::newRow("1004 C/A on both")
        << 1004 << full << "G05"
        << QVector<double>{r, r - 6.0, 0, 0, (r - 6.1725) / lambda1, (r + 27.1605) / lambda2, 50, 40}
        << 8 << 6;

    Sat p = full;
    // The code indicators only move the pseudoranges from C1 and C2 to P1 and P2; phases and
    // strengths stay as in the row before.
    p.l1Code = 1;
    p.l2Code = 2;
    QTest::newRow("1004 P code on both")
        << 1004 << p << "G05"
        << QVector<double>{0, 0, r, r - 6.0, (r - 6.1725) / lambda1, (r + 27.1605) / lambda2, 50, 40}
        << 8 << 6;

    QTest::newRow("1002 carries L1 only")
        << 1002 << full << "G05"
        << QVector<double>{r, 0, 0, 0, (r - 6.1725) / lambda1, 0, 50, 0} << 8 << 0;

    Sat badRange = full;
    // The L2 pseudorange and both phases are sent relative to this one, so they fall away with it.
    // The strengths are independent and stay; the signal indices belong to the phases and become
    // 0.
    badRange.pr1 = Sat::invalidPr;
    QTest::newRow("invalid L1 pseudorange: nothing built on it")
        << 1004 << badRange << "G05" << QVector<double>{0, 0, 0, 0, 0, 0, 50, 40} << 0 << 0;

    Sat badPhase = full;
    badPhase.phase1 = Sat::invalidPhase;
    badPhase.phase2 = Sat::invalidPhase;
    QTest::newRow("invalid phases")
        << 1004 << badPhase << "G05" << QVector<double>{r, r - 6.0, 0, 0, 0, 0, 50, 40} << 0 << 0;

    Sat badDiff = full;
    // Only C2 is lost. The L2 phase refers to the L1 pseudorange and not to the L2 one, so it
    // survives with its index.
    badDiff.diff2 = Sat::invalidDiff2;
    QTest::newRow("invalid L2-L1 difference")
        << 1004 << badDiff << "G05"
        << QVector<double>{r, 0, 0, 0, (r - 6.1725) / lambda1, (r + 27.1605) / lambda2, 50, 40}
        << 8 << 6;

    Sat noCnr = full;
    noCnr.cnr1 = 0;
    noCnr.cnr2 = 0;
    QTest::newRow("carrier-to-noise 0")
        << 1004 << noCnr << "G05"
        << QVector<double>{r, r - 6.0, 0, 0, (r - 6.1725) / lambda1, (r + 27.1605) / lambda2, 0, 0}
        << 0 << 0;

    Sat noAmb = full;
    // Without an ambiguity the pseudorange stays modulo one millisecond: 20000 m on L1 and 19994 m
    // on L2. The record is still delivered, with phases built on the short range.
    noAmb.amb = 0;
    QTest::newRow("ambiguity 0")
        << 1004 << noAmb << "G05"
        << QVector<double>{20000, 19994, 0, 0, (20000 - 6.1725) / lambda1, 20027.1605 / lambda2, 50, 40}
        << 8 << 6;

    Sat glo = full;
    glo.id = 3;
    // The field is the channel plus 7. Channel -6 lowers L1 by 6 * 562.5 kHz to 1598.625 MHz and
    // L2 by 6 * 437.5 kHz to 1243.375 MHz, which changes the wavelengths.
    glo.channel = 1;  // channel -6
    glo.amb = 5;
    // 20000 + 5 * 599584.916 = 3017924.58 m.
    const double rg = 20000.0 + 5 * MR;
    QTest::newRow("1012 channel -6")
        << 1012 << glo << "R03"
        << QVector<double>{rg, rg - 6.0, 0, 0, (rg - 6.1725) / (c / (1602e6 - 6 * 562500.0)),
                           (rg + 27.1605) / (c / (1246e6 - 6 * 437500.0)), 50, 40}
        << 8 << 6;

    Sat glo1010 = glo;
    glo1010.channel = 13;  // channel +6
    // All 25 bits set: 33554431 * 0.02 = 671088.62 m, more than one GLONASS step of 599584.916 m.
    // It must come through without being cut or taken as invalid.
    glo1010.pr1 = 0x1FFFFFF;
    const double rg2 = 0x1FFFFFF * 0.02 + 5 * MR;
    QTest::newRow("1010 widest pseudorange")
        << 1010 << glo1010 << "R03"
        << QVector<double>{rg2, 0, 0, 0, (rg2 - 6.1725) / (c / (1602e6 + 6 * 562500.0)), 0, 50, 0}
        << 8 << 0;

    Sat sbas = full;
    // SBAS identifiers start at 40 and stand for PRN 120 and up, so 49 is PRN 129; RINEX subtracts
    // 100 and writes S29.
    sbas.id = 49;
    QTest::newRow("SBAS PRN 129 as RINEX S29")
        << 1002 << sbas << "S29"
        << QVector<double>{r, 0, 0, 0, (r - 6.1725) / lambda1, 0, 50, 0} << 8 << 0;

    Sat g33 = full;
    g33.id = 33;
    QTest::newRow("GPS ID 33 stays GPS")
        << 1002 << g33 << "G33"
        << QVector<double>{r, 0, 0, 0, (r - 6.1725) / lambda1, 0, 50, 0} << 8 << 0;
  }
  void observables() {
    QFETCH(int, type);
    QFETCH(Sat, s);
    QFETCH(QString, satName);
    QFETCH(QVector<double>, expected);
    QFETCH(int, snr1);
    QFETCH(int, snr2);
    // The GLONASS messages carry Moscow time of day, the others GPS time of week. Both stand for
    // the same instant, so week and second are checked alike below.
    const bool glonass = type == 1010 || type == 1012;
    RTCM3Decoder d;
    const QList<Rec> recs = feed(d, rtcm3enc::message(type, glonass ? refTk : refTow, false, {s}));
    QCOMPARE(recs.size(), 1);
    const Rec& got = recs[0];
    QCOMPARE(got.sat, satName);
    for (int k = 0; k < 8; ++k) {
      // Far below one step of any field (0.0005 m is about 0.0026 cycles on L1), so an error of a
      // single unit in the message is caught.
      QVERIFY2(std::fabs(got.v[k] - expected[k]) < 1e-6,
               qPrintable(QStringLiteral("observable %1: %2 expected %3")
                              .arg(k)
                              .arg(got.v[k], 0, 'f', 6)
                              .arg(expected[k], 0, 'f', 6)));
    }
    QCOMPARE(got.snr1, snr1);
    QCOMPARE(got.snr2, snr2);
    QCOMPARE(got.week, refWeek);
    QCOMPARE(got.sec, refTow / 1000.0);
  }

  void snrIndex_data() {
    QTest::addColumn<unsigned>("cnr");
    QTest::addColumn<int>("index");
    // The index is the strength in dB-Hz divided by 6, rounded down and held within 1 to 9. Thus
    // 47 is 11.75 dB-Hz and gives 1, 48 is 12 and gives 2, 216 is 54 and gives 9, and 255 would
    // give 10 but stays at 9.
    QTest::newRow("1") << 1u << 1;
    QTest::newRow("47") << 47u << 1;
    QTest::newRow("48") << 48u << 2;
    QTest::newRow("215") << 215u << 8;
    QTest::newRow("216") << 216u << 9;
    QTest::newRow("255") << 255u << 9;
  }
  void snrIndex() {
    QFETCH(unsigned, cnr);
    QFETCH(int, index);
    RTCM3Decoder d;
    const QList<Rec> recs = feed(d, rtcm3enc::message(1002, refTow, false, {sat(7, 1000, 0, 1, cnr)}));
    QCOMPARE(recs.size(), 1);
    QCOMPARE(recs[0].snr1, index);
    QCOMPARE(recs[0].v[6], cnr * 0.25);
  }

  void legacyLockTime_data() {
    // The 7-bit lock-time indicator of 1004 (L1 DF013, L2 DF019) and 1012 (DF043, DF049) as
    // the minimum lock time of the phase signals, at the edges of its steps.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("indicator");
    QTest::addColumn<double>("seconds");
    const QList<QPair<int, double>> steps{{0, 0},    {23, 23},   {24, 24},   {47, 70},   {48, 72},  {71, 164},
                                          {72, 168}, {95, 352},  {96, 360},  {119, 728}, {120, 744}, {126, 936},
                                          {127, 937}};
    for (int type : {1004, 1012}) {
      for (const auto& st : steps) {
        QTest::addRow("%d, %d", type, st.first) << type << st.first << st.second;
      }
    }
  }
  void legacyLockTime() {
    QFETCH(int, type);
    QFETCH(int, indicator);
    QFETCH(double, seconds);
    for (int band : {1, 2}) {  // each band's phase from its own field
      RTCM3Decoder d;
      d.setFullObservations(true);
      rtcm3enc::Sat s = sat(type == 1004 ? 7 : 3, 1000);
      s.phase2 = 10;
      (band == 1 ? s.lock1 : s.lock2) = indicator;
      QByteArray frame = rtcm3enc::message(type, type == 1004 ? refTow : refTk, false, {s});
      d.Decode(frame.data(), int(frame.size()));
      QCOMPARE(d.satObsList.size(), 1);
      const kvtSatObs& full = *d.satObsList.front();
      const kvtSignal* l1 = full.find("1C");
      const kvtSignal* l2 = full.find(type == 1004 ? "2X" : "2C");
      QVERIFY(l1 != nullptr && l2 != nullptr);
      QCOMPARE(l1->lockTime, band == 1 ? seconds : 0.0);
      QCOMPARE(l2->lockTime, band == 2 ? seconds : 0.0);
      qDeleteAll(d.obsList);
      qDeleteAll(d.satObsList);
    }
  }

  void gpsThenGlonassMakeOneEpoch() {
    RTCM3Decoder d;
    QVERIFY(feed(d, rtcm3enc::message(1004, refTow, true, {sat(4, 100), sat(9, 200)})).isEmpty());
    const QList<Rec> recs =
        feed(d, rtcm3enc::message(1012, refTk, false, {sat(1, 300), sat(17, 400)}));
    QCOMPARE(sats(recs), (QStringList{"G04", "G09", "R01", "R17"}));
    for (const Rec& r : recs) {
      QCOMPARE(r.week, refWeek);
      QCOMPARE(r.sec, refTow / 1000.0);  // GLONASS joins with today's 18 leap seconds
    }
  }

  void glonassFirstKeepsEverySatellite() {
    // Some receivers send the GLONASS message of an epoch first: the GPS message that
    // follows adds its satellites instead of overwriting the GLONASS entries.
    RTCM3Decoder d;
    QVERIFY(feed(d, rtcm3enc::message(1012, refTk, true, {sat(1, 1), sat(2, 2), sat(3, 3)})).isEmpty());
    const QList<Rec> recs = feed(d, rtcm3enc::message(1004, refTow, false, {sat(10, 10)}));
    QCOMPARE(sats(recs), (QStringList{"R01", "R02", "R03", "G10"}));
    // Raw value 1 with the default ambiguity 1: each record gets the step of its own system, MR
    // here and M for G10 below.
    QCOMPARE(recs[0].v[0], 0.02 + MR);
    QCOMPARE(recs[3].v[0], 0.2 + M);
  }

  void singleMessageWithFlag0IsDeliveredAtOnce() {
    RTCM3Decoder d;
    QCOMPARE(sats(feed(d, rtcm3enc::message(1004, refTow, false, {sat(4, 100)}))),
             QStringList{"G04"});
    QCOMPARE(sats(feed(d, rtcm3enc::message(1004, refTow + 1000, false, {sat(5, 100)}))),
             QStringList{"G05"});
  }

  void flag1AlwaysIsDeliveredOneEpochLate() {
    RTCM3Decoder d;
    QVERIFY(feed(d, rtcm3enc::message(1004, refTow, true, {sat(4, 100)})).isEmpty());
    QVERIFY(feed(d, rtcm3enc::message(1012, refTk, true, {sat(2, 100)})).isEmpty());
    // The new time, not the flag, completes the previous epoch; G06 itself is held back until the
    // next change.
    const QList<Rec> first = feed(d, rtcm3enc::message(1004, refTow + 1000, true, {sat(6, 100)}));
    QCOMPARE(sats(first), (QStringList{"G04", "R02"}));
    QCOMPARE(first[0].sec, refTow / 1000.0);
    const QList<Rec> second = feed(d, rtcm3enc::message(1004, refTow + 2000, true, {sat(7, 100)}));
    QCOMPARE(sats(second), QStringList{"G06"});
    QCOMPARE(second[0].sec, refTow / 1000.0 + 1);
  }

  void flushAndFlag0InOneMessage() {
    // The message that flushes the previous epoch completes only that one; its own
    // satellites wait for the next epoch change.
    RTCM3Decoder d;
    QVERIFY(feed(d, rtcm3enc::message(1004, refTow, true, {sat(1, 100)})).isEmpty());
    QCOMPARE(sats(feed(d, rtcm3enc::message(1004, refTow + 1000, false, {sat(2, 100)}))),
             QStringList{"G01"});
    // This message again carries flag 0 and again completes only its predecessor, so G03 is not
    // among the records.
    const QList<Rec> next = feed(d, rtcm3enc::message(1004, refTow + 2000, false, {sat(3, 100)}));
    QCOMPARE(sats(next), QStringList{"G02"});
    QCOMPARE(next[0].sec, refTow / 1000.0 + 1);
  }

  void repeatedSatelliteTakesItsEntry() {
    RTCM3Decoder d;
    QVERIFY(feed(d, rtcm3enc::message(1004, refTow, true, {sat(1, 100), sat(2, 200)})).isEmpty());
    const QList<Rec> recs =
        feed(d, rtcm3enc::message(1002, refTow, false, {sat(2, 250), sat(3, 300)}));
    QCOMPARE(sats(recs), (QStringList{"G01", "G02", "G03"}));
    // 250 * 0.02 = 5 m from the second message, not the 4 m of the first. The satellite also keeps
    // its place ahead of the newly added G03.
    QCOMPARE(recs[1].v[0], 5.0 + M);
    QCOMPARE(recs[1].v[1], 0.0);  // the 1002 replaced the whole entry
  }

  void gpsId39AndGlonassSlot2AreKeptApart() {
    // Both are stored as identifier 39; each entry keeps the system of its message.
    RTCM3Decoder d;
    QVERIFY(feed(d, rtcm3enc::message(1002, refTow, true, {sat(39, 100)})).isEmpty());
    QCOMPARE(sats(feed(d, rtcm3enc::message(1010, refTk, false, {sat(2, 200)}))),
             (QStringList{"G39", "R02"}));
  }

  void glonassSlot0AndAbove24Disappear() {
    RTCM3Decoder d;
    // The unusable slots 0 and 25 sit between good ones with values of their own, so a value that
    // slipped into the neighbouring record would show in the range or strength checks below.
    const QList<Rec> recs = feed(
        d, rtcm3enc::message(1012, refTk, false,
                             {sat(3, 300, 0, 1, 100), sat(0, 999, 0, 1, 200), sat(5, 500, 0, 1, 120),
                              sat(25, 777, 0, 1, 140), sat(24, 240, 0, 1, 160)}));
    QCOMPARE(sats(recs), (QStringList{"R03", "R05", "R24"}));
    QCOMPARE(recs[0].v[0], 6.0 + MR);
    QCOMPARE(recs[0].v[6], 25.0);
    QCOMPARE(recs[1].v[0], 10.0 + MR);
    QCOMPARE(recs[1].v[6], 30.0);
    QCOMPARE(recs[2].v[0], 4.8 + MR);
  }

  void gpsWeekRollsOver() {
    // Saturday 8 June 2024 23:59:50 GPS time, then epochs across the week end.
    kvtClock::setFixed(QDateTime(QDate(2024, 6, 8), QTime(23, 59, 32), Qt::UTC));
    RTCM3Decoder d;
    // Second 604799 is the last of the week. The clock stands ten seconds before the week's end,
    // which settles the week number of this epoch.
    const QList<Rec> last = feed(d, rtcm3enc::message(1004, 604799000u, false, {sat(4, 100)}));
    QCOMPARE(last.size(), 1);
    QCOMPARE(last[0].week, refWeek);
    QCOMPARE(last[0].sec, 604799.0);
    // The time of week falls from 604799 to 0, which has to count as one week forward and not as a
    // jump back within the same week.
    const QList<Rec> first = feed(d, rtcm3enc::message(1004, 0u, false, {sat(4, 100)}));
    QCOMPARE(first.size(), 1);
    QCOMPARE(first[0].week, refWeek + 1);
    QCOMPARE(first[0].sec, 0.0);
    // GLONASS epoch one second later (00:00:01 GPS = 02:59:43 Moscow) stays in the new week.
    const QList<Rec> glo =
        feed(d, rtcm3enc::message(1010, (2 * 3600 + 59 * 60 + 43) * 1000u, false, {sat(1, 100)}));
    QCOMPARE(glo.size(), 1);
    QCOMPARE(glo[0].week, refWeek + 1);
    QCOMPARE(glo[0].sec, 1.0);
  }

  void weekStartFromEitherSide_data() {
    QTest::addColumn<bool>("withGps");
    QTest::addColumn<bool>("withGlonass");
    QTest::newRow("GPS and GLONASS") << true << true;
    QTest::newRow("GPS only") << true << false;
    QTest::newRow("GLONASS only") << false << true;
  }
  void weekStartFromEitherSide() {
    // GPS week 1958 began at 23:59:42 UTC on 15 July 2017. A decoder is built at every
    // second from 30 s before to 30 s after, and each one is fed the epochs of the same
    // minute (network latency, a clock running a little fast or slow), with one epoch of
    // the old week arriving late, after the new week has begun.
    QFETCH(bool, withGps);
    QFETCH(bool, withGlonass);
    const QDateTime weekStart(QDate(2017, 7, 15), QTime(23, 59, 42), Qt::UTC);
    QList<int> epochs;
    for (int e = -30; e <= 30; ++e) {
      epochs << e;
      // The late epoch comes after seconds 0 and 1 of the new week. It must go back to week 1957,
      // and the epoch of second 2 after it must return to 1958.
      if (e == 1) {
        epochs << -1;
      }
    }
    for (int clock = -30; clock <= 30; ++clock) {
      kvtClock::setFixed(weekStart.addSecs(clock));
      RTCM3Decoder d;
      for (int e : epochs) {
        const int week = e < 0 ? 1957 : 1958;
        // Before the week's start the seconds count up to 604800: e = -1 is 604799 and e = -30 is
        // 604770.
        const int second = e < 0 ? 604800 + e : e;
        // QTime wraps at midnight, so the three hours added give the Moscow time of day: for e =
        // 0, 23:59:42 becomes 02:59:42.
        const QTime moscow = weekStart.addSecs(e).time().addSecs(3 * 3600);
        QByteArray bytes;
        if (withGps) {
          // The flag announces a following message only when GLONASS is sent too; otherwise the
          // GPS message has to complete the epoch by itself.
          bytes += rtcm3enc::message(1004, static_cast<unsigned>(second) * 1000u, withGlonass,
                                     {sat(4, 100)});
        }
        if (withGlonass) {
          bytes += rtcm3enc::message(1012, static_cast<unsigned>(moscow.msecsSinceStartOfDay()),
                                     false, {sat(2, 100)});
        }
        const QList<Rec> recs = feed(d, bytes);
        const QString where = QStringLiteral("clock %1 s, epoch %2 s").arg(clock).arg(e);
        // Each epoch must come out of its own call, the late one too; a count that is off means it
        // was held back, dropped or split.
        QVERIFY2(recs.size() == int(withGps) + int(withGlonass), qPrintable(where));
        for (const Rec& r : recs) {
          QVERIFY2(r.week == week && r.sec == second,
                   qPrintable(where + QStringLiteral(": %1 got %2/%3").arg(r.sat).arg(r.week).arg(r.sec)));
        }
      }
    }
  }

  void glonassOnlyStreamStartsFromTheClock() {
    // With no GPS message the running time comes from the clock, as GPS time.
    RTCM3Decoder d;
    // The epoch is 12:00:02 UTC while the clock stands at 12:00:00, so the second must come from
    // the message and only the date from the clock: 302418 + 2.
    const QList<Rec> recs = feed(d, rtcm3enc::message(1010, refTk + 2000, false, {sat(1, 100)}));
    QCOMPARE(recs.size(), 1);
    QCOMPARE(recs[0].week, refWeek);
    QCOMPARE(recs[0].sec, refTow / 1000.0 + 2);
  }

  void fullEpochLosesNoSatellite() {
    // Every GPS/SBAS ID and every GLONASS slot in one epoch: 64 + 24 satellites.
    QVector<Sat> a, b, gloA;
    // Split into lists of at most 31 because the satellite count in the message header has five
    // bits. Each raw pseudorange contains the identifier, so mixed-up entries can be told apart.
    for (int id = 1; id <= 31; ++id) a << sat(id, 1000 + id);
    for (int id = 32; id <= 62; ++id) b << sat(id, 1000 + id);
    for (int slot = 1; slot <= 24; ++slot) gloA << sat(slot, 2000 + slot);
    RTCM3Decoder d;
    QVERIFY(feed(d, rtcm3enc::message(1004, refTow, true, a)).isEmpty());
    QVERIFY(feed(d, rtcm3enc::message(1004, refTow, true, b)).isEmpty());
    QVERIFY(feed(d, rtcm3enc::message(1002, refTow, true, {sat(63, 1063), sat(0, 1000)})).isEmpty());
    QVERIFY(feed(d, rtcm3enc::message(1012, refTk, true, gloA)).isEmpty());
    // Repeats all 24 slots with flag 0: it completes the epoch and must replace the entries of the
    // 1012, giving 88 records and not 112.
    const QList<Rec> recs = feed(d, rtcm3enc::message(1010, refTk, false, gloA));
    QCOMPARE(recs.size(), 88);
    QSet<QString> names;
    for (const Rec& r : recs) {
      names.insert(r.sat);
      QVERIFY(r.v[0] > M);
    }
    QCOMPARE(names.size(), 88);
    QVERIFY(names.contains("G00") && names.contains("G39") && names.contains("S20") &&
            names.contains("S43") && names.contains("R01") && names.contains("R24"));
    // Each satellite carries its own values.
    QCOMPARE(recs[30].sat, QStringLiteral("G31"));
    QCOMPARE(recs[30].v[0], 1031 * 0.02 + M);
  }

  void shortFrameIsSkippedWhole() {
    // CRC-valid, but announcing three satellites while carrying two: the frame must not
    // open a new epoch, flush the open one or move the running time.
    RTCM3Decoder d;
    QVERIFY(feed(d, rtcm3enc::message(1004, refTow, true, {sat(1, 100)})).isEmpty());
    // The time lies five seconds ahead: if the header were taken before the length is checked, G01
    // would be flushed and the running time moved.
    const QByteArray shortGps = rtcm3enc::frame(
        rtcm3enc::payload(1004, refTow + 5000, false, {sat(2, 1), sat(3, 1)}, 0, 3));
    const QByteArray shortGlo = rtcm3enc::frame(
        rtcm3enc::payload(1012, refTk + 5000, false, {sat(2, 1)}, 0, 2));
    QVERIFY(feed(d, shortGps + shortGlo).isEmpty());
    // A proper message of the first epoch. Its joining G01 at the old time shows that neither
    // short frame left a trace.
    const QList<Rec> recs = feed(d, rtcm3enc::message(1012, refTk, false, {sat(4, 100)}));
    QCOMPARE(sats(recs), (QStringList{"G01", "R04"}));
    QCOMPARE(recs[1].sec, refTow / 1000.0);
  }

  void otherMessageTypesChangeNothing() {
    const QByteArray gps = rtcm3enc::message(1004, refTow, true, {sat(4, 100)});
    const QByteArray glo = rtcm3enc::message(1012, refTk, false, {sat(2, 100)});
    QByteArray others = kvtTestData(QStringLiteral("rtcm3/frames/1001_frame.bin")) +
                        kvtTestData(QStringLiteral("rtcm3/frames/1005_frame.bin"));
    QVERIFY(!others.isEmpty());
    for (int type : {1019, 1020, 1009, 1011}) {
      QByteArray payload(40, '\x5a');
      // The message number is the first 12 bits of the payload: 1019 is 0x3FB, split into 0x3F and
      // the upper half of the next byte.
      payload[0] = static_cast<char>(type >> 4);
      payload[1] = static_cast<char>(((type & 0xF) << 4) | 0x5);
      others += rtcm3enc::frame(payload);
    }
    // The other frames stand between the two messages of one open epoch, where a disturbance would
    // flush it or change its time.
    QCOMPARE(decodeImages(gps + others + glo, {}), decodeImages(gps + glo, {}));
    QCOMPARE(decodeImages(others, {}), QByteArray());
  }

  void epochWithoutAmbiguityIsReportedOnStderr() {
    StderrCapture capture;
    RTCM3Decoder d;
    const QList<Rec> none = feed(d, rtcm3enc::message(1004, refTow, false, {sat(4, 100, 0, 0)}));
    const QList<Rec> with = feed(d, rtcm3enc::message(1004, refTow + 1000, false, {sat(4, 100, 0, 3)}));
    // Read before the first QCOMPARE, which leaves the function on failure; the standard error is
    // back in place by then.
    const QByteArray text = capture.text();
    QCOMPARE(none.size(), 1);  // delivered all the same
    QCOMPARE(with.size(), 1);
    // Exactly one line: the first epoch causes it, while the second, with ambiguity 3, adds
    // nothing.
    QCOMPARE(text, QByteArray("No valid RINEX! All values are modulo 299792.458!\n"));
  }

  void parserResults() {
    auto p = std::make_unique<RTCM3ParserData>();
    initRTCM3ParserData(p.get());
    // Appends to the parser's buffer behind the bytes it has not used yet, so messages can be
    // handed over one by one and the result of each call checked.
    auto put = [&](const QByteArray& bytes) {
      std::memcpy(p->frameBuf + p->frameBufLen, bytes.constData(), static_cast<size_t>(bytes.size()));
      p->frameBufLen += bytes.size();
    };
    put(rtcm3enc::message(1004, refTow, true, {sat(4, 100, 0, 2)}));
    // The parser returns 0 when no epoch was completed, 1 for one completed with an ambiguity and
    // 2 for one completed without. The flag is set here, so the satellite waits in the open epoch.
    QCOMPARE(RTCM3Parser(p.get()), 0);
    QCOMPARE(p->openEpoch().numSats, 1);
    // The message that completes the epoch decides the result: it has no ambiguity.
    put(rtcm3enc::message(1012, refTk, false, {sat(1, 100, 0, 0)}));
    QCOMPARE(RTCM3Parser(p.get()), 2);
    QCOMPARE(p->doneEpoch().numSats, 2);
    // The finished epoch has moved to doneEpoch(), and the open one is empty again, with week 0.
    QCOMPARE(p->openEpoch().week, 0);
    // An ambiguity on an invalid pseudorange is not applied and does not count.
    put(rtcm3enc::message(1004, refTow + 1000, false, {sat(4, Sat::invalidPr, 0, 2)}));
    QCOMPARE(RTCM3Parser(p.get()), 2);
    put(rtcm3enc::message(1004, refTow + 2000, false, {sat(4, 100, 0, 2)}));
    QCOMPARE(RTCM3Parser(p.get()), 1);
    // The buffer holds no further message, so a repeated call must not report the same epoch
    // again.
    QCOMPARE(RTCM3Parser(p.get()), 0);
  }

  void capturesDecodeTheSameInAnySplit_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::newRow("testglo") << "rtcm3/testglo.rtcm3" << QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC);
    QTest::newRow("GLONASS first") << "rtcm3/sn-1012_first.rtcm" << QDateTime(QDate(2017, 4, 18), QTime(10, 39), Qt::UTC);
    QTest::newRow("junk ahead") << "rtcm3/gpsd-rtcm3-3.log" << QDateTime(QDate(2011, 3, 1), QTime(6, 0), Qt::UTC);
    QTest::newRow("line feeds between frames") << "rtcm3/gpsd-rtcm3.bndm.log" << QDateTime(QDate(2020, 1, 25), QTime(2, 16), Qt::UTC);
    QTest::newRow("UBX mixed in") << "rtcm3/gpsd-ublox-f9p-rtcm.log" << QDateTime(QDate(2022, 5, 24), QTime(23, 40), Qt::UTC);
    QTest::newRow("MSM7 with Galileo") << "rtcm3/gpsd-rtcm3.2.log" << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC);
    QTest::newRow("legacy and MSM7") << "rtcm3/sn-mixed-msm-legacy.rtcm" << QDateTime(QDate(2018, 5, 24), QTime(9, 3), Qt::UTC);
    QTest::newRow("legacy, MSM4, MSM7 in turn") << "rtcm3/sn-switch-legacy-msm-legacy-msm.rtcm" << QDateTime(QDate(2018, 5, 23), QTime(13, 46), Qt::UTC);
    QTest::newRow("MSM7 across a week end") << "rtcm3/GMSD7_20121014.rtcm3" << QDateTime(QDate(2012, 10, 13), QTime(23, 59), Qt::UTC);
    QTest::newRow("every ephemeris type") << "rtcm3/pygpsdata-NTRIP-USCL00CHL0.log" << QDateTime(QDate(2024, 3, 13), QTime(16, 35), Qt::UTC);
  }
  void capturesDecodeTheSameInAnySplit() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    kvtClock::setFixed(reference);
    const QByteArray bytes = kvtTestData(file);
    QVERIFY2(!bytes.isEmpty(), qPrintable(file));
    const QByteArray whole = decodeImages(bytes, {});
    QVERIFY(whole.size() >= 30 * static_cast<int>(sizeof(Observation)));
    QList<int> ones(bytes.size() - 1, 1);
    QCOMPARE(decodeImages(bytes, ones), whole);
    for (quint32 seed : {1u, 2u, 3u}) {
      QRandomGenerator rng(seed);
      QList<int> cuts;
      int total = 0;
      while (true) {
        const int n = static_cast<int>(rng.bounded(1u, 700u));
        if (total + n >= bytes.size()) break;
        cuts << n;
        total += n;
      }
      QCOMPARE(decodeImages(bytes, cuts), whole);
    }
  }

  // One ephemeris of every message type from real frames, field by field as the message
  // tells them (the values as convbin gives them; the draft BeiDou message 63 of the gpsd
  // capture is dated by its own week, where convbin's dates are decades off).
  void ephemerisFields_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("sat");
    QTest::addColumn<QString>("toc");  // the record's own time scale
    QTest::addColumn<int>("week");
    QTest::addColumn<int>("iode");  // GLONASS: tb
    QTest::addColumn<double>("toe");
    QTest::addColumn<double>("clock");  // af0, GLONASS -tauN
    QTest::addColumn<double>("orbit");  // sqrt(A), GLONASS x (km)
    QTest::addColumn<double>("gpsMinusToc");
    const QDateTime testglo(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC);
    const QDateTime gpsd(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC);
    const QDateTime uscl(QDate(2024, 3, 13), QTime(16, 35), Qt::UTC);
    QTest::newRow("1019 GPS") << "rtcm3/testglo.rtcm3" << testglo << 1019 << "G03" << "2009-12-19 00:00:00" << 1562 << 68
                              << 518400.0 << 0.489834230393e-03 << 0.515367845154e+04 << 0.0;
    // tb 9 (02:15 Moscow time) on the day of the stream: 23:15 UTC the day before; GPS 15 s on.
    QTest::newRow("1020 GLONASS") << "rtcm3/testglo.rtcm3" << testglo << 1020 << "R08" << "2009-12-18 23:15:00" << 1562 << 9
                                  << 515700.0 << -0.794976949692e-04 << -0.139236352539e+05 << 15.0;
    QTest::newRow("1042 BeiDou") << "rtcm3/pygpsdata-NTRIP-USCL00CHL0.log" << uscl << 1042 << "C12"
                                 << "2024-03-13 16:00:00" << 949 << 3 << 316800.0 << -0.212176935747e-03
                                 << 0.528262901497e+04 << 14.0;
    QTest::newRow("63 BeiDou draft") << "rtcm3/gpsd-rtcm3.2.log" << gpsd << 63 << "C01" << "2016-04-06 20:00:00" << 535
                                     << 1 << 331200.0 << 0.138214905746e-03 << 0.649347626877e+04 << 14.0;
    QTest::newRow("1044 QZSS") << "rtcm3/gpsd-rtcm3.2.log" << gpsd << 1044 << "J01" << "2016-04-06 21:30:08" << 1891 << 203
                               << 336608.0 << 0.182763673365e-03 << 0.649394305611e+04 << 0.0;
    QTest::newRow("1045 Galileo F/NAV") << "rtcm3/pygpsdata-NTRIP-USCL00CHL0.log" << uscl << 1045 << "E03"
                                        << "2024-03-13 16:20:00" << 2305 << 22 << 318000.0 << -0.100031145848e-03
                                        << 0.544059241486e+04 << 0.0;
    QTest::newRow("1046 Galileo I/NAV") << "rtcm3/pygpsdata-NTRIP-USCL00CHL0.log" << uscl << 1046 << "E05"
                                        << "2024-03-13 16:20:00" << 2305 << 22 << 318000.0 << 0.472870748490e-02
                                        << 0.544059229660e+04 << 0.0;
  }
  void ephemerisFields() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(int, type);
    QFETCH(QString, sat);
    QFETCH(QString, toc);
    QFETCH(int, week);
    QFETCH(int, iode);
    QFETCH(double, toe);
    QFETCH(double, clock);
    QFETCH(double, orbit);
    QFETCH(double, gpsMinusToc);
    kvtClock::setFixed(reference);
    RTCM3Decoder d;
    QByteArray bytes = kvtTestData(file);
    QVERIFY2(!bytes.isEmpty(), qPrintable(file));
    d.Decode(bytes.data(), bytes.size());
    qDeleteAll(d.obsList);
    d.obsList.clear();
    const kvtEphemeris* found = nullptr;
    for (const kvtEphemeris& e : std::as_const(d.ephemerides)) {
      const QString name = QStringLiteral("%1%2").arg(QChar(e.satSys)).arg(e.satNum, 2, 10, QChar('0'));
      if (e.messageType == type && name == sat) {
        found = &e;
        break;
      }
    }
    QVERIFY(found != nullptr);
    const kvtEphemeris& e = *found;
    QCOMPARE(calendarOf(e.toc), toc);
    QCOMPARE(e.week, week);
    QCOMPARE(e.iode, iode);
    QCOMPARE(e.toe, toe);
    const double c = e.satSys == 'R' ? -e.tauN : e.af0;
    const double o = e.satSys == 'R' ? e.pos[0] : e.sqrtA;
    QVERIFY2(std::fabs(c - clock) <= 1e-11 * std::fabs(clock), qPrintable(QString::number(c, 'g', 15)));
    QVERIFY2(std::fabs(o - orbit) <= 1e-11 * std::fabs(orbit), qPrintable(QString::number(o, 'g', 15)));
    QCOMPARE(e.gpsTime - e.toc, gpsMinusToc);
  }

  // Weeks and the GLONASS day are the ones nearest to the stream's time: a stream 1024
  // weeks on, a toe in the week before one just begun, a GLONASS tb near midnight Moscow time.
  void ephemerisTimeResolution_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("running");  // GPS s since the origin
    QTest::addColumn<QString>("toc");
    QTest::addColumn<int>("week");
    QTest::addColumn<bool>("toeZero");  // the 1019 with toc and toe 0 (in its week's first second)
    const double friday2307 = gpsSeconds(QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC), 15);
    QTest::newRow("GPS as sent") << 1019 << friday2307 << "2009-12-19 00:00:00" << 1562 << false;
    QTest::newRow("GPS a rollover on") << 1019 << friday2307 + 1024 * 604800.0 << "2029-08-04 00:00:00" << 2586 << false;
    // toe Saturday 00:00 of week 1562; the stream already in week 1563: still week 1562.
    QTest::newRow("GPS toe of the week before") << 1019 << friday2307 + 2 * 86400.0 << "2009-12-19 00:00:00" << 1562
                                                << false;
    // Sent on Saturday of week 1562 (its week field), toe at the start of week 1563.
    QTest::newRow("GPS toe of the week after") << 1019 << friday2307 + 86400.0 << "2009-12-20 00:00:00" << 1563 << true;
    // tb 02:15 Moscow: the stream at 23:50 Moscow the day before takes the next day's.
    QTest::newRow("GLONASS before Moscow midnight") << 1020 << friday2307 - 3 * 3600.0 + 43 * 60 << "2009-12-18 23:15:00"
                                                    << 1562 << false;
    QTest::newRow("GLONASS a day on") << 1020 << friday2307 + 86400.0 << "2009-12-19 23:15:00" << 1562 << false;
    QTest::newRow("GLONASS two days on") << 1020 << friday2307 + 2 * 86400.0 << "2009-12-20 23:15:00" << 1563 << false;
  }
  void ephemerisTimeResolution() {
    QFETCH(int, type);
    QFETCH(double, running);
    QFETCH(QString, toc);
    QFETCH(int, week);
    QFETCH(bool, toeZero);
    QByteArray payload = payloadOf(kvtTestData(QStringLiteral("rtcm3/testglo.rtcm3")), type);
    QVERIFY(!payload.isEmpty());
    if (toeZero) {
      for (int bit = 0; bit < 16; ++bit) {
        for (int at : {56, 288}) {  // DF081 toc, DF093 toe
          const int b = at + bit;
          payload[b / 8] = char(payload[b / 8] & ~(0x80 >> (b % 8)));
        }
      }
    }
    kvtEphemeris e;
    QVERIFY(RTCM3DecodeEphemeris(reinterpret_cast<const unsigned char*>(payload.constData()), int(payload.size()),
                                 running, e));
    QCOMPARE(calendarOf(e.toc), toc);
    QCOMPARE(e.week, week);
    // Cut short by a byte, the message gives nothing.
    QVERIFY(!RTCM3DecodeEphemeris(reinterpret_cast<const unsigned char*>(payload.constData()),
                                  int(payload.size()) - 1, running, e));
  }

  // How far a stream is known to have delivered its epochs whole, from the epochs seen to
  // end (seconds of week of week 2000; above 604800 the next week).
  void epochCompletion_data() {
    QTest::addColumn<QList<double>>("ended");
    QTest::addColumn<QList<long>>("through");  // after each, relative to the week's start
    QTest::newRow("1 Hz: whole at its end from the third epoch on")
        << QList<double>{10, 11, 12, 13} << QList<long>{9, 10, 12, 13};
    // The second of 10 holds 9.5 to 10.4, the epochs at 10.6 and on belong to 11.
    QTest::newRow("5 Hz: a second is whole with its epoch at .4")
        << QList<double>{10.0, 10.2, 10.4, 10.6, 10.8, 11.0, 11.2, 11.4}
        << QList<long>{9, 9, 10, 10, 10, 10, 10, 11};
    QTest::newRow("epochs at the half second belong to the next")
        << QList<double>{10.5, 11.5, 12.5, 13.5} << QList<long>{10, 11, 13, 14};
    QTest::newRow("one epoch in 5 s: the seconds between are whole")
        << QList<double>{10, 15, 20, 25} << QList<long>{9, 14, 24, 29};
    QTest::newRow("an epoch missing") << QList<double>{10, 11, 12, 14, 15} << QList<long>{9, 10, 12, 14, 15};
    // Two messages of each epoch both say they are its last: an epoch is whole only once
    // the next one has ended, even where that is seen late.
    QTest::newRow("every epoch ended twice")
        << QList<double>{10, 10, 11, 11, 12, 12, 13, 13} << QList<long>{9, 9, 10, 10, 11, 11, 12, 12};
    QTest::newRow("an epoch ended twice after three good ones")
        << QList<double>{10, 11, 12, 12, 13, 14} << QList<long>{9, 10, 12, 12, 12, 13};
    QTest::newRow("back in time: earned afresh")
        << QList<double>{10, 11, 12, 13, 5, 6, 7, 8} << QList<long>{9, 10, 12, 13, 4, 5, 7, 8};
    QTest::newRow("across the week's end")
        << QList<double>{604797, 604798, 604799, 604800, 604801} << QList<long>{604796, 604797, 604799, 604800, 604801};
  }
  void epochCompletion() {
    QFETCH(QList<double>, ended);
    QFETCH(QList<long>, through);
    constexpr int week = 2000;
    kvtEpochCompletion c;
    QCOMPARE(c.completeThrough(), 0L);
    QList<long> got;
    for (double t : ended) {
      const int w = week + static_cast<int>(t / 604800);
      c.ended(w, t - (w - week) * 604800.0);
      got << c.completeThrough() - week * 604800L;
    }
    QCOMPARE(got, through);
  }

  // Where a station's epochs end, as the decoder tells the synchronizer, fed byte by byte
  // (so after every frame): never before a record of that epoch has been delivered, and,
  // for a stream that ends each epoch once, in the call that delivers its last records from
  // its third epoch on. A receiver that marks two messages of each epoch as its last (1074
  // and 1004 both) has its epochs told whole one epoch later, and still never early.
  void capturesTellWhereEpochsEnd_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<int>("toldLate");  // epochs not told whole with their last records
    QTest::newRow("1004, 1012") << "rtcm3/testglo.rtcm3" << QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC) << 2;
    QTest::newRow("GLONASS first") << "rtcm3/sn-1012_first.rtcm" << QDateTime(QDate(2017, 4, 18), QTime(10, 39), Qt::UTC) << 2;
    QTest::newRow("MSM7 with Galileo") << "rtcm3/gpsd-rtcm3.2.log" << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC) << 2;
    QTest::newRow("legacy and MSM7") << "rtcm3/sn-mixed-msm-legacy.rtcm" << QDateTime(QDate(2018, 5, 24), QTime(9, 3), Qt::UTC) << 2;
    QTest::newRow("MSM7 across a week end") << "rtcm3/GMSD7_20121014.rtcm3" << QDateTime(QDate(2012, 10, 13), QTime(23, 59), Qt::UTC) << 2;
    QTest::newRow("legacy, MSM4, MSM7 in turn") << "rtcm3/sn-switch-legacy-msm-legacy-msm.rtcm" << QDateTime(QDate(2018, 5, 23), QTime(13, 46), Qt::UTC) << 2;
    // A Wednesday, as the capture's time of week tells.
    QTest::newRow("two last messages per epoch") << "rtcm3/sn-hemi.rtcm" << QDateTime(QDate(2018, 5, 23), QTime(21, 12), Qt::UTC) << -1;
  }
  void capturesTellWhereEpochsEnd() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(int, toldLate);
    kvtClock::setFixed(reference);
    QByteArray bytes = kvtTestData(file);
    QVERIFY2(!bytes.isEmpty(), qPrintable(file));
    RTCM3Decoder d;
    long told = 0;
    QSet<long> epochs, late;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
      d.Decode(bytes.data() + i, 1);
      for (Observation* o : std::as_const(d.obsList)) {
        const long e = o->wholeSecondEpoch();
        QVERIFY2(e > told, qPrintable(QStringLiteral("a record of epoch %1 after it was told whole at byte %2").arg(e).arg(i)));
        epochs.insert(e);
        if (d.completeThrough() < e) late.insert(e);
        delete o;
      }
      d.obsList.clear();
      QVERIFY(d.completeThrough() >= told);
      told = d.completeThrough();
    }
    QVERIFY(epochs.size() >= 7);
    QCOMPARE(late.size(), toldLate < 0 ? epochs.size() : toldLate);
  }

  // A stream that carries two stations: its records are the first station's; the other's
  // messages are left out, said once a minute, until it has been heard alone for a minute.
  // Segments "station first-last" (seconds after refTow) of 1004 epochs; the station's
  // satellite is G(station % 32 + 1); "m" before the station sends MSM7 (1077) instead.
  void stationsInOneStream_data() {
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<QStringList>("expected");  // "G01 0-129": that satellite's epochs
    QTest::addColumn<QList<QByteArray>>("lines");
    const QByteArray leftOut = "Station ID 278 left out: the stream's station is ID 0";
    const QByteArray more = " (59 more since the last line)";
    QTest::newRow("MSM of one, legacy of another, in every epoch")
        << QStringList{"m0 0-129", "278 0-129"} << QStringList{"G01 0-129"}
        << QList<QByteArray>{leftOut, leftOut + more, leftOut + more};
    QTest::newRow("another station for good")
        << QStringList{"0 0-9", "278 10-99"} << QStringList{"G01 0-9", "G23 70-99"}
        << QList<QByteArray>{leftOut, "Station ID 278 is the stream's station now: only it was heard for 60 s (station ID 0 before)"};
    QTest::newRow("another station for 59 s")
        << QStringList{"0 0-9", "278 10-68", "0 69-80"} << QStringList{"G01 0-9", "G01 69-80"}
        << QList<QByteArray>{leftOut};
    QTest::newRow("a third station in between starts the minute anew")
        << QStringList{"0 0-9", "278 10-39", "301 40-69", "278 70-139"} << QStringList{"G01 0-9", "G23 130-139"}
        << QList<QByteArray>{leftOut, "Station ID 278 is the stream's station now: only it was heard for 60 s (station ID 0 before)"};
  }
  void stationsInOneStream() {
    QFETCH(QStringList, segments);
    QFETCH(QStringList, expected);
    QFETCH(QList<QByteArray>, lines);
    // Epoch by epoch, the segments' messages of that second in the order given.
    QMap<int, QByteArray> bySecond;
    for (const QString& seg : segments) {
      const bool msm = seg.startsWith('m');
      const QStringList parts = seg.mid(msm ? 1 : 0).split(' ');
      const int station = parts[0].toInt();
      const int id = station % 32 + 1;
      const QStringList range = parts[1].split('-');
      for (int k = range[0].toInt(); k <= range[1].toInt(); ++k) {
        const unsigned tow = refTow + 1000u * k;
        if (msm) {
          rtcm3enc::Msm m;
          m.type = 1077;
          m.epoch = tow;
          m.stationId = station;
          rtcm3enc::MsmSat ms;
          ms.id = id;
          m.sats = {ms};
          m.sigs = {2};
          rtcm3enc::MsmCell c;
          c.sat = id;
          c.cnr = 720;
          m.cells = {c};
          bySecond[k] += rtcm3enc::msmMessage(m);
        } else {
          bySecond[k] += rtcm3enc::message(1004, tow, false, {sat(id, 100)}, station);
        }
      }
    }
    QByteArray bytes;
    for (const QByteArray& b : std::as_const(bySecond)) bytes += b;
    RTCM3Decoder d;
    QStringList got;
    QString last;
    int from = -1, previous = -1;
    for (const Rec& r : feed(d, bytes)) {
      const int k = int(std::lround(r.sec - refTow / 1000.0));
      QCOMPARE(r.week, refWeek);
      if (r.sat != last || k != previous + 1) {
        if (from >= 0) got << QStringLiteral("%1 %2-%3").arg(last).arg(from).arg(previous);
        last = r.sat;
        from = k;
      }
      previous = k;
    }
    if (from >= 0) got << QStringLiteral("%1 %2-%3").arg(last).arg(from).arg(previous);
    QCOMPARE(got, expected);
    QCOMPARE(d.messages, lines);
  }

  void realCaptureOfTwoStations() {
    // A receiver's MSM (station 0) and another's legacy messages (station 278) in one stream:
    // the records are those of station 0's frames alone, and station 278 is named.
    kvtClock::setFixed(QDateTime(QDate(2022, 5, 24), QTime(23, 40), Qt::UTC));
    const QByteArray bytes = kvtTestData(QStringLiteral("rtcm3/gpsd-ublox-f9p-rtcm.log"));
    QVERIFY(!bytes.isEmpty());
    QByteArray station0;
    int others = 0;
    for (int i = 0; i + 6 <= bytes.size();) {
      const int len = ((uchar(bytes[i + 1]) & 3) << 8) | uchar(bytes[i + 2]);
      if (uchar(bytes[i]) != 0xD3 || i + len + 6 > bytes.size() ||
          rtcm3enc::crc24q(bytes.mid(i, len + 3)) !=
              ((uint(uchar(bytes[i + len + 3])) << 16) | (uint(uchar(bytes[i + len + 4])) << 8) | uchar(bytes[i + len + 5]))) {
        ++i;
        continue;
      }
      const int station = ((uchar(bytes[i + 4]) & 0xF) << 8) | uchar(bytes[i + 5]);  // DF003
      if (station == 278) {
        ++others;
      } else {
        station0 += bytes.mid(i, len + 6);
      }
      i += len + 6;
    }
    QVERIFY(others >= 4);
    RTCM3Decoder d;
    QByteArray copy = bytes;
    d.Decode(copy.data(), copy.size());
    QCOMPARE(d.messages, QList<QByteArray>{"Station ID 278 left out: the stream's station is ID 0"});
    qDeleteAll(d.obsList);
    d.obsList.clear();
    const QByteArray mine = decodeImages(station0, {});
    QVERIFY(mine.size() >= 30 * int(sizeof(Observation)));
    QCOMPARE(decodeImages(bytes, {}), mine);
  }

  void stationMessagesAreTheStationsOwn() {
    // 1005 of station 0, then of station 278 (left out), which then takes the stream over:
    // from then on the position is unknown until station 278 tells its own.
    RTCM3Decoder d;
    QByteArray first = rtcm3enc::stationPosition(0, 4000000.0, 1000000.0, 4800000.0);
    for (int k = 0; k < 10; ++k) first += rtcm3enc::message(1004, refTow + 1000u * k, false, {sat(1, 100)}, 0);
    first += rtcm3enc::stationPosition(278, 4000100.0, 1000100.0, 4800100.0);
    QCOMPARE(feed(d, first).size(), 10);
    QVERIFY(d.stationInfo()->hasPosition);
    QCOMPARE(d.stationInfo()->xyz[0], 4000000.0);
    QByteArray other;
    for (int k = 10; k <= 70; ++k) other += rtcm3enc::message(1004, refTow + 1000u * k, false, {sat(23, 100)}, 278);
    QCOMPARE(sats(feed(d, other)), QStringList{"G23"});
    QVERIFY(!d.stationInfo()->hasPosition);
    feed(d, rtcm3enc::stationPosition(0, 4000000.0, 1000000.0, 4800000.0));
    QVERIFY(!d.stationInfo()->hasPosition);
    feed(d, rtcm3enc::stationPosition(278, 4000100.0, 1000100.0, 4800100.0));
    QVERIFY(d.stationInfo()->hasPosition);
    QCOMPARE(d.stationInfo()->xyz[2], 4800100.0);
  }

  void glonassAndGpsOfOneEpochStayTogether() {
    // A 2017 capture whose GLONASS message comes first in every epoch: each epoch is one
    // completion holding both systems at one time (today's leap seconds).
    kvtClock::setFixed(QDateTime(QDate(2017, 4, 18), QTime(10, 39), Qt::UTC));
    RTCM3Decoder d;
    QList<Rec> recs = feed(d, kvtTestData(QStringLiteral("rtcm3/sn-1012_first.rtcm")));
    // Keyed by the exact second of the week: a GLONASS time converted with a different leap second
    // count would land under another key and leave epochs holding a single system.
    QMap<double, QSet<QChar>> systems;
    for (const Rec& r : recs) {
      systems[r.sec].insert(r.sat[0]);
    }
    QVERIFY(systems.size() >= 140);
    for (auto it = systems.cbegin(); it != systems.cend(); ++it) {
      QVERIFY2(it.value().contains('G') && it.value().contains('R'),
               qPrintable(QString::number(it.key(), 'f', 3)));
    }
  }
};

QTEST_GUILESS_MAIN(tst_rtcm3decoder)
#include "tst_rtcm3decoder.moc"
