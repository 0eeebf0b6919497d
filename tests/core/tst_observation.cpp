/*
 * Pins the binary layout of Observation, its rounding to whole seconds, its conversion to
 * kvtSatObs and two wavelength constants. The layout tests look at the raw bytes of an object, so
 * a moved field, a changed size or padding that is not zero makes them fail. The conversion test
 * fills a record with small distinct numbers and renders the result as text, which shows the field
 * that each signal value came from.
 */
#include "core/kvtconst.h"
#include "core/kvtsatobs.h"

#include <QtTest>
#include <cstring>

namespace {
// Copies the bytes, padding included, so the snapshot does not follow later changes of obs.
QByteArray image(const Observation& obs) {
  return QByteArray(reinterpret_cast<const char*>(&obs), sizeof(obs));
}
template <typename T>
T at(const QByteArray& bytes, int offset) {
  // memcpy works at any offset, whatever the alignment of the data. The caller must keep offset +
  // sizeof(T) within bytes.
  T v;
  std::memcpy(&v, bytes.constData() + offset, sizeof(T));
  return v;
}
// A full observation as "1C C1 L5 S7, 1W C2": each signal with the values it holds (the
// test records hold small integers, so each value names the record field it came from).
QString describe(const kvtSatObs& full) {
  QStringList sigs;
  for (int i = 0; i < full.numSignals; ++i) {
    const kvtSignal& s = full.sig[i];
    QString d = QString::fromLatin1(s.rnxType, 2);
    if (s.hasCode) d += QStringLiteral(" C%1").arg(s.code);
    if (s.hasPhase) d += QStringLiteral(" L%1").arg(s.phase);
    if (s.hasDoppler) d += QStringLiteral(" D%1").arg(s.doppler);
    if (s.hasSnr) d += QStringLiteral(" S%1").arg(s.snr);
    // No expected text contains "lock", so each row also checks that the conversion leaves
    // halfCycle unset and lockTime at -1.
    if (s.halfCycle || s.lockTime != -1.0) d += QStringLiteral(" lock");
    sigs << d;
  }
  return sigs.join(QStringLiteral(", "));
}
}  // namespace

class tst_observation : public QObject {
  Q_OBJECT

private slots:
  void defaultsAreZeroButSatSys() {
    const QByteArray bytes = image(Observation());
    QCOMPARE(bytes.size(), 120);
    QByteArray expected(120, '\0');
    expected[25] = 'G';
    QCOMPARE(bytes, expected);
  }

