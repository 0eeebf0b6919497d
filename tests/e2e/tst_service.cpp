// kvt as a service manager runs it: the command line, exit statuses, signals, one instance
// per configuration. kvt -nw is a real process in the test's temporary HOME, fed by a fake
// caster on the loopback.
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rinexobs.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

QProcessEnvironment headless() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  return env;
}

QString home() {
  return QDir::homePath();
}

QString configPath() {
  return home() + "/.config/ORVEL/ORVEL_NTRIP_Client.conf";
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whole GPS seconds of week now, and the week; false near a week's end.
bool gpsNow(int& week, int& tow) {
  const qint64 s = gpsSecondsNow();
  week = int(s / 604800);
  tow = int(s % 604800);
  return !nearGpsWeekEnd(s);
}

// n RTCM 3 epochs of one GPS satellite, one second apart, starting at tow0.
QByteArray epochs(int sat, int tow0, int n) {
  QByteArray frames;
  for (int e = 0; e < n; ++e) {
    frames += rtcm3enc::message(1004, unsigned(tow0 + e) * 1000u, false,
                                {rtcm3enc::gpsSat(sat, 20000000.0 + 1000.0 * sat + 2.0 * e, 0.25, 160)});
  }
  return frames;
}

// Lines of the ASCII file that belong to a station.
int asciiRecords(const QList<QList<QByteArray>>& ascii, const QByteArray& staID) {
  int n = 0;
  for (const QList<QByteArray>& epoch : ascii) {
    for (const QByteArray& line : epoch) {
      n += line.startsWith(staID + ' ') ? 1 : 0;
    }
  }
  return n;
}

// Epoch records in the one RINEX file of a station under $HOME/rnx (0 while there is none).
int rinexEpochs(const QString& station) {
  const QStringList files = QDir(QDir::homePath() + "/rnx").entryList({station + "*O"}, QDir::Files);
  RinexEpochs obs;
  QString error;
  if (files.size() != 1 || !readRinexObs(QDir::homePath() + "/rnx/" + files.first(), obs, error)) {
    return 0;
  }
  return int(obs.size());
}

// A personal skeleton for a station, so that the RINEX writer asks the caster for none.
void writeSkeleton(const QString& station) {
  QFile f(QDir::homePath() + "/rnx/" + station + ".SKL");
  if (f.open(QIODevice::WriteOnly)) {
    for (const char* label : {"RINEX VERSION / TYPE", "PGM / RUN BY / DATE", "MARKER NAME",
                              "# / TYPES OF OBSERV", "TIME OF FIRST OBS", "END OF HEADER"}) {
      f.write(QByteArray(60, ' ') + label + '\n');
    }
  }
}

bool waitForLog(const QString& text, int timeoutMs = 20000) {
  return QTest::qWaitFor([&] { return kvtLogText().contains(text); }, timeoutMs);
}

void stop(QProcess& kvt) {
  if (kvt.state() != QProcess::NotRunning) {
    kvt.kill();
    kvt.waitForFinished();
  }
}

}  // namespace

class tst_service : public QObject {
  Q_OBJECT

private slots:
  // Only what these tests write goes: the HOME itself is the wrapper's temporary one.
  void init() {
    QDir(home() + "/.config/ORVEL").removeRecursively();
    QDir(home() + "/rnx").removeRecursively();
    for (const char* name : {"/kvt.log", "/out.txt", "/closed.sh", "/closed.txt"}) {
      QFile::remove(home() + QLatin1String(name));
    }
  }

