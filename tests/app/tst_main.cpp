#include "support/testdata.h"

#include <QtTest>

// The kvt executable as a real process in a temporary HOME.
class tst_main : public QObject {
  Q_OBJECT

private:
  static QProcessEnvironment headless() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    return env;
  }

private slots:
  void init() { QFile::remove(QDir::homePath() + "/.config/ORVEL/ORVEL_NTRIP_Client.conf"); }

  void noWindowRunNeedsNoDisplay_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("alone") << QStringList{"-nw"};
    QTest::newRow("third argument") << QStringList{"a", "b", "-nw"};
  }
  void noWindowRunNeedsNoDisplay() {
    QFETCH(QStringList, args);
    QProcess kvt;
    kvt.setProcessEnvironment(headless());
    kvt.start(kvtBinaryPath(), args);
    QVERIFY(kvt.waitForFinished(30000));
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    // First run: nothing to run yet, and the defaults are in the store afterwards.
    QCOMPARE(kvt.exitCode(), 2);
    QCOMPARE(kvt.readAllStandardOutput(), QByteArray());
    QFile conf(QDir::homePath() + "/.config/ORVEL/ORVEL_NTRIP_Client.conf");
    QVERIFY(conf.open(QIODevice::ReadOnly));
    QVERIFY(conf.readAll().contains("casterHost=rtk2go.com"));
  }

  void withoutDisplayTheCommandLineComesFirst_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<QByteArray>("notSaid");
    QTest::newRow("unknown option") << QStringList{"--bogus"} << QByteArray("Unknown option 'bogus'")
                                    << QByteArray("display");
    QTest::newRow("unknown option after an argument")
        << QStringList{"a", "-x"} << QByteArray("Unknown option 'x'") << QByteArray("display");
    QTest::newRow("good command line") << QStringList{"--config", "k.conf"}
                                       << QByteArray("no display for the window") << QByteArray("Unknown");
  }
  void withoutDisplayTheCommandLineComesFirst() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, said);
    QFETCH(QByteArray, notSaid);
    QProcess kvt;
    kvt.setProcessEnvironment(headless());
    kvt.start(kvtBinaryPath(), args);
    QVERIFY(kvt.waitForFinished(30000));
    QCOMPARE(kvt.exitCode(), 2);
    const QByteArray err = kvt.readAllStandardError();
    QVERIFY2(err.contains(said) && !err.contains(notSaid), err.constData());
  }

  void configurationMistakesAreSaidAtStart_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArrayList>("said");  // each once on standard error, and in the log
    QTest::addColumn<QByteArrayList>("notSaid");
    QTest::newRow("unknown keys")
        << QStringList{"statusport=1", "outfile=/tmp/x", "rnxVersoin=3"}
        << QByteArrayList{"Unknown key \"statusport\" in the configuration ignored (did you mean \"statusPort\"?)",
                          "Unknown key \"outfile\" in the configuration ignored (did you mean \"outFile\"?)",
                          "Unknown key \"rnxVersoin\" in the configuration ignored (did you mean \"rnxVersion\"?)"}
        << QByteArrayList{};
    // The rest of the file would be one value, and the run would say there is no stream.
    QTest::newRow("lone quote")
        << QStringList{"rnxPath=/tmp/\"x", "mountPoints=//127.0.0.1:9/M RTCM_3 1 2 no"}
        << QByteArrayList{"line 3, column 14 (in \"rnxPath\") opens a double quote"}
        << QByteArrayList{"mountPoints", "Start KVT"};
    QTest::newRow("control characters in natsRole")
        << QStringList{"natsRole=\"col\\x1b[0mlector\\n\""}
        << QByteArrayList{"natsRole \"col\\x1b[0mlector\" is neither collector nor merger"}
        << QByteArrayList{"\x1b"};
  }
  void configurationMistakesAreSaidAtStart() {
    QFETCH(QStringList, lines);
    QFETCH(QByteArrayList, said);
    QFETCH(QByteArrayList, notSaid);
    const QString log = QDir::homePath() + "/kvt.log";
    QFile::remove(log);
    kvtWriteConfig(QStringList{"logFile=" + log} + lines);
    QProcess kvt;
    kvt.setProcessEnvironment(headless());
    kvt.start(kvtBinaryPath(), {"-nw"});
    QVERIFY(kvt.waitForFinished(30000));
    QCOMPARE(kvt.exitCode(), 2);
    const QByteArray err = kvt.readAllStandardError();
    QFile file(log);
    const QByteArray logged = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const bool refused = QByteArray(QTest::currentDataTag()) == "lone quote";  // before any log
    for (const QByteArray& text : said) {
      QVERIFY2(err.count(text) == 1, err.constData());
      QVERIFY2(refused || logged.count(text) == 1, logged.constData());
    }
    for (const QByteArray& text : notSaid) {
      QVERIFY2(!err.contains(text) && !logged.contains(text), err.constData());
    }
  }

  void unknownKeysAreSaidInTheWindowToo() {
    kvtWriteConfig({"statusport=1"});
    QProcess kvt;
    QProcessEnvironment env = headless();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    kvt.setProcessEnvironment(env);
    kvt.setReadChannel(QProcess::StandardError);
    kvt.start(kvtBinaryPath(), QStringList());
    QVERIFY(kvt.waitForStarted());
    const QByteArray line = "Unknown key \"statusport\" in the configuration ignored (did you mean \"statusPort\"?)";
    QByteArray err;
    while (!err.contains(line) && kvt.state() == QProcess::Running && kvt.waitForReadyRead(15000)) {
      err += kvt.readAllStandardError();
    }
    kvt.kill();
    kvt.waitForFinished();
    QVERIFY2(err.count(line) == 1, err.constData());
  }

  void capitalsSelectTheWindow() {
    // Without arguments the window opens (on the offscreen platform here) and stays.
    QProcess kvt;
    QProcessEnvironment env = headless();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), QStringList());
    QVERIFY(kvt.waitForStarted());
    QVERIFY(!kvt.waitForFinished(1500));
    kvt.kill();
    kvt.waitForFinished();

    // "-NW" is not "-nw": no run without a window starts, it is an unknown option.
    QProcess upper;
    upper.setProcessEnvironment(env);
    upper.start(kvtBinaryPath(), {"-NW"});
    QVERIFY(upper.waitForFinished(15000));
    QCOMPARE(upper.exitCode(), 2);
    QVERIFY(upper.readAllStandardError().contains("Unknown option"));
  }
};

QTEST_GUILESS_MAIN(tst_main)
#include "tst_main.moc"
