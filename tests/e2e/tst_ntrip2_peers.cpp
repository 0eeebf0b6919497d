/*
 * Checks end to end that kvt decodes, lists or refuses streams that reach it through real nginx,
 * stunnel, str2str and tinyproxy processes on the loopback. A test sets replies on a fake caster,
 * starts the peers in front of it, and then either runs the kvt program and reads its output or
 * runs a kvtGetThread in this process and collects its signals. TLS tests need a fixed order: CA,
 * server certificate, caster, stunnel, and then the client that is told the CA file. The temporary
 * directory and the two peer processes are members shared by the tests, so cleanup stops the
 * processes and drops the clock hooks after a test, whether it passed or failed.
 */
#include "core/kvtclock.h"
#include "stream/kvtgetthread.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <QScopeGuard>

#include <cmath>
#include <memory>

// NTRIP 2 and TLS against independent HTTP and TLS stacks on the loopback: nginx as a
// reverse proxy that re-chunks the caster's answer at boundaries of its own choosing, and
// stunnel in front of RTKLIB's str2str caster with certificates made here by openssl.
namespace {

// Polls by connecting, as a started process is not yet a listening one. When the port refuses at
// once, the 100 rounds of 50 ms give up after about 5 s; when connects hang for their 200 ms each,
// after about 25 s. A successful probe is a real connection, which the peer sees and which carries
// no bytes.
bool waitForListening(quint16 port) {
  for (int i = 0; i < 100; ++i) {
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (probe.waitForConnected(200)) {
      probe.disconnectFromHost();
      return true;
    }
    QTest::qWait(50);
  }
  return false;
}

// Asks the process to end and kills it if it is still there after 3 s, so a peer that ignores the
// request cannot keep its port into the next test. On a process that was never started it does
// nothing.
void stopPeer(QProcess& p) {
  if (p.state() == QProcess::NotRunning) {
    return;
  }
  p.terminate();
  if (!p.waitForFinished(3000)) {
    p.kill();
    p.waitForFinished(3000);
  }
}

// A short write counts as failure, and an old file is cut to nothing first, since data rows write
// the same names again in the one directory.
bool writeFile(const QString& path, const QByteArray& text) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Pseudorange by which a record tells its epoch apart.
double metresOf(int epoch) {
  return 20000000.0 + 9000.0 + 2.0 * epoch;
}

// Seconds of GPS week 30 s ago, or -1 too near the week's end for the clock check.
int recentTow() {
  const qint64 gpsMs = QDateTime::currentMSecsSinceEpoch() -
                       QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
  const int tow0 = int(gpsMs / 1000 % 604800) - 30;
  return (tow0 < 700 || tow0 > 604800 - 700) ? -1 : tow0;
}

// One 1004 message per second from tow0 on, with the single satellite 9 and the time in
// milliseconds: tow0 100000 and e = 2 give 100002000 and a range of 20009004 m. The largest time
// of week, 604799000 ms, fits the 32 bits.
QByteArray epochFrames(int tow0, int epochs) {
  QByteArray frames;
  for (int e = 0; e < epochs; ++e) {
    frames += rtcm3enc::message(1004, unsigned(tow0 + e) * 1000u, false, {rtcm3enc::gpsSat(9, metresOf(e), 0.25, 160)});
  }
  return frames;
}

// Collects the messages of a retrieval thread in order of arrival. The queued connection runs the
// append in the thread this object lives in, so the test may read the list without a lock, but it
// grows while the test's event loop runs and not otherwise.
class Messages : public QObject {
public:
  // To be called before the thread starts, or its first messages would be missed; tests compare
  // the list from index 0 on.
  void attach(kvtGetThread* t) {
    connect(t, &kvtGetThread::newMessage, this, [this](QByteArray m) { list.append(m); }, Qt::QueuedConnection);
  }
  QList<QByteArray> list;
};

}  // namespace