  // Help and version are printed, status 0, with no display and no configuration touched.
  void helpAndVersionWithoutDisplay_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("--help") << QStringList{"--help"} << QByteArray("--config <FILE>");
    QTest::newRow("-h") << QStringList{"-h"} << QByteArray("-nw");
    QTest::newRow("-nw --help") << QStringList{"-nw", "--help"} << QByteArray("Usage:");
    QTest::newRow("--version") << QStringList{"--version"} << QByteArray("KVT 1.4\n");
    QTest::newRow("--version -nw") << QStringList{"--version", "-nw"} << QByteArray("KVT 1.4\n");
  }
  void helpAndVersionWithoutDisplay() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, expected);
    QProcess kvt;
    kvt.setProcessEnvironment(headless());
    kvt.start(kvtBinaryPath(), args);
    QVERIFY(kvt.waitForFinished(15000));
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    QCOMPARE(kvt.exitCode(), 0);
    const QByteArray out = kvt.readAllStandardOutput();
    QVERIFY2(out.contains(expected), out.constData());
    QCOMPARE(kvt.readAllStandardError(), QByteArray());
    QVERIFY(!QFile::exists(configPath()));
  }

  // Each way a run cannot start or ends badly, its status and what standard error says.
  void exitStatus_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("config");  // {"none"}: no configuration file at all
    QTest::addColumn<bool>("homeSet");
    QTest::addColumn<QString>("casterReply");  // "" none, "401", "ok"
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stderrText");

    const QStringList nw{"-nw"};
    QTest::newRow("first run") << nw << QStringList{"none"} << true << "" << 2
                               << "a new configuration with defaults was written";
    QTest::newRow("no stream") << nw << QStringList{"waitTime=2"} << true << "" << 2
                               << "has no stream under \"mountPoints\"";
    QTest::newRow("key misspelt") << nw << QStringList{"mountpoints=//127.0.0.1:1/M RTCM_3 1 2 no"}
                                  << true << "" << 2 << "it has the key \"mountpoints\"";
    QTest::newRow("HOME unset") << nw << QStringList{"waitTime=2"} << false << "" << 2 << "HOME is not set";
    QTest::newRow("--config missing") << QStringList{"-nw", "--config", "/nonexistent/kvt.conf"}
                                      << QStringList{"waitTime=2"} << true << "" << 2
                                      << "/nonexistent/kvt.conf does not exist";
    QTest::newRow("--config a directory") << QStringList{"-nw", "--config", "/"} << QStringList{"waitTime=2"}
                                          << true << "" << 2 << "cannot be read";
    QTest::newRow("unknown option") << QStringList{"-nw", "--confg", "x"} << QStringList{"waitTime=2"} << true
                                    << "" << 2 << "Unknown option 'confg'";
    QTest::newRow("window without display") << QStringList() << QStringList{"waitTime=2"} << true << "" << 2
                                            << "use -nw";
    QTest::newRow("refused") << nw << QStringList{"waitTime=2"} << true << "401" << 1
                             << "Adjust User-ID and Password";
    QTest::newRow("unknown format") << nw << QStringList{"waitTime=2"} << true << "ok" << 1
                                    << "M: Unknown data format RTCM3";
  }
  void exitStatus() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, config);
    QFETCH(bool, homeSet);
    QFETCH(QString, casterReply);
    QFETCH(int, status);
    QFETCH(QString, stderrText);

    FakeCaster caster;
    if (casterReply == "401") {
      caster.setDefaultReply(FakeReply::send(FakeCaster::unauthorized(), true));
    } else if (casterReply == "ok") {
      caster.setDefaultReply(FakeReply::send(FakeCaster::icyOk()));
    }
    if (!casterReply.isEmpty()) {
      config << QStringLiteral("mountPoints=//u:p@127.0.0.1:%1/M RTCM3 50 8 no").arg(caster.port());
    }
    if (config != QStringList{"none"}) {
      kvtWriteConfig(config);
    }
    QProcessEnvironment env = headless();
    if (!homeSet) {
      env.remove("HOME");
    }
    QProcess kvt;
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), args);
    QVERIFY(kvt.waitForFinished(30000));
    const QByteArray err = kvt.readAllStandardError();
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    QVERIFY2(kvt.exitCode() == status, err.constData());
    QVERIFY2(err.contains(stderrText.toUtf8()), err.constData());
    QVERIFY(!QFile::exists("/.config/ORVEL/ORVEL_NTRIP_Client.conf") || homeSet);
  }

  // A stop by signal during a run: the epochs held back by the wait time reach the ASCII
  // file, the RINEX writer writes its last epoch and closes the file, the script runs on
  // it, the log ends with the closing line, and the status is 0.
  void orderlyStop_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
  }
  void orderlyStop() {
    QFETCH(int, signalNumber);
    int week = 0, tow = 0;
    if (!gpsNow(week, tow)) QSKIP("too close to the GPS week end");
    const int n = 8;
    const int tow0 = tow - 30;
    FakeCaster caster;
    caster.setReply("/STOP", FakeReply::send(FakeCaster::icyOk(epochs(7, tow0, n))));

    const QString script = home() + "/closed.sh";
    {
      QFile f(script);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("#!/bin/sh\necho \"$1\" >> \"$HOME/closed.txt\"\n");
    }
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QDir().mkpath(home() + "/rnx"));
    writeSkeleton("STOP");
    // A wait far longer than the test, and the release by the wait alone: nothing is
    // released before the stop.
    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/out.txt", "waitTime=60", "epochRelease=wait",
                    "rnxPath=${HOME}/rnx", "rnxScript=${HOME}/closed.sh", "rnxIntr=1 day", "rnxSkel=SKL",
                    QStringLiteral("mountPoints=//127.0.0.1:%1/STOP RTCM_3.0 50.0 8.0 no").arg(caster.port())});
    QProcess kvt;
    startKvtNoWindow(kvt);
    // Everything has arrived when the RINEX file holds all epochs but the last, which the
    // writer keeps until a newer one comes.
    QVERIFY2(QTest::qWaitFor([&] { return rinexEpochs("STOP") == n - 1; }, 20000), qPrintable(kvtLogText()));
    QList<QList<QByteArray>> ascii;
    readAsciiFile(home() + "/out.txt", ascii);
    QCOMPARE(ascii.size(), 0);

    ::kill(pid_t(kvt.processId()), signalNumber);
    QVERIFY(kvt.waitForFinished(15000));
    const QByteArray err = kvt.readAllStandardError();
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    QVERIFY2(kvt.exitCode() == 0, err.constData());

    QVERIFY(readAsciiFile(home() + "/out.txt", ascii));
    QCOMPARE(ascii.size(), n);
    for (int e = 0; e < n; ++e) {
      QCOMPARE(ascii[e].size(), 1);
      QVERIFY(ascii[e][0].startsWith("STOP G07"));
    }

    QCOMPARE(rinexEpochs("STOP"), n);
    const QString rinex = home() + "/rnx/" + QDir(home() + "/rnx").entryList({"*O"}, QDir::Files).value(0);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(home() + "/closed.txt"), rinex.toLocal8Bit() + '\n', 10000);

    const QStringList log = kvtLogMessages();
    QCOMPARE(log.last(), QStringLiteral("============ Stop KVT ============"));
    // The same lines went to standard error.
    QVERIFY2(err.contains("============ Start KVT ============\n"), err.constData());
    QVERIFY2(err.endsWith("============ Stop KVT ============\n"), err.constData());
  }

  // SIGHUP: the stream whose entry is gone is stopped in order, the changed
  // configuration's stream runs in the same process, and the ASCII file goes on.
  void reloadTakesTheNewConfiguration() {
    int week = 0, tow = 0;
    if (!gpsNow(week, tow)) QSKIP("too close to the GPS week end");
    const int n = 6;
    FakeCaster caster;
    caster.setReply("/OLD", FakeReply::send(FakeCaster::icyOk(epochs(3, tow - 30, n))));
    caster.setReply("/NEW", FakeReply::send(FakeCaster::icyOk(epochs(4, tow - 20, n))));
    const QString mount = QStringLiteral("//127.0.0.1:%1/%2 RTCM_3.0 50.0 8.0 no");
    // A wait far longer than the test, and the release by the wait alone: only a stop
    // releases the epochs.
    const QStringList common{"logFile=" + kvtLogPath(), "outFile=${HOME}/out.txt", "waitTime=60", "epochRelease=wait",
                             "rnxPath=${HOME}/rnx", "rnxIntr=1 day", "rnxSkel=SKL"};
    QVERIFY(QDir().mkpath(home() + "/rnx"));
    writeSkeleton("OLD");
    writeSkeleton("NEW");
    kvtWriteConfig(common + QStringList{"mountPoints=" + mount.arg(caster.port()).arg("OLD")});
    QProcess kvt;
    startKvtNoWindow(kvt);
    QVERIFY2(QTest::qWaitFor([&] { return rinexEpochs("OLD") == n - 1; }, 20000), qPrintable(kvtLogText()));
    QList<QList<QByteArray>> ascii;
    readAsciiFile(home() + "/out.txt", ascii);
    QCOMPARE(ascii.size(), 0);
    const qint64 pid = kvt.processId();

    kvtWriteConfig(common + QStringList{"mountPoints=" + mount.arg(caster.port()).arg("NEW")});
    ::kill(pid_t(pid), SIGHUP);
    QVERIFY2(caster.waitForClosed(1, 15000), qPrintable(kvtLogText()));  // OLD's connection
    QVERIFY2(QTest::qWaitFor([&] { return rinexEpochs("NEW") == n - 1; }, 20000), qPrintable(kvtLogText()));
    QCOMPARE(kvt.state(), QProcess::Running);
    QCOMPARE(kvt.processId(), pid);
    // OLD's RINEX file was closed whole; its held epochs wait on with the synchronizer,
    // which the reload kept, and go out with NEW's at the stop.
    QVERIFY(readAsciiFile(home() + "/out.txt", ascii));
    QCOMPARE(asciiRecords(ascii, "OLD"), 0);
    QCOMPARE(rinexEpochs("OLD"), n);

    kvt.terminate();
    QVERIFY(kvt.waitForFinished(15000));
    QCOMPARE(kvt.exitCode(), 0);
    QVERIFY(readAsciiFile(home() + "/out.txt", ascii));
    QCOMPARE(asciiRecords(ascii, "OLD"), n);
    QCOMPARE(asciiRecords(ascii, "NEW"), n);
    QCOMPARE(rinexEpochs("NEW"), n);
    const QStringList log = kvtLogMessages();
    QCOMPARE(log.count("============ Start KVT ============"), 1);
    QCOMPARE(log.count("============ Stop KVT ============"), 1);
    QVERIFY(log.contains("Reload: the configuration is read anew"));
    QVERIFY(log.contains("Reload: 0 streams go on, 1 started, 1 stopped"));
    QVERIFY(log.contains("NEW: Get Data in RTCM 3.0 format"));
  }

  // Repeated SIGHUPs, with changed, unchanged and broken configurations, while a binary
  // client reads: the client stays connected and receives every epoch of the stream whose
  // entry stayed, which keeps its one connection; a broken configuration is refused, said
  // in the log and on standard error, and the run goes on with the one before.
  void reloadKeepsStreamsAndClients() {
    int week = 0, tow = 0;
    if (!gpsNow(week, tow)) QSKIP("too close to the GPS week end");
    const QString recording = home() + "/rec.rtcm3";
    {
      QFile f(recording);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(epochs(5, 0, 10));
    }
    QProcess replay;
    const int replayPort = startReplay(replay, {"KEEP=" + recording, "OTHER=" + recording});
    QVERIFY(replayPort > 0);
    const int outPort = FakeCaster::freePort();
    const QString mount = QStringLiteral("//127.0.0.1:%1/%2 RTCM_3.0 50.0 8.0 no").arg(replayPort);
    const QStringList common{"logFile=" + kvtLogPath(), QStringLiteral("outPort=%1").arg(outPort)};
    const QString keep = "mountPoints=" + mount.arg("KEEP");
    const QString both = "mountPoints=" + mount.arg("KEEP") + ", " + mount.arg("OTHER");
    kvtWriteConfig(common + QStringList{"waitTime=2", keep});
    QProcess kvt;
    startKvtNoWindow(kvt);
    QTcpSocket client;
    QVERIFY(QTest::qWaitFor([&] {
      client.connectToHost(QHostAddress::LocalHost, quint16(outPort));
      return client.waitForConnected(500);
    }, 10000));
    bool disconnected = false;
    connect(&client, &QAbstractSocket::disconnected, this, [&disconnected] { disconnected = true; });

    // The client's bytes as epochs: the whole second of each KEEP record, in order.
    QByteArray bytes;
    QList<qint64> keepEpochs;
    qsizetype parsed = 0;
    bool framingOk = true;
    const auto readEpochs = [&] {
      bytes += client.readAll();
      for (;;) {
        if (parsed >= bytes.size()) return;
        if (bytes.at(parsed) != 'A') { framingOk = false; return; }
        qsizetype at = parsed + 1;
        QList<qint64> found;
        while (at < bytes.size() && bytes.at(at) == 'B' && at + 1 + qsizetype(sizeof(Observation)) <= bytes.size()) {
          Observation obs;
          std::memcpy(static_cast<void*>(&obs), bytes.constData() + at + 1, sizeof(Observation));
          if (QByteArray(obs.StatID) == "KEEP") {
            found << qint64(obs.GPSWeek) * 604800 + qRound64(obs.GPSWeeks);
          }
          at += 1 + qsizetype(sizeof(Observation));
        }
        if (at >= bytes.size()) return;  // the epoch is still coming
        if (bytes.at(at) != 'C') { framingOk = false; return; }
        keepEpochs += found;
        parsed = at + 1;
      }
    };
    const auto nextEpoch = [&] {
      const qsizetype before = keepEpochs.size();
      return QTest::qWaitFor([&] { readEpochs(); return keepEpochs.size() > before; }, 10000);
    };
    QVERIFY2(nextEpoch(), qPrintable(kvtLogText()));

    const QList<QStringList> steps{
        {"waitTime=2", both},           // OTHER starts, KEEP goes on
        {"waitTime=3", both},           // only the wait changes
        {"waitTime=3", both, "natsRole=bogus"},  // refused
        {"waitTime=3"},                 // no stream at all: refused
        {"waitTime=3", keep},           // OTHER stops
        {"waitTime=3", keep},           // nothing changes
    };
    int reloads = 0;
    int refused = 0;
    for (const QStringList& step : steps) {
      kvtWriteConfig(common + step);
      const bool broken = !step.join(' ').contains("KEEP") || step.contains("natsRole=bogus");
      ::kill(pid_t(kvt.processId()), SIGHUP);
      (broken ? refused : reloads) += 1;
      QVERIFY2(QTest::qWaitFor([&] {
        const QStringList log = kvtLogMessages();
        int done = 0, no = 0;
        for (const QString& line : log) {
          done += line.startsWith("Reload: ") && line.contains(" streams go on, ") ? 1 : 0;
          no += line.startsWith("Reload refused, running on with the configuration read before: ") ? 1 : 0;
        }
        return done == reloads && no == refused;
      }, 15000), qPrintable(kvtLogText()));
      QVERIFY2(nextEpoch(), qPrintable(kvtLogText()));
    }
    QVERIFY2(nextEpoch() && nextEpoch(), qPrintable(kvtLogText()));
    QCOMPARE(kvt.state(), QProcess::Running);
    QVERIFY(framingOk);
    QVERIFY(!disconnected);
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    for (qsizetype i = 1; i < keepEpochs.size(); ++i) {
      QVERIFY2(keepEpochs.at(i) == keepEpochs.at(i - 1) + 1,
               qPrintable(QStringLiteral("epoch %1 follows %2").arg(keepEpochs.at(i)).arg(keepEpochs.at(i - 1))));
    }

    kvt.terminate();
    QVERIFY(kvt.waitForFinished(15000));
    QCOMPARE(kvt.exitCode(), 0);
    const QByteArray err = kvt.readAllStandardError();
    QCOMPARE(err.count("Reload refused, running on with the configuration read before: "), 2);
    QVERIFY2(err.contains("natsRole \"bogus\" is neither collector nor merger"), err.constData());
    QVERIFY2(err.contains("has no stream under \"mountPoints\""), err.constData());
    const QStringList log = kvtLogMessages();
    QCOMPARE(log.count("KEEP: Get Data in RTCM 3.0 format"), 1);
    QCOMPARE(log.count("OTHER: Get Data in RTCM 3.0 format"), 1);
    QCOMPARE(log.count("============ Start KVT ============"), 1);
    QVERIFY(log.contains("Reload: 1 streams go on, 1 started, 0 stopped"));
    QVERIFY(log.contains("Reload: 1 streams go on, 0 started, 1 stopped"));
    replay.kill();
    replay.waitForFinished();
  }

  // The status endpoint's figures against what the ASCII file received; promtool checks
  // the text format.
  void statusEndpoint() {
    KVT_REQUIRE_PROGRAM(curl, "curl", "curl");
    int week = 0, tow = 0;
    if (!gpsNow(week, tow)) QSKIP("too close to the GPS week end");
    const int n = 5;
    const QByteArray frames = epochs(5, tow - 30, n);
    FakeCaster caster;
    caster.setReply("/STAT", FakeReply::send(FakeCaster::icyOk(frames)));
    caster.setReply("/DOWN", FakeReply::send(FakeCaster::unauthorized(), true));
    const int statusPort = FakeCaster::freePort();
    const QString mount = QStringLiteral("//127.0.0.1:%1/%2 RTCM_3.0 50.0 8.0 no");
    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/out.txt", "waitTime=1",
                    QStringLiteral("statusPort=%1").arg(statusPort),
                    "mountPoints=" + mount.arg(caster.port()).arg("STAT") + ", " + mount.arg(caster.port()).arg("DOWN")});
    QProcess kvt;
    startKvtNoWindow(kvt);
    // Released by the clock once the wait is over.
    QList<QList<QByteArray>> ascii;
    QVERIFY2(QTest::qWaitFor([&] { return readAsciiFile(home() + "/out.txt", ascii) && ascii.size() == n; }, 20000),
             qPrintable(kvtLogText()));
    QVERIFY2(waitForLog("DOWN: stream ended for good, 1 stream left"), qPrintable(kvtLogText()));

    const auto get = [&](const QString& path) {
      QProcess c;
      c.start(curl, {"-sf", QStringLiteral("http://127.0.0.1:%1%2").arg(statusPort).arg(path)});
      c.waitForFinished(10000);
      return c.exitCode() == 0 ? c.readAllStandardOutput() : QByteArray();
    };
    const QByteArray metrics = get("/metrics");
    const auto value = [&](const QByteArray& series) {
      for (const QByteArray& line : metrics.split('\n')) {
        if (line.startsWith(series + ' ')) return line.mid(series.size() + 1).toDouble();
      }
      return -1.0;
    };
    QVERIFY2(!metrics.isEmpty(), qPrintable(kvtLogText()));
    QCOMPARE(value("kvt_stream_up{stream=\"STAT\"}"), 1.0);
    QCOMPARE(value("kvt_stream_up{stream=\"DOWN\"}"), 0.0);
    QCOMPARE(value("kvt_stream_records_total{stream=\"STAT\"}"), double(asciiRecords(ascii, "STAT")));
    QCOMPARE(value("kvt_stream_received_bytes_total{stream=\"STAT\"}"), double(frames.size()));
    QCOMPARE(value("kvt_stream_reconnects_total{stream=\"STAT\"}"), 0.0);
    QCOMPARE(value("kvt_epochs_released_total"), double(ascii.size()));
    QCOMPARE(value("kvt_epochs_late_total"), 0.0);
    QCOMPARE(value("kvt_binary_clients"), 0.0);
    // The last epoch is tow - 30 + n - 1: about 26 s behind the clock.
    const double delay = value("kvt_stream_epoch_delay_seconds{stream=\"STAT\"}");
    QVERIFY2(delay > 24.0 && delay < 60.0, qPrintable(QString::number(delay)));
    QVERIFY(value("kvt_stream_last_record_age_seconds{stream=\"STAT\"}") >= 0.0);
    QCOMPARE(value("kvt_stream_epoch_delay_seconds{stream=\"DOWN\"}"), -1.0);  // no record yet

    const QJsonObject status = QJsonDocument::fromJson(get("/status")).object();
    const QJsonArray streams = status.value("streams").toArray();
    QCOMPARE(streams.size(), 2);
    QCOMPARE(streams.at(0).toObject().value("name").toString(), QStringLiteral("STAT"));
    QCOMPARE(streams.at(0).toObject().value("records").toDouble(), double(asciiRecords(ascii, "STAT")));
    QCOMPARE(streams.at(1).toObject().value("up").toBool(), false);
    QVERIFY(streams.at(1).toObject().value("epochDelaySeconds").isNull());
    QCOMPARE(status.value("epochsReleased").toDouble(), double(n));

    KVT_WANT_PROGRAM(promtool, "promtool");
    QProcess check;
    check.start(promtool, {"check", "metrics"});
    check.write(metrics);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(20000));
    QVERIFY2(check.exitCode() == 0, (check.readAllStandardOutput() + check.readAllStandardError() + metrics).constData());
    kvt.terminate();
    QVERIFY(kvt.waitForFinished(15000));
  }

  // A stream that delivered, lost its caster and delivers again says how long it was down.
  void backAfterReconnecting() {
    int week = 0, tow = 0;
    if (!gpsNow(week, tow)) QSKIP("too close to the GPS week end");
    FakeCaster caster;
    const QByteArray frames = epochs(6, tow - 30, 3);
    caster.setReplies("/BACK", {FakeReply::send(FakeCaster::icyOk(frames), true),
                                FakeReply::send(FakeCaster::icyOk(epochs(6, tow - 20, 3)))});
    kvtWriteConfig({"logFile=" + kvtLogPath(), "waitTime=1",
                    QStringLiteral("mountPoints=//127.0.0.1:%1/BACK RTCM_3.0 50.0 8.0 no").arg(caster.port())});
    QProcess kvt;
    startKvtNoWindow(kvt);
    // Connections to a caster are at least 10 s apart.
    QVERIFY2(waitForLog("BACK: Back after reconnecting, down for ", 40000), qPrintable(kvtLogText()));
    const QStringList log = kvtLogMessages();
    const int lost = log.indexOf("BACK: Socket not connected, reconnecting");
    int back = -1;
    for (int i = 0; i < log.size(); ++i) {
      if (log.at(i).startsWith("BACK: Back after reconnecting, down for ")) back = i;
    }
    QVERIFY2(lost >= 0 && back > lost, qPrintable(log.join('\n')));
    const int down = log.at(back).section(' ', 6, 6).toInt();
    QVERIFY2(down >= 5 && down <= 40, qPrintable(log.at(back)));
    kvt.terminate();
    QVERIFY(kvt.waitForFinished(15000));
    QCOMPARE(kvt.exitCode(), 0);
  }

  // Two runs of different configurations naming the same ASCII file: the second is refused
  // the file with a clear line and runs on without it; the first one's file stays whole
  // and its own.
  void secondWriterOfAnAsciiFile() {
    int week = 0, tow = 0;
    if (!gpsNow(week, tow)) QSKIP("too close to the GPS week end");
    FakeCaster caster;
    caster.setReply("/FIRST", FakeReply::send(FakeCaster::icyOk(epochs(3, tow - 30, 3))));
    caster.setReply("/SECOND", FakeReply::send(FakeCaster::icyOk(epochs(4, tow - 30, 3))));
    const QString mount = QStringLiteral("mountPoints=//127.0.0.1:%1/%2 RTCM_3.0 50.0 8.0 no");
    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/out.txt", "waitTime=1",
                    mount.arg(caster.port()).arg("FIRST")});
    QProcess first;
    startKvtNoWindow(first);
    QList<QList<QByteArray>> ascii;
    QVERIFY2(QTest::qWaitFor([&] { return readAsciiFile(home() + "/out.txt", ascii) && ascii.size() == 3; }, 20000),
             qPrintable(kvtLogText()));

    const QString other = home() + "/second.conf";
    {
      QFile f(other);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(("[General]\nlogFile=" + home() + "/second.log\noutFile=${HOME}/out.txt\nwaitTime=1\n" +
               mount.arg(caster.port()).arg("SECOND") + "\n").toUtf8());
    }
    QProcess second;
    second.setProcessEnvironment(headless());
    second.start(kvtBinaryPath(), {"-nw", "--config", other});
    QByteArray err;
    QVERIFY2(QTest::qWaitFor([&] {
      err += second.readAllStandardError();
      return err.contains("SECOND: Get Data in RTCM 3.0 format");
    }, 20000), err.constData());
    QVERIFY2(err.contains("ASCII output file " + QFile::encodeName(home()) +
                          "/out.txt: cannot open (another process writes to it), no ASCII output in this run"),
             err.constData());
    QCOMPARE(second.state(), QProcess::Running);
    second.terminate();
    QVERIFY(second.waitForFinished(15000));
    QCOMPARE(second.exitCode(), 0);
    first.terminate();
    QVERIFY(first.waitForFinished(15000));
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(readAsciiFile(home() + "/out.txt", ascii));
    QCOMPARE(ascii.size(), 3);
    QCOMPARE(asciiRecords(ascii, "FIRST"), 3);
  }

  // One process per configuration; the lock of a killed process is taken over. The lock is
  // a file of its own: the settings object locks "<configuration>.lock" whenever it writes,
  // and must find it free while kvt runs.
  void oneInstancePerConfiguration_data() {
    QTest::addColumn<QString>("runtimeVariable");
    QTest::newRow("beside the configuration") << QString();
    QTest::newRow("service's runtime directory") << QStringLiteral("RUNTIME_DIRECTORY");
    QTest::newRow("user's runtime directory, configuration read-only") << QStringLiteral("XDG_RUNTIME_DIR");
  }
  void oneInstancePerConfiguration() {
    QFETCH(QString, runtimeVariable);
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::silence());
    kvtWriteConfig({"logFile=" + kvtLogPath(), "waitTime=2",
                    QStringLiteral("mountPoints=//127.0.0.1:%1/LOCK RTCM_3.0 50.0 8.0 no").arg(caster.port())});
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QString lockPath = configPath() + ".instance.lock";
    QString configDir;  // a copy of the configuration in a directory kvt cannot write
    QStringList args{"-nw"};
    QProcessEnvironment env = headless();
    env.remove("RUNTIME_DIRECTORY");
    env.remove("XDG_RUNTIME_DIR");
    if (!runtimeVariable.isEmpty()) {
      env.insert(runtimeVariable, runtime.path());
    }
    if (runtimeVariable == "XDG_RUNTIME_DIR") {
      // The user's runtime directory is only the last resort: the configuration's own
      // directory comes first. A read-only file system stands in for a directory that
      // cannot be written, which root's permissions would not make.
      if (QProcess::execute("sh", {"-c", "command -v unshare >/dev/null && unshare -rm true"}) != 0) {
        QSKIP("unshare (util-linux) cannot make a mount namespace here");
      }
      configDir = runtime.path() + "/etc";
      QVERIFY(QDir().mkpath(configDir));
      QVERIFY(QFile::copy(configPath(), configDir + "/kvt.conf"));
    }
    const auto start = [&](QProcess& p) {
      p.setProcessEnvironment(env);
      if (configDir.isEmpty()) {
        p.start(kvtBinaryPath(), args);
      } else {
        // kvt in a mount namespace of its own, with its configuration's directory read-only.
        p.start("unshare", {"-rm", "sh", "-c",
                            "mount --bind -o ro \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                            configDir, kvtBinaryPath(), "-nw", "--config", configDir + "/kvt.conf"});
      }
    };
    const auto lockFiles = [&] {
      QStringList found = QDir(runtime.path()).entryList({"kvt-*.lock"}, QDir::Files);
      for (QString& f : found) f = runtime.path() + "/" + f;
      if (QFile::exists(configPath() + ".instance.lock")) found << configPath() + ".instance.lock";
      return found;
    };

    QProcess first;
    start(first);
    QVERIFY2(waitForLog("============ Start KVT ============"), first.readAllStandardError().constData());
    const QStringList held = lockFiles();
    QCOMPARE(held.size(), 1);
    if (!runtimeVariable.isEmpty()) {
      lockPath = held.first();
      const QString name = configDir.isEmpty() ? "ORVEL_NTRIP_Client.conf" : "kvt.conf";
      QVERIFY2(QFileInfo(lockPath).fileName().startsWith("kvt-" + name + "-"), qPrintable(lockPath));
    }
    QCOMPARE(held.first(), lockPath);
    QVERIFY(!QFile::exists(configPath() + ".lock"));
    // The settings object's own lock is free: a write to the store goes through at once.
    {
      QSettings settings(configPath(), QSettings::IniFormat);
      settings.setValue("casterUser", "written while kvt runs");
      settings.sync();
      QCOMPARE(settings.status(), QSettings::NoError);
    }

    QProcess second;
    start(second);
    QVERIFY(second.waitForFinished(15000));
    const QByteArray err = second.readAllStandardError();
    QCOMPARE(second.exitCode(), 2);
    QVERIFY2(err.contains(QStringLiteral("process id %1").arg(first.processId()).toUtf8()), err.constData());
    QVERIFY2(err.contains(lockPath.toUtf8()), err.constData());

    // Killed without a chance to clean up: its lock stays behind, naming a dead process.
    first.kill();
    QVERIFY(first.waitForFinished());
    QVERIFY(QFile::exists(lockPath));
    QFile::remove(kvtLogPath());
    QProcess third;
    start(third);
    QVERIFY2(waitForLog("============ Start KVT ============"), third.readAllStandardError().constData());
    third.terminate();
    QVERIFY(third.waitForFinished(15000));
    QCOMPARE(third.exitCode(), 0);
    QVERIFY(!QFile::exists(lockPath));
    stop(third);
  }
};

QTEST_GUILESS_MAIN(tst_service)
#include "tst_service.moc"
