#pragma once

// Builds RTIGS records for tests: observation records (type 200) in the SOC encoding, from
// measurements or from raw field values, and records of the other types.
//
//   rtigsenc::SatObs s = rtigsenc::satellite(5, 21000000.0);   // plausible values for PRN 5
//   QByteArray rec = rtigsenc::obsRecord(604800 * 1400 + 3600, {s});
//   QByteArray raw = rtigsenc::satBlock(7, rtigsenc::caBlock(true, false, true, 20000000000),
//                                       45, rtigsenc::pBlock(false, 5000, true, 0), 30,
//                                       rtigsenc::pBlock(false, 0, false, 0), 40);
//
// An encoding that does not fit the format (a code difference beyond 131.071 m, a phase
// term beyond 83.88604 m) fails the current test through QTest.

#include <QByteArray>
#include <QList>
#include <QMetaType>

namespace rtigsenc {

// One satellite's measurements: ranges in metres, phases in cycles, SNR in dB-Hz (0-255).
struct SatObs {
  int prn = 1;
  bool caValid = true;
  double caRange = 0.0;
  double p1Range = 0.0;
  double p2Range = 0.0;
  double l1Phase = 0.0;
  double l2Phase = 0.0;
  int caSnr = 0;
  int p1Snr = 0;
  int p2Snr = 0;
};

// Plausible measurements of one satellite at about caRange metres, with phases aligned.
SatObs satellite(int prn, double caRange);

// Moves both phases by whole cycles so that their phase terms lie within half a cycle of 0,
// the way a receiver's arbitrary ambiguity is made to fit the format.
void alignPhases(SatObs& sat);

// The 40-bit blocks, from raw field values (range in mm; phase in units of 0.00002 m).
QByteArray caBlock(bool valid, bool l2Offset, bool l1Offset, quint64 rangeMm, bool flag = false);
QByteArray pBlock(bool codeNegative, quint32 codeMm, bool phaseNegative, quint32 phaseUnits);

// A 21-byte satellite block from raw blocks, or from measurements.
QByteArray satBlock(int prn, const QByteArray& ca, int caSnr, const QByteArray& p2, int p2Snr,
                    const QByteArray& p1, int p1Snr, quint16 continuity = 0);
QByteArray satBlock(const SatObs& sat);

// A 12-byte record header, big-endian.
QByteArray header(quint32 gpsTime, int recBytes, int numObs, quint16 recType = 200,
                  quint16 station = 1, quint8 iods = 0);

// Whole observation records with consistent headers.
QByteArray obsRecord(quint32 gpsTime, const QList<SatObs>& sats, quint16 station = 1);
QByteArray obsRecordFromBlocks(quint32 gpsTime, const QList<QByteArray>& blocks);

// A record of another type (station 100, ephemeris 300, meteorological 400) with a body
// of bodyBytes bytes that holds no 0x00 0xC8.
QByteArray otherRecord(quint16 recType, int bodyBytes);

}  // namespace rtigsenc

Q_DECLARE_METATYPE(rtigsenc::SatObs)
