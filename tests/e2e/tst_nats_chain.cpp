// Collectors and a merger over a real three-node NATS JetStream cluster: two collectors pull
// the same two mountpoints, one merger writes the synchronized ASCII file, and a single
// process on the same streams writes the reference. Along the run a collector is killed,
// the merger is killed and started again, one NATS node is killed and started again, and
// the whole cluster goes away for a while. The merger's file must hold every epoch of the
// reference, each once, with the same records.
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/natscluster.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cmath>
#include <map>

namespace {

// kvt in a HOME of its own, so that every process has its own configuration.
struct Kvt {
  QString home;
  QProcess process;

  void configure(const QStringList& lines) {
    QDir().mkpath(home + "/.config/ORVEL");
    QFile f(home + "/.config/ORVEL/ORVEL_NTRIP_Client.conf");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write("[General]\n" + lines.join('\n').toUtf8() + "\n");
  }
  void start() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(home + "/stdio.txt", QIODevice::Append);
    process.start(kvtBinaryPath(), {"-nw"});
    QVERIFY(process.waitForStarted(5000));
  }
  void kill() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  void stop() {
    if (process.state() != QProcess::NotRunning) {
      process.terminate();
      if (!process.waitForFinished(5000)) kill();
    }
  }
  QString log() const {
    QFile f(home + "/kvt.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
  }
  // Epochs by whole GPS second, each epoch's lines sorted; false when an epoch is there twice.
  bool epochs(std::map<qint64, QList<QByteArray>>& out) const {
    out.clear();
    QList<QList<QByteArray>> list;
    if (!readAsciiFile(home + "/out.txt", list, AsciiFraming::WhileWritten)) return false;
    for (const QList<QByteArray>& e : list) {
      const QList<QByteArray> f = e.first().simplified().split(' ');
      const qint64 second = f[2].toLongLong() * 604800 + std::llround(f[3].toDouble());
      if (out.count(second)) return false;
      out[second] = sortedLines(e);
    }
    return true;
  }
  qint64 lastEpoch() const {
    std::map<qint64, QList<QByteArray>> e;
    return epochs(e) && !e.empty() ? e.rbegin()->first : 0;
  }
};

// GET path from the status endpoint on 127.0.0.1:port; the body, empty when none came.
QByteArray httpGet(int port, const QByteArray& path) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, quint16(port));
  if (!s.waitForConnected(3000)) return {};
  s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  QByteArray reply;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 5000 && s.state() == QAbstractSocket::ConnectedState) {
    if (s.waitForReadyRead(200)) reply += s.readAll();
  }
  reply += s.readAll();
  const qsizetype body = reply.indexOf("\r\n\r\n");
  return body < 0 ? QByteArray() : reply.mid(body + 4);
}

// The value of an unlabelled metric, -1 when it is not there.
double metric(const QByteArray& text, const QByteArray& name) {
  for (const QByteArray& line : text.split('\n')) {
    if (line.startsWith(name + ' ')) return line.mid(name.size() + 1).toDouble();
  }
  return -1;
}

}  // namespace