  void filledFieldsSitAtTheirOffsets() {
    Observation obs;
    obs.flags = -2;
    std::strcpy(obs.StatID, "ABCD0");
    obs.satSys = 'R';
    obs.satNum = 0x01020304;
    obs.slot = 7;
    obs.GPSWeek = 1421;
    obs.GPSWeeks = 345600.25;
    const double values[8] = {1.5, 2.5, 3.5, 4.5, -5.5, 6.5, 7.5, 8.5};
    double* fields[8] = {&obs.C1, &obs.C2, &obs.P1, &obs.P2, &obs.L1, &obs.L2, &obs.S1, &obs.S2};
    for (int i = 0; i < 8; ++i) {
      *fields[i] = values[i];
    }
    obs.SNR1 = 9;
    obs.SNR2 = -1;

    const QByteArray bytes = image(obs);
    // Little-endian on the wire: the lowest byte of satNum comes first.
    QCOMPARE(static_cast<unsigned char>(bytes[28]), 0x04u);
    QCOMPARE(static_cast<unsigned char>(bytes[31]), 0x01u);
    QCOMPARE(at<int32_t>(bytes, 0), -2);
    // StatID fills offsets 4 to 24: five characters and 16 zeros. satSys follows at 25, and two
    // padding bytes bring satNum to 28.
    QCOMPARE(bytes.mid(4, 21), QByteArray("ABCD0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 21));
    QCOMPARE(bytes[25], 'R');
    QCOMPARE(bytes.mid(26, 2), QByteArray(2, '\0'));
    QCOMPARE(at<int32_t>(bytes, 32), 7);
    QCOMPARE(at<int32_t>(bytes, 36), 1421);
    QCOMPARE(at<double>(bytes, 40), 345600.25);
    // The doubles lie without gaps: C1 at 48, S2 at 104, then SNR1 at 112.
    for (int i = 0; i < 8; ++i) {
      QCOMPARE(at<double>(bytes, 48 + 8 * i), values[i]);
    }
    QCOMPARE(at<int32_t>(bytes, 112), 9);
    QCOMPARE(at<int32_t>(bytes, 116), -1);

    // Copies are byte for byte, padding included.
    Observation copy(obs);
    QCOMPARE(image(copy), bytes);
    Observation assigned;
    assigned = obs;
    QCOMPARE(image(assigned), bytes);
  }

  void wholeSecondEpoch_data() {
    QTest::addColumn<int>("week");
    QTest::addColumn<double>("sec");
    QTest::addColumn<long>("epoch");
    QTest::newRow("half rounds up") << 1421 << 12.5 << 1421L * 604800 + 13;
    QTest::newRow("below half") << 1421 << 12.49 << 1421L * 604800 + 12;
    // 604799.6 rounds to 604800, a full week, so the result is the start of week 1422.
    QTest::newRow("week end") << 1421 << 604799.6 << 1422L * 604800;
  }
  void wholeSecondEpoch() {
    QFETCH(int, week);
    QFETCH(double, sec);
    QFETCH(long, epoch);
    Observation obs;
    obs.GPSWeek = week;
    obs.GPSWeeks = sec;
    QCOMPARE(obs.wholeSecondEpoch(), epoch);
  }

  // The signals of a record of a format that carries no more (RTCM 2, RTIGS): fields 1-8 are
  // C1 P1 C2 P2 L1 L2 S1 S2, 0 where the record has no value.
  void signalsOfARecord_data() {
    QTest::addColumn<char>("sys");
    QTest::addColumn<QList<double>>("fields");
    QTest::addColumn<QString>("expected");
    const QList<double> all{1, 2, 3, 4, 5, 6, 7, 8};
    // C1=1, P1=2, C2=3 and P2=4 become one signal each. Phase and S value exist once per band and
    // go to a single signal: L1=5 and S1=7 to 1C, L2=6 and S2=8 to 2W rather than 2X.
    QTest::newRow("GPS, every field") << 'G' << all << "1C C1 L5 S7, 1W C2, 2W C4 L6 S8, 2X C3";
    QTest::newRow("GLONASS, every field") << 'R' << all << "1C C1 L5 S7, 1P C2, 2P C4 L6 S8, 2C C3";
    // With C1 missing, 1W takes over L1 and S1.
    QTest::newRow("GPS, P codes only") << 'G' << QList<double>{0, 2, 0, 4, 5, 6, 7, 8} << "1W C2 L5 S7, 2W C4 L6 S8";
    QTest::newRow("GLONASS, L1 P code, L2 C/A") << 'R' << QList<double>{0, 2, 3, 0, 5, 6, 0, 0} << "1P C2 L5, 2C C3 L6";
    // Phases without a code still produce signals, 1C and 2W, with hasCode unset.
    QTest::newRow("phase without a code") << 'G' << QList<double>{0, 0, 0, 0, 5, 6, 0, 8} << "1C L5, 2W L6 S8";
    QTest::newRow("SBAS: L1 C/A only") << 'S' << all << "1C C1 L5 S7";
    QTest::newRow("empty record") << 'G' << QList<double>(8, 0.0) << "";
  }
  void signalsOfARecord() {
    QFETCH(char, sys);
    QFETCH(QList<double>, fields);
    QFETCH(QString, expected);
    Observation obs;
    obs.satSys = sys;
    obs.satNum = 7;
    obs.GPSWeek = 1400;
    obs.GPSWeeks = 345600.5;
    obs.C1 = fields[0];
    obs.P1 = fields[1];
    obs.C2 = fields[2];
    obs.P2 = fields[3];
    obs.L1 = fields[4];
    obs.L2 = fields[5];
    obs.S1 = fields[6];
    obs.S2 = fields[7];
    // Differs from S1=7, so the expected S7 shows that the value is taken from S1. In the empty
    // record it shows that SNR1 alone creates no signal.
    obs.SNR1 = 9;
    kvtSatObs full;
    full.numSignals = 3;  // whatever it held before is replaced
    kvtSatObsFromObservation(obs, full);
    QCOMPARE(describe(full), expected);
    QCOMPARE(full.satSys, sys);
    QCOMPARE(full.satNum, 7);
    QCOMPARE(full.gloChannel, -100);
    QCOMPARE(full.GPSWeek, 1400);
    QCOMPARE(full.GPSWeeks, 345600.5);
  }

  void wavelengthsAreTheExactQuotients() {
    QCOMPARE(t_CST::lambda1, 299792458.0 / 1575420000.0);
    QCOMPARE(t_CST::lambda2, 299792458.0 / 1227600000.0);
    // The literals check the values independently of the division above.
    QCOMPARE(t_CST::lambda1, 0.19029367279836487);
    QCOMPARE(t_CST::lambda2, 0.24421021342456825);
  }
};

QTEST_GUILESS_MAIN(tst_observation)
#include "tst_observation.moc"
