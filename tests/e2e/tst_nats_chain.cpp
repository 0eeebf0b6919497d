// Collectors and a merger over a real three-node NATS JetStream cluster: two collectors pull
// the same two mountpoints, one merger writes the synchronized ASCII file, a second merger
// (a consumer of its own) only the binary port, and a single process on the same streams
// writes the reference. Along the run a collector is killed, both mergers are killed and
// started again, one NATS node is killed and started again, and the whole cluster goes away
// three times back to back, for 10, 20 and 6 s. The merger's file must hold every epoch of the
// reference from its first, each once, with the same records, but for records its log says it
// lost; the binary port must send no epoch twice across the restart. The reference stops
// first and the merger is compared while it still runs, so that a record late for its epoch
// has reached it (and been said lost) rather than being on its way when the merger stops.
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/natscluster.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cstdio>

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

// The whole-second epochs of the whole epochs in the bytes of a binary port ('A', 'B' and a
// record for each record, 'C'); a cut epoch at the end is left out.
QList<qint64> binaryEpochs(const QByteArray& bytes) {
  QList<qint64> out;
  qsizetype i = 0;
  while (i < bytes.size() && bytes.at(i) == 'A') {
    qsizetype j = i + 1;
    qint64 second = -1;
    while (j + 1 + qsizetype(sizeof(Observation)) <= bytes.size() && bytes.at(j) == 'B') {
      Observation obs;
      std::memcpy(static_cast<void*>(&obs), bytes.constData() + j + 1, sizeof(Observation));
      second = obs.wholeSecondEpoch();
      j += 1 + qsizetype(sizeof(Observation));
    }
    if (j >= bytes.size() || bytes.at(j) != 'C' || second < 0) break;
    out.append(second);
    i = j + 1;
  }
  return out;
}

// Whether the bytes of a binary port hold a record of that station, satellite ("G03") and
// whole-second epoch: a record missing in one merger's file and present in the other's came
// through the bus, and the first merger lost it.
bool binaryHas(const QByteArray& bytes, const QByteArray& station, const QByteArray& sat, qint64 second) {
  qsizetype i = 0;
  while ((i = bytes.indexOf('B', i)) >= 0 && i + 1 + qsizetype(sizeof(Observation)) <= bytes.size()) {
    Observation obs;
    std::memcpy(static_cast<void*>(&obs), bytes.constData() + i + 1, sizeof(Observation));
    if (station == obs.StatID && sat.size() == 3 && obs.satSys == sat[0] && obs.satNum == sat.mid(1).toInt() &&
        obs.wholeSecondEpoch() == second) {
      return true;
    }
    ++i;
  }
  return false;
}