class tst_ntrip2_peers : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  // Both are members and not locals, because a failing QVERIFY returns from the test at once and
  // cleanup must still be able to stop them. One peer serves a test at a time, so a test can start
  // nginx or stunnel once.
  QProcess peer;   // nginx or stunnel
  QProcess relay;  // str2str

  // Runs openssl with the arguments in the test's directory.
  bool openssl(const QStringList& args) {
    // The relative file names in the arguments resolve in the temporary directory. Output and
    // errors are merged so that the warning shows what openssl said; a program that cannot start
    // or takes longer than 30 s also ends in false.
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kvtFindProgram(QStringLiteral("openssl")), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
      qWarning("openssl %s: %s", qPrintable(args.join(' ')), p.readAll().constData());
      return false;
    }
    return true;
  }

  // A CA (NAME.pem, NAME.key).
  bool makeCa(const QString& name) {
    // The option -nodes leaves the key without a passphrase, so openssl never stops to ask for
    // one. Calling this again with the same name replaces the CA, and certificates signed before
    // no longer verify against the new file.
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", name + ".key", "-out", name + ".pem", "-days", "3650", "-subj",
                    "/CN=KVT test " + name});
  }

  // A server certificate NAME.pem (with its key in it, as stunnel takes it) for the
  // subject alternative name, signed by the CA, valid for days (negative: expired).
  bool makeServer(const QString& name, const QString& altName, const QString& ca, int days) {
    // The steps build on each other and stop at the first failure: the extension file, then key
    // and signing request, then the certificate signed with the CA's key. The CA must therefore
    // exist already. The alternative name goes in at signing through -extfile, as the request does
    // not carry it.
    if (!writeFile(dir.filePath(name + ".ext"), "subjectAltName=" + altName.toLatin1() + "\n") ||
        !openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  name + ".key", "-out", name + ".csr", "-subj", "/CN=kvt test server"}) ||
        !openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                  "-CAcreateserial", "-out", name + ".crt", "-days", QString::number(days), "-extfile",
                  name + ".ext"})) {
      return false;
    }
    // The certificate comes first and its private key after it in the one file that startStunnel
    // names as cert.
    QFile crt(dir.filePath(name + ".crt"));
    QFile key(dir.filePath(name + ".key"));
    return crt.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly) &&
           writeFile(dir.filePath(name + ".pem"), crt.readAll() + key.readAll());
  }

  // stunnel on a free port in front of 127.0.0.1:target with the certificate; its port.
  quint16 startStunnel(const QString& program, const QString& cert, quint16 target) {
    // The port is chosen before stunnel runs because it has to stand in the configuration. A
    // result of 0 covers every failure here: file not written, program not started within 5 s, or
    // nothing listening.
    const quint16 port = FakeCaster::freePort();
    const QString conf = dir.filePath(QStringLiteral("stunnel.conf"));
    // Running in the foreground keeps stunnel the very process that peer holds, so stopPeer
    // reaches it; the empty pid entry means no pid file is written. The log goes to a file that
    // decodedIntoAsciiFile quotes when it fails.
    if (!writeFile(conf, QStringLiteral("foreground = yes\npid =\noutput = %1\n[caster]\naccept = 127.0.0.1:%2\n"
                                        "connect = 127.0.0.1:%3\ncert = %4\n")
                             .arg(dir.filePath(QStringLiteral("stunnel.log")))
                             .arg(port)
                             .arg(target)
                             .arg(dir.filePath(cert + ".pem"))
                             .toLatin1())) {
      return 0;
    }
    peer.setProgram(program);
    peer.setArguments({conf});
    peer.setStandardOutputFile(QProcess::nullDevice());
    peer.setStandardErrorFile(QProcess::nullDevice());
    peer.start();
    return peer.waitForStarted(5000) && waitForListening(port) ? port : 0;
  }

  // kvt -nw with the one entry; true when at least 10 epochs reached the ASCII file, each
  // with the record of its epoch, none missing from the first on.
  void decodedIntoAsciiFile(const QString& entry, int tow0, const QStringList& extra = {}) {
    // A file left by an earlier test or data row would satisfy the wait below at once with old
    // epochs.
    QFile::remove(QDir::homePath() + QStringLiteral("/out.txt"));
    kvtWriteConfig(QStringList{"logFile=" + kvtLogPath(), QStringLiteral("outFile=${HOME}/out.txt"),
                               QStringLiteral("waitTime=2"), "mountPoints=" + entry} +
                   extra);
    QProcess kvt;
    startKvtNoWindow(kvt);
    QList<QList<QByteArray>> epochs;
    // The file is read again on each poll while kvt is still writing it, until ten epochs are
    // there or 30 s have passed.
    const bool enough = QTest::qWaitFor(
        [&] {
          return readAsciiFile(QDir::homePath() + QStringLiteral("/out.txt"), epochs) && epochs.size() >= 10;
        },
        30000);
    // The program is ended before the first check, so that a failing check does not return with it
    // still writing.
    kvt.kill();
    kvt.waitForFinished();
    QFile peerLog(dir.filePath(QStringLiteral("stunnel.log")));
    // Just the last 3000 bytes of the stunnel log are quoted, and nothing when it cannot be
    // opened.
    const QByteArray peerText = peerLog.open(QIODevice::ReadOnly) ? "\nstunnel:\n" + peerLog.readAll().right(3000) : "";
    QVERIFY2(enough, qPrintable(kvtLogMessages().join('\n') + QString::fromLatin1(peerText)));
    // The count starts from the first epoch in the file and not from tow0, so epochs lost before
    // the stream was up do no harm. With tow0 100000 and first 100003, line k = 2 must show
    // 100005.0000000 and the range of epoch 5, 20009010 m.
    const int first = epochs.first().value(0).simplified().split(' ').value(3).toDouble();
    for (int k = 0; k < epochs.size(); ++k) {
      QCOMPARE(epochs[k].size(), 1);
      const QList<QByteArray> f = epochs[k].first().simplified().split(' ');
      QCOMPARE(f.value(0) + ' ' + f.value(1), QByteArray("MNT G09"));
      QCOMPARE(f.value(3), QByteArray::number(first + k) + ".0000000");
      // Message 1004 carries the range in steps of 0.02 m, so rounding alone may move it by 0.01
      // m. Reading fields with value() makes a line that is too short fail the comparison instead
      // of ending the program.
      QVERIFY2(std::fabs(f.value(4).toDouble() - metresOf(first + k - tow0)) <= 0.0105, f.join(' ').constData());
    }
    QVERIFY2(!kvtLogText().contains(QLatin1String("Wrong observation epoch")), qPrintable(kvtLogText()));
  }

