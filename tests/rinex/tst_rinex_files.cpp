// File names, rotation, appending and the post-close script of the RINEX writer, all
// observed through the files it leaves in a real directory.

#include "core/kvtapp.h"
#include "rinexfixture.h"
#include "support/rinexheader.h"
#include "support/rinexnav.h"
#include "support/rinexobs.h"
#include "support/testdata.h"
#include "core/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "rinex/kvtrinexnav.h"

#include <QTemporaryDir>
#include <cmath>
#include <set>
#include <QtTest>

class tst_rinex_files : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> tmp;
  QString dir;  // the RINEX directory of the test, with a trailing "/"

  std::unique_ptr<kvtRinex> writer(const QByteArray& station = "WXYZ0") {
    return makeWriter(station);
  }

  // The ephemerides of a real stream (testglo: GPS and GLONASS, each sent again and again),
  // as its decoder gives them.
  static QList<kvtEphemeris> testgloEphemerides() {
    kvtClock::setFixed(QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC));
    RTCM3Decoder decoder;
    QByteArray bytes = kvtTestData(QStringLiteral("rtcm3/testglo.rtcm3"));
    decoder.Decode(bytes.data(), bytes.size());
    qDeleteAll(decoder.obsList);
    kvtClock::reset();
    return decoder.ephemerides;
  }

  // Whether the records of a navigation file follow each other in time (GPS time: GLONASS
  // records are UTC, 15 s behind in 2009).
  static bool inTimeOrder(const QString& path) {
    QDateTime last;
    for (const QString& line : bodyLines(path)) {
      QDateTime t;
      if (line.size() > 23 && line.at(0).isLetter()) {
        t = QDateTime::fromString(line.mid(4, 19), QStringLiteral("yyyy MM dd hh mm ss"));
        if (line.at(0) == QLatin1Char('R')) t = t.addSecs(15);
      } else if (line.size() > 22 && line.at(1).isDigit()) {
        t = QDateTime::fromString(QStringLiteral("20") + line.mid(3, 19).simplified(),
                                  QStringLiteral("yyyy M d h m s.z"));
      } else {
        continue;
      }
      if (!t.isValid()) return false;
      if (last.isValid() && t < last) return false;
      last = t;
    }
    return true;
  }

  // Hidden entries are listed because a station such as "../.." gives a name with a leading dot,
  // and directories so that a stray one is noticed. Sorting by name makes the result comparable
  // with a fixed list.
  QStringList files() const {
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }

private slots:
  // Runs before every test function and data row, so each starts with an empty directory of its
  // own. The blank in "rnx dir" checks that paths with spaces work, and the working directory is
  // moved so that relative names also end up inside the temporary directory.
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
    QTest::addColumn<int>("version");

    const QStringList alone{mountEntry(QStringLiteral("caster.example"), QStringLiteral("WXYZ0"))};
    auto row = [&](const char* tag, const char* interval, const char* at, const char* name,
                   const char* next, bool nextDay = false, int version = 2) {
      QTest::newRow(tag) << QString::fromLatin1(interval) << QByteArray("WXYZ0") << alone
                         << QTime::fromString(QString::fromLatin1(at), QStringLiteral("hh:mm"))
                         << QString::fromLatin1(name)
                         << QTime::fromString(QString::fromLatin1(next), QStringLiteral("hh:mm"))
                         << nextDay << version;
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
    // RINEX 3: the long names, with the start of the interval and its length, on the same
    // rotation; the country code is XXX when the caster tells none.
    row("v3 15 min at 50", "15 min", "01:50", "WXYZ00XXX_S_20071340145_15M_01S_MO.rnx", "02:00", false, 3);
    row("v3 1 hour hour 23", "1 hour", "23:10", "WXYZ00XXX_S_20071342300_01H_01S_MO.rnx", "00:00", true, 3);
    row("v3 1 day", "1 day", "01:10", "WXYZ00XXX_S_20071340000_01D_01S_MO.rnx", "00:00", true, 3);
    row("v3 7 min in the last interval", "7 min", "01:55", "WXYZ00XXX_S_20071340153_07M_01S_MO.rnx", "02:00",
        false, 3);

    auto suffixRow = [](const char* tag, const QByteArray& station, const QStringList& mounts,
                        const char* name, int version = 2) {
      QTest::newRow(tag) << QStringLiteral("1 hour") << station << mounts << QTime(1, 10)
                         << QString::fromLatin1(name) << QTime(2, 0) << false << version;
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
    // Four characters of station in every name: a shorter one is padded.
    suffixRow("short station", "AB", {mountEntry(c1, QStringLiteral("AB"))}, "ABXX134B.07O");
    suffixRow("short station in lower case", "ab", {mountEntry(c1, QStringLiteral("ab"))}, "abxx134B.07O");
    suffixRow("short station sharing its name", "AB1",
              {mountEntry(c1, QStringLiteral("AB1")), mountEntry(c2, QStringLiteral("AB12"))}, "AB1X134B_.07O");
    suffixRow("v3 two mountpoints share four characters", "ABCDEF",
              {mountEntry(c1, QStringLiteral("ABCDEF")), mountEntry(c1, QStringLiteral("ABCDGH"))},
              "ABCD00XXX_EF_S_20071340100_01H_01S_MO.rnx", 3);
    suffixRow("v3 slashes stay inside the directory", "AB/CD/EF",
              {mountEntry(c1, QStringLiteral("AB/CD/EF")), mountEntry(c1, QStringLiteral("AB/CXY"))},
              "AB_C00XXX_D_EF_S_20071340100_01H_01S_MO.rnx", 3);
    suffixRow("v3 short station", "ab", {mountEntry(c1, QStringLiteral("ab"))},
              "ABXX00XXX_S_20071340100_01H_01S_MO.rnx", 3);
  }
  void fileNames() {
    QFETCH(QString, interval);
    QFETCH(QByteArray, station);
    QFETCH(QStringList, mounts);
    QFETCH(QTime, at);
    QFETCH(QString, name);
    QFETCH(QTime, nextChange);
    QFETCH(bool, nextDay);
    QFETCH(int, version);
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), interval},
               {QStringLiteral("mountPoints"), mounts}});

    const QDate changeDay = nextDay ? testDay().addDays(1) : testDay();
    const QDateTime change(changeDay, nextChange, Qt::UTC);
    const QDateTime lastInFile = change.addSecs(-1);
    {
      auto rnx = makeAnyWriter(version, station);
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

  // The writer reads its settings when it is made: an edit of the file while it runs (here
  // before its first file and before its rotation) changes nothing until a reload makes
  // new writers.
  void settingsReadWhenMade_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("edited");
    QTest::addColumn<QStringList>("names");  // the files of 01:10 and 02:10
    const QStringList hourly{QStringLiteral("WXYZ134B.07O"), QStringLiteral("WXYZ134C.07O")};
    QTest::newRow("rnxPath") << 2 << "rnxPath" << QVariant(QStringLiteral("/nonexistent/elsewhere")) << hourly;
    QTest::newRow("rnxIntr") << 2 << "rnxIntr" << QVariant(QStringLiteral("1 min")) << hourly;
    QTest::newRow("mountPoints")
        << 2 << "mountPoints"
        << QVariant(QStringList{mountEntry(QStringLiteral("caster.example"), QStringLiteral("WXYZ0")),
                                mountEntry(QStringLiteral("caster.example"), QStringLiteral("WXYZ1"))})
        << hourly;
    QTest::newRow("rnxSkel") << 2 << "rnxSkel" << QVariant(QStringLiteral("skl")) << hourly;
    QTest::newRow("rnxSampl") << 3 << "rnxSampl" << QVariant(30)
                              << QStringList{QStringLiteral("WXYZ00XXX_S_20071340100_01H_01S_MO.rnx"),
                                             QStringLiteral("WXYZ00XXX_S_20071340200_01H_01S_MO.rnx")};
  }
  void settingsReadWhenMade() {
    QFETCH(int, version);
    QFETCH(QString, key);
    QFETCH(QVariant, edited);
    QFETCH(QStringList, names);
    QVariantMap settings{{QStringLiteral("rnxPath"), dir},
                         {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
                         {QStringLiteral("mountPoints"),
                          QStringList{mountEntry(QStringLiteral("caster.example"), QStringLiteral("WXYZ0"))}}};
    configure(settings);
    // A personal skeleton that the edited "rnxSkel" would name.
    {
      QFile skeleton(dir + QStringLiteral("WXYZ.skl"));
      QVERIFY(skeleton.open(QIODevice::WriteOnly));
      skeleton.write(labelled(QStringLiteral("FROM THE SKELETON"), "MARKER NAME").toLatin1() + '\n');
    }
    {
      auto rnx = makeAnyWriter(version);
      settings.insert(key, edited);
      configure(settings);
      for (const QTime& t : {QTime(1, 10), QTime(1, 10, 1), QTime(2, 10), QTime(2, 10, 1)}) {
        feed(*rnx, obsAt(testDay(), t));
      }
    }
    QCOMPARE(files(), QStringList{QStringLiteral("WXYZ.skl")} + names);
    // The hour's two epochs, and the next hour's first (its second is still open at the end),
    // under the default header.
    for (int k = 0; k < names.size(); ++k) {
      QStringList read;
      QString error;
      QVERIFY2(readRinexWhole(dir + names[k], read, error), qPrintable(names[k] + QStringLiteral(": ") + error));
      QCOMPARE(read.size(), 2 - k);
      QCOMPARE(countLines(dir + names[k], QStringLiteral("FROM THE SKELETON")), 0);
    }
  }

  // With every epoch kept, the long names carry the stream's rate above 1 Hz, and 01S for
  // 1 Hz, for slower streams and for the gaps of any stream.
  void rinex3NameCarriesTheStreamsRate_data() {
    QTest::addColumn<int>("stepMs");
    QTest::addColumn<int>("rnxSampl");
    QTest::addColumn<QString>("code");
    QTest::newRow("1 Hz") << 1000 << 0 << "01S";
    QTest::newRow("5 Hz") << 200 << 0 << "05Z";
    QTest::newRow("10 Hz") << 100 << 0 << "10Z";
    QTest::newRow("every 5 s") << 5000 << 0 << "01S";
    QTest::newRow("time tags 1 ms apart are one rate of 1 Hz") << 1 << 0 << "01S";
    QTest::newRow("a step of no whole rate") << 300 << 0 << "01S";
    QTest::newRow("rnxSampl 30 at 5 Hz") << 200 << 30 << "30S";
  }
  void rinex3NameCarriesTheStreamsRate() {
    QFETCH(int, stepMs);
    QFETCH(int, rnxSampl);
    QFETCH(QString, code);
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("rnxSampl"), rnxSampl}});
    {
      auto rnx = makeAnyWriter(3);
      for (int k = 0; k < 6; ++k) {
        feed(*rnx, obsAt(testDay(), QTime(1, 10, 0), k * stepMs / 1000.0));
      }
    }
    QCOMPARE(files(), QStringList{QStringLiteral("WXYZ00XXX_S_20071340100_01H_") + code + QStringLiteral("_MO.rnx")});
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
    // init() made the temporary directory the working directory, so the file is looked for there
    // and not in dir.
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
      // This record only releases the epoch of 01:10:01, which still goes into the 01:00 file. The
      // next one writes 03:20:00 and by that opens the file of 03:15. The six intervals between
      // 01:30 and 03:00 get no file.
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
      // The pending epoch of 01:14:59 must survive the flag. The record of 01:40 then writes it
      // into the file that its own time selects, 01:00 to 01:15, and not into the one of the
      // current record.
      rnx->setReconnectFlag(true);
      feed(*rnx, obsAt(testDay(), QTime(1, 40)));
      feed(*rnx, obsAt(testDay(), QTime(1, 40, 1)));
    }
    QCOMPARE(epochLines(dir + QStringLiteral("WXYZ134B00.07O")),
             QStringList({QStringLiteral(" 07 05 14 01 14 59.0000000  0  1G 5")}));
    // The epoch after the outage stands alone in the file of 01:30, so the two sides of the gap
    // are not mixed.
    QCOMPARE(epochLines(dir + QStringLiteral("WXYZ134B30.07O")),
             QStringList({QStringLiteral(" 07 05 14 01 40  0.0000000  0  1G 5")}));
  }

  void restart_data() {
    QTest::addColumn<QVariant>("append");
    QTest::addColumn<int>("headers");
    QTest::addColumn<QStringList>("epochs");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("name");
    const QString first = QStringLiteral(" 07 05 14 01 10  0.0000000  0  1G 5");
    const QString second = QStringLiteral(" 07 05 14 01 10  1.0000000  0  1G 5");
    const QString third = QStringLiteral(" 07 05 14 01 11  0.0000000  0  1G 5");
    const QString v2 = QStringLiteral("WXYZ134B.07O");
    QTest::newRow("append off replaces") << QVariant(0) << 1 << QStringList{third} << 2 << v2;
    QTest::newRow("append 1 replaces") << QVariant(1) << 1 << QStringList{third} << 2 << v2;
    QTest::newRow("append as text replaces") << QVariant(QStringLiteral("yes")) << 1 << QStringList{third} << 2 << v2;
    QTest::newRow("append 2 continues") << QVariant(2) << 1 << QStringList{first, second, third} << 2 << v2;
    QTest::newRow("append 2 as text continues")
        << QVariant(QStringLiteral("2")) << 1 << QStringList{first, second, third} << 2 << v2;
    const QString first3 = QStringLiteral("> 2007 05 14 01 10  0.0000000  0  1");
    const QString second3 = QStringLiteral("> 2007 05 14 01 10  1.0000000  0  1");
    const QString third3 = QStringLiteral("> 2007 05 14 01 11  0.0000000  0  1");
    const QString v3 = QStringLiteral("WXYZ00XXX_S_20071340100_01H_01S_MO.rnx");
    QTest::newRow("v3 append off replaces") << QVariant(0) << 1 << QStringList{third3} << 3 << v3;
    QTest::newRow("v3 append 2 continues") << QVariant(2) << 1 << QStringList{first3, second3, third3} << 3 << v3;
  }
  void restart() {
    QFETCH(QVariant, append);
    QFETCH(int, headers);
    QFETCH(QStringList, epochs);
    QFETCH(int, version);
    QFETCH(QString, name);
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("rnxAppend"), append}});
    // Each block is one run of the program; its last record stays pending and is lost.
    {
      auto rnx = makeAnyWriter(version);
      for (int s = 0; s < 3; ++s) {
        feed(*rnx, obsAt(testDay(), QTime(1, 10, s)));
      }
    }
    {
      auto rnx = makeAnyWriter(version);
      for (int s = 0; s < 2; ++s) {
        feed(*rnx, obsAt(testDay(), QTime(1, 11, s)));
      }
    }
    const QString file = dir + name;
    QCOMPARE(countLines(file, QStringLiteral("RINEX VERSION / TYPE")), headers);
    QCOMPARE(countLines(file, QStringLiteral("END OF HEADER")), headers);
    QCOMPARE(epochLines(file), epochs);
    if (version == 3) {
      // The records of the second run keep to the observation types of the file's header.
      RinexEpochs read;
      QString error;
      QVERIFY2(readRinex3Obs(file, read, error), qPrintable(error));
      QCOMPARE(read.size(), epochs.size());
    }
  }

  void continuedRinex3FileKeepsItsHeaderTypes() {
    // Records appended to a RINEX 3 file keep to its header: an epoch with a system it lists
    // no types of (here GLONASS, first seen in the second run) ends it, and that epoch and
    // the next go into a file that follows it, whose header lists both systems. Each reads
    // whole.
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("rnxAppend"), 2}});
    {
      auto rnx = makeAnyWriter(3);
      feed(*rnx, obsAt(testDay(), QTime(1, 10, 0)));
      feed(*rnx, obsAt(testDay(), QTime(1, 10, 1)));
    }
    {
      auto rnx = makeAnyWriter(3);
      feed(*rnx, obsAt(testDay(), QTime(1, 11, 0), 0.0, 'R', 7));
      feed(*rnx, obsAt(testDay(), QTime(1, 11, 0)));
      feed(*rnx, obsAt(testDay(), QTime(1, 11, 1), 0.0, 'R', 7));
      feed(*rnx, obsAt(testDay(), QTime(1, 11, 2), 0.0, 'R', 7));
    }
    const QString file = dir + QStringLiteral("WXYZ00XXX_S_20071340100_01H_01S_MO.rnx");
    QCOMPARE(bodyLines(file), QStringList({QStringLiteral("> 2007 05 14 01 10  0.0000000  0  1"),
                                           QStringLiteral("G05         0.000           0.000           0.000")}));
    const QString following = dir + QStringLiteral("WXYZ00XXX_S_20071340111_01H_01S_MO.rnx");
    QCOMPARE(bodyLines(following),
             QStringList({QStringLiteral("> 2007 05 14 01 11  0.0000000  0  2"),
                          QStringLiteral("R07         0.000           0.000           0.000"),
                          QStringLiteral("G05         0.000           0.000           0.000"),
                          QStringLiteral("> 2007 05 14 01 11  1.0000000  0  1"),
                          QStringLiteral("R07         0.000           0.000           0.000")}));
    for (const QString& f : {file, following}) {
      RinexEpochs read;
      QString error;
      QVERIFY2(readRinex3Obs(f, read, error), qPrintable(error));
      QCOMPARE(read.size(), f == file ? 1 : 3);
    }
  }

  void continuedRinex3FileKnowsItsGlonassChannels() {
    // The channels of a continued file's header count as known: the same GLONASS satellite
    // on the same channel goes on in that file, no other file follows it.
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("rnxAppend"), 2}});
    const auto glonass = [](const QTime& t, int channel) {
      kvtSatObs* r = fullObservation(obsAt(testDay(), t, 0.0, 'R', 7));
      r->gloChannel = channel;
      return r;
    };
    for (int run = 0; run < 2; ++run) {
      auto rnx = makeAnyWriter(3);
      for (int s = 0; s < 3; ++s) feed(*rnx->v3, glonass(QTime(1, 10 + run, s), -3));
      rnx->finish();
    }
    const QString file = dir + QStringLiteral("WXYZ00XXX_S_20071340100_01H_01S_MO.rnx");
    QCOMPARE(QDir(dir).entryList({QStringLiteral("*.rnx")}, QDir::Files), QStringList{QFileInfo(file).fileName()});
    QCOMPARE(countLines(file, QStringLiteral("R07 -3")), 1);  // GLONASS SLOT / FRQ #
    QCOMPARE(epochLines(file).size(), 6);
  }

  // A file continued after a crash ends in a whole header and whole epochs: the damage a
  // kill or a power loss leaves (an empty file, a header or an epoch cut, bytes of an epoch
  // never finished) is mended before the first epoch goes on, and the file reads whole.
  void continuedFileEndsWhole_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QList<int>>("epochs");  // of the file at the end: the seconds of minute 10
    QTest::addColumn<QString>("logged");     // a log line that says what was mended
    const QList<int> all{0, 1, 3};
    const QList<int> lastCut{0, 3};
    const QList<int> anew{3};
    for (int version : {2, 3}) {
      const QByteArray v = "RINEX " + QByteArray::number(version) + ": ";
      auto row = [&](const char* tag, const char* damage, const QList<int>& epochs, const char* logged = "") {
        QTest::newRow((v + tag).constData()) << version << QString::fromLatin1(damage) << epochs
                                             << QString::fromLatin1(logged);
      };
      row("whole", "none", all);
      row("empty", "empty", anew);
      row("header cut", "cut:-1", anew, "has no whole header: it is begun anew");
      row("epochs without a header", "headerless", anew, "has no whole header: it is begun anew");
      row("last epoch cut inside a line", "cut:10", lastCut, "cut back to its last whole epoch");
      row("last epoch without its last line", "lastline", lastCut, "cut back to its last whole epoch");
      row("bytes after the last whole epoch", "stray", all, "cut back to its last whole epoch");
    }
  }
  void continuedFileEndsWhole() {
    QFETCH(int, version);
    QFETCH(QString, damage);
    QFETCH(QList<int>, epochs);
    QFETCH(QString, logged);
    const QString log = tmp->path() + QStringLiteral("/kvt.log");
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("rnxAppend"), 2},
               {QStringLiteral("logFile"), log}});
    const QString file = dir + (version == 3 ? QStringLiteral("WXYZ00XXX_S_20071340100_01H_01S_MO.rnx")
                                             : QStringLiteral("WXYZ134B.07O"));
    // The first run: a header and the epochs of seconds 0 and 1 (2 is still open at the end).
    {
      auto rnx = makeAnyWriter(version);
      for (int s = 0; s < 3; ++s) feed(*rnx, obsAt(testDay(), QTime(1, 10, s)));
    }
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadWrite));
    const QByteArray content = f.readAll();
    const qsizetype headerEnd = content.indexOf("END OF HEADER\n") + 14;
    QVERIFY(headerEnd > 14);
    if (damage == QLatin1String("empty")) {
      QVERIFY(f.resize(0));
    } else if (damage == QLatin1String("cut:-1")) {
      QVERIFY(f.resize(headerEnd - 1));  // the header's last line end missing
    } else if (damage == QLatin1String("headerless")) {
      QVERIFY(f.resize(0));
      f.write(content.mid(headerEnd));
    } else if (damage.startsWith(QLatin1String("cut:"))) {
      QVERIFY(f.resize(content.size() - damage.mid(4).toInt()));
    } else if (damage == QLatin1String("lastline")) {
      QVERIFY(f.resize(content.lastIndexOf('\n', content.size() - 2) + 1));
    } else if (damage == QLatin1String("stray")) {
      f.seek(content.size());
      f.write("   21000000.123");
    }
    f.close();

    // The second run continues the file with the epoch of second 3.
    int argc = 0;
    kvtApp app(argc, nullptr, false);
    {
      auto rnx = makeAnyWriter(version);
      for (int s = 3; s < 5; ++s) feed(*rnx, obsAt(testDay(), QTime(1, 10, s)));
    }
    QCoreApplication::sendPostedEvents();

    QStringList read;
    QString error;
    QVERIFY2(readRinexWhole(file, read, error), qPrintable(error));
    QStringList expected;
    for (int s : epochs) {
      expected << (version == 3 ? QStringLiteral("> 2007 05 14 01 10 %1.0000000  0  1")
                                : QStringLiteral(" 07 05 14 01 10 %1.0000000  0  1G 5"))
                      .arg(s, 2);
    }
    QCOMPARE(read, expected);
    const QString said = fileLines(log).join(QLatin1Char('\n'));
    if (logged.isEmpty()) {
      QVERIFY2(!said.contains(QLatin1String("RINEX file")), qPrintable(said));
    } else {
      QVERIFY2(said.contains(QStringLiteral("WXYZ0: RINEX file ") + file) && said.contains(logged), qPrintable(said));
    }
    // A file begun anew over bytes that were not RINEX keeps them beside it.
    QFile aside(file + QStringLiteral(".damaged"));
    QCOMPARE(aside.exists(), logged.contains(QLatin1String("begun anew")));
    if (aside.open(QIODevice::ReadOnly)) {
      QCOMPARE(aside.readAll(), damage == QLatin1String("headerless") ? content.mid(headerEnd) : content.left(headerEnd - 1));
      QVERIFY(said.contains(QStringLiteral("bytes kept in ") + aside.fileName()));
    }
  }

  // The station's files belong to one writer at a time: a second writer of them (another
  // process with another configuration, or a second stream of the same files) is refused
  // with a report and takes them over at its next file once the first has ended.
  void secondWriterIsRefusedUntilTheFirstEnds_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QStringList>("names");  // of the files of 01 and 02 h
    QTest::newRow("RINEX 2") << 2 << QStringList{QStringLiteral("WXYZ134B.07O"), QStringLiteral("WXYZ134C.07O")};
    QTest::newRow("RINEX 3") << 3
                             << QStringList{QStringLiteral("WXYZ00XXX_S_20071340100_01H_01S_MO.rnx"),
                                            QStringLiteral("WXYZ00XXX_S_20071340200_01H_01S_MO.rnx")};
  }
  void secondWriterIsRefusedUntilTheFirstEnds() {
    QFETCH(int, version);
    QFETCH(QStringList, names);
    const QString log = tmp->path() + QStringLiteral("/kvt.log");
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("logFile"), log}});
    int argc = 0;
    kvtApp app(argc, nullptr, false);
    auto first = makeAnyWriter(version);
    auto second = makeAnyWriter(version);
    for (int s = 0; s < 3; ++s) {
      feed(*first, obsAt(testDay(), QTime(1, 10, s)));
      feed(*second, obsAt(testDay(), QTime(1, 10, s), 0.0, 'G', 9));
    }
    first.reset();
    for (int s = 0; s < 2; ++s) feed(*second, obsAt(testDay(), QTime(2, 0, s), 0.0, 'G', 9));
    second.reset();
    QCoreApplication::sendPostedEvents();

    // The first writer's epochs alone in its file, the second's in the next one.
    QStringList read;
    QString error;
    QVERIFY2(readRinexWhole(dir + names.at(0), read, error), qPrintable(error));
    QCOMPARE(read.size(), 2);
    QCOMPARE(countLines(dir + names.at(0), QStringLiteral("G 9")) + countLines(dir + names.at(0), QStringLiteral("G09")),
             0);
    QVERIFY2(readRinexWhole(dir + names.at(1), read, error), qPrintable(error));
    QCOMPARE(read.size(), 1);
    const QString refused = QStringLiteral("WXYZ0: RINEX files %1WXYZ... are written by another writer (process %2 on ")
                                .arg(dir)
                                .arg(QCoreApplication::applicationPid());
    QCOMPARE(countLines(log, refused), 1);
    QCOMPARE(countLines(log, QStringLiteral("): this stream writes none of them until they are free")), 1);
    QCOMPARE(countLines(log, QStringLiteral("WXYZ0: RINEX files %1WXYZ taken over").arg(dir)), 1);
    // No lock is left behind.
    QCOMPARE(files(), names);
  }

  void lockOfAProcessGoneIsTakenOver_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("lock");
    QTest::addColumn<QString>("name");
    QTest::newRow("RINEX 2") << 2 << QStringLiteral(".WXYZ.rinex2.lock") << QStringLiteral("WXYZ134B.07O");
    QTest::newRow("RINEX 3") << 3 << QStringLiteral(".WXYZ.rinex3.lock")
                             << QStringLiteral("WXYZ00XXX_S_20071340100_01H_01S_MO.rnx");
  }
  void lockOfAProcessGoneIsTakenOver() {
    // A writer killed leaves its lock: the process named in it has ended.
    QFETCH(int, version);
    QFETCH(QString, lock);
    QFETCH(QString, name);
    const QString log = tmp->path() + QStringLiteral("/kvt.log");
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("logFile"), log}});
    // cat ends when its input does: its process id is known before it has gone.
    QProcess gone;
    gone.start(QStringLiteral("cat"), QStringList());
    QVERIFY(gone.waitForStarted(5000));
    const qint64 gonePid = gone.processId();
    gone.closeWriteChannel();
    QVERIFY(gone.waitForFinished(5000));
    // A lock as this process writes it, with the process id of the one that has ended.
    QByteArray content;
    {
      QLockFile own(dir + lock);
      QVERIFY(own.tryLock(0));
      QFile f(dir + lock);
      QVERIFY(f.open(QIODevice::ReadOnly));
      content = f.readAll();
    }
    {
      QFile f(dir + lock);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray::number(gonePid) + content.mid(content.indexOf('\n')));
    }
    QVERIFY(gonePid > 0 && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(gonePid)));
    int argc = 0;
    kvtApp app(argc, nullptr, false);
    {
      auto rnx = makeAnyWriter(version);
      for (int s = 0; s < 3; ++s) feed(*rnx, obsAt(testDay(), QTime(1, 10, s)));
    }
    QCoreApplication::sendPostedEvents();
    QCOMPARE(epochLines(dir + name).size(), 2);
    QCOMPARE(countLines(log, QStringLiteral("written by another")), 0);
    QCOMPARE(files(), QStringList{name});
  }

  void reconnectFlagAppendsOnce_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QStringList>("names");  // of the files of 01, 02 and 03 h
    QTest::addColumn<QStringList>("appended");
    QTest::newRow("RINEX 2") << 2
                             << QStringList{QStringLiteral("WXYZ134B.07O"), QStringLiteral("WXYZ134C.07O"),
                                            QStringLiteral("WXYZ134D.07O")}
                             << QStringList{QStringLiteral(" 07 05 14 02 00  0.0000000  0  1G 5"),
                                            QStringLiteral("         0.000           0.000           0.000"
                                                           "           0.000           0.000 0"),
                                            QStringLiteral("         0.000 0         0.000           0.000")};
    QTest::newRow("RINEX 3") << 3
                             << QStringList{QStringLiteral("WXYZ00XXX_S_20071340100_01H_01S_MO.rnx"),
                                            QStringLiteral("WXYZ00XXX_S_20071340200_01H_01S_MO.rnx"),
                                            QStringLiteral("WXYZ00XXX_S_20071340300_01H_01S_MO.rnx")}
                             << QStringList{QStringLiteral("> 2007 05 14 02 00  0.0000000  0  1"),
                                            QStringLiteral("G05         0.000           0.000           0.000")};
  }
  void reconnectFlagAppendsOnce() {
    // Set at a reconnection, the flag makes the next opening of an existing file append;
    // an opening that finds no file keeps it, an appending one clears it.
    QFETCH(int, version);
    QFETCH(QStringList, names);
    QFETCH(QStringList, appended);
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    // Files of an earlier run: a header without epochs.
    const QStringList oldHeader{
        version == 3 ? labelled(QStringLiteral("     3.04           OBSERVATION DATA    M"), "RINEX VERSION / TYPE")
                     : QStringLiteral("     2.11           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE"),
        labelled(QStringLiteral("OLD CONTENT"), "COMMENT"), labelled(QString(), "END OF HEADER")};
    for (const QString& name : names.mid(1)) {
      QFile old(dir + name);
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write(oldHeader.join(QLatin1Char('\n')).toLatin1() + '\n');
    }
    {
      auto rnx = makeAnyWriter(version);
      rnx->setReconnectFlag(true);
      for (int h : {1, 2, 3, 4}) {
        feed(*rnx, obsAt(testDay(), QTime(h, 0)));
      }
    }
    const QStringList b = fileLines(dir + names.at(0));
    QVERIFY(!b.isEmpty());
    QVERIFY(b.first().contains(QLatin1String("RINEX VERSION / TYPE")));  // new file
    // The old header, then one epoch record without a header.
    QCOMPARE(fileLines(dir + names.at(1)), oldHeader + appended);
    const QStringList d = fileLines(dir + names.at(2));
    QVERIFY(!d.isEmpty());
    QVERIFY(d.first().contains(QLatin1String("RINEX VERSION / TYPE")));  // replaced
    QCOMPARE(countLines(dir + names.at(2), QStringLiteral("OLD CONTENT")), 0);
  }

  void unopenableFileLosesItsIntervalOnly() {
    // A file that cannot be opened loses its interval; the next interval tries again.
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    // Opening a directory for writing fails for every user, whereas a file without write
    // permission would still open for a superuser.
    QVERIFY(QDir().mkpath(dir + QStringLiteral("WXYZ134B.07O")));  // a directory in the way
    {
      auto rnx = writer();
      feed(*rnx, obsAt(testDay(), QTime(1, 10)));
      feed(*rnx, obsAt(testDay(), QTime(1, 10, 1)));
      // This record releases 01:10:01, which is lost like 01:10:00 as its file cannot be opened.
      // The next one writes 02:10:00 into a file of its own, the single epoch expected below.
      feed(*rnx, obsAt(testDay(), QTime(2, 10)));
      feed(*rnx, obsAt(testDay(), QTime(2, 10, 1)));
    }
    QCOMPARE(epochLines(dir + QStringLiteral("WXYZ134C.07O")).size(), 1);
  }

  // Navigation files beside the observation files: one per interval (by the stream time
  // at which the ephemerides came), each ephemeris once per file and in time order, a
  // restart continuing the file (append) without a record twice, or replacing it.
  void navigationFiles_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("interval");
    QTest::addColumn<int>("append");
    QTest::addColumn<QStringList>("names");
    const QStringList v3Minutes{"TEST00XXX_S_20093522307_01M_MN.rnx", "TEST00XXX_S_20093522308_01M_MN.rnx",
                                "TEST00XXX_S_20093522309_01M_MN.rnx"};
    const QStringList v3Day{"TEST00XXX_S_20093520000_01D_MN.rnx"};
    const QStringList v2Day{"TEST3520.09G", "TEST3520.09N"};
    QTest::newRow("RINEX 3 a file a minute") << 3 << "1 min" << 2 << v3Minutes;
    QTest::newRow("RINEX 3 append continues") << 3 << "1 day" << 2 << v3Day;
    QTest::newRow("RINEX 3 no append replaces") << 3 << "1 day" << 0 << v3Day;
    QTest::newRow("RINEX 2 GPS and GLONASS files") << 2 << "1 day" << 2 << v2Day;
    QTest::newRow("RINEX 2 no append replaces") << 2 << "1 day" << 0 << v2Day;
  }
  void navigationFiles() {
    QFETCH(int, version);
    QFETCH(QString, interval);
    QFETCH(int, append);
    QFETCH(QStringList, names);
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), interval}, {QStringLiteral("rnxAppend"), append}});
    // testglo: GPS and GLONASS ephemerides, each sent again and again, some in a new issue.
    const QList<kvtEphemeris> all = testgloEphemerides();
    QVERIFY(all.size() > 30);
    QUrl url(QStringLiteral("http://127.0.0.1/TEST0"));
    url.setPort(closedPort());
    auto run = [&](qsizetype from, qsizetype to) {
      kvtRinexNav gps("TEST0", url, "RTCM_3", version, 'N');
      std::unique_ptr<kvtRinexNav> glonass;
      if (version == 2) glonass = std::make_unique<kvtRinexNav>("TEST0", url, "RTCM_3", version, 'G');
      for (qsizetype i = from; i < to; ++i) {
        gps.add(all[i]);
        if (glonass) glonass->add(all[i]);
      }
      gps.finish();
      if (glonass) glonass->finish();
    };
    // Two runs of the program, each with half of the stream.
    const qsizetype half = all.size() / 2;
    run(0, half);
    run(half, all.size());
    QStringList navFiles;
    for (const QString& f : files()) {
      if (!f.startsWith(QLatin1Char('.'))) navFiles << f;
    }
    QCOMPARE(navFiles, names);
    // Each ephemeris once in each file it came in: the whole stream's when the second run
    // continued the files, the second run's alone when it replaced them.
    const bool minutes = interval == QLatin1String("1 min");
    std::set<std::pair<long long, kvtRinexNavFormat::Key>> expected;
    for (qsizetype i = append == 2 ? 0 : half; i < all.size(); ++i) {
      expected.insert({minutes ? (long long)std::floor(all[i].received / 60.0) : 0, kvtRinexNavFormat::keyOf(all[i])});
    }
    int total = 0;
    for (const QString& name : names) {
      QMap<QString, RinexNavRecord> read;
      QString error;
      int duplicates = 0;
      QVERIFY2(readRinexNav(dir + name, read, error, &duplicates), qPrintable(error));
      QCOMPARE(duplicates, 0);
      QCOMPARE(countLines(dir + name, QStringLiteral("END OF HEADER")), 1);
      // The ephemerides of one minute go out together, in the order of their times (the
      // first and the last minute are each of one run).
      if (minutes && (name == names.first() || name == names.last())) QVERIFY2(inTimeOrder(dir + name), qPrintable(name));
      total += read.size();
    }
    QCOMPARE(total, int(expected.size()));
  }

  // A navigation file cut inside a record (a crash) is cut back to its last whole record
  // when it is continued, and what it held is not written again.
  void cutNavigationFileIsContinuedWhole_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("records");  // GPS and GLONASS in RINEX 3, GPS in the RINEX 2 N file
    QTest::newRow("RINEX 3") << 3 << QStringLiteral("TEST00XXX_S_20093520000_01D_MN.rnx") << 21;
    QTest::newRow("RINEX 2") << 2 << QStringLiteral("TEST3520.09N") << 15;
  }
  void cutNavigationFileIsContinuedWhole() {
    QFETCH(int, version);
    QFETCH(QString, name);
    QFETCH(int, records);
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 day")},
               {QStringLiteral("rnxAppend"), 2}});
    const QList<kvtEphemeris> all = testgloEphemerides();
    QUrl url(QStringLiteral("http://127.0.0.1/TEST0"));
    url.setPort(closedPort());
    {
      kvtRinexNav nav("TEST0", url, "RTCM_3", version, 'N');
      for (const kvtEphemeris& e : all) nav.add(e);
      nav.finish();
    }
    const QString path = dir + name;
    QFile file(path);
    const qint64 whole = file.size();
    QVERIFY(whole > 2000);
    QVERIFY(file.resize(whole - 100));  // inside the last record
    {
      kvtRinexNav nav("TEST0", url, "RTCM_3", version, 'N');
      for (const kvtEphemeris& e : all) nav.add(e);
      nav.finish();
    }
    QMap<QString, RinexNavRecord> read;
    QString error;
    int duplicates = 0;
    QVERIFY2(readRinexNav(path, read, error, &duplicates), qPrintable(error));
    QCOMPARE(duplicates, 0);
    QCOMPARE(read.size(), records);  // every one, the one cut written again
    QCOMPARE(QFile(path).size(), whole);
  }

  void scriptRunsOncePerClosedFile_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("name");  // of the files of minutes 10 and 11 (%2)
    QTest::addColumn<int>("lines");     // in each of them
    QTest::newRow("RINEX 2") << 2 << QStringLiteral("WXYZ134B%2.07O") << 16;
    QTest::newRow("RINEX 3") << 3 << QStringLiteral("WXYZ00XXX_S_200713401%2_01M_01S_MO.rnx") << 15;
  }
  void scriptRunsOncePerClosedFile() {
    QFETCH(int, version);
    QFETCH(QString, name);
    QFETCH(int, lines);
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
      auto rnx = makeAnyWriter(version);
      for (const QTime& t : {QTime(1, 10), QTime(1, 11), QTime(1, 12), QTime(1, 12, 1)}) {
        feed(*rnx, obsAt(testDay(), t));
      }
    }
    // Two files were closed by rotation; the third was open at the end and gets no run.
    const QString expected = QStringLiteral("1|%1") + name + QLatin1Char('|') + QString::number(lines);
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