class tst_nats_chain : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(replayBinary()).isExecutable(), qPrintable(replayBinary()));
    if (natsServerProgram().isEmpty()) {
      if (qgetenv("CI") == "true") QFAIL("nats-server (Debian package nats-server) is not installed");
      QSKIP("nats-server is not installed");
    }
  }

  void faultsLoseAndRepeatNothing() {
    KVT_REQUIRE_PROGRAM(str2str, "str2str", "rtklib");
    if (nearGpsWeekEnd(gpsSecondsNow())) QSKIP("too close to the GPS week end");
    KVT_REQUIRE_DATA(recording, "rtcm3/testglo.rtcm3");
    const QString root = QDir::homePath();

    NatsCluster cluster(3, root + "/nats");
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));

    // One upstream connection per mountpoint, relayed by str2str, so that every kvt gets the
    // same bytes at the same time.
    QProcess replay;
    const int replayPort = startReplay(replay, {"ONE=" + recording, "TWO=" + recording});
    QVERIFY(replayPort > 0);
    QProcess relayOne, relayTwo;
    const int portOne = FakeCaster::freePort(), portTwo = FakeCaster::freePort();
    QVERIFY(startRelay(relayOne, str2str, replayPort, "ONE", portOne, "ONE"));
    QVERIFY(startRelay(relayTwo, str2str, replayPort, "TWO", portTwo, "TWO"));
    const QString streams = QStringLiteral("mountPoints=//127.0.0.1:%1/ONE RTCM_3.0 50.1 8.7 no, "
                                           "//127.0.0.1:%2/TWO RTCM_3.0 50.1 8.7 no")
                                .arg(portOne)
                                .arg(portTwo);
    const QStringList common{"logFile=${HOME}/kvt.log", "waitTime=2", "natsServers=" + cluster.urls(),
                             "natsStream=KVT", "natsReplicas=3", "natsDurable=merger", "natsHold=2"};

    Kvt a, b, merger, reference;
    a.home = root + "/a";
    b.home = root + "/b";
    merger.home = root + "/m";
    reference.home = root + "/r";
    const int statusB = FakeCaster::freePort(), statusMerger = FakeCaster::freePort();
    a.configure(common + QStringList{"natsRole=collector", streams});
    b.configure(common + QStringList{"natsRole=collector", streams, "statusPort=" + QString::number(statusB)});
    merger.configure(common + QStringList{"natsRole=merger", "outFile=${HOME}/out.txt",
                                          "statusPort=" + QString::number(statusMerger)});
    reference.configure({"logFile=${HOME}/kvt.log", "waitTime=2", "outFile=${HOME}/out.txt", streams});
    for (Kvt* k : {&reference, &a, &b, &merger}) k->start();
    const auto dump = [&] {
      return QString("merger:\n%1\ncollector a:\n%2\ncollector b:\n%3\nreference:\n%4")
          .arg(merger.log(), a.log(), b.log(), reference.log());
    };

    // Both outputs flowing.
    QVERIFY2(QTest::qWaitFor([&] { return merger.lastEpoch() > 0 && reference.lastEpoch() > 0; }, 40000),
             qPrintable(dump()));
    const auto mergerPasses = [&](qint64 second, int ms) {
      return QTest::qWaitFor([&] { return merger.lastEpoch() >= second; }, ms);
    };

    // A collector dies; the other one pulls the same mountpoints.
    QTest::qWait(2000);
    a.kill();
    QTest::qWait(3000);

    // The merger dies and comes back.
    merger.kill();
    QTest::qWait(2000);
    merger.start();
    QVERIFY2(mergerPasses(reference.lastEpoch() + 2, 30000), qPrintable(dump()));

    // One node of the cluster dies and comes back.
    cluster.kill(0);
    QTest::qWait(2000);
    QVERIFY(cluster.restart(0));
    QVERIFY2(mergerPasses(reference.lastEpoch() + 2, 30000), qPrintable(dump()));

    // The whole cluster goes away for a while.
    cluster.killAll();
    QTest::qWait(6000);
    QVERIFY(cluster.start(30000));
    QVERIFY2(mergerPasses(reference.lastEpoch() + 3, 40000), qPrintable(dump()));

    // Both roles show their NATS side on the status endpoint.
    const QByteArray collectorMetrics = httpGet(statusB, "/metrics");
    QVERIFY2(metric(collectorMetrics, "kvt_nats_connected") == 1, collectorMetrics.constData());
    QVERIFY2(metric(collectorMetrics, "kvt_nats_published_records_total") > 0, collectorMetrics.constData());
    QVERIFY2(metric(collectorMetrics, "kvt_nats_lost_records_total") == 0, collectorMetrics.constData());
    const QByteArray mergerMetrics = httpGet(statusMerger, "/metrics");
    QVERIFY2(metric(mergerMetrics, "kvt_nats_consumed_records_total") > 0, mergerMetrics.constData());
    QVERIFY2(metric(mergerMetrics, "kvt_nats_acknowledged_records_total") > 0, mergerMetrics.constData());
    QVERIFY2(metric(mergerMetrics, "kvt_epochs_released_total") > 0, mergerMetrics.constData());
    QVERIFY(httpGet(statusMerger, "/status").contains("\"role\": \"merger\""));

    for (Kvt* k : {&merger, &b, &reference}) k->stop();
    for (QProcess* p : {&relayOne, &relayTwo, &replay}) {
      p->kill();
      p->waitForFinished();
    }

    std::map<qint64, QList<QByteArray>> got, expected;
    QVERIFY2(merger.epochs(got), "an epoch is in the merger's file twice");
    QVERIFY(reference.epochs(expected));
    QVERIFY(!got.empty() && !expected.empty());
    // From a few seconds after both began to the end of the shorter one.
    const qint64 from = qMax(got.begin()->first, expected.begin()->first) + 3;
    const qint64 to = qMin(got.rbegin()->first, expected.rbegin()->first) - 1;
    QVERIFY2(to - from > 20, qPrintable(dump()));
    int compared = 0;
    for (auto it = expected.lower_bound(from); it != expected.end() && it->first <= to; ++it) {
      QVERIFY2(got.count(it->first), qPrintable(QString("epoch %1 missing\n").arg(it->first) + dump()));
      QCOMPARE(got[it->first], it->second);
      ++compared;
    }
    for (auto it = got.lower_bound(from); it != got.end() && it->first <= to; ++it) {
      QVERIFY2(expected.count(it->first), qPrintable(QString("epoch %1 extra").arg(it->first)));
    }
    QVERIFY(compared > 20);
    const QString mergerLog = merger.log();
    QVERIFY2(mergerLog.contains("NATS: disconnected") && mergerLog.contains("NATS: reconnected to"),
             qPrintable(mergerLog));
    QVERIFY2(b.log().contains("NATS: reconnected to"), qPrintable(b.log()));
  }
};

QTEST_GUILESS_MAIN(tst_nats_chain)
#include "tst_nats_chain.moc"
