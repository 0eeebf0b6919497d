// Epoch records of the RINEX writer as exact lines: when a copy is due, the epoch line
// with its satellite list, and the two data lines of every record.

#include "rinexfixture.h"

#include "app/kvtapp.h"
#include "app/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "support/rtcm3encoder.h"

#include <QTemporaryDir>
#include <QScopeGuard>
#include <QtTest>

#include <cmath>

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
    QTest::addColumn<QList<Observation>>("triggers");  // records received but not copied
    QTest::addColumn<QStringList>("body");

    const QTime t(10, 0, 5);
    const QList<Observation> next{at(t.addSecs(1), 0, 'G', 1)};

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

    // An epoch is written when a record of a later epoch arrives, whatever its fraction.
    for (double f : {0.0, 0.49, 0.5, 0.94, 0.95, 0.999}) {
      QTest::newRow(qPrintable(QStringLiteral("fraction %1 waits").arg(f)))
          << QList<Observation>{at(t, f, 'G', 5)} << QList<Observation>{at(t, f, 'G', 7)}
          << QStringList{};
    }
    for (double f : {0.5, 0.94}) {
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
    QTest::newRow("late record alone when its epoch comes again")
        << QList<Observation>{at(t, 0, 'G', 1), late, at(t, 0, 'G', 3)} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  4.0000000  0  1R 2"), fullLine1, fullLine2,
                       QStringLiteral(" 07 05 14 10 00  5.0000000  0  2G 1G 3"), zeroLine1,
                       zeroLine2, zeroLine1, zeroLine2};

    // A satellite once per epoch record: of a repeated record the first one received counts.
    Observation again = full(t, 0, 'G', 5);
    again.C1 = 1.0;
    QTest::newRow("repeated satellite written once")
        << QList<Observation>{full(t, 0, 'G', 5), at(t, 0, 'R', 5), again} << next
        << QStringList{QStringLiteral(" 07 05 14 10 00  5.0000000  0  2G 5R 5"), fullLine1,
                       fullLine2, zeroLine1, zeroLine2};

    Observation wide = at(t, 0, 'G', 5);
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
    kvtClock::setFixed(QDateTime(testDay(), QTime(10, 0, 0), Qt::UTC));
    auto reset = qScopeGuard([] { kvtClock::reset(); });
    configureHourly();
    RTCM3Decoder decoder;
    QByteArray stream;
    const unsigned monday10 = (86400u + 10u * 3600u) * 1000u;  // ms of the GPS week
    const int epochs = 3 * rate;
    for (int k = 0; k < epochs; ++k) {
      QVector<rtcm3enc::Sat> sats;
      for (int num : {5, 7, 9}) {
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
        delete obs;
      }
      decoder.obsList.clear();
    }
    const QStringList body = bodyLines(file);
    QCOMPARE(body.size(), (epochs - 1) * 7);  // the last epoch waits for a later one
    for (int k = 0; k < epochs - 1; ++k) {
      const double seconds = double(k) / rate;
      QCOMPARE(body.at(k * 7), QStringLiteral(" 07 05 14 10 00 %1  0  3G 5G 7G 9")
                                   .arg(seconds, 10, 'f', 7));
      for (int i = 0; i < 3; ++i) {
        const double c1 = 20000000.0 + 1000.0 * (5 + 2 * i) + k;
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
    kvtApp app(argc, nullptr, false);
    {
      auto rnx = makeAnyWriter(version);
      const QTime t(10, 0, 5);
      for (int num : {5, 7, 5, 7, 9}) {
        feed(*rnx, at(t, 0, 'G', num));
      }
      feed(*rnx, at(t.addSecs(1), 0, 'G', 5));
    }
    QCOMPARE(epochLines(tmp.path() + QLatin1Char('/') + name), QStringList{epochLine});
    QTRY_VERIFY(countLines(tmp.path() + QStringLiteral("/kvt.log"), logLine) == 1);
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
      trigger(*rnx, at(QTime(10, 0, s), 0, 'G', 1));
    }
    QCOMPARE(epochLines(file), QStringList{QStringLiteral(" 07 05 14 10 00 30.0000000  0  1G 1")});
  }
};

QTEST_GUILESS_MAIN(tst_rinex_epoch)
#include "tst_rinex_epoch.moc"
