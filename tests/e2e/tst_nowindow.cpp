#include "support/fakecaster.h"
#include "support/testdata.h"

#include <QtTest>

// "kvt -nw" as a real process in the test's temporary HOME, driven by a configuration
// file written here, against a fake caster on the loopback.
namespace {

QString logPath() {
  return QDir::homePath() + QStringLiteral("/kvt.log");
}

// The log's messages without their date and time.
QStringList logMessages() {
  QFile f(logPath());
  if (!f.open(QIODevice::ReadOnly)) {
    return {};
  }
  QStringList out;
  static const QRegularExpression stamp(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QString text = QString::fromLatin1(line);
    if (stamp.match(text).hasMatch()) {
      out << text.mid(18);
    }
  }
  return out;
}

int indexOfPrefix(const QStringList& lines, const QString& prefix) {
  for (int i = 0; i < lines.size(); ++i) {
    if (lines.at(i).startsWith(prefix)) {
      return i;
    }
  }
  return -1;
}

void startKvt(QProcess& kvt) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  kvt.setProcessEnvironment(env);
  kvt.start(kvtBinaryPath(), {QStringLiteral("-nw")});
}

}  // namespace

class tst_nowindow : public QObject {
  Q_OBJECT

private slots:
  void init() { QFile::remove(logPath()); }

  // Nothing to retrieve: the start line, then status 0 without an event loop.
  void nothingToRetrieve_data() {
    QTest::addColumn<QStringList>("mountPoints");
    QTest::newRow("no key") << QStringList{};
    QTest::newRow("empty list") << QStringList{"mountPoints="};
    QTest::newRow("single-field entries")
        << QStringList{"mountPoints=//127.0.0.1:1/ONE, //127.0.0.1:1/TWO"};
  }
  void nothingToRetrieve() {
    QFETCH(QStringList, mountPoints);
    kvtWriteConfig(QStringList{"logFile=${HOME}/kvt.log", "waitTime=2"} + mountPoints);
    QProcess kvt;
    startKvt(kvt);
    QVERIFY(kvt.waitForFinished(15000));
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kvt.exitCode(), 0);
    QCOMPARE(logMessages(), QStringList{"============ Start KVT ============"});
  }

  // Three entries, the first with a single field: the two threads are numbered 1 and 2,
  // which shows in the names of the two equal mountpoints (SAME and SAM1; with 0 and 1
  // both would be SAME). Both are refused at once, and the run ends by itself.
  void refusedStreamsEndTheRun() {
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::unauthorized(), true));
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(caster.port());
    kvtWriteConfig({"logFile=" + logPath(), "waitTime=2",
                    "mountPoints=//" + hostPort + "/SAME, //u:p@" + hostPort +
                        "/SAME RTCM_3.0 50.09 8.66 no, //" + hostPort +
                        "/SAME RTCM_3.0 50.09 8.66 no"});
    QProcess kvt;
    startKvt(kvt);
    QVERIFY(kvt.waitForFinished(20000));
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kvt.exitCode(), 0);

    const QStringList log = logMessages();
    QCOMPARE(log.value(0), QStringLiteral("============ Start KVT ============"));
    QVERIFY2(indexOfPrefix(log, "SAME: Caster Response: HTTP/1.0 401 Unauthorized") > 0,
             qPrintable(log.join('\n')));
    QVERIFY2(indexOfPrefix(log, "SAM1: Caster Response: HTTP/1.0 401 Unauthorized") > 0,
             qPrintable(log.join('\n')));
    const int one = log.indexOf("Mountpoint size 1");
    const int none = log.indexOf("Mountpoint size 0");
    QVERIFY(one > 0);
    QVERIFY(none > one);
    QCOMPARE(log.value(none + 1), QStringLiteral("kvtCaster:: last get thread terminated"));

    // Two stream requests, the first with the first entry's account.
    int streamRequests = 0;
    for (const QByteArray& request : caster.requests()) {
      if (request.startsWith("GET /SAME HTTP/1.0\r\n")) {
        ++streamRequests;
      }
    }
    QCOMPARE(streamRequests, 2);
  }

  // One refused stream of two does not end the run.
  void oneLiveStreamKeepsTheRun() {
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::unauthorized(), true));
    caster.setReply("/LIVE", FakeReply::send(FakeCaster::icyOk()));  // accepted, then silent
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(caster.port());
    kvtWriteConfig({"logFile=" + logPath(),
                    "mountPoints=//" + hostPort + "/DENIED RTCM_3.0 0 0 no, //" + hostPort +
                        "/LIVE RTCM_3.0 0 0 no"});
    QProcess kvt;
    startKvt(kvt);
    QTRY_VERIFY_WITH_TIMEOUT(logMessages().contains("Mountpoint size 1"), 15000);
    QVERIFY(!kvt.waitForFinished(1500));
    QVERIFY(!logMessages().contains("kvtCaster:: last get thread terminated"));
    kvt.kill();
    kvt.waitForFinished();
  }
};

QTEST_GUILESS_MAIN(tst_nowindow)
#include "tst_nowindow.moc"
