#include "decoders/RTIGSDecoder.h"
#include "decoders/cgps_transform.h"
#include "support/rtigsencoder.h"
#include "support/testdata.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtTest>
#include <cmath>

using rtigsenc::SatObs;

namespace {

// One observation the decoder should deliver. gpsTime counts seconds from the start of GPS time
// across weeks, so checkObs() gets week and second of week by dividing by 604800.
struct Expected {
  quint32 gpsTime;
  SatObs sat;
};
using ExpectedList = QList<Expected>;

// Both factors multiply P2 - C1 when blockFields() turns a decoded phase back into its raw term.
// They differ by exactly one, and the L1 phase also uses the P2 difference, not the P1 one.
constexpr double kL1IonoFactor = 3.0914555603263203;
constexpr double kL2IonoFactor = 4.09145556032632;
// One hour into week 1400, or 846723600 s; the unsigned operands keep the product in 32-bit
// unsigned arithmetic.
constexpr quint32 kWeek1400 = 604800u * 1400u + 3600u;
// 12 header bytes and 21 for each of 255 satellite blocks make 5367 bytes.
constexpr int kLongestRecord = 12 + 255 * 21;

// Whole passes everything in one call, Bytes one byte per call, and Random pieces of 1 to 300
// bytes.
enum class Split { Whole, Bytes, Random };

// Feeds the stream to a fresh decoder in the given pieces, drains obsList after every call
// like the retrieval thread does, and returns copies of the records.
QList<Observation> decode(const QByteArray& stream, Split split, int* leftover = nullptr,
                          quint32 seed = 7) {
  RTIGSDecoder dec;
  QList<Observation> out;
  QRandomGenerator rng(seed);
  // Decode() is given a mutable pointer, so it works on this copy and the caller's stream can be
  // fed again with another split.
  QByteArray bytes = stream;
  int pos = 0;
  while (pos < bytes.size()) {
    int n = static_cast<int>(bytes.size()) - pos;
    if (split == Split::Bytes) n = 1;
    // The last piece is cut to what remains. The fixed default seed makes a failing split
    // repeatable.
    if (split == Split::Random) n = qMin(n, 1 + static_cast<int>(rng.bounded(300)));
    dec.Decode(bytes.data() + pos, n);
    pos += n;
    // The list holds pointers that the caller has to delete, so each record is copied by value
    // first.
    for (Observation* o : dec.obsList) {
      out.append(*o);
      delete o;
    }
    // Without this the list would keep the deleted pointers, and the next pass would copy and
    // delete them again.
    dec.obsList.clear();
  }
  // Read after the last piece, this is the number of bytes the decoder still holds for a record it
  // could not complete.
  if (leftover) *leftover = dec.bufferedBytes();
  return out;
}

// Compares a decoded record with the measurements it was encoded from, within the format's
// resolution: 1 mm of range, 0.00002 m of phase term.
void checkObs(const Observation& o, const Expected& e) {
  const SatObs& s = e.sat;
  QCOMPARE(o.satSys, 'G');
  QCOMPARE(o.satNum, s.prn);
  QCOMPARE(o.GPSWeek, static_cast<int>(e.gpsTime / 604800));
  QCOMPARE(o.GPSWeeks, static_cast<double>(e.gpsTime % 604800));
  // C1 is rounded to whole millimetres, so it may be off by half of one. P1 and P2 are C1 plus a
  // difference that is itself in millimetres, so two such roundings can add up to 1 mm. The tiny
  // extra term allows for floating-point error.
  QVERIFY2(std::fabs(o.C1 - s.caRange) <= 0.0005 + 1e-9, qPrintable(QString::number(o.C1, 'f', 4)));
  QVERIFY2(std::fabs(o.P1 - s.p1Range) <= 0.0010 + 1e-9, qPrintable(QString::number(o.P1, 'f', 4)));
  QVERIFY2(std::fabs(o.P2 - s.p2Range) <= 0.0010 + 1e-9, qPrintable(QString::number(o.P2, 'f', 4)));
  // Phases are in cycles; multiplying by the wavelength gives metres, where half a step of 0.00002
  // m is the limit.
  QVERIFY2(std::fabs(o.L1 - s.l1Phase) * t_CST::lambda1 <= 0.00001 + 1e-7,
           qPrintable(QString::number(o.L1 - s.l1Phase, 'g', 6)));
  QVERIFY2(std::fabs(o.L2 - s.l2Phase) * t_CST::lambda2 <= 0.00001 + 1e-7,
           qPrintable(QString::number(o.L2 - s.l2Phase, 'g', 6)));
  QCOMPARE(o.S1, static_cast<double>(s.caSnr));
  QCOMPARE(o.S2, static_cast<double>(s.p2Snr));
  QCOMPARE(o.C2, 0.0);
  QCOMPARE(o.flags, 0);
  QCOMPARE(o.slot, 0);
  QCOMPARE(o.StatID[0], '\0');
}

// QCOMPARE leaves just the function it stands in. A wrong count therefore ends this function
// before at(i) could run out of range, but the calling test goes on.
void checkAll(const QList<Observation>& got, const ExpectedList& expected) {
  QCOMPARE(got.size(), expected.size());
  for (int i = 0; i < got.size(); ++i) {
    checkObs(got.at(i), expected.at(i));
    // A failure inside checkObs() does not stop this loop by itself. The check ends it at the
    // first bad record and names its index.
    if (QTest::currentTestFailed()) {
      qWarning("record %d differs", i);
      return;
    }
  }
}

// Numbers run from first to first + count - 1, and callers keep them within 1 to 32 because the
// decoder ends a record at 0 or 33. The ranges differ by 111111.1 m, so mixed-up satellites show
// in the comparison.
QList<SatObs> satellites(int first, int count, double range = 21000000.0) {
  QList<SatObs> sats;
  for (int i = 0; i < count; ++i) sats.append(rtigsenc::satellite(first + i, range + i * 111111.1));
  return sats;
}

// The decoder delivers one observation per satellite, not one per record, so the epoch time is
// repeated in each entry.
ExpectedList expect(quint32 t, const QList<SatObs>& sats) {
  ExpectedList e;
  for (const SatObs& s : sats) e.append({t, s});
  return e;
}

// A satellite block as a receiver sends it for a satellite without a C/A range.
QByteArray invalidCaBlock(int prn) {
  SatObs s = rtigsenc::satellite(prn, 22000000.0);
  s.caValid = false;
  return rtigsenc::satBlock(s);
}

// Builds a valid block for satellite 9 and overwrites its first byte, the satellite number. With
// the rest intact, only the number can make the decoder reject it.
QByteArray prnBlock(int prn) {
  QByteArray b = rtigsenc::satBlock(rtigsenc::satellite(9, 22000000.0));
  b[0] = static_cast<char>(prn);
  return b;
}

// Observations of a RINEX 2 file, GPS only, at most 12 per epoch; P1 falls back to C1.
struct RinexEpoch {
  quint32 gpsTime;
  QList<SatObs> sats;
};

// A RINEX 2 observation takes 16 columns, 14 for the value and 2 for flags, so field 1 is read
// from columns 16 to 29. A blank field converts to 0.0, which readRinex() takes as missing.
double rinexField(const QByteArray& line, int i) {
  return line.mid(i * 16, 14).trimmed().toDouble();
}

// Reads the header for the observation types, then epoch by epoch. It returns an empty list if the
// file cannot be opened or ends inside the header; rinexRoundTrip() catches that through its
// minimum count.
QList<RinexEpoch> readRinex(const QString& path) {
  QList<RinexEpoch> epochs;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return epochs;
  QStringList types;
  for (;;) {
    const QByteArray line = f.readLine();
    if (line.isEmpty()) return epochs;
    if (line.mid(60).startsWith("# / TYPES OF OBSERV")) {
      // A header line names up to nine types, six columns apart. Continuation lines carry the same
      // label and append to the list, so the order of types matches the order of the fields.
      for (int i = 0; i < 9; ++i) {
        const QString t = QString::fromLatin1(line.mid(10 + 6 * i, 2));
        if (!t.trimmed().isEmpty()) types.append(t);
      }
    }
    if (line.mid(60).startsWith("END OF HEADER")) break;
  }
  // Five fields fit on a line, rounded up: seven types give (7 + 4) / 5 = 2 lines per satellite.
  const int perSat = (static_cast<int>(types.size()) + 4) / 5;
  while (!f.atEnd()) {
    QByteArray line = f.readLine();
    if (line.trimmed().isEmpty()) continue;
    // The file has two-digit years, and the sum places them all in 2000 or later.
    const int year = 2000 + line.mid(1, 2).trimmed().toInt();
    const QDate date(year, line.mid(4, 2).trimmed().toInt(), line.mid(7, 2).trimmed().toInt());
    const int secOfDay = line.mid(10, 2).trimmed().toInt() * 3600 +
                         line.mid(13, 2).trimmed().toInt() * 60 +
                         static_cast<int>(line.mid(15, 11).trimmed().toDouble());
    const int nSat = line.mid(29, 3).trimmed().toInt();
    // A line has room for twelve satellites of three characters each; longer lists continue in the
    // same columns of the following lines.
    QByteArray satList = line.mid(32, 36).trimmed();
    while (satList.size() < nSat * 3) satList += f.readLine().mid(32, 36).trimmed();

    RinexEpoch epoch;
    // Days since 6 January 1980 plus the second of the day, with no leap seconds added: the file's
    // times are taken as GPS time.
    epoch.gpsTime = static_cast<quint32>(QDate(1980, 1, 6).daysTo(date) * 86400 + secOfDay);
    for (int s = 0; s < nSat; ++s) {
      QByteArray obsLines;
      for (int l = 0; l < perSat; ++l) {
        QByteArray ol = f.readLine();
        // The line feed goes first, then the line is padded, since trailing blanks may be missing
        // in the file. Each line must fill exactly 80 characters for the offsets in value() to
        // hold.
        ol.chop(1);
        obsLines += ol.leftJustified(80, ' ');
      }
      // Other systems are skipped only after their lines have been read; skipping earlier would
      // leave the file position inside this satellite's data.
      if (satList.at(3 * s) != 'G') continue;
      // Finds a field by its type name. Index 7 lies on the second line, offset 80, as field 2, so
      // it starts at character 112. A type the file does not have gives 0.0, like a blank field.
      auto value = [&](const char* type) {
        const int i = static_cast<int>(types.indexOf(QLatin1String(type)));
        return i < 0 ? 0.0 : rinexField(obsLines.mid((i / 5) * 80), i % 5);
      };
      SatObs sat;
      sat.prn = satList.mid(3 * s + 1, 2).trimmed().toInt();
      sat.caRange = value("C1");
      sat.p2Range = value("P2");
      sat.p1Range = value("P1") != 0.0 ? value("P1") : sat.caRange;
      sat.l1Phase = value("L1");
      sat.l2Phase = value("L2");
      sat.caSnr = sat.p1Snr = static_cast<int>(std::lround(value("S1")));
      sat.p2Snr = static_cast<int>(std::lround(value("S2")));
      // Zero stands for a missing value here. P1 and the signal strengths may be missing, but a
      // satellite without both phases, C1 and P2 is left out.
      if (sat.caRange == 0.0 || sat.p2Range == 0.0 || sat.l1Phase == 0.0 || sat.l2Phase == 0.0) {
        continue;
      }
      // Done before the satellite is stored, so that the encoder and the expected list get the
      // same phases.
      rtigsenc::alignPhases(sat);
      if (epoch.sats.size() < 12) epoch.sats.append(sat);
    }
    // An epoch left with no satellites is kept too; it becomes a record without observations and
    // adds nothing to the expected list.
    epochs.append(epoch);
  }
  return epochs;
}

}  // namespace

