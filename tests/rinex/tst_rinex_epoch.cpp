// Epoch records of the RINEX writer as exact lines: when a copy is due, the epoch line
// with its satellite list, and the two data lines of every record.

#include "rinexfixture.h"

#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(Observation)

namespace {

Observation at(const QTime& time, double fraction, char sys, int num) {
  return obsAt(testDay(), time, fraction, sys, num);
}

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

const QString zeroLine1 = QStringLiteral(
    "         0.000           0.000           0.000           0.000           0.000 0");
const QString zeroLine2 =
    QStringLiteral("         0.000 0         0.000           0.000");

}  // namespace

class tst_rinex_epoch : public QObject {
  Q_OBJECT

  QTemporaryDir tmp;
  QString file;  // the one file of these tests

  void configureHourly() {
    configure({{QStringLiteral("rnxPath"), tmp.path()},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    QFile::remove(file);
  }

private slots:
  void initTestCase() {
    QVERIFY(tmp.isValid());
    file = tmp.path() + QStringLiteral("/WXYZ134K.07O");
  }

  void records_data() {
    QTest::addColumn<QList<Observation>>("records");
    QTest::addColumn<long>("trigger");  // a last dumpEpoch without a copy, 0 for none
    QTest::addColumn<QStringList>("body");

    const QTime t(10, 0, 5);
    const long next = at(t, 0, 'G', 1).wholeSecondEpoch() + 1;

    QTest::newRow("whole second, every value")
        << QList<Observation>{full(t, 0, 'G', 5)} << next
        << QStringList{
               QStringLiteral(" 07 05 14 10 00  5.0000000  0  1G 5"),
               QStringLiteral("  20000000.123           0.000    20000001.500    20000003.250   105100000.456 7"),
               QStringLiteral(" -81896103.789 6        45.250          38.500")};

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

    // A fraction from 0.5 to below 0.95 rounds the whole-second epoch up past the copy.
    for (double f : {0.5, 0.94}) {
      QTest::newRow(qPrintable(QStringLiteral("fraction %1 is due at once").arg(f)))
          << QList<Observation>{at(t, f, 'R', 3)} << 0L
          << QStringList{QStringLiteral(" 07 05 14 10 00 %1  0  1R 3")
                             .arg(5 + f, 10, 'f', 7),
                         zeroLine1, zeroLine2};
    }
    for (double f : {0.0, 0.49, 0.95, 0.999}) {
      QTest::newRow(qPrintable(QStringLiteral("fraction %1 waits").arg(f)))
          << QList<Observation>{at(t, f, 'G', 5)} << 0L << QStringList{};
    }

    QList<Observation> twelve;
    QString list;
    for (int i = 1; i <= 12; ++i) {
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
    QStringList body13{QStringLiteral(" 07 05 14 10 00  5.0000000  0 13") + list,
                       QString(32, QLatin1Char(' ')) + QStringLiteral("G31")};
    for (int i = 0; i < 13; ++i) {
      body13 << zeroLine1 << zeroLine2;
    }
    QTest::newRow("thirteenth satellite continues") << thirteen << next << body13;

    // Nothing is sorted, merged or dropped: a late record joins the next epoch record,
    // which takes the time of its first copy; a duplicate is written twice.
    const Observation late = full(t.addSecs(-1), 0, 'R', 2);
    const QString fullLine1 = QStringLiteral(
        "  20000000.123           0.000    20000001.500    20000003.250   105100000.456 7");
    const QString fullLine2 = QStringLiteral(" -81896103.789 6        45.250          38.500");
    QTest::newRow("late record joins the epoch record")
        << QList<Observation>{at(t, 0, 'G', 1), late} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  5.0000000  0  2G 1R 2"), zeroLine1,
                       zeroLine2, fullLine1, fullLine2};
    QTest::newRow("late record alone when its epoch comes again")
        << QList<Observation>{at(t, 0, 'G', 1), late, at(t, 0, 'G', 3)} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  4.0000000  0  1R 2"), fullLine1, fullLine2,
                       QStringLiteral(" 07 05 14 10 00  5.0000000  0  2G 1G 3"), zeroLine1,
                       zeroLine2, zeroLine1, zeroLine2};
    QTest::newRow("duplicate written twice")
        << QList<Observation>{full(t, 0, 'G', 5), full(t, 0, 'G', 5)} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  5.0000000  0  2G 5G 5"), fullLine1,
                       fullLine2, fullLine1, fullLine2};

    Observation wide = at(t, 0, 'G', 5);
    wide.L1 = -1234567890123.5;
    wide.SNR1 = 12;
    QTest::newRow("too wide value shifts the line")
        << QList<Observation>{wide} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  5.0000000  0  1G 5"),
                       QStringLiteral("         0.000           0.000           0.000           0.000  -1234567890123.500 12"),
                       zeroLine2};
  }
  void records() {
    QFETCH(QList<Observation>, records);
    QFETCH(long, trigger);
    QFETCH(QStringList, body);
    configureHourly();
    {
      auto rnx = makeWriter();
      for (const Observation& obs : records) {
        feed(*rnx, obs);
      }
      if (trigger) {
        rnx->dumpEpoch(trigger);
      }
    }
    QCOMPARE(bodyLines(file), body);
  }

  void epochWaitsForTheNextOne() {
    // A 1 Hz stream: epoch E is written when E + 1 begins, the last one never.
    configureHourly();
    auto rnx = makeWriter();
    feed(*rnx, at(QTime(10, 0, 0), 0, 'G', 1));
    feed(*rnx, at(QTime(10, 0, 0), 0, 'G', 2));
    QVERIFY(!QFile::exists(file));
    feed(*rnx, at(QTime(10, 0, 1), 0, 'G', 1));
    QCOMPARE(epochLines(file), QStringList{QStringLiteral(" 07 05 14 10 00  0.0000000  0  2G 1G 2")});
    QCOMPARE(bodyLines(file).size(), 5);  // flushed as soon as written
    feed(*rnx, at(QTime(10, 0, 1), 0, 'G', 2));
    rnx.reset();
    QCOMPARE(epochLines(file).size(), 1);
  }

  void uncopiedRecordsStillTrigger() {
    // With sampling the thread copies only some records, but every record triggers.
    configureHourly();
    auto rnx = makeWriter();
    const Observation kept = at(QTime(10, 0, 30), 0, 'G', 1);
    feed(*rnx, kept);
    for (int s = 31; s < 35; ++s) {
      rnx->dumpEpoch(at(QTime(10, 0, s), 0, 'G', 1).wholeSecondEpoch());
    }
    QCOMPARE(epochLines(file), QStringList{QStringLiteral(" 07 05 14 10 00 30.0000000  0  1G 1")});
  }
};

QTEST_GUILESS_MAIN(tst_rinex_epoch)
#include "tst_rinex_epoch.moc"
