// Epoch records of the RINEX writer as exact lines: when a copy is due, the epoch line
// with its satellite list, and the two data lines of every record.

#include "rinexfixture.h"

#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "decoders/RTCM2Decoder.h"
#include "decoders/RTCM3Decoder.h"
#include "support/rinexobs.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QTemporaryDir>
#include <QScopeGuard>
#include <QtTest>

#include <cmath>

// QTest columns and QFETCH go through the meta-type system, so the rows below can only hold a
// QList<Observation> once Observation is declared to it.
Q_DECLARE_METATYPE(Observation)

namespace {

Observation at(const QTime& time, double fraction, char sys, int num) {
  return obsAt(testDay(), time, fraction, sys, num);
}

// The values differ from field to field, so two swapped columns cannot pass unnoticed. S1 and SNR1
// are printed separately: 45.250 in a column of its own, 7 as the digit behind the L1 phase.
Observation full(const QTime& time, double fraction, char sys, int num) {
  Observation obs = at(time, fraction, sys, num);
  obs.C1 = 20000000.123;
  obs.P1 = 20000001.5;
  obs.P2 = 20000003.25;
  obs.L1 = 105100000.456;
  obs.L2 = -81896103.789;
  obs.S1 = 45.25;
  obs.S2 = 38.5;
  obs.SNR1 = 7;
  obs.SNR2 = 6;
  return obs;
}

// The phases of a RINEX 2 file, "seconds G05 L1" each, and those of them whose loss-of-lock
// indicator has bit 0 set (a satellite's first phase of a type is left out: with nothing
// before it, whether it is marked is a writer's choice).
struct PhaseFlags {
  QSet<QString> phases;
  // A subset of phases: a key goes in only after it has gone into phases.
  QSet<QString> slips;
  // Counts the phases with LLI bit 1 set. The first phase of a satellite and type is left out here
  // too.
  int halfCycles = 0;
};

// Reads the header for the observation types, then walks the epoch records with one running line
// index. The index must advance by exactly the lines a record takes up, or later records would be
// read as epoch lines.
PhaseFlags phaseFlags(const QString& path) {
  PhaseFlags out;
  const QStringList lines = fileLines(path);
  QStringList types;
  int i = 0;
  for (; i < lines.size() && !lines.at(i).mid(60).startsWith(QLatin1String("END OF HEADER")); ++i) {
    // The label stands in columns 61-80. Types are appended because a long list goes on in further
    // lines with the same label; the first six columns, which can hold the number of types, are
    // skipped.
    if (lines.at(i).mid(60).startsWith(QLatin1String("# / TYPES OF OBSERV"))) {
      types += lines.at(i).mid(6, 54).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
  }
  // Steps over the END OF HEADER line, on which the loop stopped.
  ++i;
  QSet<QString> seen;  // satellite and type
  while (i < lines.size()) {
    const QString epoch = lines.at(i++);
    const int flag = epoch.mid(28, 1).toInt();
    const int n = epoch.mid(29, 3).toInt();
    if (flag > 1) {
      i += n;  // event records: header lines follow
      continue;
    }
    // Minutes and seconds only, so 10:07:30 becomes "450.000". The fixed three decimals make keys
    // from two different writers comparable as strings; the hour is not part of the key.
    const QString time = QString::number(epoch.mid(13, 2).toInt() * 60 + epoch.mid(15, 11).toDouble(), 'f', 3);
    QStringList sats;
    QString list = epoch.mid(32);
    // The list holds 12 satellites a line and goes on in the next line from column 33. When the
    // file ends early, 36 blanks stand in for the missing line, so the loop still reaches n and
    // ends.
    while (sats.size() < n) {
      for (int k = 0; k + 3 <= list.size() && sats.size() < n; k += 3) {
        // Writers may pad the number with a blank or a zero; "G 5" and "G05" both become "G05".
        sats << list.mid(k, 3).replace(QLatin1Char(' '), QLatin1Char('0'));
      }
      if (sats.size() < n) list = i < lines.size() ? lines.at(i++).mid(32) : QString(36, QLatin1Char(' '));
    }
    for (const QString& sat : sats) {
      // Five values fit on a line, so the count is rounded up: 8 types give (8 + 4) / 5 = 2 lines.
      // The line index moves on here even for lines without a phase.
      for (int line = 0; line < (int(types.size()) + 4) / 5; ++line, ++i) {
        // Trailing blanks may be cut off in the file. Padding to 80 keeps the LLI index of the
        // fifth field, 16 * 4 + 14 = 78, inside the string.
        const QString text = (i < lines.size() ? lines.at(i) : QString()).leftJustified(80);
        for (int k = 0; k < 5 && line * 5 + k < types.size(); ++k) {
          const QString& type = types.at(line * 5 + k);
          const double value = text.mid(16 * k, 14).trimmed().toDouble();
          // A missing value may be blank or 0.000, and both parse as 0. Such a field is skipped
          // before seen is touched, so the first phase is the first one with a value.
          if (!type.startsWith(QLatin1Char('L')) || value == 0.0) continue;
          const QChar lli = text.at(16 * k + 14);
          const int bits = lli.isDigit() ? lli.digitValue() : 0;
          const QString key = time + QLatin1Char(' ') + sat + QLatin1Char(' ') + type;
          // Tested before the insert, which would otherwise make every phase look like a repeated
          // one.
          const bool first = !seen.contains(sat + type);
          seen.insert(sat + type);
          if (first) continue;
          out.phases.insert(key);
          if (bits & 1) out.slips.insert(key);
          out.halfCycles += (bits >> 1) & 1;
        }
      }
    }
  }
  return out;
}

// The same for a RINEX 3 file: "seconds G05 L1C" each.
PhaseFlags phaseFlags3(const QString& path) {
  // Unlike RINEX 2, the types depend on the satellite system and a satellite has a single line,
  // with its name in the first three columns and 16 columns for each value.
  PhaseFlags out;
  const QStringList lines = fileLines(path);
  QMap<QChar, QStringList> types;
  int i = 0;
  QChar system;
  for (; i < lines.size() && !lines.at(i).mid(60).startsWith(QLatin1String("END OF HEADER")); ++i) {
    const QString& l = lines.at(i);
    if (l.mid(60).startsWith(QLatin1String("SYS / # / OBS TYPES"))) {
      // A continuation line has a blank in the first column and belongs to the system named last,
      // so system is kept from line to line.
      if (l.at(0) != QLatin1Char(' ')) system = l.at(0);
      types[system] += l.mid(7, 53).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
  }
  QSet<QString> seen;
  QString time;
  // The increment in the loop's start skips the END OF HEADER line.
  for (++i; i < lines.size(); ++i) {
    const QString& l = lines.at(i);
    if (l.startsWith(QLatin1Char('>'))) {
      time = QString::number(l.mid(16, 2).toInt() * 60 + l.mid(18, 11).toDouble(), 'f', 3);
      continue;
    }
    const QString sat = l.left(3).replace(QLatin1Char(' '), QLatin1Char('0'));
    // A system without types in the header yields an empty list, and its line is passed over.
    const QStringList& t = types.value(l.at(0));
    // Padded to the full width of the system's types, so that the last LLI column can be read even
    // where trailing blanks were cut.
    const QString text = l.leftJustified(3 + 16 * int(t.size()));
    for (int k = 0; k < t.size(); ++k) {
      const double value = text.mid(3 + 16 * k, 14).trimmed().toDouble();
      if (!t.at(k).startsWith(QLatin1Char('L')) || value == 0.0) continue;
      const QChar lli = text.at(3 + 16 * k + 14);
      const int bits = lli.isDigit() ? lli.digitValue() : 0;
      const QString key = time + QLatin1Char(' ') + sat + QLatin1Char(' ') + t.at(k);
      const bool first = !seen.contains(sat + t.at(k));
      seen.insert(sat + t.at(k));
      if (first) continue;
      out.phases.insert(key);
      if (bits & 1) out.slips.insert(key);
      out.halfCycles += (bits >> 1) & 1;
    }
  }
  return out;
}

// The first data line of a record without values: a missing value is written as 0.000, not left
// blank. The fifth field is L1, followed by a blank LLI and the signal-strength digit 0.
const QString zeroLine1 = QStringLiteral(
    "         0.000           0.000           0.000           0.000           0.000 0");
// The second data line: L2 with its signal-strength digit, then S1 and S2, which have no digit.
const QString zeroLine2 =
    QStringLiteral("         0.000 0         0.000           0.000");

}  // namespace

// Tests feed records to a writer, then compare the file with exact lines. A record passed to
// feed() can appear in the file, while one passed to trigger() only tells the writer that time has
// moved on. Most tests share one directory and write the same hour, so they remove the old output
// before they start.
class tst_rinex_epoch : public QObject {
  Q_OBJECT

  QTemporaryDir tmp;
  QString file;  // the one file of these tests

  // One hour per file keeps the epochs from 10:00 on in a single file. The file of an earlier row
  // must go, since some rows expect no lines and one test checks that the file does not exist yet.
  void configureHourly() {
    configure({{QStringLiteral("rnxPath"), tmp.path()},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    QFile::remove(file);
  }

private slots:
  void initTestCase() {
    QVERIFY(tmp.isValid());
    // Day 134 of 2007 is 14 May, and K, the eleventh letter, stands for the hour beginning at
    // 10:00.
    file = tmp.path() + QStringLiteral("/WXYZ134K.07O");
  }

  void records_data() {
    QTest::addColumn<QList<Observation>>("records");
    QTest::addColumn<QList<Observation>>("triggers");  // records received but not copied
    QTest::addColumn<QStringList>("body");

    const QTime t(10, 0, 5);
    // One second after the base time, so it makes the writer write whatever epochs of 10:00:05 are
    // waiting. As a trigger it never shows up in the body.
    const QList<Observation> next{at(t.addSecs(1), 0, 'G', 1)};

    QTest::newRow("whole second, every value")
        << QList<Observation>{full(t, 0, 'G', 5)} << next
        << QStringList{
               QStringLiteral(" 07 05 14 10 00  5.0000000  0  1G 5"),
               QStringLiteral("  20000000.123           0.000    20000001.500    20000003.250   105100000.456 7"),
               QStringLiteral(" -81896103.789 6        45.250          38.500")};

    // Only C1 and L1 get values; the others must come out as 0.000 in their own columns, and the
    // fraction as 5.2500000 in the epoch line.
    Observation missing = at(t, 0.25, 'G', 12);
    missing.C1 = 22123456.75;
    missing.L1 = 116255000.125;
    missing.SNR1 = 7;
    QTest::newRow("fraction, missing values")
        << QList<Observation>{missing} << next
        << QStringList{
               QStringLiteral(" 07 05 14 10 00  5.2500000  0  1G12"),
               QStringLiteral("  22123456.750           0.000           0.000           0.000   116255000.125 7"),
               zeroLine2};

    // An epoch is written when a record of a later epoch arrives, whatever its fraction.
    for (double f : {0.0, 0.49, 0.5, 0.94, 0.95, 0.999}) {
      // The trigger has exactly the same time as the record, so no later epoch has begun and
      // nothing may be written. Even 0.999 is not rounded up to the next second.
      QTest::newRow(qPrintable(QStringLiteral("fraction %1 waits").arg(f)))
          << QList<Observation>{at(t, f, 'G', 5)} << QList<Observation>{at(t, f, 'G', 7)}
          << QStringList{};
    }
    for (double f : {0.5, 0.94}) {
      // For 0.94 the trigger comes at 5.99, still inside the same second: a later epoch is enough,
      // no second boundary is needed. The satellites keep the order in which they arrived, R 3
      // before G 4.
      QTest::newRow(qPrintable(QStringLiteral("fraction %1 written 50 ms later").arg(f)))
          << QList<Observation>{at(t, f, 'R', 3), at(t, f, 'G', 4)}
          << QList<Observation>{at(t, f + 0.05, 'G', 1)}
          << QStringList{QStringLiteral(" 07 05 14 10 00 %1  0  2R 3G 4").arg(5 + f, 10, 'f', 7),
                         zeroLine1, zeroLine2, zeroLine1, zeroLine2};
    }

    // Sub-second streams: one epoch record per exact epoch, each satellite once.
    for (int rate : {2, 10}) {
      QList<Observation> records;
      QStringList body;
      for (int k = 0; k < rate; ++k) {
        // At 2 Hz the epochs are 5.0 and 5.5, which makes 2 * 7 = 14 body lines. The last of them
        // is released by the trigger at 6.0.
        const double f = double(k) / rate;
        body << QStringLiteral(" 07 05 14 10 00 %1  0  3G 5G 7G 9").arg(5 + f, 10, 'f', 7);
        for (int num : {5, 7, 9}) {
          records << at(t, f, 'G', num);
          body << zeroLine1 << zeroLine2;
        }
      }
      QTest::newRow(qPrintable(QStringLiteral("%1 Hz, three satellites").arg(rate)))
          << records << next << body;
    }

    QList<Observation> twelve;
    QString list;
    for (int i = 1; i <= 12; ++i) {
      // Odd i gives GPS and even i GLONASS, with the number 2 * i: "G 2R 4G 6" up to "R24". This
      // fills the 36 columns of the list exactly.
      const char sys = i % 2 ? 'G' : 'R';
      twelve.append(at(t, 0, sys, i * 2));
      list += QStringLiteral("%1%2").arg(QLatin1Char(sys)).arg(i * 2, 2);
    }
    QStringList body12{QStringLiteral(" 07 05 14 10 00  5.0000000  0 12") + list};
    for (int i = 0; i < 12; ++i) {
      body12 << zeroLine1 << zeroLine2;
    }
    QTest::newRow("twelve satellites on one line") << twelve << next << body12;

    QList<Observation> thirteen = twelve;
    thirteen.append(at(t, 0, 'G', 31));
    // The count 13 stands in the first line only. The continuation line has 32 blanks, so G31
    // starts where the list starts in the line above.
    QStringList body13{QStringLiteral(" 07 05 14 10 00  5.0000000  0 13") + list,
                       QString(32, QLatin1Char(' ')) + QStringLiteral("G31")};
    for (int i = 0; i < 13; ++i) {
      body13 << zeroLine1 << zeroLine2;
    }
    QTest::newRow("thirteenth satellite continues") << thirteen << next << body13;

    // Nothing is merged or dropped: a late record is written under its own time, before
    // the later epoch that was still waiting with it.
    const Observation late = full(t.addSecs(-1), 0, 'R', 2);
    const QString fullLine1 = QStringLiteral(
        "  20000000.123           0.000    20000001.500    20000003.250   105100000.456 7");
    const QString fullLine2 = QStringLiteral(" -81896103.789 6        45.250          38.500");
    QTest::newRow("late record in an epoch record of its own")
        << QList<Observation>{at(t, 0, 'G', 1), late} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  4.0000000  0  1R 2"), fullLine1, fullLine2,
                       QStringLiteral(" 07 05 14 10 00  5.0000000  0  1G 1"), zeroLine1, zeroLine2};
    // The record of 10:00:04 in between does not close the waiting epoch 10:00:05: G 3 still joins
    // G 1 in one epoch record.
    QTest::newRow("late record alone when its epoch comes again")
        << QList<Observation>{at(t, 0, 'G', 1), late, at(t, 0, 'G', 3)} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  4.0000000  0  1R 2"), fullLine1, fullLine2,
                       QStringLiteral(" 07 05 14 10 00  5.0000000  0  2G 1G 3"), zeroLine1,
                       zeroLine2, zeroLine1, zeroLine2};

    // A satellite once per epoch record: of a repeated record the first one received counts.
    Observation again = full(t, 0, 'G', 5);
    // The changed C1 shows which of the two records was kept: 20000000.123 must be in the file,
    // not 1.000. R 5 is no repetition of G 5, since the system counts as well.
    again.C1 = 1.0;
    QTest::newRow("repeated satellite written once")
        << QList<Observation>{full(t, 0, 'G', 5), at(t, 0, 'R', 5), again} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  5.0000000  0  2G 5R 5"), fullLine1,
                       fullLine2, zeroLine1, zeroLine2};

    Observation wide = at(t, 0, 'G', 5);
    // Printed with three decimals this takes 18 characters where the field has 14. The digits are
    // kept whole and the signal strength moves four columns to the right.
    wide.L1 = -1234567890123.5;
    wide.SNR1 = 2;
    QTest::newRow("too wide value shifts the line")
        << QList<Observation>{wide} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  5.0000000  0  1G 5"),
                       QStringLiteral("         0.000           0.000           0.000           0.000  -1234567890123.500 2"),
                       zeroLine2};

    // The signal-strength column holds one digit: indexes above 9 (RTIGS above 60 dB-Hz)
    // are written as 9.
    Observation strong = full(t, 0, 'G', 5);
    strong.SNR1 = 12;
    strong.SNR2 = 39;
    QTest::newRow("signal strength capped at 9")
        << QList<Observation>{strong} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  5.0000000  0  1G 5"),
                       QStringLiteral("  20000000.123           0.000    20000001.500    20000003.250   105100000.456 9"),
                       QStringLiteral(" -81896103.789 9        45.250          38.500")};
  }
  void records() {
    QFETCH(QList<Observation>, records);
    QFETCH(QList<Observation>, triggers);
    QFETCH(QStringList, body);
    configureHourly();
    {
      // The writer lives in a block of its own, so it is gone before the file is read.
      auto rnx = makeWriter();
      for (const Observation& obs : records) {
        feed(*rnx, obs);
      }
      for (const Observation& obs : triggers) {
        trigger(*rnx, obs);
      }
    }
    QCOMPARE(bodyLines(file), body);
  }

  void subSecondStream_data() {
    QTest::addColumn<int>("rate");
    QTest::newRow("2 Hz") << 2;
    QTest::newRow("10 Hz") << 10;
  }
  void subSecondStream() {
    // Three seconds of an RTCM 3 stream of three satellites, decoded and handed to the
    // writer as the retrieval thread does: every epoch once, in order, under its own time,
    // with each satellite once and carrying the values of that epoch.
    QFETCH(int, rate);
    // A 1004 message carries the time within the GPS week but no date; the fixed clock provides
    // the day.
    kvtClock::setFixed(QDateTime(testDay(), QTime(10, 0, 0), Qt::UTC));
    // A failed QCOMPARE returns from the function at once; the guard puts the clock back in that
    // case too, so that later tests are not affected.
    auto reset = qScopeGuard([] { kvtClock::reset(); });
    configureHourly();
    RTCM3Decoder decoder;
    QByteArray stream;
    // The GPS week begins on Sunday and the test day is a Monday: 86400 + 36000 = 122400 s, that
    // is 122400000 ms.
    const unsigned monday10 = (86400u + 10u * 3600u) * 1000u;  // ms of the GPS week
    const int epochs = 3 * rate;
    for (int k = 0; k < epochs; ++k) {
      QVector<rtcm3enc::Sat> sats;
      for (int num : {5, 7, 9}) {
        // The range tells both satellite and epoch: G07 in epoch 3 has 20000000 + 7000 + 3 =
        // 20007003 m. A value written under a wrong epoch is thus off by at least a metre.
        sats << rtcm3enc::gpsSat(num, 20000000.0 + 1000.0 * num + k, 0.0, 180);
      }
      stream += rtcm3enc::message(1004, monday10 + unsigned(k * 1000 / rate), false, sats);
    }
    decoder.Decode(stream.data(), int(stream.size()));
    QCOMPARE(decoder.obsList.size(), 3 * epochs);
    {
      auto rnx = makeWriter();
      for (Observation* obs : decoder.obsList) {
        feed(*rnx, *obs);
        // The decoder's list holds plain pointers which the test has to delete. The list is
        // cleared afterwards, so that no dangling pointers stay in the decoder.
        delete obs;
      }
      decoder.obsList.clear();
    }
    const QStringList body = bodyLines(file);
    // An epoch takes 7 lines, the epoch line and two data lines for each of three satellites. At 2
    // Hz, 5 of the 6 epochs are written, which makes 35 lines.
    QCOMPARE(body.size(), (epochs - 1) * 7);  // the last epoch waits for a later one
    for (int k = 0; k < epochs - 1; ++k) {
      const double seconds = double(k) / rate;
      QCOMPARE(body.at(k * 7), QStringLiteral(" 07 05 14 10 00 %1  0  3G 5G 7G 9")
                                   .arg(seconds, 10, 'f', 7));
      for (int i = 0; i < 3; ++i) {
        const double c1 = 20000000.0 + 1000.0 * (5 + 2 * i) + k;
        // C1 is the first field of the first data line, found at offsets 1, 3 and 5 behind the
        // epoch line. RTCM 3 sends the range in steps of 0.02 m, so rounding can shift it by 0.01
        // m; the limit leaves a little for the three decimals of the file.
        QVERIFY(std::fabs(body.at(k * 7 + 1 + 2 * i).left(14).toDouble() - c1) < 0.011);
      }
    }
  }

  void repeatedSatelliteIsLogged_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("epochLine");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("RINEX 2") << 2 << QStringLiteral("WXYZ134K.07O")
                             << QStringLiteral(" 07 05 14 10 00  5.0000000  0  3G 5G 7G 9")
                             << QStringLiteral("WXYZ0: RINEX epoch 07 05 14 10 00  5.0000000: "
                                               "repeated G05 G07 left out");
    QTest::newRow("RINEX 3") << 3 << QStringLiteral("WXYZ00XXX_S_20071341000_01H_01S_MO.rnx")
                             << QStringLiteral("> 2007 05 14 10 00  5.0000000  0  3")
                             << QStringLiteral("WXYZ0: RINEX 3 epoch 2007 05 14 10 00  5.0000000: "
                                               "repeated G05 G07 left out");
  }
  void repeatedSatelliteIsLogged() {
    // The record left out of an epoch record is said in the log, with the epoch.
    QFETCH(int, version);
    QFETCH(QString, name);
    QFETCH(QString, epochLine);
    QFETCH(QString, logLine);
    configure({{QStringLiteral("rnxPath"), tmp.path()},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("logFile"), tmp.path() + QStringLiteral("/kvt.log")}});
    QFile::remove(tmp.path() + QLatin1Char('/') + name);
    int argc = 0;
    // Declared outside the writer's block, so it outlives the writer and is still there while the
    // log line is waited for.
    kvtApp app(argc, nullptr, false);
    {
      auto rnx = makeAnyWriter(version);
      const QTime t(10, 0, 5);
      // The second 5 and the second 7 are the repetitions. G09 comes after them and must still be
      // in the epoch, which therefore counts three satellites.
      for (int num : {5, 7, 5, 7, 9}) {
        feed(*rnx, at(t, 0, 'G', num));
      }
      feed(*rnx, at(t.addSecs(1), 0, 'G', 5));
    }
    QCOMPARE(epochLines(tmp.path() + QLatin1Char('/') + name), QStringList{epochLine});
    // The log may be written with a delay, hence the retries. The two rows expect different texts,
    // so they can use the same log file and still count one line each.
    QTRY_VERIFY(countLines(tmp.path() + QStringLiteral("/kvt.log"), logLine) == 1);
  }

  void lossOfLock_data() {
    // One satellite's L1 phase at the given seconds after 10:00 with what the stream told of
    // its tracking; the LLI column of each epoch ('.' blank).
    QTest::addColumn<int>("version");
    QTest::addColumn<QList<int>>("seconds");
    QTest::addColumn<QList<double>>("lockTimes");  // s, -1 not told
    QTest::addColumn<QList<int>>("halfCycles");
    QTest::addColumn<QList<int>>("lossCounts");  // -1 not told
    QTest::addColumn<QString>("lli");
    // In the rows below the first epoch is never marked as a slip, even with lock time 0. After
    // that, 11 s falling to 3 s is a slip, as is a lock of 60 s after a gap of 100 s. Growing from
    // 0 to 0.512 s within one second is none, because the coarse indicator only gives a lower
    // bound. A changed loss count marks only the epoch of the change, not the next one with the
    // same count.
    for (int version : {2, 3}) {
      const QByteArray v = version == 2 ? "RINEX 2: " : "RINEX 3: ";
      // Returns a pointer because a lambda with a deduced return type would drop the reference,
      // and QTestData cannot be copied. In the half-cycle row the digits add up: 2 for the
      // ambiguity and 1 for the slip when the lock time falls from 6 to 0, hence "223".
      auto row = [&](const char* name) { return &QTest::newRow(v + name); };
      *row("lock time growing") << version << QList<int>{0, 1, 2, 3} << QList<double>{0, 1, 2, 3}
                                << QList<int>{0, 0, 0, 0} << QList<int>{-1, -1, -1, -1} << "....";
      *row("lock time fell") << version << QList<int>{0, 1, 2} << QList<double>{10, 11, 3} << QList<int>{0, 0, 0}
                             << QList<int>{-1, -1, -1} << "..1";
      *row("0 and again 0 a second later") << version << QList<int>{0, 1, 2, 3} << QList<double>{9, 0, 0, 5}
                                           << QList<int>{0, 0, 0, 0} << QList<int>{-1, -1, -1, -1} << ".11.";
      *row("equal lock time") << version << QList<int>{0, 1, 2} << QList<double>{524.288, 524.288, 524.288}
                              << QList<int>{0, 0, 0} << QList<int>{-1, -1, -1} << "...";
      *row("coarse steps of a new lock (MSM4)") << version << QList<int>{0, 1, 2, 3}
                                                << QList<double>{0, 0.512, 1.024, 2.048} << QList<int>{0, 0, 0, 0}
                                                << QList<int>{-1, -1, -1, -1} << "....";
      *row("lock shorter than a gap") << version << QList<int>{0, 100} << QList<double>{50, 60} << QList<int>{0, 0}
                                      << QList<int>{-1, -1} << ".1";
      *row("lock longer than a gap") << version << QList<int>{0, 100} << QList<double>{500, 600} << QList<int>{0, 0}
                                     << QList<int>{-1, -1} << "..";
      *row("half-cycle ambiguity, with a slip") << version << QList<int>{0, 1, 2} << QList<double>{5, 6, 0}
                                                << QList<int>{1, 1, 1} << QList<int>{-1, -1, -1} << "223";
      *row("loss-of-continuity count changed") << version << QList<int>{0, 1, 2, 3} << QList<double>{-1, -1, -1, -1}
                                               << QList<int>{0, 0, 0, 0} << QList<int>{4, 4, 5, 5} << "..1.";
      *row("nothing told") << version << QList<int>{0, 1} << QList<double>{-1, -1} << QList<int>{0, 0}
                           << QList<int>{-1, -1} << "..";
    }
  }
  void lossOfLock() {
    QFETCH(int, version);
    QFETCH(QList<int>, seconds);
    QFETCH(QList<double>, lockTimes);
    QFETCH(QList<int>, halfCycles);
    QFETCH(QList<int>, lossCounts);
    QFETCH(QString, lli);
    configureHourly();
    const QString name = version == 2 ? file : tmp.path() + QStringLiteral("/WXYZ00XXX_S_20071341000_01H_01S_MO.rnx");
    // configureHourly() removes only the RINEX 2 file, so the RINEX 3 file of an earlier row has
    // to be removed here.
    QFile::remove(name);
    {
      auto rnx = makeAnyWriter(version);
      for (int k = 0; k < seconds.size(); ++k) {
        const Observation obs = full(QTime(10, 0, 0).addSecs(seconds[k]), 0, 'G', 5);
        kvtSatObs* told = fullObservation(obs);
        kvtSignal& s = told->sig[0];
        // The -1 for "not told" is passed on as it is. The loss count has no such value, so
        // hasLossCount says whether it counts.
        s.lockTime = lockTimes[k];
        s.halfCycle = halfCycles[k] != 0;
        s.hasLossCount = lossCounts[k] >= 0;
        // Without the lower limit of 0, -1 would turn into 255 in an unsigned char.
        s.lossCount = static_cast<unsigned char>(std::max(lossCounts[k], 0));
        if (version == 2) {
          const QList<kvtSatObs*> block{told};
          // An Observation has the values but not the tracking state, so the RINEX 2 writer is
          // given the block with the lock times before the record itself. The block may be deleted
          // only after endBlock().
          rnx->v2->beginBlock(block);
          feed(*rnx->v2, obs);
          rnx->v2->endBlock();
          delete told;
        } else {
          // The RINEX 3 writer gets the full record directly, and the test does not delete it
          // afterwards.
          feed(*rnx->v3, told);
        }
      }
      // Writes the epoch that is still waiting. Without it the last character expected in lli
      // would be missing.
      rnx->finish();
    }
    // RINEX 2: L1 in columns 65-78 of the first data line; RINEX 3: C1C L1C S1C behind "G05".
    const int column = version == 2 ? 78 : 3 + 16 + 14;
    const QStringList body = bodyLines(name);
    QString flags;
    for (int i = 0; i + 1 < body.size(); ++i) {
      if (epochLines(name).contains(body.at(i))) {
        // With a single satellite, the line behind the epoch line is its first data line. It is
        // padded because trailing blanks may be missing.
        const QChar c = body.at(i + 1).leftJustified(column + 1).at(column);
        flags += c == QLatin1Char(' ') ? QLatin1Char('.') : c;
      }
    }
    QCOMPARE(flags, lli);
  }

  void lossOfLockAsConvbin_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QByteArray>("format");
    // A time close to the capture. RTCM 3 messages tell the time only within the week or day and
    // RTCM 2 only within the hour, so the decoder's clock and convbin both get it from here.
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<int>("slips");  // marked phases that both files hold
    for (int version : {2, 3}) {
      const QByteArray v = version == 2 ? "RINEX 2: " : "RINEX 3: ";
      // Lock-time indicators that fall, and a GLONASS L2 and SBAS "L2" never locked (0 for
      // ever: a new lock at every epoch; convbin's RINEX 3 file leaves them out).
      QTest::newRow(v + "1004/1012, GPS, GLONASS, SBAS")
          << version << "rtcm3/testglo.rtcm3" << QByteArray("RTCM_3")
          << QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC) << (version == 2 ? 401 : 31);
      QTest::newRow(v + "MSM7, GPS, GLONASS, Galileo, SBAS: no slip")
          << version << "rtcm3/gpsd-rtcm3.2.log" << QByteArray("RTCM_3")
          << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC) << 0;
      // The 4-bit MSM4 indicator: a new lock is 0, a second later 512 ms.
      QTest::newRow(v + "1004/1012 and MSM4 of one receiver")
          << version << "rtcm3/sn-mixed-msm-legacy.rtcm" << QByteArray("RTCM_3")
          << QDateTime(QDate(2018, 5, 24), QTime(9, 3), Qt::UTC) << 1;
      QTest::newRow(v + "RTCM 2 loss-of-continuity counts, GPS and GLONASS")
          << version << "rtcm2/testglo.rtcm2" << QByteArray("RTCM_2")
          << QDateTime(QDate(2009, 12, 18), QTime(23, 12), Qt::UTC) << 2;
    }
  }
  void lossOfLockAsConvbin() {
    // A capture decoded and handed over block by block as the retrieval thread does: the
    // slips of the file are convbin's.
    QFETCH(int, version);
    QFETCH(QString, capture);
    QFETCH(QByteArray, format);
    QFETCH(QDateTime, reference);
    QFETCH(int, slips);
    KVT_REQUIRE_DATA(path, capture);
    kvtClock::setFixed(reference);
    auto reset = qScopeGuard([] { kvtClock::reset(); });
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A whole day per file, so that a capture running past a full hour still ends up in one file.
    configure({{QStringLiteral("rnxPath"), dir.path()}, {QStringLiteral("rnxIntr"), QStringLiteral("1 day")}});
    std::unique_ptr<GPSDecoder> decoder;
    if (format == "RTCM_2") {
      decoder = std::make_unique<RTCM2Decoder>();
    } else {
      decoder = std::make_unique<RTCM3Decoder>();
    }
    // The lock times and loss counts come with satObsList, which is used next to obsList below, so
    // this has to be set before the first Decode().
    decoder->setFullObservations(true);
    QByteArray bytes = kvtTestData(capture);
    {
      auto rnx = makeAnyWriter(version, "WXYZ0", "no", closedPort(), format);
      // Pieces of 512 bytes cut messages in two, and the decoder has to carry the rest over to the
      // next call. The last piece may be shorter: 1300 bytes are passed as 512, 512 and 276.
      for (int at = 0; at < bytes.size(); at += 512) {
        decoder->Decode(bytes.data() + at, int(std::min<qsizetype>(512, bytes.size() - at)));
        if (rnx->v2) rnx->v2->beginBlock(decoder->satObsList);
        for (Observation* obs : std::as_const(decoder->obsList)) {
          if (rnx->v2) feed(*rnx->v2, *obs);
          // The plain observations are deleted for both versions, although only the RINEX 2 writer
          // is fed with them.
          delete obs;
        }
        if (rnx->v2) {
          rnx->v2->endBlock();
          // Only after endBlock(), since the writer works with these records until then. In the
          // RINEX 3 branch they are handed to feed() and not deleted here.
          qDeleteAll(decoder->satObsList);
        } else {
          for (kvtSatObs* full : std::as_const(decoder->satObsList)) feed(*rnx->v3, full);
        }
        // Both lists are emptied before the next piece, or records already handed over or deleted
        // would be used again.
        decoder->obsList.clear();
        decoder->satObsList.clear();
      }
      rnx->finish();
    }
    const QStringList ours =
        QDir(dir.path()).entryList({version == 2 ? QStringLiteral("WXYZ*O") : QStringLiteral("WXYZ*.rnx")}, QDir::Files);
    QCOMPARE(ours.size(), 1);
    const QString theirs = dir.filePath(QStringLiteral("convbin.obs"));
    QString error;
    QVERIFY2(runConvbin(QStringList{"-r", format == "RTCM_2" ? "rtcm2" : "rtcm3"} + convbinTime(reference) +
                            QStringList{"-v", version == 2 ? "2.11" : "3.04", "-od", "-os", "-o", theirs, path},
                        error),
             qPrintable(error));
    // Where both files hold a phase (convbin leaves out some that the stream has), the
    // same ones are marked.
    const auto flags = version == 2 ? phaseFlags : phaseFlags3;
    const PhaseFlags a = flags(dir.filePath(ours.at(0)));
    const PhaseFlags b = flags(theirs);
    QSet<QString> both = a.phases;
    both.intersect(b.phases);
    // Guards the comparison below: with hardly any common phases, two empty slip lists would agree
    // and a row expecting 0 slips would pass without testing anything.
    QVERIFY(both.size() > 100);
    QSet<QString> ourSlips = a.slips;
    QSet<QString> theirSlips = b.slips;
    // A slip on a phase that only one file has cannot be compared, so it is dropped from both
    // sides.
    ourSlips.intersect(both);
    theirSlips.intersect(both);
    QStringList mine = ourSlips.values();
    QStringList convbin = theirSlips.values();
    // A QSet has no fixed order, so the lists must be sorted before they are compared.
    mine.sort();
    convbin.sort();
    QCOMPARE(mine, convbin);
    // Agreement alone is not enough: the fixed number also notices when both files lose the same
    // marks.
    QCOMPARE(int(mine.size()), slips);
    // These are totals over each file's own phases, not limited to the common ones.
    QCOMPARE(a.halfCycles, b.halfCycles);
  }

  void lateRecordsAreLeftOut_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("epochs");
    QTest::addColumn<QString>("logLine");
    // The %1 in the log line is the running total; the test fills in 1 and 2.
    QTest::newRow("RINEX 2") << 2 << QStringLiteral("WXYZ134K.07O")
                             << QStringList{QStringLiteral(" 07 05 14 10 00  5.0000000  0  2G 5G 7"),
                                            QStringLiteral(" 07 05 14 10 00  6.0000000  0  1G 5"),
                                            QStringLiteral(" 07 05 14 10 00  7.0000000  0  1G 5")}
                             << QStringLiteral("WXYZ0: RINEX: 1 record too late for its epoch left out (%1 in all)");
    QTest::newRow("RINEX 3") << 3 << QStringLiteral("WXYZ00XXX_S_20071341000_01H_01S_MO.rnx")
                             << QStringList{QStringLiteral("> 2007 05 14 10 00  5.0000000  0  2"),
                                            QStringLiteral("> 2007 05 14 10 00  6.0000000  0  1"),
                                            QStringLiteral("> 2007 05 14 10 00  7.0000000  0  1")}
                             << QStringLiteral("WXYZ0: RINEX 3: 1 record too late for its epoch left out (%1 in all)");
  }
  void lateRecordsAreLeftOut() {
    // A block late for an epoch written (or begun after it) already: every epoch record
    // once, in time order; the records left out are counted in the log.
    QFETCH(int, version);
    QFETCH(QString, name);
    QFETCH(QStringList, epochs);
    QFETCH(QString, logLine);
    const QString log = tmp.path() + QStringLiteral("/late.log");
    configure({{QStringLiteral("rnxPath"), tmp.path()},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("logFile"), log}});
    QFile::remove(tmp.path() + QLatin1Char('/') + name);
    // The test counts exact log lines, so lines of an earlier row must not be left in the file.
    QFile::remove(log);
    int argc = 0;
    kvtApp app(argc, nullptr, false);
    {
      auto rnx = makeAnyWriter(version);
      const QTime t(10, 0, 5);
      feed(*rnx, at(t, 0, 'G', 5));
      feed(*rnx, at(t, 0, 'G', 7));
      feed(*rnx, at(t.addSecs(1), 0, 'G', 5));
      // Epoch 6 has begun, so epoch 5 is finished and keeps its two satellites. A late record gets
      // an epoch record of its own only while nothing as late as its time has been written, as in
      // the rows of records_data().
      feed(*rnx, at(t, 0, 'G', 9));             // epoch 5 has been written (or closed)
      feed(*rnx, at(t.addSecs(2), 0, 'G', 5));
      feed(*rnx, at(t.addSecs(1), 0, 'G', 7));  // and epoch 6
      // Epoch 7 has no successor and gets into the file only through finish().
      rnx->finish();
    }
    QCOMPARE(epochLines(tmp.path() + QLatin1Char('/') + name), epochs);
    // The first at once, the second (within the same minute) at the end of the run.
    QTRY_VERIFY(countLines(log, logLine.arg(2)) == 1);
    // Needs no retry: the message with total 1 is logged before the one with total 2, which has
    // been found by now.
    QCOMPARE(countLines(log, logLine.arg(1)), 1);
  }

  void epochWaitsForTheNextOne() {
    // A 1 Hz stream: epoch E is written when E + 1 begins, the last one never.
    configureHourly();
    auto rnx = makeWriter();
    feed(*rnx, at(QTime(10, 0, 0), 0, 'G', 1));
    feed(*rnx, at(QTime(10, 0, 0), 0, 'G', 2));
    // The file is not even created before the first epoch is complete.
    QVERIFY(!QFile::exists(file));
    feed(*rnx, at(QTime(10, 0, 1), 0, 'G', 1));
    QCOMPARE(epochLines(file), QStringList{QStringLiteral(" 07 05 14 10 00  0.0000000  0  2G 1G 2")});
    // One epoch line and two data lines for each of two satellites, read while the writer still
    // exists.
    QCOMPARE(bodyLines(file).size(), 5);  // flushed as soon as written
    feed(*rnx, at(QTime(10, 0, 1), 0, 'G', 2));
    // Destroying the writer without finish() drops the waiting epoch 10:00:01, so the count stays
    // at 1.
    rnx.reset();
    QCOMPARE(epochLines(file).size(), 1);
  }

  void uncopiedRecordsStillTrigger() {
    // With sampling the thread copies only some records, but every record triggers.
    configureHourly();
    auto rnx = makeWriter();
    const Observation kept = at(QTime(10, 0, 30), 0, 'G', 1);
    feed(*rnx, kept);
    // The trigger at 31 s already releases the epoch of 30 s. Those from 32 to 34 s must neither
    // write it again nor add epochs of their own.
    for (int s = 31; s < 35; ++s) {
      trigger(*rnx, at(QTime(10, 0, s), 0, 'G', 1));
    }
    QCOMPARE(epochLines(file), QStringList{QStringLiteral(" 07 05 14 10 00 30.0000000  0  1G 1")});
  }
};

QTEST_GUILESS_MAIN(tst_rinex_epoch)
#include "tst_rinex_epoch.moc"