// QTest::addColumn and QFETCH pass their values through Qt's meta-type system, which has to know
// this type.
Q_DECLARE_METATYPE(ExpectedList)

class tst_rtigs : public QObject {
  Q_OBJECT

private slots:
  // Streams of records, each fed whole, byte by byte and in random splits: every way of
  // splitting gives the same records, and only an incomplete tail stays buffered.
  void streams_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<ExpectedList>("expected");
    QTest::addColumn<int>("leftover");

    const quint32 t = kWeek1400;
    const QList<SatObs> twelve = satellites(1, 12);
    const QByteArray full = rtigsenc::obsRecord(t, twelve);
    // 12 header bytes plus 12 blocks of 21 make 264. A failure here points at the encoder, not the
    // decoder.
    QCOMPARE(full.size(), 264);
    QTest::newRow("twelve satellites, 264 bytes") << full << expect(t, twelve) << 0;

    const QList<SatObs> a = satellites(3, 3), b = satellites(20, 2, 24000000.0);
    const QByteArray recA = rtigsenc::obsRecord(t, a), recB = rtigsenc::obsRecord(t + 1, b);
    // The second record is one second later, so an observation given the wrong record's time is
    // noticed.
    QTest::newRow("two records in one block") << recA + recB << expect(t, a) + expect(t + 1, b) << 0;
    // recB has 12 + 2 * 21 = 54 bytes. With 40 of them present nothing of it may be delivered, and
    // all 40 must stay buffered.
    QTest::newRow("record and half a record")
        << recA + recB.left(40) << expect(t, a) << 40;
    // The garbage holds 0x00 and 0xC8, but never in the order that starts a record. It ends in two
    // zeros right before the real start, so the search must not skip a zero too many. The explicit
    // length is needed because of the embedded zeros.
    QTest::newRow("garbage in front")
        << QByteArray("\x12\x34\x00\x01\xC8\xC8\x00\x00", 8) + recA << expect(t, a) << 0;
    // A length of 0, like the 5 in the next row, is shorter than the header itself, so the header
    // has to count as a false start.
    QTest::newRow("header with recBytes 0")
        << rtigsenc::header(t, 0, 1) + recA << expect(t, a) << 0;
    QTest::newRow("header with recBytes 5")
        << rtigsenc::header(t, 5, 1) + recA << expect(t, a) << 0;
    // One satellite needs 33 bytes, not 264. A decoder that believed the length would wait with
    // recA in its buffer, but recA must come out and nothing may be left over.
    QTest::newRow("recBytes beyond the satellite count")
        << rtigsenc::header(t, 264, 1) + recA << expect(t, a) << 0;
    // Twelve bytes and no satellites form a complete record that simply yields nothing.
    QTest::newRow("empty record") << rtigsenc::header(t, 12, 0) + recA << expect(t, a) << 0;

