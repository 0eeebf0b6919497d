/*
 * Makes up GPS observations and encodes them as binary records in which phases travel as small
 * differences from the code range. satellite() produces matching ranges and phases, and
 * alignPhases() takes out whole cycles so that the phase terms fit their fields. satBlock() then
 * rounds and packs one satellite, and obsRecord() joins such blocks behind a header. A value that
 * does not fit is reported through QTest::qFail(), which marks the test failed but does not stop
 * the encoding.
 */
#include "rtigsencoder.h"

#include "core/kvtconst.h"

#include <QtTest>
#include <cmath>
#include <cstdlib>

namespace rtigsenc {
namespace {

// With gamma = (77/60)^2 these are (gamma + 1) / (gamma - 1) and 2 / (gamma - 1), the multiples of
// P2 - C/A that cancel the ionosphere terms satellite() puts into the L2 and L1 phases.
constexpr double kL2IonoFactor = 4.09145556032632;
constexpr double kL1IonoFactor = 3.0914555603263203;
// Equals kMaxPhaseUnits * kPhaseUnit, the largest magnitude without the offset, so the offset flag
// doubles the reach to 83.88604 m.
constexpr double kPhaseOffset = 41.94302;
constexpr double kPhaseUnit = 0.00002;
constexpr qint64 kMaxPhaseUnits = (1 << 21) - 1;
constexpr qint64 kMaxCodeMm = (1 << 17) - 1;

// Writes nBits of value at startBit (bit 0 = most significant bit of byte 0).
void putBits(QByteArray& bytes, unsigned startBit, unsigned nBits, quint64 value) {
  // Bits are only set, never cleared, so the target must be zero-filled and already long enough.
  for (unsigned i = 0; i < nBits; ++i) {
    const unsigned bit = startBit + i;
    const bool set = (value >> (nBits - 1 - i)) & 1u;
    if (set) bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | (0x80 >> (bit % 8)));
  }
}

void putBigEndian(QByteArray& bytes, quint64 value, int n) {
  for (int i = n - 1; i >= 0; --i) bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

qint64 millimetres(double metres) {
  return std::llround(metres * 1000.0);
}

// What the decoder will see as C/A range and P2 - C/A difference, in metres.
struct Quantized {
  qint64 caMm;
  qint64 d2Mm;
  qint64 d1Mm;
  double ca() const { return caMm / 1000.0; }
  double d2() const { return d2Mm / 1000.0; }
};

Quantized quantize(const SatObs& s) {
  // The differences are taken between rounded ranges, so C/A plus difference gives each P range to
  // the millimetre. Ranges of 1.0004 m and 1.0016 m give 1002 - 1000 = 2 mm, where rounding their
  // difference would give 1.
  const qint64 ca = millimetres(s.caRange);
  return {ca, millimetres(s.p2Range) - ca, millimetres(s.p1Range) - ca};
}

// Uses the rounded code values, not the exact ones, so that undoing the formula with the
// transmitted numbers brings in no code rounding error.
double l2Term(const SatObs& s, const Quantized& q) {
  return s.l2Phase * t_CST::lambda2 - q.ca() + kL2IonoFactor * q.d2();
}
double l1Term(const SatObs& s, const Quantized& q) {
  return s.l1Phase * t_CST::lambda1 - q.ca() + kL1IonoFactor * q.d2();
}

// A code difference as a P block's sign and magnitude.
void codeField(qint64 dMm, bool& negative, quint32& magnitude) {
  if (std::llabs(dMm) > kMaxCodeMm) {
    QTest::qFail("code difference does not fit 17 bits", __FILE__, __LINE__);
  }
  negative = dMm < 0;
  magnitude = static_cast<quint32>(std::llabs(dMm));
}

// A phase term as sign, offset flag and magnitude.
void phaseField(double term, bool& negative, bool& offset, quint32& magnitude) {
  negative = term < 0;
  const double a = std::fabs(term);
  qint64 units = std::llround(a / kPhaseUnit);
  offset = false;
  // A term of 50 m is 2500000 units, above 2097151, so the flag is set and (50 - 41.94302) /
  // 0.00002 = 402849 is sent.
  if (units > kMaxPhaseUnits) {
    offset = true;
    units = std::llround((a - kPhaseOffset) / kPhaseUnit);
  }
  if (units > kMaxPhaseUnits) {
    QTest::qFail("phase term does not fit 21 bits and the offset", __FILE__, __LINE__);
    units = 0;
  }
  magnitude = static_cast<quint32>(units);
}

}  // namespace

SatObs satellite(int prn, double caRange) {
  SatObs s;
  s.prn = prn;
  // Ranges and signal strengths vary with prn, which gives satellites built from the same caRange
  // different values.
  s.caRange = caRange + prn * 0.001;
  s.p1Range = s.caRange + 0.347;
  s.p2Range = s.caRange + 4.219 + prn * 0.01;
  // Phases lead the code by the ionosphere, plus a few mm of noise and an arbitrary ambiguity.
  const double gamma = (77.0 / 60.0) * (77.0 / 60.0);
  // The L1 ionosphere delay: P2 - C/A is (gamma - 1) times it.
  const double iono1 = (s.p2Range - s.caRange) / (gamma - 1);
  s.l1Phase = (s.caRange - 2 * iono1 + 0.0031 * prn) / t_CST::lambda1 + 123456;
  s.l2Phase = (s.caRange - (1 + gamma) * iono1 - 0.0017 * prn) / t_CST::lambda2 - 654321;
  s.caSnr = 40 + prn % 10;
  s.p1Snr = 38 + prn % 7;
  s.p2Snr = 30 + prn % 9;
  alignPhases(s);
  return s;
}

// Leaves each term within half a wavelength of zero and the fraction of the cycle unchanged. The
// terms depend on the ranges, so call it again after changing one.
void alignPhases(SatObs& sat) {
  const Quantized q = quantize(sat);
  sat.l1Phase -= std::round(l1Term(sat, q) / t_CST::lambda1);
  sat.l2Phase -= std::round(l2Term(sat, q) / t_CST::lambda2);
}

QByteArray caBlock(bool valid, bool l2Offset, bool l1Offset, quint64 rangeMm, bool flag) {
  QByteArray b(5, '\0');
  putBits(b, 0, 1, valid);
  putBits(b, 1, 1, flag);
  putBits(b, 2, 1, l2Offset);
  putBits(b, 3, 1, l1Offset);
  // The range follows the four flag bits and fills the 5 bytes: 36 bits of millimetres reach about
  // 68719 km.
  putBits(b, 4, 36, rangeMm);
  return b;
}

QByteArray pBlock(bool codeNegative, quint32 codeMm, bool phaseNegative, quint32 phaseUnits) {
  QByteArray b(5, '\0');
  putBits(b, 0, 1, codeNegative);
  putBits(b, 1, 17, codeMm);
  putBits(b, 18, 1, phaseNegative);
  putBits(b, 19, 21, phaseUnits);
  return b;
}

// A block is 21 bytes: prn, two of continuity, then three times 5 bytes and a signal strength.
QByteArray satBlock(int prn, const QByteArray& ca, int caSnr, const QByteArray& p2, int p2Snr,
                    const QByteArray& p1, int p1Snr, quint16 continuity) {
  QByteArray b;
  b.append(static_cast<char>(prn));
  putBigEndian(b, continuity, 2);
  b.append(ca);
  b.append(static_cast<char>(caSnr));
  b.append(p2);
  b.append(static_cast<char>(p2Snr));
  b.append(p1);
  b.append(static_cast<char>(p1Snr));
  return b;
}

// Both phase terms are worked out before packing because their offset flags go into the C/A block,
// while sign and magnitude go into the P2 block for L2 and the P1 block for L1.
QByteArray satBlock(const SatObs& s) {
  const Quantized q = quantize(s);
  bool l2Neg, l2Off, l1Neg, l1Off, d2Neg, d1Neg;
  quint32 l2Mag, l1Mag, d2Mag, d1Mag;
  codeField(q.d2Mm, d2Neg, d2Mag);
  codeField(q.d1Mm, d1Neg, d1Mag);
  phaseField(l2Term(s, q), l2Neg, l2Off, l2Mag);
  phaseField(l1Term(s, q), l1Neg, l1Off, l1Mag);
  return satBlock(s.prn, caBlock(s.caValid, l2Off, l1Off, static_cast<quint64>(q.caMm)), s.caSnr,
                  pBlock(d2Neg, d2Mag, l2Neg, l2Mag), s.p2Snr, pBlock(d1Neg, d1Mag, l1Neg, l1Mag),
                  s.p1Snr);
}

// Always 12 bytes. recBytes is the length of the whole record, header included, and is written as
// given.
QByteArray header(quint32 gpsTime, int recBytes, int numObs, quint16 recType, quint16 station,
                  quint8 iods) {
  QByteArray b;
  putBigEndian(b, recType, 2);
  putBigEndian(b, station, 2);
  putBigEndian(b, gpsTime, 4);
  putBigEndian(b, static_cast<quint16>(recBytes), 2);
  b.append(static_cast<char>(iods));
  b.append(static_cast<char>(numObs));
  return b;
}

QByteArray obsRecord(quint32 gpsTime, const QList<SatObs>& sats, quint16 station) {
  QByteArray body;
  for (const SatObs& s : sats) body.append(satBlock(s));
  // Two satellites give 12 + 2 * 21 = 54 bytes.
  return header(gpsTime, 12 + static_cast<int>(body.size()), static_cast<int>(sats.size()), 200,
                station) +
         body;
}

QByteArray obsRecordFromBlocks(quint32 gpsTime, const QList<QByteArray>& blocks) {
  QByteArray body;
  for (const QByteArray& b : blocks) body.append(b);
  return header(gpsTime, 12 + static_cast<int>(body.size()), static_cast<int>(blocks.size())) +
         body;
}

QByteArray otherRecord(quint16 recType, int bodyBytes) {
  QByteArray body;
  // The filler runs from 0x11 to 0xC0, so it holds neither byte of 00 C8, the type 200 that starts
  // an observation record. Only the header could contain that pair, as the check below would show.
  for (int i = 0; i < bodyBytes; ++i) body.append(static_cast<char>(0x11 + (i * 7) % 0xB0));
  const QByteArray rec = header(1234567, 12 + bodyBytes, 0, recType) + body;
  if (rec.contains(QByteArray("\x00\xC8", 2))) {
    QTest::qFail("record of another type would hold a record start", __FILE__, __LINE__);
  }
  return rec;
}

}  // namespace rtigsenc
