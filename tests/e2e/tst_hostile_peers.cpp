// "kvt -nw" with a healthy stream (kvt-replay, RINEX on) beside one misbehaving peer per
// case: a caster, a skeleton host or a proxy that drips, floods, answers wrongly or drops
// at once. For every case the healthy stream delivers every epoch to the ASCII file, the
// binary port and its RINEX file, the process's memory stays bounded, the misbehaving
// stream leaves its log line, and the process stops at once. The cases run side by side,
// each with its own HOME, kvt process and fake peers, and with kvt's network time-outs cut
// to 3 s (KVT_TEST_TIMEOUT_CAP_MS), so the whole table takes some 15 s.

#include "core/kvtconst.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rinexobs.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int minHealthyEpochs = 8;
constexpr int minRunMs = 13000;        // long enough for the drop-at-once case to show its pauses
constexpr int maxRunMs = 45000;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow and allocator add to every process; its quarantine of freed
// memory is kept small below.
constexpr qint64 maxRssKiB = 320 * 1024;
#else
constexpr qint64 maxRssKiB = 160 * 1024;
#endif
constexpr int timeoutCapMs = 3000;

// A stream of 30 epochs of two GPS satellites, 100 s to 71 s old: recent enough for kvt's
// clock check, old enough never to move the synchronizer's newest epoch past the healthy one's.
QByteArray recentRtcm3() {
  const qint64 now = gpsSecondsNow();
  QByteArray bytes;
  for (int e = 0; e < 30; ++e) {
    const qint64 t = now - 100 + e;
    const unsigned towMs = unsigned(t % 604800) * 1000u;
    bytes += rtcm3enc::message(1004, towMs, false,
                               {rtcm3enc::gpsSat(5, 21000000.0 + e, 0.5, 160), rtcm3enc::gpsSat(7, 22000000.0 + e, 0.5, 170)});
  }
  return bytes;
}

QByteArray sourceTableHead() {
  const QByteArray empty = FakeCaster::sourceTable({});
  return empty.left(empty.indexOf("ENDSOURCETABLE"));
}

// One case: its peers, its kvt and what it saw.
struct Run {
  QString name;
  QByteArray expectedLog;  // a text the log must contain
  std::function<bool(const Run&)> extraCheck;  // more of what the case must show, with its reason in why

  QTemporaryDir home;
  FakeCaster caster;  // the misbehaving stream's caster (or the proxy)
  FakeCaster web;     // its skeleton host
  QProcess kvt;
  QTcpSocket client;
  QByteArray binary;
  qint64 maxRss = 0;
  qint64 stopMs = -1;
  mutable QString why;

