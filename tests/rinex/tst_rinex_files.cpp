// File names, rotation, appending and the post-close script of the RINEX writer, all
// observed through the files it leaves in a real directory.

#include "rinexfixture.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_rinex_files : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> tmp;
  QString dir;  // the RINEX directory of the test, with a trailing "/"

  std::unique_ptr<kvtRinex> writer(const QByteArray& station = "WXYZ0") {
    return makeWriter(station);
  }

  QStringList files() const {
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }

private slots:
  void init() {
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    dir = tmp->path() + QStringLiteral("/rnx dir/");
    QVERIFY(QDir().mkpath(dir));
    QDir::setCurrent(tmp->path());
  }

  void fileNames_data() {
    QTest::addColumn<QString>("interval");
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<QStringList>("mounts");
    QTest::addColumn<QTime>("at");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QTime>("nextChange");
    QTest::addColumn<bool>("nextDay");

    const QStringList alone{mountEntry(QStringLiteral("caster.example"), QStringLiteral("WXYZ0"))};
    auto row = [&](const char* tag, const char* interval, const char* at, const char* name,
                   const char* next, bool nextDay = false) {
      QTest::newRow(tag) << QString::fromLatin1(interval) << QByteArray("WXYZ0") << alone
                         << QTime::fromString(QString::fromLatin1(at), QStringLiteral("hh:mm"))
                         << QString::fromLatin1(name)
                         << QTime::fromString(QString::fromLatin1(next), QStringLiteral("hh:mm"))
                         << nextDay;
    };
    row("1 min at 0", "1 min", "00:00", "WXYZ134A00.07O", "00:01");
    row("1 min at 59", "1 min", "10:59", "WXYZ134K59.07O", "11:00");
    row("2 min at 29", "2 min", "01:29", "WXYZ134B28.07O", "01:30");
    row("5 min at 59", "5 min", "01:59", "WXYZ134B55.07O", "02:00");
    row("10 min at 0", "10 min", "01:00", "WXYZ134B00.07O", "01:10");
    row("15 min at 10", "15 min", "01:10", "WXYZ134B00.07O", "01:15");
    row("15 min at 50", "15 min", "01:50", "WXYZ134B45.07O", "02:00");
    row("15 min hour 23", "15 min", "23:59", "WXYZ134X45.07O", "00:00", true);
    row("30 min at 29", "30 min", "01:29", "WXYZ134B00.07O", "01:30");
    row("30 min at 30", "30 min", "01:30", "WXYZ134B30.07O", "02:00");
    row("30 min at 59", "30 min", "01:59", "WXYZ134B30.07O", "02:00");
    row("1 hour", "1 hour", "01:10", "WXYZ134B.07O", "02:00");
    row("1 hour at 0", "1 hour", "00:00", "WXYZ134A.07O", "01:00");
    row("1 hour hour 23", "1 hour", "23:10", "WXYZ134X.07O", "00:00", true);
    row("1 day", "1 day", "01:10", "WXYZ1340.07O", "00:00", true);
    row("1 day at 23:59", "1 day", "23:59", "WXYZ1340.07O", "00:00", true);
    row("unknown value is daily", "", "12:00", "WXYZ1340.07O", "00:00", true);
    // Values the window does not offer: the number is clamped to 1 to 60, and a number
    // that does not divide the hour ends its last short interval at 60 - n.
    row("0 min read as 1 min", "0 min", "01:10", "WXYZ134B10.07O", "01:11");
    row("no number read as 1 min", "x min", "01:10", "WXYZ134B10.07O", "01:11");
    row("90 min read as 60 min", "90 min", "01:10", "WXYZ134B00.07O", "02:00");
    row("7 min before the last full multiple", "7 min", "01:50", "WXYZ134B49.07O", "01:53");
    row("7 min in the last interval", "7 min", "01:55", "WXYZ134B53.07O", "02:00");

    auto suffixRow = [](const char* tag, const QByteArray& station, const QStringList& mounts,
                        const char* name) {
      QTest::newRow(tag) << QStringLiteral("1 hour") << station << mounts << QTime(1, 10)
                         << QString::fromLatin1(name) << QTime(2, 0) << false;
    };
    const QString c1 = QStringLiteral("caster.example");
    const QString c2 = QStringLiteral("other.example");
    suffixRow("two mountpoints share four characters", "ABCDEF",
              {mountEntry(c1, QStringLiteral("ABCDEF")), mountEntry(c1, QStringLiteral("ABCDGH"))},
              "ABCD134B_EF.07O");
    suffixRow("the other of the two", "ABCDGH",
              {mountEntry(c1, QStringLiteral("ABCDEF")), mountEntry(c1, QStringLiteral("ABCDGH"))},
              "ABCD134B_GH.07O");
    suffixRow("numbered equal mountpoints", "KLMN1",
              {mountEntry(c1, QStringLiteral("KLMN0")), mountEntry(c2, QStringLiteral("KLMN0"))},
              "KLMN134B_1.07O");
    suffixRow("station part inside another entry's host", "WXYZ0",
              {mountEntry(QStringLiteral("WXYZ-caster.example"), QStringLiteral("ABCD0")),
               mountEntry(c1, QStringLiteral("WXYZ0"))},
              "WXYZ134B_0.07O");
    suffixRow("comparison is case-sensitive", "WXYZ0",
              {mountEntry(QStringLiteral("wxyz-caster.example"), QStringLiteral("ABCD0")),
               mountEntry(c1, QStringLiteral("WXYZ0"))},
              "WXYZ134B.07O");
    suffixRow("four-character station gets a bare suffix", "ABCD",
              {mountEntry(c1, QStringLiteral("ABCD")), mountEntry(c1, QStringLiteral("ABCDEF"))},
              "ABCD134B_.07O");
    suffixRow("slashes stay inside the directory", "AB/CD/EF",
              {mountEntry(c1, QStringLiteral("AB/CD/EF")), mountEntry(c1, QStringLiteral("AB/CXY"))},
              "AB_C134B_D_EF.07O");
    suffixRow("dot-dot station", "../..",
              {mountEntry(c1, QStringLiteral("../.."))}, ".._.134B.07O");
    suffixRow("short station", "AB", {mountEntry(c1, QStringLiteral("AB"))}, "AB134B.07O");
  }
  void fileNames() {
    QFETCH(QString, interval);
    QFETCH(QByteArray, station);
    QFETCH(QStringList, mounts);
    QFETCH(QTime, at);
    QFETCH(QString, name);
    QFETCH(QTime, nextChange);
    QFETCH(bool, nextDay);
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), interval},
               {QStringLiteral("mountPoints"), mounts}});

    const QDate changeDay = nextDay ? testDay().addDays(1) : testDay();
    const QDateTime change(changeDay, nextChange, Qt::UTC);
    const QDateTime lastInFile = change.addSecs(-1);
    {
      auto rnx = writer(station);
      feed(*rnx, obsAt(testDay(), at));
      feed(*rnx, obsAt(lastInFile.date(), lastInFile.time()));
      feed(*rnx, obsAt(change.date(), change.time()));
      feed(*rnx, obsAt(change.date(), change.time().addSecs(1)));
    }
    // The file holds the epoch that opened it and the last second before the change; the
    // change itself opened a second file beside it.
    QVERIFY2(QFile::exists(dir + name), qPrintable(files().join(QLatin1Char(' '))));
    QCOMPARE(epochLines(dir + name).size(), 2);
    QCOMPARE(files().size(), 2);
  }

  void fileNameWithoutDirectory() {
    // An rnxPath that expands to nothing names files in the working directory.
    qunsetenv("KVT_NO_SUCH_VARIABLE");
    configure({{QStringLiteral("rnxPath"), QStringLiteral("${KVT_NO_SUCH_VARIABLE}")},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    {
      auto rnx = writer();
      feed(*rnx, obsAt(testDay(), QTime(1, 10)));
      feed(*rnx, obsAt(testDay(), QTime(1, 10, 1)));
    }
    QCOMPARE(epochLines(tmp->path() + QStringLiteral("/WXYZ134B.07O")).size(), 1);
  }

  void rotationAfterSilence() {
    // A file ends only when an epoch at or after its change arrives; the silent intervals
    // in between leave no file.
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("15 min")}});
    {
      auto rnx = writer();
      feed(*rnx, obsAt(testDay(), QTime(1, 10)));
      feed(*rnx, obsAt(testDay(), QTime(1, 10, 1)));
      feed(*rnx, obsAt(testDay(), QTime(3, 20)));
      feed(*rnx, obsAt(testDay(), QTime(3, 20, 1)));
    }
    QCOMPARE(files(), QStringList({QStringLiteral("WXYZ134B00.07O"), QStringLiteral("WXYZ134D15.07O")}));
    QCOMPARE(epochLines(dir + QStringLiteral("WXYZ134B00.07O")).size(), 2);
    QCOMPARE(epochLines(dir + QStringLiteral("WXYZ134D15.07O")).size(), 1);
  }

  void outageWritesIntoTheOldInterval() {
    // Copies from before an outage go into the file of their own interval, together, when
    // the first record after it arrives.
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("15 min")}});
    {
      auto rnx = writer();
      feed(*rnx, obsAt(testDay(), QTime(1, 14, 59)));
      rnx->setReconnectFlag(true);
      feed(*rnx, obsAt(testDay(), QTime(1, 40)));
      feed(*rnx, obsAt(testDay(), QTime(1, 40, 1)));
    }
    QCOMPARE(epochLines(dir + QStringLiteral("WXYZ134B00.07O")),
             QStringList({QStringLiteral(" 07 05 14 01 14 59.0000000  0  1G 5")}));
    QCOMPARE(epochLines(dir + QStringLiteral("WXYZ134B30.07O")),
             QStringList({QStringLiteral(" 07 05 14 01 40  0.0000000  0  1G 5")}));
  }

  void restart_data() {
    QTest::addColumn<QVariant>("append");
    QTest::addColumn<int>("headers");
    QTest::addColumn<QStringList>("epochs");
    const QString first = QStringLiteral(" 07 05 14 01 10  0.0000000  0  1G 5");
    const QString second = QStringLiteral(" 07 05 14 01 10  1.0000000  0  1G 5");
    const QString third = QStringLiteral(" 07 05 14 01 11  0.0000000  0  1G 5");
    QTest::newRow("append off replaces") << QVariant(0) << 1 << QStringList{third};
    QTest::newRow("append 1 replaces") << QVariant(1) << 1 << QStringList{third};
    QTest::newRow("append as text replaces") << QVariant(QStringLiteral("yes")) << 1 << QStringList{third};
    QTest::newRow("append 2 continues") << QVariant(2) << 1 << QStringList{first, second, third};
    QTest::newRow("append 2 as text continues")
        << QVariant(QStringLiteral("2")) << 1 << QStringList{first, second, third};
  }
  void restart() {
    QFETCH(QVariant, append);
    QFETCH(int, headers);
    QFETCH(QStringList, epochs);
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("rnxAppend"), append}});
    // Each block is one run of the program; its last record stays pending and is lost.
    {
      auto rnx = writer();
      for (int s = 0; s < 3; ++s) {
        feed(*rnx, obsAt(testDay(), QTime(1, 10, s)));
      }
    }
    {
      auto rnx = writer();
      for (int s = 0; s < 2; ++s) {
        feed(*rnx, obsAt(testDay(), QTime(1, 11, s)));
      }
    }
    const QString file = dir + QStringLiteral("WXYZ134B.07O");
    QCOMPARE(countLines(file, QStringLiteral("RINEX VERSION / TYPE")), headers);
    QCOMPARE(countLines(file, QStringLiteral("END OF HEADER")), headers);
    QCOMPARE(epochLines(file), epochs);
  }

  void reconnectFlagAppendsOnce() {
    // Set at a reconnection, the flag makes the next opening of an existing file append;
    // an opening that finds no file keeps it, an appending one clears it.
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    for (const char* name : {"WXYZ134C.07O", "WXYZ134D.07O"}) {
      QFile old(dir + QLatin1String(name));
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("OLD CONTENT\n");
    }
    {
      auto rnx = writer();
      rnx->setReconnectFlag(true);
      for (int h : {1, 2, 3, 4}) {
        feed(*rnx, obsAt(testDay(), QTime(h, 0)));
      }
    }
    const QStringList b = fileLines(dir + QStringLiteral("WXYZ134B.07O"));
    QVERIFY(!b.isEmpty());
    QVERIFY(b.first().contains(QLatin1String("RINEX VERSION / TYPE")));  // new file
    const QStringList c = fileLines(dir + QStringLiteral("WXYZ134C.07O"));
    QCOMPARE(c.size(), 4);  // the old line, then one epoch record without a header
    QCOMPARE(c.mid(0, 2), QStringList({QStringLiteral("OLD CONTENT"),
                                       QStringLiteral(" 07 05 14 02 00  0.0000000  0  1G 5")}));
    const QStringList d = fileLines(dir + QStringLiteral("WXYZ134D.07O"));
    QVERIFY(!d.isEmpty());
    QVERIFY(d.first().contains(QLatin1String("RINEX VERSION / TYPE")));  // replaced
    QCOMPARE(countLines(dir + QStringLiteral("WXYZ134D.07O"), QStringLiteral("OLD CONTENT")), 0);
  }

  void unopenableFileLosesItsIntervalOnly() {
    // A file that cannot be opened loses its interval; the next interval tries again.
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    QVERIFY(QDir().mkpath(dir + QStringLiteral("WXYZ134B.07O")));  // a directory in the way
    {
      auto rnx = writer();
      feed(*rnx, obsAt(testDay(), QTime(1, 10)));
      feed(*rnx, obsAt(testDay(), QTime(1, 10, 1)));
      feed(*rnx, obsAt(testDay(), QTime(2, 10)));
      feed(*rnx, obsAt(testDay(), QTime(2, 10, 1)));
    }
    QCOMPARE(epochLines(dir + QStringLiteral("WXYZ134C.07O")).size(), 1);
  }

  void scriptRunsOncePerClosedFile() {
    const QString record = tmp->path() + QStringLiteral("/record");
    const QString script = tmp->path() + QStringLiteral("/after close.sh");
    {
      QFile file(script);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"$(cat \"$1\" | wc -l)\" >> \"");
      file.write(record.toUtf8());
      file.write("\"\n");
    }
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The directory holds shell syntax: it must reach the script as plain text.
    dir = tmp->path() + QStringLiteral("/rnx $(touch INJECTED); x/");
    QVERIFY(QDir().mkpath(dir));
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 min")},
               {QStringLiteral("rnxScript"), script}});
    {
      auto rnx = writer();
      for (const QTime& t : {QTime(1, 10), QTime(1, 11), QTime(1, 12), QTime(1, 12, 1)}) {
        feed(*rnx, obsAt(testDay(), t));
      }
    }
    // Two files were closed by rotation; the third was open at the end and gets no run.
    const QString expected = QStringLiteral("1|%1WXYZ134B%2.07O|16");
    QTRY_COMPARE(fileLines(record).size(), 2);
    QStringList got = fileLines(record);
    got.sort();
    QCOMPARE(got, QStringList({expected.arg(dir, QStringLiteral("10")),
                               expected.arg(dir, QStringLiteral("11"))}));
    QTest::qWait(300);
    QCOMPARE(fileLines(record).size(), 2);
    QVERIFY(!QFile::exists(tmp->path() + QStringLiteral("/INJECTED")));
  }
};

QTEST_GUILESS_MAIN(tst_rinex_files)
#include "tst_rinex_files.moc"