    // The record is consistent, 12 + 13 * 21 = 285 bytes, but has one satellite too many. None of
    // it is delivered, not even the first twelve, and recB behind it is still found.
    QList<QByteArray> thirteen;
    for (int i = 0; i < 13; ++i) thirteen.append(rtigsenc::satBlock(twelve.at(i % 12)));
    QTest::newRow("thirteen satellites announced")
        << rtigsenc::obsRecordFromBlocks(t, thirteen) + recB << expect(t + 1, b) << 0;

    const SatObs s1 = rtigsenc::satellite(4, 20100000.0), s3 = rtigsenc::satellite(17, 23300000.0);
    const QByteArray blk1 = rtigsenc::satBlock(s1), blk3 = rtigsenc::satBlock(s3);
    // The block after the bad number is valid yet must not be delivered, while the one before it
    // is kept. The next record shows that the stream position is still right.
    QTest::newRow("PRN 0 ends the record")
        << rtigsenc::obsRecordFromBlocks(t, {blk1, prnBlock(0), blk3}) + recB
        << expect(t, {s1}) + expect(t + 1, b) << 0;
    QTest::newRow("PRN 33 ends the record")
        << rtigsenc::obsRecordFromBlocks(t, {blk1, prnBlock(33), blk3}) + recB
        << expect(t, {s1}) + expect(t + 1, b) << 0;
    // Unlike a bad satellite number, a missing C/A range drops its own block only, so s3 is still
    // expected.
    QTest::newRow("C/A invalid block in the middle")
        << rtigsenc::obsRecordFromBlocks(t, {blk1, invalidCaBlock(9), blk3}) + recB
        << expect(t, {s1, s3}) + expect(t + 1, b) << 0;
    QTest::newRow("C/A invalid blocks only")
        << rtigsenc::obsRecordFromBlocks(t, {invalidCaBlock(9), invalidCaBlock(10)}) + recB
        << expect(t + 1, b) << 0;
    // The length is 53, one byte short of two blocks. The first block counts, the cut one does
    // not, and recB must be found directly at byte 53.
    QTest::newRow("recBytes ends inside the second block")
        << rtigsenc::header(t, 12 + 21 + 20, 2) + blk1 + blk3.left(20) + recB
        << expect(t, {s1}) + expect(t + 1, b) << 0;
    QTest::newRow("records of other types passed over")
        << rtigsenc::otherRecord(100, 40) + recA + rtigsenc::otherRecord(300, 60) +
               rtigsenc::otherRecord(400, 20) + recB
        << expect(t, a) + expect(t + 1, b) << 0;
  }

  void streams() {
    QFETCH(QByteArray, stream);
    QFETCH(ExpectedList, expected);
    QFETCH(int, leftover);

    for (Split split : {Split::Whole, Split::Bytes, Split::Random}) {
      // Starts at a value that no row expects, so a count that was never written cannot pass.
      int left = -1;
      const QList<Observation> got = decode(stream, split, &left);
      checkAll(got, expected);
      // Tells which split failed; the stream alone would not show it.
      if (QTest::currentTestFailed()) qWarning("split mode %d", static_cast<int>(split));
      QCOMPARE(left, leftover);
    }
  }

  // A burst of records in one block is delivered by that call, so a backlog cannot build up.
  void burstIsDeliveredAtOnce() {
    QByteArray block;
    ExpectedList expected;
    // Each record has 12 + 8 * 21 = 180 bytes, so the block of 5400 is longer than the longest
    // single record. The satellite numbers stay between 1 and 27.
    for (quint32 i = 0; i < 30; ++i) {
      const QList<SatObs> sats = satellites(1 + static_cast<int>(i % 20), 8);
      block += rtigsenc::obsRecord(kWeek1400 + i, sats);
      expected += expect(kWeek1400 + i, sats);
    }
    RTIGSDecoder dec;
    dec.Decode(block.data(), static_cast<int>(block.size()));
    QList<Observation> got;
    for (Observation* o : dec.obsList) {
      got.append(*o);
      delete o;
    }
    dec.obsList.clear();
    checkAll(got, expected);
    QCOMPARE(dec.bufferedBytes(), 0);
  }

  // A record is one epoch: the stream has delivered it whole with the record itself, once
  // three records have come in time order; before that, the epochs before the latest.
  void recordEndsItsEpoch() {
    RTIGSDecoder dec;
    QCOMPARE(dec.completeThrough(), 0L);
    QList<long> told;
    for (quint32 i = 0; i < 5; ++i) {
      QByteArray rec = rtigsenc::obsRecord(kWeek1400 + i, satellites(3, 2));
      dec.Decode(rec.data(), static_cast<int>(rec.size()));
      told << dec.completeThrough() - static_cast<long>(kWeek1400);
      qDeleteAll(dec.obsList);
      dec.obsList.clear();
    }
    QCOMPARE(told, (QList<long>{-1, 0, 2, 3, 4}));
  }

  void timeOfRecord_data() {
    QTest::addColumn<quint32>("gpsTime");
    QTest::addColumn<int>("week");
    QTest::addColumn<double>("seconds");
    QTest::newRow("week 1400 + 3600 s") << kWeek1400 << 1400 << 3600.0;
    QTest::newRow("start of GPS time") << 0u << 0 << 0.0;
    QTest::newRow("last second of a week") << 604800u * 2000u + 604799u << 2000 << 604799.0;
    // 4294967295 s is week 7101 and second 282495, a time that would turn negative in a signed
    // 32-bit integer. The factor 1.0 makes the value a double, as the column type requires.
    QTest::newRow("largest time") << 0xFFFFFFFFu << 7101 << 0xFFFFFFFFu % 604800u * 1.0;
  }

  void timeOfRecord() {
    QFETCH(quint32, gpsTime);
    const QList<Observation> got =
        decode(rtigsenc::obsRecord(gpsTime, satellites(5, 1)), Split::Whole);
    QCOMPARE(got.size(), 1);
    QTEST(got.at(0).GPSWeek, "week");
    QTEST(got.at(0).GPSWeeks, "seconds");
  }

  // S1 is the C/A block's SNR, S2 the P2 block's; both map as ceil(snr / 60 * 9).
  void snrMapping_data() {
    QTest::addColumn<int>("caSnr");
    QTest::addColumn<int>("p2Snr");
    QTest::addColumn<int>("snr1");
    QTest::addColumn<int>("snr2");
    QTest::newRow("45 and 0") << 45 << 0 << 7 << 0;
    QTest::newRow("0 and 45") << 0 << 45 << 0 << 7;
    // 255 / 60 * 9 is 38.25 and gives 39, so the result is not capped at 9. In the last row 1
    // gives 0.15 and 7 gives 1.05, which round up to 1 and 2.
    QTest::newRow("255 and 60") << 255 << 60 << 39 << 9;
    QTest::newRow("1 and 7") << 1 << 7 << 1 << 2;
  }

  void snrMapping() {
    QFETCH(int, caSnr);
    QFETCH(int, p2Snr);
    SatObs s = rtigsenc::satellite(11, 20000000.0);
    s.caSnr = caSnr;
    s.p2Snr = p2Snr;
    // Differs from every value in the table, so using the P1 block's SNR by mistake would show.
    s.p1Snr = 99;
    const QList<Observation> got = decode(rtigsenc::obsRecord(kWeek1400, {s}), Split::Whole);
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.at(0).S1, static_cast<double>(caSnr));
    QCOMPARE(got.at(0).S2, static_cast<double>(p2Snr));
    QTEST(got.at(0).SNR1, "snr1");
    QTEST(got.at(0).SNR2, "snr2");
  }

  // Raw block fields: code differences, phase magnitudes, signs and the two offset flags
  // (bit 2 of the C/A block for L2, bit 3 for L1). The phase terms are read back as
  // L*lambda - C1 + factor * (P2 - C1); the P1 code difference enters only P1.
  void blockFields_data() {
    QTest::addColumn<bool>("l2Offset");
    QTest::addColumn<bool>("l1Offset");
    QTest::addColumn<QByteArray>("p2");
    QTest::addColumn<QByteArray>("p1");
    QTest::addColumn<double>("p2Diff");
    QTest::addColumn<double>("p1Diff");
    QTest::addColumn<double>("l2Term");
    QTest::addColumn<double>("l1Term");

    const QByteArray zero = rtigsenc::pBlock(false, 0, false, 0);
    QTest::newRow("all zero") << false << false << zero << zero << 0.0 << 0.0 << 0.0 << 0.0;
    // A set offset flag adds 2097151 steps of 0.00002 m to the magnitude, which is 41.94302 m even
    // when the magnitude is zero.
    QTest::newRow("L2 offset, zero magnitude")
        << true << false << zero << zero << 0.0 << 0.0 << 41.94302 << 0.0;
    // The sign applies to the sum of offset and magnitude, so it counts even for a zero magnitude.
    QTest::newRow("L2 offset, negative, zero magnitude")
        << true << false << rtigsenc::pBlock(false, 0, true, 0) << zero << 0.0 << 0.0
        << -41.94302 << 0.0;
    QTest::newRow("L1 offset, zero magnitude")
        << false << true << zero << zero << 0.0 << 0.0 << 0.0 << 41.94302;
    QTest::newRow("L1 offset, negative, zero magnitude")
        << false << true << zero << rtigsenc::pBlock(false, 0, true, 0) << 0.0 << 0.0 << 0.0
        << -41.94302;
    // L2 has 2097151 + 100 steps, or 41.94502 m; L1 has 2097151 + 1 with a minus sign, or
    // -41.94304 m.
    QTest::newRow("both offsets with magnitudes")
        << true << true << rtigsenc::pBlock(false, 0, false, 100)
        << rtigsenc::pBlock(false, 0, true, 1) << 0.0 << 0.0 << 41.94502 << -41.94304;
    // 2097151 is the largest 21-bit value, so this gives the same term as an offset with zero
    // magnitude.
    QTest::newRow("largest magnitude without offset")
        << false << false << rtigsenc::pBlock(false, 0, true, 2097151)
        << rtigsenc::pBlock(false, 0, false, 2097151) << 0.0 << 0.0 << -41.94302 << 41.94302;
    // Code differences are in millimetres and phases in steps of 0.00002 m: -5000 gives -5.0 m and
    // 12345 gives 0.2469 m.
    QTest::newRow("code differences")
        << false << false << rtigsenc::pBlock(true, 5000, false, 12345)
        << rtigsenc::pBlock(false, 347, true, 54321) << -5.0 << 0.347 << 0.2469 << -1.08642;
    QTest::newRow("largest code differences")
        << false << false << rtigsenc::pBlock(false, 131071, false, 0)
        << rtigsenc::pBlock(true, 131071, false, 0) << 131.071 << -131.071 << 0.0 << 0.0;
  }

  void blockFields() {
    QFETCH(bool, l2Offset);
    QFETCH(bool, l1Offset);
    QFETCH(QByteArray, p2);
    QFETCH(QByteArray, p1);
    QFETCH(double, p2Diff);
    QFETCH(double, p1Diff);
    QFETCH(double, l2Term);
    QFETCH(double, l1Term);

    // More than 2^32, so the high bits of the range take part in every row.
    const quint64 caMm = 20123456789ull;
    const QByteArray block = rtigsenc::satBlock(
        12, rtigsenc::caBlock(true, l2Offset, l1Offset, caMm), 44, p2, 33, p1, 22);
    const QList<Observation> got =
        decode(rtigsenc::obsRecordFromBlocks(kWeek1400, {block}), Split::Whole);
    QCOMPARE(got.size(), 1);
    const Observation& o = got.at(0);
    QCOMPARE(o.satNum, 12);
    QCOMPARE(o.C1, 20123456.789);
    QVERIFY(std::fabs(o.P2 - o.C1 - p2Diff) < 1e-7);
    QVERIFY(std::fabs(o.P1 - o.C1 - p1Diff) < 1e-7);
    // Solves the decoder's phase formula for the raw term. With P2 - C1 = -5 m and a term of
    // 0.2469 m, L2 in metres is C1 + 20.4573 + 0.2469, and this line returns the 0.2469.
    const double l2 = o.L2 * t_CST::lambda2 - o.C1 + kL2IonoFactor * (o.P2 - o.C1);
    const double l1 = o.L1 * t_CST::lambda1 - o.C1 + kL1IonoFactor * (o.P2 - o.C1);
    QVERIFY2(std::fabs(l2 - l2Term) < 1e-6, qPrintable(QString::number(l2, 'f', 7)));
    QVERIFY2(std::fabs(l1 - l1Term) < 1e-6, qPrintable(QString::number(l1, 'f', 7)));
  }

  // The 36-bit C/A range: four high bits, then 32 low bits; the unused flag changes nothing.
  void caRange_data() {
    QTest::addColumn<quint64>("mm");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<double>("metres");
    QTest::newRow("1 mm") << quint64(1) << false << 0.001;
    // Just the lowest of the four high bits is set; a decoder that dropped them would return 0.
    QTest::newRow("2^32 mm") << (quint64(1) << 32) << false << 4294967.296;
    QTest::newRow("largest") << ((quint64(1) << 36) - 1) << false << 68719476.735;
    QTest::newRow("unused flag set") << quint64(21000000123) << true << 21000000.123;
  }

  void caRange() {
    QFETCH(quint64, mm);
    QFETCH(bool, flag);
    const QByteArray zero = rtigsenc::pBlock(false, 0, false, 0);
    const QByteArray block =
        rtigsenc::satBlock(1, rtigsenc::caBlock(true, false, false, mm, flag), 0, zero, 0, zero, 0);
    const QList<Observation> got =
        decode(rtigsenc::obsRecordFromBlocks(kWeek1400, {block}), Split::Whole);
    QCOMPARE(got.size(), 1);
    QTEST(got.at(0).C1, "metres");
    // Both code differences are zero, so P1 has to equal C1.
    QTEST(got.at(0).P1, "metres");
  }

  void extractBits_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<unsigned>("start");
    QTest::addColumn<unsigned>("bits");
    QTest::addColumn<unsigned>("value");
    const QByteArray d("\xA5\x0F\xF0\x3C\xC3\x81", 6);
    QTest::newRow("first bit") << d << 0u << 1u << 1u;
    QTest::newRow("nibble") << d << 4u << 4u << 5u;
    // Bit 0 is the highest bit of the first byte. Bits 6 to 11 are the last two of 0xA5, 01, and
    // the first four of 0x0F, 0000, together 010000 or 0x10.
    QTest::newRow("across two bytes") << d << 6u << 6u << 0x10u;
    QTest::newRow("17 bits across three bytes") << d << 1u << 17u << 0x943Fu;
    QTest::newRow("32 bits aligned") << d << 8u << 32u << 0x0FF03CC3u;
    // One bit comes from the first byte, 24 from the next three and seven from the fifth, so the
    // field touches 40 bits although its value fits in 32.
    QTest::newRow("32 bits over five bytes") << d << 7u << 32u << 0x87F81E61u;
  }

  void extractBits() {
    QFETCH(QByteArray, data);
    QFETCH(unsigned, start);
    QFETCH(unsigned, bits);
    QTEST(CGPS_Transform::extractBits(start, bits, data.constData()), "value");
  }

  // Observations of real receivers come back within the format's resolution.
  void rinexRoundTrip_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("ac66, with P1 and SNR") << QStringLiteral("rinex/ac660270.18o");
    // This file has no P1 and no signal strengths, so P1 is expected to equal C1 and both SNR
    // values to be 0.
    QTest::newRow("0759, C1 L1 L2 P2") << QStringLiteral("rinex/07590920.05o");
  }

  void rinexRoundTrip() {
    QFETCH(QString, file);
    const QString path = kvtTestDataPath(file);
    if (path.isEmpty()) QFAIL(qPrintable(QStringLiteral("test data missing: ") + file));
    const QList<RinexEpoch> epochs = readRinex(path);
    QByteArray stream;
    ExpectedList expected;
    for (const RinexEpoch& e : epochs) {
      stream += rtigsenc::obsRecord(e.gpsTime, e.sats);
      expected += expect(e.gpsTime, e.sats);
    }
    // Two empty lists would compare equal, so a file that was not read properly must fail here.
    QVERIFY2(expected.size() > 200, qPrintable(QString::number(expected.size())));
    checkAll(decode(stream, Split::Random), expected);
  }

  // Bytes without any record start are dropped; only a final 0x00 that may begin one is kept.
  void noRecordStartEmptiesBuffer() {
    RTIGSDecoder dec;
    QRandomGenerator rng(11);
    for (int block = 0; block < 200; ++block) {
      QByteArray bytes(1 + static_cast<int>(rng.bounded(512)), '\0');
      for (char& c : bytes) c = static_cast<char>(rng.bounded(256));
      // Breaks up each record start within the block. The replacement writes 0x01 before 0xC8 and
      // so cannot form a new one.
      bytes.replace(QByteArray("\x00\xC8", 2), QByteArray("\x01\xC8", 2));
      // A start can also lie across two blocks: the zero kept from the last call and a leading
      // 0xC8.
      if (dec.bufferedBytes() == 1 && static_cast<unsigned char>(bytes[0]) == 0xC8) bytes[0] = 1;
      dec.Decode(bytes.data(), static_cast<int>(bytes.size()));
      QCOMPARE(dec.bufferedBytes(), bytes.endsWith('\0') ? 1 : 0);
    }
    QVERIFY(dec.obsList.isEmpty());
  }

  // Random bytes full of record starts: the buffer never holds more than the longest record
  // a header can announce, and a good record behind the noise is still decoded.
  void noiseCannotGrowBuffer() {
    RTIGSDecoder dec;
    QRandomGenerator rng(5);
    for (int block = 0; block < 2000; ++block) {
      QByteArray bytes(1 + static_cast<int>(rng.bounded(1024)), '\0');
      for (char& c : bytes) c = static_cast<char>(rng.bounded(256));
      // Stopping 12 bytes before the end leaves room for a whole header behind each planted start,
      // with random length and count fields.
      for (int k = 0; k + 12 <= bytes.size(); k += 1 + static_cast<int>(rng.bounded(64))) {
        bytes[k] = 0;
        bytes[k + 1] = static_cast<char>(0xC8);
      }
      dec.Decode(bytes.data(), static_cast<int>(bytes.size()));
      // Strictly less, because a record that has reached its full length is used up and no longer
      // waits in the buffer.
      QVERIFY(dec.bufferedBytes() < kLongestRecord);
      // qDeleteAll frees the observations but leaves the pointers in the list, so clear() has to
      // follow.
      qDeleteAll(dec.obsList);
      dec.obsList.clear();
    }
    // A header that announces the longest record, never completed with a record behind it:
    // the filler completes it, it yields nothing, and the next record is decoded.
    QByteArray tail = rtigsenc::header(kWeek1400, kLongestRecord, 255) +
                      QByteArray(kLongestRecord, '\x11') +
                      rtigsenc::obsRecord(kWeek1400, satellites(2, 3));
    RTIGSDecoder fresh;
    // 3000 bytes are fewer than the 5367 announced, so the decoder can only wait.
    fresh.Decode(tail.data(), 3000);
    QVERIFY(fresh.obsList.isEmpty());
    // The long record takes all but 12 of the filler bytes; those contain no record start and are
    // dropped before the good record is reached.
    fresh.Decode(tail.data() + 3000, static_cast<int>(tail.size()) - 3000);
    QCOMPARE(fresh.obsList.size(), 3);
    QCOMPARE(fresh.bufferedBytes(), 0);
    qDeleteAll(fresh.obsList);
  }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_rtigs)
#include "tst_rtigs.moc"