  QString path(const QString& name) const { return home.path() + QLatin1Char('/') + name; }
  QByteArray log() const {
    QFile f(path(QStringLiteral("kvt.log")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

qint64 rssKiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) {
    return 0;
  }
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) {
      return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
  }
  return 0;
}

void writeConfig(const Run& run, const QStringList& lines) {
  const QString dir = run.path(QStringLiteral(".config/ORVEL"));
  QDir().mkpath(dir);
  QFile file(dir + QStringLiteral("/ORVEL_NTRIP_Client.conf"));
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("[General]\n");
  for (const QString& line : lines) {
    file.write(line.toUtf8() + '\n');
  }
}

// The healthy stream's epochs (GPS seconds) in the order of the ASCII file.
QList<qint64> healthyAsciiEpochs(const QString& path) {
  QList<QList<QByteArray>> epochs;
  readAsciiFile(path, epochs, AsciiFraming::WhileWritten);
  QList<qint64> out;
  for (const QList<QByteArray>& epoch : std::as_const(epochs)) {
    for (const QByteArray& line : epoch) {
      const QList<QByteArray> f = line.simplified().split(' ');
      if (f.value(0) == "HEAL" && f.size() > 3) {
        out.append(qint64(f[2].toInt()) * 604800 + qRound64(f[3].toDouble()));
        break;
      }
    }
  }
  return out;
}

// The healthy stream's epochs among the record images of the binary port.
QSet<qint64> healthyBinaryEpochs(const QByteArray& bytes) {
  QSet<qint64> out;
  int i = bytes.indexOf('A');
  while (i >= 0 && i < bytes.size()) {
    if (bytes.at(i) == 'B' && i + 1 + int(sizeof(Observation)) <= bytes.size()) {
      Observation obs;
      std::memcpy(static_cast<void*>(&obs), bytes.constData() + i + 1, sizeof(Observation));
      if (QByteArray(obs.StatID) == "HEAL") {
        out.insert(qint64(obs.GPSWeek) * 604800 + qRound64(obs.GPSWeeks));
      }
      i += 1 + int(sizeof(Observation));
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

class tst_hostile_peers : public QObject {
  Q_OBJECT

private slots:
  void healthyStreamBesideEachMisbehavingPeer() {
    if (nearGpsWeekEnd(gpsSecondsNow() + 60)) {
      QSKIP("too close to the end of a GPS week for streams re-timed to the clock");
    }
    KVT_REQUIRE_DATA(recording, "rtcm3/testglo.rtcm3");
    QProcess replay;
    const int replayPort = startReplay(replay, {QStringLiteral("HEAL=") + recording});
    QVERIFY2(replayPort > 0, "kvt-replay did not start");
    const QString healthy = QStringLiteral("//127.0.0.1:%1/HEAL RTCM_3.0 50.0 8.0 no").arg(replayPort);
    const QByteArray stream = recentRtcm3();
    const QByteArray strLine = FakeCaster::strRecord(QStringLiteral("EVIL0")).toLatin1() + "\r\n";

    // Name, set-up of the peers (returns the misbehaving stream's entry, then further
    // settings), the text its log must hold.
    struct Row {
      const char* name;
      std::function<QStringList(Run&)> setUp;
      std::function<QByteArray(Run&)> log;
      int capMs = timeoutCapMs;  // what kvt's longer time-outs are cut to
    };
    // The misbehaving stream's entry; its caster is named "localhost", so that its source
    // table is cached apart from the healthy caster's on 127.0.0.1.
    const auto evil = [](Run& r, const QString& mount = QStringLiteral("EVIL0")) {
      return QStringLiteral("//localhost:%1/%2 RTCM_3.0 50.0 8.0 no").arg(r.caster.port()).arg(mount);
    };
    const auto tableProblem = [](const char* what) {
      return [what](Run& r) {
        return "EVIL0: Source table: table of localhost:" + QByteArray::number(r.caster.port()) + ": " + what;
      };
    };
    const auto skeletonCase = [&](const FakeReply& reply) {
      return [&, reply](Run& r) {
        const QString skl = QStringLiteral("http://127.0.0.1:%1/skl").arg(r.web.port());
        r.caster.setReply(QStringLiteral("/"),
                          FakeReply::send(FakeCaster::sourceTable({FakeCaster::strRecord(QStringLiteral("EVIL0"), QStringLiteral("RTCM 3.0"), QStringLiteral("NETX")),
                                                                   FakeCaster::netRecord(QStringLiteral("NETX"), QStringLiteral("http://reg/"), skl)})));
        r.caster.setReply(QStringLiteral("/EVIL0"), FakeReply::drip(FakeCaster::icyOk(stream), 2));
        r.web.setReply(QStringLiteral("/skl/evil.skl"), reply);
        return QStringList{evil(r)};
      };
    };
    const auto skeletonProblem = [](const char* what) {
      return [what](Run& r) {
        return "EVIL0: RINEX skeleton http://127.0.0.1:" + QByteArray::number(r.web.port()) + "/skl/evil.skl: " + what;
      };
    };
    const std::vector<Row> rows{
        {"a dripped endless source table after a 401",
         [&](Run& r) {
           r.caster.setReply(QStringLiteral("/EVIL0"), FakeReply::send(FakeCaster::unauthorized(), true));
           r.caster.setReply(QStringLiteral("/"), FakeReply::send(sourceTableHead()).streamed(strLine, 5));
           return QStringList{evil(r)};
         },
         tableProblem("no complete reply within 60 s")},
        {"a table request answered by a stream",
         [&](Run& r) {
           r.caster.setReply(QStringLiteral("/EVIL0"), FakeReply::send(FakeCaster::unauthorized(), true));
           r.caster.setReply(QStringLiteral("/"), FakeReply::send(FakeCaster::icyOk()).streamed(stream, 20));
           return QStringList{evil(r)};
         },
         tableProblem("answered with ICY 200 OK, not a source table")},
        {"a very large table",
         [&](Run& r) {
           r.caster.setReply(QStringLiteral("/EVIL0"), FakeReply::send(FakeCaster::unauthorized(), true));
           r.caster.setReply(QStringLiteral("/"),
                             FakeReply::send(sourceTableHead()).streamed(strLine.repeated(64 * 1024 / strLine.size()), 1));
           return QStringList{evil(r)};
         },
         tableProblem("a reply larger than 16777216 bytes"),
         // The table's deadline must not end the read before its size limit does, even
         // in a slow (sanitizer) build.
         60000},
        {"a skeleton host that sends an endless line",
         skeletonCase(FakeReply::send("HTTP/1.0 200 OK\r\n\r\n").streamed(QByteArray(64 * 1024, 'l'), 1)),
         skeletonProblem("a line longer than 16384 bytes")},
        {"a skeleton host that sends endless lines",
         skeletonCase(FakeReply::send("HTTP/1.0 200 OK\r\n\r\n").streamed(QByteArray(60, 'm') + '\n', 1)),
         skeletonProblem("more than 1000 lines")},
        {"a skeleton host that sends nothing", skeletonCase(FakeReply::silence()), skeletonProblem("no ")},
        {"a proxy that sends endless header lines",
         [&](Run& r) {
           r.caster.setReply(QStringLiteral("/HEAL"), FakeReply::relay(quint16(replayPort)));
           r.caster.setReply(QStringLiteral("/EVIL0"),
                             FakeReply::send("HTTP/1.0 200 OK\r\n").streamed("X-Pad: " + QByteArray(60000, 'p') + "\r\n", 1));
           return QStringList{evil(r), QStringLiteral("proxyHost=127.0.0.1"),
                              QStringLiteral("proxyPort=%1").arg(r.caster.port())};
         },
         [](Run&) { return QByteArray("EVIL0: Wrong Caster Response: a line longer than 16384 bytes"); }},
        {"a caster that accepts and drops at once",
         [&](Run& r) {
           r.caster.setReply(QStringLiteral("/EVIL0"), FakeReply::drop(FakeCaster::icyOk(stream), 40));
           return QStringList{evil(r)};
         },
         [](Run&) { return QByteArray("EVIL0: Socket not connected, reconnecting"); }},
        {"control characters in a mountpoint",
         [&](Run& r) {
           r.caster.setReply(QStringLiteral("/a%00b%0Ac"), FakeReply::drip(FakeCaster::icyOk(stream), 2));
           return QStringList{evil(r, QStringLiteral("a%00b%0Ac"))};
         },
         [](Run&) { return QByteArray("a\\x00b\\x0ac: Get Data in RTCM 3.0 format"); }},
    };

    std::vector<std::unique_ptr<Run>> runs;
    for (const Row& row : rows) {
      auto run = std::make_unique<Run>();
      run->name = QString::fromLatin1(row.name);
      QVERIFY(run->home.isValid());
      QStringList settings = row.setUp(*run);
      settings[0] = QStringLiteral("mountPoints=") + healthy + QStringLiteral(", ") + settings[0];
      const int outPort = FakeCaster::freePort();
      settings << QStringLiteral("logFile=${HOME}/kvt.log") << QStringLiteral("outFile=${HOME}/out.txt")
               << QStringLiteral("outPort=%1").arg(outPort) << QStringLiteral("rnxPath=${HOME}/rinex")
               << QStringLiteral("rnxIntr=1 day") << QStringLiteral("waitTime=2");
      writeConfig(*run, settings);
      run->expectedLog = row.log(*run);

      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("HOME"), run->home.path());
      env.insert(QStringLiteral("KVT_TEST_TIMEOUT_CAP_MS"), QString::number(row.capMs));
      const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
      env.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("quarantine_size_mb=4"));
      env.remove(QStringLiteral("DISPLAY"));
      env.remove(QStringLiteral("WAYLAND_DISPLAY"));
      run->kvt.setProcessEnvironment(env);
      run->kvt.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      run->kvt.start(kvtBinaryPath(), {QStringLiteral("-nw")});
      QVERIFY2(run->kvt.waitForStarted(5000), qPrintable(run->name));
      run->client.setProperty("port", outPort);
      runs.push_back(std::move(run));
    }

    // Every case runs until its healthy stream has delivered enough epochs and its
    // misbehaving peer has left its line in the log.
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
      bool allDone = elapsed.elapsed() >= minRunMs;
      for (auto& run : runs) {
        if (run->client.state() != QAbstractSocket::ConnectedState) {
          run->client.abort();
          run->client.connectToHost(QHostAddress::LocalHost, quint16(run->client.property("port").toInt()));
          run->client.waitForConnected(100);
        }
        run->binary += run->client.readAll();
        run->maxRss = qMax(run->maxRss, rssKiB(run->kvt.processId()));
        const bool done = healthyAsciiEpochs(run->path(QStringLiteral("out.txt"))).size() >= minHealthyEpochs &&
                          run->log().contains(run->expectedLog);
        allDone = allDone && done;
      }
      if (allDone || elapsed.elapsed() > maxRunMs) {
        break;
      }
      QTest::qWait(200);
    }

    // Stopped together: each process ends well within a second of its stop request.
    for (auto& run : runs) {
      run->binary += run->client.readAll();
      run->maxRss = qMax(run->maxRss, rssKiB(run->kvt.processId()));
      QElapsedTimer stop;
      stop.start();
      run->kvt.terminate();
      if (run->kvt.waitForFinished(3000)) {
        run->stopMs = stop.elapsed();
      } else {
        run->kvt.kill();
        run->kvt.waitForFinished(3000);
      }
      // The stop releases the epochs still held back: read them until kvt has closed.
      run->binary += run->client.readAll();
      while (run->client.state() == QAbstractSocket::ConnectedState && run->client.waitForReadyRead(2000)) {
        run->binary += run->client.readAll();
      }
    }
    replay.terminate();
    replay.waitForFinished(3000);

    for (auto& run : runs) {
      const QByteArray log = run->log();
      const QByteArray context = run->name.toLatin1() + ":\n" + log.right(3000);
      QVERIFY2(log.contains(run->expectedLog), (context + "\nmissing: " + run->expectedLog).constData());
      QVERIFY2(run->stopMs >= 0 && run->stopMs < 1000,
               qPrintable(run->name + QStringLiteral(": stop took %1 ms").arg(run->stopMs)));
      QVERIFY2(run->maxRss > 0 && run->maxRss < maxRssKiB,
               qPrintable(run->name + QStringLiteral(": resident memory %1 KiB").arg(run->maxRss)));
      QVERIFY2(!log.contains('\0'), context.constData());

      // The healthy stream: consecutive epochs in the ASCII file, each also on the binary
      // port and in its RINEX file (the last one may be cut by the stop).
      const QList<qint64> ascii = healthyAsciiEpochs(run->path(QStringLiteral("out.txt")));
      QVERIFY2(ascii.size() >= minHealthyEpochs, (context + "\nASCII epochs: " + QByteArray::number(ascii.size())).constData());
      for (int i = 1; i < ascii.size(); ++i) {
        QVERIFY2(ascii[i] == ascii[i - 1] + 1, qPrintable(run->name + QStringLiteral(": epoch %1 follows %2").arg(ascii[i]).arg(ascii[i - 1])));
      }
      const QSet<qint64> binary = healthyBinaryEpochs(run->binary);
      // Its observation file (the navigation files of its ephemerides lie beside it).
      const QStringList rinexFiles = QDir(run->path(QStringLiteral("rinex"))).entryList({QStringLiteral("HEAL*O")}, QDir::Files);
      QVERIFY2(rinexFiles.size() == 1, qPrintable(run->name + QStringLiteral(": RINEX files ") + rinexFiles.join(' ')));
      RinexEpochs rinex;
      QString error;
      QVERIFY2(readRinexObs(run->path(QStringLiteral("rinex/")) + rinexFiles.first(), rinex, error), qPrintable(run->name + error));
      QSet<qint64> rinexSeconds;
      for (auto it = rinex.cbegin(); it != rinex.cend(); ++it) {
        rinexSeconds.insert(qRound64(double(it.key().first) / 1000.0));
      }
      for (int i = 0; i + 1 < ascii.size(); ++i) {
        QVERIFY2(binary.contains(ascii[i]), qPrintable(run->name + QStringLiteral(": epoch %1 not on the binary port").arg(ascii[i])));
        QVERIFY2(rinexSeconds.contains(ascii[i]), qPrintable(run->name + QStringLiteral(": epoch %1 not in the RINEX file").arg(ascii[i])));
      }
    }

    // What some cases show beyond their log line.
    for (auto& run : runs) {
      const QStringList files = QDir(run->path(QStringLiteral("rinex"))).entryList(QDir::Files);
      for (const QString& f : files) {
        for (const QChar c : f) {
          QVERIFY2(c.unicode() >= 0x20 && c != QLatin1Char('\\'), qPrintable(run->name + QStringLiteral(": file name ") + f));
        }
      }
      if (run->name.startsWith(QLatin1String("a caster that accepts"))) {
        // Connects at least 10 s apart, and pauses that grow: two or three in the run.
        const int connects = run->caster.connectionCount();
        QVERIFY2(connects >= 2 && connects <= 1 + int(elapsed.elapsed() / 10000) + 1,
                 qPrintable(run->name + QStringLiteral(": %1 connections in %2 ms").arg(connects).arg(elapsed.elapsed())));
      }
      if (run->name.startsWith(QLatin1String("control characters"))) {
        QVERIFY2(files.filter(QRegularExpression(QStringLiteral("^a_x0\\d{3}0\\.\\d\\dO$"))).size() == 1,
                 qPrintable(run->name + QStringLiteral(": RINEX files ") + files.join(' ')));
      }
      if (run->name.startsWith(QLatin1String("a skeleton host"))) {
        // The misbehaving stream's own epochs went into its file under the default header.
        const QStringList evilFiles = files.filter(QRegularExpression(QStringLiteral("^EVIL")));
        QVERIFY2(evilFiles.size() == 1, qPrintable(run->name + QStringLiteral(": RINEX files ") + files.join(' ')));
        QFile f(run->path(QStringLiteral("rinex/")) + evilFiles.first());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY2(text.contains("unknown             unknown") && text.count("END OF HEADER") == 1,
                 qPrintable(run->name + QStringLiteral(": ") + QString::fromLatin1(text.left(2000))));
      }
      qInfo("%s: %lld KiB at most, stopped in %lld ms", qPrintable(run->name), run->maxRss, run->stopMs);
    }
  }
};

QTEST_GUILESS_MAIN(tst_hostile_peers)
#include "tst_hostile_peers.moc"