private slots:
  // The hooks of kvtClock act on threads in this process; a kvt started as a program of its own
  // does not see them.
  void init() {
    QVERIFY(dir.isValid());
    kvtClock::setDelayHook([](int) { return 0; });
  }
  // Runs after each data row too, also when a check has failed. The pause hook of tlsRefused
  // refers to locals of that test, so it must not stay set once the test has returned.
  void cleanup() {
    stopPeer(peer);
    stopPeer(relay);
    kvtClock::setPauseHook(nullptr);
    kvtClock::setDelayHook(nullptr);
    kvtClock::reset();
  }

  // The fake caster answers NTRIP 2 without a length; nginx passes the body on to kvt in
  // chunked transfer coding, a chunk for whatever has arrived (the caster drips it).
  void ntrip2ThroughNginx() {
    KVT_WANT_PROGRAM(nginx, "nginx");
    const int tow0 = recentTow();
    if (tow0 < 0) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    FakeCaster caster;
    // Without a Content-Length nginx cannot know where the body ends and has to chunk it for an
    // HTTP/1.1 client. The 80 epochs run from 30 s before to 49 s after the second recentTow()
    // read.
    caster.setReply(QStringLiteral("/MNT"),
                    FakeReply::drip("HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nCache-Control: no-store\r\n\r\n" +
                                        epochFrames(tow0, 80),
                                    5));
    const quint16 port = FakeCaster::freePort();
    QDir(dir.path()).mkpath(QStringLiteral("nginx"));
    const QString prefix = dir.filePath(QStringLiteral("nginx"));
    // One undaemonised process without a master is what stopPeer can end as a whole. The temporary
    // paths lie under the prefix so that no system directory is needed, and with proxy_buffering
    // off the records pass on as they arrive instead of being held back.
    QVERIFY(writeFile(prefix + QStringLiteral("/nginx.conf"),
                      QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\npid %1/nginx.pid;\n"
                                     "error_log %1/error.log;\nevents { worker_connections 64; }\n"
                                     "http {\n access_log off;\n client_body_temp_path %1/body;\n"
                                     " proxy_temp_path %1/proxy;\n fastcgi_temp_path %1/fastcgi;\n"
                                     " uwsgi_temp_path %1/uwsgi;\n scgi_temp_path %1/scgi;\n"
                                     " server {\n  listen 127.0.0.1:%2;\n  location / {\n"
                                     "   proxy_pass http://127.0.0.1:%3;\n   proxy_http_version 1.1;\n"
                                     "   proxy_buffering off;\n  }\n }\n}\n")
                          .arg(prefix)
                          .arg(port)
                          .arg(caster.port())
                          .toLatin1()));
    peer.setProgram(nginx);
    peer.setArguments({QStringLiteral("-p"), prefix, QStringLiteral("-e"), prefix + QStringLiteral("/error.log"),
                       QStringLiteral("-c"), prefix + QStringLiteral("/nginx.conf")});
    peer.setStandardOutputFile(QProcess::nullDevice());
    peer.setStandardErrorFile(QProcess::nullDevice());
    peer.start();
    QVERIFY2(peer.waitForStarted(5000) && waitForListening(port), "nginx did not start");

    // nginx's answer to an HTTP/1.1 client is chunked indeed.
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(probe.waitForConnected(5000));
    probe.write("GET /MNT HTTP/1.1\r\nHost: 127.0.0.1\r\nNtrip-Version: Ntrip/2.0\r\n\r\n");
    QByteArray head;
    // The condition has a side effect: each evaluation appends what has arrived, so a header that
    // comes in pieces is put together. A further evaluation makes head longer and cannot undo a
    // success.
    QTRY_VERIFY_WITH_TIMEOUT((head += probe.readAll()).contains("\r\n\r\n"), 10000);
    QVERIFY2(head.toLower().contains("\r\ntransfer-encoding: chunked\r\n"), head.constData());
    probe.abort();

    decodedIntoAsciiFile(QStringLiteral("//127.0.0.1:%1/MNT RTCM_3.0 50.0 8.0 no ntrip2").arg(port), tow0);
  }

  // str2str relays the fake caster's stream as a caster; stunnel puts TLS in front.
  void tlsThroughStunnel_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("proxy");
    QTest::newRow("ntrip1 over TLS") << 1 << false;
    QTest::newRow("ntrip2 over TLS through a proxy by CONNECT") << 2 << true;
  }
  void tlsThroughStunnel() {
    QFETCH(int, version);
    QFETCH(bool, proxy);
    KVT_WANT_PROGRAM(stunnel, "stunnel4");
    KVT_WANT_PROGRAM(opensslProgram, "openssl");
    KVT_REQUIRE_PROGRAM(str2str, "str2str", "rtklib");
    const int tow0 = recentTow();
    if (tow0 < 0) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    QVERIFY(makeCa(QStringLiteral("ca")));
    QVERIFY(makeServer(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"), QStringLiteral("ca"), 30));

    FakeCaster source;
    // The data runs from this source through str2str, which fetches SRC and offers it as MNT, to
    // stunnel and, in the proxy row, on through tinyproxy to kvt. The hops are started in that
    // order, each waited for before the next one needs it.
    source.setReply(QStringLiteral("/SRC"), FakeReply::drip(FakeCaster::icyOk(epochFrames(tow0, 80)), 5));
    const quint16 casterPort = FakeCaster::freePort();
    QVERIFY(startRelay(relay, str2str, source.port(), QStringLiteral("SRC"), casterPort, QStringLiteral("MNT")));
    QVERIFY2(waitForListening(casterPort), "str2str did not start");
    const quint16 port = startStunnel(stunnel, QStringLiteral("server"), casterPort);
    QVERIFY2(port != 0, "stunnel did not start");

    QStringList extra{"tlsCaFile=" + dir.filePath(QStringLiteral("ca.pem"))};
    // Local and not a member, as one data row uses it: on an early return its destructor ends the
    // process, and without a proxy the stopPeer at the end finds nothing to stop.
    QProcess tinyproxy;
    if (proxy) {
      KVT_WANT_PROGRAM(tinyproxyProgram, "tinyproxy");
      const quint16 proxyPort = FakeCaster::freePort();
      QVERIFY(writeFile(dir.filePath(QStringLiteral("tinyproxy.conf")),
                        QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Warning\n")
                            .arg(proxyPort)
                            .toLatin1()));
      tinyproxy.setProgram(tinyproxyProgram);
      tinyproxy.setArguments({QStringLiteral("-d"), QStringLiteral("-c"), dir.filePath(QStringLiteral("tinyproxy.conf"))});
      tinyproxy.setStandardOutputFile(QProcess::nullDevice());
      tinyproxy.setStandardErrorFile(QProcess::nullDevice());
      tinyproxy.start();
      QVERIFY2(tinyproxy.waitForStarted(5000) && waitForListening(proxyPort), "tinyproxy did not start");
      extra << QStringLiteral("proxyHost=127.0.0.1") << QStringLiteral("proxyPort=%1").arg(proxyPort);
    }
    // Version 2 adds a last word to the entry, as in "no ntrip2"; for version 1 the placeholder
    // becomes empty and the entry ends after "no".
    decodedIntoAsciiFile(QStringLiteral("https://127.0.0.1:%1/MNT RTCM_3.0 50.0 8.0 no%2")
                             .arg(port)
                             .arg(version == 2 ? QStringLiteral(" ntrip2") : QString()),
                         tow0, extra);
    stopPeer(tinyproxy);
  }

  // kvt --sourcetable over TLS: the CA given with --set, the certificate checked.
  void sourceTableOverTls_data() {
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("CA from --set") << true << 0
                                   << QByteArray("MOUNTPOINT  FORMAT    FORMAT-DETAILS   SYSTEMS  POSITION    "
                                                 "COUNTRY  AUTHENTICATION  NMEA\n"
                                                 "TLS0        RTCM 3.0  1004(1),1012(1)  GPS+GLO  50.09 8.66  "
                                                 "DEU      B               no\n")
                                   << QByteArray();
    // No CA is named on the command line in this row, so kvt must exit with 1, print nothing to
    // standard output and give the reason on standard error.
    QTest::newRow("unknown CA") << false << 1 << QByteArray() << QByteArray(": TLS failed: ");
  }
  void sourceTableOverTls() {
    QFETCH(bool, trusted);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, said);
    KVT_WANT_PROGRAM(stunnel, "stunnel4");
    KVT_WANT_PROGRAM(opensslProgram, "openssl");
    kvtWriteConfig({});  // no proxy, no CA file of an earlier test: the command line's alone
    QVERIFY(makeCa(QStringLiteral("ca")));
    QVERIFY(makeServer(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"), QStringLiteral("ca"), 30));
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::sourceTable({FakeCaster::strRecord(QStringLiteral("TLS0"))})));
    const quint16 port = startStunnel(stunnel, QStringLiteral("server"), caster.port());
    QVERIFY2(port != 0, "stunnel did not start");
    QStringList args{QStringLiteral("--sourcetable"), QStringLiteral("https://127.0.0.1:%1").arg(port)};
    if (trusted) {
      args << QStringLiteral("--set") << "tlsCaFile=" + dir.filePath(QStringLiteral("ca.pem"));
    }
    QProcess kvt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without both display variables the run also shows that the listing works where there is no
    // screen.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), args);
    QVERIFY(kvt.waitForFinished(30000));
    QCOMPARE(kvt.exitCode(), status);
    QCOMPARE(kvt.readAllStandardOutput(), out);
    const QByteArray err = kvt.readAllStandardError();
    // An empty expectation is strict: the successful row must leave standard error empty, not just
    // free of the TLS text.
    QVERIFY2(said.isEmpty() ? err.isEmpty() : err.contains(said), err.constData());
    // A certificate refused: no request was sent at all.
    if (!trusted) {
      for (const QByteArray& request : caster.requests()) {
        QVERIFY2(!request.contains("GET"), request.constData());
      }
    }
  }

  // A certificate that fails verification ends the attempt with its reason; the stream is
  // tried again later, never in the clear.
  void tlsRefused_data() {
    QTest::addColumn<QString>("altName");
    QTest::addColumn<int>("days");
    QTest::addColumn<bool>("knownCa");
    QTest::addColumn<QString>("reason");
    QTest::newRow("another host name") << QStringLiteral("DNS:other.example") << 30 << true
                                       << QStringLiteral("The host name did not match any of the valid hosts for this certificate");
    // With -1 day the certificate ends before the test begins, while its name and CA are right, so
    // expiry is the one reason left to report. The other rows likewise spoil a single property.
    QTest::newRow("expired") << QStringLiteral("IP:127.0.0.1") << -1 << true
                             << QStringLiteral("The certificate has expired");
    QTest::newRow("unknown CA") << QStringLiteral("IP:127.0.0.1") << 30 << false
                                << QStringLiteral("The issuer certificate of a locally looked up certificate could not be found; "
                                                  "No certificates could be verified");
  }
  void tlsRefused() {
    QFETCH(QString, altName);
    QFETCH(int, days);
    QFETCH(bool, knownCa);
    QFETCH(QString, reason);
    KVT_WANT_PROGRAM(stunnel, "stunnel4");
    KVT_WANT_PROGRAM(opensslProgram, "openssl");
    QVERIFY(makeCa(QStringLiteral("ca")));
    QVERIFY(makeCa(QStringLiteral("otherca")));
    // The client is given ca.pem in every row; the row with an unknown CA has the server
    // certificate signed by otherca instead.
    QVERIFY(makeServer(QStringLiteral("server"), altName, knownCa ? QStringLiteral("ca") : QStringLiteral("otherca"), days));
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::icyOk("clear")));
    const quint16 port = startStunnel(stunnel, QStringLiteral("server"), caster.port());
    QVERIFY2(port != 0, "stunnel did not start");
    kvtWriteConfig({"tlsCaFile=" + dir.filePath(QStringLiteral("ca.pem"))});
    QMutex pausesMutex;
    int pauses = 0;
    // The first call returns 0, so the second attempt follows at once; from the second call on it
    // is 100000, which keeps a third attempt out of the test. The counter is locked because the
    // hook can be called from the retrieval thread.
    kvtClock::setPauseHook([&](int) {
      QMutexLocker lock(&pausesMutex);
      return ++pauses < 2 ? 0 : 100000;  // one retry, then wait
    });

    Messages messages;
    auto thread = std::make_unique<kvtGetThread>(QUrl(QStringLiteral("https://127.0.0.1:%1/MNT").arg(port)), "ZERO",
                                                 "50.0", "8.0", "no", 0, 2);
    messages.attach(thread.get());
    thread->start();
    const QByteArray refused = "MNT: TLS failed: " + reason.toLatin1();
    // Two refusals prove that the stream was tried again. The first two messages then fix the
    // order within an attempt: the reason first, the reconnect notice after it.
    QTRY_VERIFY_WITH_TIMEOUT(messages.list.count(refused) >= 2, 20000);
    QCOMPARE(messages.list.value(0), refused);
    QCOMPARE(messages.list.value(1), QByteArray("MNT: initRun failed, reconnecting"));
    // The thread is gone before the caster's record is read, so no later attempt can add to it.
    // Two attempts allow at most two entries, and those must be empty.
    thread.reset();
    QCOMPARE(caster.requests().size() <= 2, true);
    for (const QByteArray& r : caster.requests()) {
      QVERIFY2(r.isEmpty(), r.constData());  // not a byte of the request reached the caster
    }
  }

  // The retrieval thread reads a TLS stream itself (not through the reader pool): bytes
  // that decode into nothing are no stream there either.
  void tlsStreamOfNoiseReconnects() {
    KVT_WANT_PROGRAM(stunnel, "stunnel4");
    KVT_WANT_PROGRAM(opensslProgram, "openssl");
    QVERIFY(makeCa(QStringLiteral("ca")));
    QVERIFY(makeServer(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"), QStringLiteral("ca"), 30));
    FakeCaster caster;
    // After a good answer the caster keeps sending blocks of 512 letters, so the connection is
    // never silent; what is missing is a decodable message.
    caster.setDefaultReply(FakeReply::send(FakeCaster::icyOk()).streamed(QByteArray(512, 'n'), 5));
    const quint16 port = startStunnel(stunnel, QStringLiteral("server"), caster.port());
    QVERIFY2(port != 0, "stunnel did not start");
    kvtWriteConfig({"tlsCaFile=" + dir.filePath(QStringLiteral("ca.pem"))});
    kvtClock::setPauseHook([](int) { return 0; });
    // Just the 20000 ms limit is cut to 500 ms and other timeouts keep their value. The expected
    // message still speaks of 20 s, as its text does not follow the hook.
    kvtClock::setTimeoutHook([](int ms) { return ms == 20000 ? 500 : ms; });
    Messages messages;
    auto thread = std::make_unique<kvtGetThread>(QUrl(QStringLiteral("https://127.0.0.1:%1/MNT").arg(port)),
                                                 "RTCM_3.0", "50.0", "8.0", "no", 0);
    messages.attach(thread.get());
    thread->start();
    QTRY_VERIFY2_WITH_TIMEOUT(messages.list.count("MNT: no decodable data for 20 s, reconnecting") >= 2,
                              messages.list.join('|').constData(), 20000);
    thread.reset();
    kvtClock::setTimeoutHook(nullptr);
    // Bytes kept coming, so the reconnects must be put down to undecodable data and not to a
    // timeout without data.
    QCOMPARE(messages.list.count("MNT: Data Timeout, reconnecting"), 0);
  }

  // A backup over TLS, read by the stream's own thread: the primary, which cut its
  // connection and now accepts but never answers, is asked again on a probe thread of its
  // own meanwhile (every 500 ms here, each probe waiting 2 s for an answer), so no probe
  // holds up the backup; answering again, it takes the stream over. The epochs, each the
  // current second, come once each and with few missing.
  void tlsBackupWhilePrimaryAway() {
    KVT_WANT_PROGRAM(stunnel, "stunnel4");
    KVT_WANT_PROGRAM(opensslProgram, "openssl");
    if (recentTow() < 0) {
      QSKIP("too close to the GPS week end for records that must pass the clock check");
    }
    QVERIFY(makeCa(QStringLiteral("ca")));
    QVERIFY(makeServer(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"), QStringLiteral("ca"), 30));
    // Built anew at each call from the current second, so calls within one second repeat the same
    // epoch; the rising order checked at the end shows that repeats are dropped. The range uses
    // the second modulo 1000, which keeps it between 20009000 and 20010998 m.
    const auto liveEpoch = [] {
      const qint64 second = gpsSecondsNow();
      return rtcm3enc::message(1004, unsigned(second % 604800) * 1000u, false,
                               {rtcm3enc::gpsSat(9, metresOf(int(second % 1000)), 0.25, 160)});
    };
    FakeCaster primary;
    FakeCaster backup;
    primary.setReply(QStringLiteral("/MNT"), FakeReply::send(FakeCaster::icyOk()).live(liveEpoch, 50));
    backup.setReply(QStringLiteral("/BAK"), FakeReply::send(FakeCaster::icyOk()).live(liveEpoch, 50));
    const quint16 port = startStunnel(stunnel, QStringLiteral("server"), backup.port());
    QVERIFY2(port != 0, "stunnel did not start");
    kvtWriteConfig({"tlsCaFile=" + dir.filePath(QStringLiteral("ca.pem"))});
    kvtClock::setTimeoutHook([](int ms) {
      return ms == kvtGetThread::probeIntervalMs ? 500 : ms == 20000 ? 2000 : ms;
    });
    // Declared before the thread and so destroyed after it: the hook stays in force as long as the
    // thread can ask for it, and is removed on an early return as well.
    auto noHook = qScopeGuard([] { kvtClock::setTimeoutHook(nullptr); });
    Messages messages;
    QList<qint64> seconds;
    auto thread = std::make_unique<kvtGetThread>(primary.url(QStringLiteral("/MNT")), "RTCM_3.0", "50.0", "8.0", "no",
                                                 0, 1, QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1:%1/BAK").arg(port))});
    messages.attach(thread.get());
    // The receiver owns the observations and deletes them. Week and seconds become one running
    // count, so that week 2300 with 100000 s gives 1391140000; with one satellite per message each
    // epoch adds one entry.
    connect(
        thread.get(), &kvtGetThread::newObs, &messages,
        [&seconds](QByteArray, QList<Observation*> obsList) {
          for (Observation* obs : obsList) {
            seconds << qint64(obs->GPSWeek) * 604800 + std::llround(obs->GPSWeeks);
            delete obs;
          }
        },
        Qt::QueuedConnection);
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(seconds.size() >= 2, 10000);
    // The silent reply must be in place before the connections are cut, or the thread's next
    // request could get the live stream again and never switch.
    primary.setReply(QStringLiteral("/MNT"), FakeReply::silence());
    primary.closeConnections();
    const QByteArray away = QStringLiteral("MNT: 127.0.0.1:%1/MNT failed, switching to https://127.0.0.1:%2/BAK")
                                .arg(primary.port())
                                .arg(port)
                                .toLatin1();
    QTRY_VERIFY2_WITH_TIMEOUT(messages.list.contains(away), messages.list.join('|').constData(), 5000);
    const qint64 onBackup = gpsSecondsNow();
    // An epoch two seconds younger than the switch cannot be left over from the primary, which is
    // silent by now, so the backup must be delivering. Source 1 is the backup and source 0 the
    // primary.
    QTRY_VERIFY_WITH_TIMEOUT(!seconds.isEmpty() && seconds.last() >= onBackup + 2, 10000);
    QCOMPARE(thread->sourceInUse(), 1);
    // The first connection carried the stream, so a second one shows that the primary was asked
    // again while the backup was in use.
    QVERIFY(primary.connectionCount() >= 2);  // asked, and silent
    primary.setReply(QStringLiteral("/MNT"), FakeReply::send(FakeCaster::icyOk()).live(liveEpoch, 50));
    QTRY_VERIFY2_WITH_TIMEOUT(messages.list.count() > 0 && messages.list.last().contains("answers again, switching back"),
                              messages.list.join('|').constData(), 5000);
    // The backup's connection has to end after the switch back; epochs that are newer still then
    // come from the primary.
    QVERIFY(backup.waitForClosed(1));
    const qint64 back = gpsSecondsNow();
    QTRY_VERIFY_WITH_TIMEOUT(!seconds.isEmpty() && seconds.last() >= back + 1, 10000);
    QCOMPARE(thread->sourceInUse(), 0);
    thread.reset();
    // Strictly rising seconds rule out both duplicates and a step back at either switch.
    for (int i = 1; i < seconds.size(); ++i) {
      QVERIFY2(seconds.at(i) > seconds.at(i - 1), qPrintable(QString::number(seconds.at(i))));
    }
    // Expected minus received epochs: first 100, last 109 and 8 entries give 109 - 100 + 1 - 8 = 2
    // missing. Up to 4 are allowed for the two switches together.
    QVERIFY2(seconds.last() - seconds.first() + 1 - seconds.size() <= 4, qPrintable(QString::number(seconds.size())));
  }
};

// The main without a GUI still provides the event loop that the queued signals and the sockets
// need, and it runs without a display.
QTEST_GUILESS_MAIN(tst_ntrip2_peers)
#include "tst_ntrip2_peers.moc"
