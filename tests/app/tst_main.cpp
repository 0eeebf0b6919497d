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
