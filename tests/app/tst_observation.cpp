/*
 * Pins the memory layout of Observation byte by byte, then its epoch rounding and the two carrier
 * wavelengths. The layout tests turn an object into its raw bytes and read values back at fixed
 * offsets, so moving, resizing or reordering a field fails here. The rounding test is driven by
 * rows of week, seconds and expected epoch.
 */
#include "app/kvtconst.h"

#include <QtTest>
#include <cstring>

namespace {
QByteArray image(const Observation& obs) {
  return QByteArray(reinterpret_cast<const char*>(&obs), sizeof(obs));
}
template <typename T>
T at(const QByteArray& bytes, int offset) {
  // Copying into a local lets a value be read at any offset without an alignment or aliasing
  // problem.
  T v;
  std::memcpy(&v, bytes.constData() + offset, sizeof(T));
  return v;
}
}  // namespace

class tst_observation : public QObject {
  Q_OBJECT

private slots:
  void defaultsAreZeroButSatSys() {
    const QByteArray bytes = image(Observation());
    QCOMPARE(bytes.size(), 120);
    QByteArray expected(120, '\0');
    // Comparing the whole image means that the two padding bytes at 26 and 27 must be zero as
    // well.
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
    // The explicit length keeps the zeros after the text; without it the literal would end at its
    // first zero.
    QCOMPARE(bytes.mid(4, 21), QByteArray("ABCD0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 21));
    QCOMPARE(bytes[25], 'R');
    QCOMPARE(bytes.mid(26, 2), QByteArray(2, '\0'));
    QCOMPARE(at<int32_t>(bytes, 32), 7);
    QCOMPARE(at<int32_t>(bytes, 36), 1421);
    QCOMPARE(at<double>(bytes, 40), 345600.25);
    for (int i = 0; i < 8; ++i) {
      // Eight doubles in a row: i = 4 reads offset 80, which is L1.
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
    // 604799.6 rounds to 604800, which is second 0 of week 1422.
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

  void wavelengthsAreTheExactQuotients() {
    QCOMPARE(t_CST::lambda1, 299792458.0 / 1575420000.0);
    QCOMPARE(t_CST::lambda2, 299792458.0 / 1227600000.0);
    QCOMPARE(t_CST::lambda1, 0.19029367279836487);
    QCOMPARE(t_CST::lambda2, 0.24421021342456825);
  }
};

QTEST_GUILESS_MAIN(tst_observation)
#include "tst_observation.moc"