// The records a merger's log says it lost, by epochs: "NATS: N records of epochs S1 to S2 of
// week W came after the epoch was released and never was filed: lost".
struct LostRecords {
  struct Range {
    qint64 first, last, count;
  };
  QList<Range> ranges;
  qint64 total = 0;
  // The line that names epoch e, -1 when none does.
  qsizetype lineFor(qint64 e) const {
    for (qsizetype i = 0; i < ranges.size(); ++i) {
      if (e >= ranges[i].first && e <= ranges[i].last) return i;
    }
    return -1;
  }
};
LostRecords namedLost(const QString& log) {
  LostRecords out;
  static const QRegularExpression line(
      QStringLiteral("NATS: (\\d+) records? of epochs? (\\d+)(?: of week (\\d+))?(?: to (\\d+))? of week (\\d+) "
                     "came after the epoch was released and never was filed: lost"));
  auto it = line.globalMatch(log);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    const qint64 lastWeek = m.captured(5).toLongLong();
    const qint64 firstWeek = m.captured(3).isEmpty() ? lastWeek : m.captured(3).toLongLong();
    const qint64 first = firstWeek * 604800 + m.captured(2).toLongLong();
    const qint64 last = m.captured(4).isEmpty() ? first : lastWeek * 604800 + m.captured(4).toLongLong();
    out.ranges.append({first, last, m.captured(1).toLongLong()});
    out.total += m.captured(1).toLongLong();
  }
  return out;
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

    Kvt a, b, merger, portMerger, reference;
    a.home = root + "/a";
    b.home = root + "/b";
    merger.home = root + "/m";
    portMerger.home = root + "/p";
    reference.home = root + "/r";
    const int statusB = FakeCaster::freePort(), statusMerger = FakeCaster::freePort();
    a.configure(common + QStringList{"natsRole=collector", streams});
    b.configure(common + QStringList{"natsRole=collector", streams, "statusPort=" + QString::number(statusB)});
    merger.configure(common + QStringList{"natsRole=merger", "outFile=${HOME}/out.txt",
                                          "statusPort=" + QString::number(statusMerger)});
    const int outPort = FakeCaster::freePort();
    portMerger.configure(common + QStringList{"natsRole=merger", "natsDurable=portMerger",
                                              "outPort=" + QString::number(outPort)});
    // The reference releases an epoch by the clock: a station of it that falls behind by more
    // than waitTime (its reading thread not scheduled for a while on a busy machine) loses that
    // station-epoch, and the comparison would blame the merger for the reference's gap. Its
    // waitTime is longer than any such stall; it runs referenceLag seconds behind the merger.
    constexpr int referenceLag = 8;
    reference.configure({"logFile=${HOME}/kvt.log", QStringLiteral("waitTime=%1").arg(2 + referenceLag),
                         "outFile=${HOME}/out.txt", streams});
    // The collectors first: every epoch the reference has, they have too (the reference's first
    // ones may lack a station that it reached a little later).
    for (Kvt* k : {&a, &b, &merger, &portMerger}) k->start();
    QTest::qWait(1000);
    reference.start();
    const auto dump = [&] {
      return QString("merger:\n%1\ncollector a:\n%2\ncollector b:\n%3\nreference:\n%4\nport merger:\n%5")
          .arg(merger.log(), a.log(), b.log(), reference.log(), portMerger.log());
    };
    // The port merger's epochs, read as they come, before and after its restart.
    QByteArray portBytes[2];
    QTcpSocket portClient;
    int portRun = 0;
    connect(&portClient, &QTcpSocket::readyRead, this, [&] { portBytes[portRun] += portClient.readAll(); });
    const auto connectPort = [&] {
      return QTest::qWaitFor([&] {
        portClient.abort();
        portClient.connectToHost(QHostAddress::LocalHost, quint16(outPort));
        return portClient.waitForConnected(200);
      }, 10000);
    };
    QVERIFY2(connectPort(), qPrintable(dump()));

    // Both outputs flowing.
    QVERIFY2(QTest::qWaitFor([&] { return merger.lastEpoch() > 0; }, 40000), qPrintable(dump()));
    // The merger gets `ahead` epochs past the newest one the reference has released so far (as
    // far as it would be with the same waitTime).
    const auto mergerPasses = [&](qint64 ahead, int ms) {
      const qint64 second = reference.lastEpoch() + referenceLag + ahead;
      return QTest::qWaitFor([&] { return merger.lastEpoch() >= second; }, ms);
    };

    // A collector dies; the other one pulls the same mountpoints.
    QTest::qWait(2000);
    a.kill();
    QTest::qWait(3000);

    // The mergers die and come back.
    merger.kill();
    portMerger.kill();
    QTest::qWait(2000);
    merger.start();
    portMerger.start();
    portBytes[0] += portClient.readAll();
    portRun = 1;
    QVERIFY2(connectPort(), qPrintable(dump()));
    QVERIFY2(QTest::qWaitFor([&] { return reference.lastEpoch() > 0; }, 20000), qPrintable(dump()));
    QVERIFY2(mergerPasses(2, 30000), qPrintable(dump()));

    // One node of the cluster dies and comes back.
    cluster.kill(0);
    QTest::qWait(2000);
    QVERIFY(cluster.restart(0));
    QVERIFY2(mergerPasses(2, 30000), qPrintable(dump()));

    // The whole cluster goes away three times back to back, for 10, 20 and 6 s, with a few
    // seconds between (its lease bucket, kept in memory, with it): the collector's buffer
    // carries the records of each outage, sent while the next one begins.
    // A cluster killed again and again takes its time on a busy machine until JetStream is
    // whole again (its leaders elected anew): what its nodes said shows why, should it not.
    const auto clusterLogs = [&cluster] {
      QString text;
      for (int i = 0; i < 3; ++i) text += QStringLiteral("node %1:\n").arg(i) + cluster.log(i).right(3000);
      return text;
    };
    const qint64 outageFrom = merger.lastEpoch();
    cluster.killAll();
    QTest::qWait(10000);
    QVERIFY2(cluster.start(90000), qPrintable(clusterLogs()));
    QTest::qWait(2000);
    cluster.killAll();
    QTest::qWait(20000);
    const QByteArray buffering = httpGet(statusB, "/metrics");
    QVERIFY2(metric(buffering, "kvt_nats_connected") == 0, buffering.constData());
    QVERIFY2(metric(buffering, "kvt_nats_buffered_records") > 0, buffering.constData());
    QVERIFY2(cluster.start(90000), qPrintable(clusterLogs()));
    QTest::qWait(4000);
    cluster.killAll();
    QTest::qWait(6000);
    QVERIFY2(cluster.start(90000), qPrintable(clusterLogs()));
    const qint64 outageTo = gpsSecondsNow();
    QVERIFY2(mergerPasses(3, 60000), qPrintable(dump()));

    // Both roles show their NATS side on the status endpoint.
    const QByteArray collectorMetrics = httpGet(statusB, "/metrics");
    QVERIFY2(metric(collectorMetrics, "kvt_nats_connected") == 1, collectorMetrics.constData());
    QVERIFY2(metric(collectorMetrics, "kvt_nats_published_records_total") > 0, collectorMetrics.constData());
    QVERIFY2(metric(collectorMetrics, "kvt_nats_lost_records_total") == 0, collectorMetrics.constData());
    const QByteArray mergerMetrics = httpGet(statusMerger, "/metrics");
    QVERIFY2(metric(mergerMetrics, "kvt_nats_consumed_records_total") > 0, mergerMetrics.constData());
    QVERIFY2(metric(mergerMetrics, "kvt_nats_acknowledged_records_total") > 0, mergerMetrics.constData());
    QVERIFY2(metric(mergerMetrics, "kvt_epochs_released_total") > 0, mergerMetrics.constData());
    // Every record that came too late for its epoch is said lost, each one (the counter is the
    // running merger's: the lines since its start).
    const auto sinceStart = [](const QString& log) { return log.mid(log.lastIndexOf("============ Start KVT")); };
    QTRY_VERIFY2_WITH_TIMEOUT(metric(httpGet(statusMerger, "/metrics"), "kvt_nats_late_records_total") ==
                                  namedLost(sinceStart(merger.log())).total,
                              qPrintable(merger.log()), 5000);
    QVERIFY(httpGet(statusMerger, "/status").contains("\"role\": \"merger\""));
    // The compared epochs reach past the outages (the reference reads ahead of the merger).
    QVERIFY2(QTest::qWaitFor([&] { return merger.lastEpoch() > outageTo + 4; }, 30000), qPrintable(dump()));

    // The reference stops first: its file then holds every record it read, while the merger
    // and the collector go on, so that a record of a compared epoch that was still on its way
    // (a stream lagging behind the other on a busy machine) reaches the merger, which files it
    // or says it lost. Compared are the epochs up to a few seconds before the reference's last
    // one: the bytes of later ones may have reached the collector and not the reference.
    reference.stop();
    std::map<qint64, QList<QByteArray>> got, expected;
    QVERIFY(reference.epochs(expected));
    QVERIFY(!expected.empty());
    // From the reference's first epoch (a merger that lost the beginning of its file shows).
    const qint64 from = expected.begin()->first;
    const qint64 to = expected.rbegin()->first - 3;
    QVERIFY2(to - from > 20, qPrintable(dump()));
    // Every record of the reference is in the merger's file, or its log says it lost; the
    // merger has nothing else. In the reference's first seconds a station it reached a little
    // after the collectors may be missing: there the merger may have more. Empty when that
    // holds; asked again until it does (a record late for its epoch is said within a second
    // of its coming) or the merger cannot be waiting for anything any more.
    LostRecords lost;
    int compared = 0;
    const auto comparison = [&]() -> QString {
      if (!merger.epochs(got)) return "an epoch is in the merger's file twice";
      if (got.empty() || got.rbegin()->first <= to) return "the merger's file does not reach the compared epochs";
      lost = namedLost(merger.log());
      std::map<size_t, qint64> missingPerLine;  // records missing, by the line that names them
      compared = 0;
      for (auto it = expected.lower_bound(from); it != expected.end() && it->first <= to; ++it) {
        const QList<QByteArray> have = got.count(it->first) ? got[it->first] : QList<QByteArray>();
        for (const QByteArray& line : it->second) {
          if (have.contains(line)) continue;
          const auto named = lost.lineFor(it->first);
          if (named < 0) {
            const QList<QByteArray> f = line.simplified().split(' ');
            const bool viaBus = f.size() > 1 && (binaryHas(portBytes[0], f[0], f[1], it->first) ||
                                                 binaryHas(portBytes[1], f[0], f[1], it->first));
            return QString("epoch %1: record missing and not said lost: %2 (the port merger %3 it)")
                .arg(it->first)
                .arg(QString::fromLatin1(line), viaBus ? "has" : "has not");
          }
          ++missingPerLine[size_t(named)];
        }
        if (it->first > from + 2) {
          for (const QByteArray& line : have) {
            if (!it->second.contains(line)) {
              return QString("epoch %1: record extra: %2").arg(it->first).arg(QString::fromLatin1(line));
            }
          }
        }
        ++compared;
      }
      for (const auto& [line, count] : missingPerLine) {
        if (count > lost.ranges[line].count) {
          return QString("%1 records missing for the line saying %2 lost").arg(count).arg(lost.ranges[line].count);
        }
      }
      for (auto it = got.lower_bound(from); it != got.end() && it->first <= to; ++it) {
        if (!expected.count(it->first)) return QString("epoch %1 extra").arg(it->first);
      }
      return QString();
    };
    QString problem;
    const bool agreed = QTest::qWaitFor([&] { return (problem = comparison()).isEmpty(); }, 20000);
    if (!agreed) {
      // The test's own report cuts long texts: the logs go whole to standard error.
      std::fprintf(stderr, "%s\n%s\n", qPrintable(problem), qPrintable(dump()));
    }
    QVERIFY2(agreed, qPrintable(problem));

    for (Kvt* k : {&merger, &portMerger, &b}) k->stop();
    portBytes[1] += portClient.readAll();
    for (QProcess* p : {&relayOne, &relayTwo, &replay}) {
      p->kill();
      p->waitForFinished();
    }
    // Stopped, the merger's file still holds each epoch once and everything compared.
    problem = comparison();
    if (!problem.isEmpty()) {
      std::fprintf(stderr, "%s\n%s\n", qPrintable(problem), qPrintable(dump()));
    }
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(compared > 20);
    // A cluster killed whole may come back without the stream's last messages and give their
    // numbers to new ones: the mergers make their consumers anew then (said in their logs).
    const int rewinds = int(merger.log().count("is made anew from there") + portMerger.log().count("is made anew from there"));
    qInfo("epochs %lld to %lld compared, the whole cluster down from epoch %lld to %lld, %lld records said lost, "
          "%d consumers made anew after the stream lost its last messages",
          from, to, outageFrom, outageTo, lost.total, rewinds);
    QVERIFY2(from < outageFrom && to > outageTo,
             qPrintable(QString("compared %1 to %2, outages from %3 to %4").arg(from).arg(to).arg(outageFrom).arg(outageTo)));
    // The port merger: each epoch once across its restart, none missing after it.
    const QList<qint64> before = binaryEpochs(portBytes[0]), after = binaryEpochs(portBytes[1]);
    QVERIFY2(!before.isEmpty() && !after.isEmpty(), qPrintable(dump()));
    QVERIFY2(after.first() == before.last() + 1,
             qPrintable(QString("epoch %1 first after the restart, up to %2 before it\n")
                            .arg(after.first())
                            .arg(before.last()) +
                        dump()));
    for (qsizetype i = 1; i < after.size(); ++i) {
      QVERIFY2(after[i] == after[i - 1] + 1, qPrintable(QString("port epoch after %1 missing").arg(after[i - 1])));
    }
    const QString mergerLog = merger.log();
    QVERIFY2(mergerLog.contains("NATS: disconnected") && mergerLog.contains("NATS: reconnected to"),
             qPrintable(mergerLog));
    // The collector says the outage and loses nothing of it.
    const QString collectorLog = b.log();
    QVERIFY2(collectorLog.contains("NATS: disconnected") && collectorLog.contains("NATS: reconnected to"),
             qPrintable(collectorLog));
    QVERIFY2(!collectorLog.contains("lost"), qPrintable(collectorLog));
    // Copies of filed records are not taken for records too late for their epoch, and every
    // record too late is known for what it is.
    for (const Kvt* k : {&merger, &portMerger}) {
      const QString log = k->log();
      const bool known = !log.contains("whether filed before is not known") && !log.contains("were never delivered again");
      if (!known) {
        std::fprintf(stderr, "%s\n", qPrintable(log));  // whole: the test's own report cuts it
      }
      QVERIFY2(!log.contains("whether filed before is not known"), "a record too late for its epoch, not known as such");
      QVERIFY2(!log.contains("were never delivered again"), "records skipped in the delivery never came");
    }
  }
};

QTEST_GUILESS_MAIN(tst_nats_chain)
#include "tst_nats_chain.moc"
