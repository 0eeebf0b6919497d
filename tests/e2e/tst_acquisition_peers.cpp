/*
 * Runs the acquisition thread and the kvt program against an NTRIP caster and, in two tests,
 * through an HTTP proxy as well, all as separate processes on 127.0.0.1. Captured bytes go into
 * the caster's standard input, come back over TCP to a kvtGetThread, and end up in a raw file or
 * as decoded observations. The thread's signals are queued to a collector in the test's own
 * thread, so results show up only while a QTRY_ macro or qWait runs the event loop. The caster
 * must be listening before a thread starts, and the raw and decoding tests feed it only after the
 * thread has reported that it gets data.
 */
#include "core/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "stream/kvtgetthread.h"
#include "stream/kvtsourcetable.h"
#include "support/fakecaster.h"
#include "support/testdata.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Stream acquisition against real peers on the loopback: RTKLIB's str2str as the NTRIP
// caster (it streams what it reads on its standard input) and tinyproxy as an HTTP proxy.
namespace {

const char* const casterUser = "user";
const char* const casterPassword = "password";

// A refused connection returns at once, so the usual cost of a failed try is the 50 ms pause,
// about 5 s over 100 tries. A try that hangs adds up to 200 ms. Success means the port accepted a
// real connection, which is then dropped.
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

// Returns at once for a process that was not started, as the proxy is in most tests. Otherwise it
// asks politely first and kills after 3 s, so that the next test can start the same QProcess
// again.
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

// A file that cannot be opened reads as empty, which lets callers poll for a file that does not
// exist yet.
QByteArray content(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class Messages : public QObject {
public:
  // Call this before the thread starts, or its first message may be missed. The queued connections
  // run the lambdas in the thread this object lives in, so the lists and the counter need no lock.
  void attach(kvtGetThread* t) {
    connect(t, &kvtGetThread::newMessage, this, [this](QByteArray m) { list.append(m); },
            Qt::QueuedConnection);
    connect(t, &kvtGetThread::error, this, [this](QByteArray id) { errors.append(id); },
            Qt::QueuedConnection);
    connect(
        t, &kvtGetThread::newObs, this,
        [this](QByteArray, QList<Observation*> obsList) {
          // The observations belong to the receiver here: count them first, then free them.
          records += static_cast<int>(obsList.size());
          qDeleteAll(obsList);
        },
        Qt::QueuedConnection);
  }
  QList<QByteArray> list;
  QList<QByteArray> errors;
  int records = 0;
};

}  // namespace

class tst_acquisition_peers : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  // The peers are members, not locals, so that cleanup() can stop them even when a failed check
  // has left the test function early.
  QProcess caster;
  QProcess proxy;
  quint16 casterPort = 0;
  quint16 proxyPort = 0;

  // Standard input stays a pipe, through which feedCaster() sends the stream. True means that the
  // process started and its port accepts connections.
  bool startCaster(const QString& program) {
    casterPort = FakeCaster::freePort();
    caster.setProgram(program);
    caster.setArguments({QStringLiteral("-out"), QStringLiteral("ntripc://%1:%2@:%3/MOUNT")
                                                     .arg(QLatin1String(casterUser), QLatin1String(casterPassword))
                                                     .arg(casterPort)});
    caster.setStandardOutputFile(QProcess::nullDevice());
    caster.setStandardErrorFile(QProcess::nullDevice());
    caster.start();
    return caster.waitForStarted(5000) && waitForListening(casterPort);
  }

  bool startProxy(const QString& program) {
    proxyPort = FakeCaster::freePort();
    const QString conf = dir.filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      return false;
    }
    file.write(QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Warning\n")
                   .arg(proxyPort)
                   .toLatin1());
    // Closing writes out the buffered text, so the proxy finds a complete configuration when it
    // starts.
    file.close();
    proxy.setProgram(program);
    // With -d tinyproxy stays in the foreground, so the QProcess keeps hold of the process that
    // stopPeer() has to end.
    proxy.setArguments({QStringLiteral("-d"), QStringLiteral("-c"), conf});
    proxy.setStandardOutputFile(QProcess::nullDevice());
    proxy.setStandardErrorFile(QProcess::nullDevice());
    proxy.start();
    return proxy.waitForStarted(5000) && waitForListening(proxyPort);
  }

  // Feeds the caster's input in pieces, as a receiver would.
  void feedCaster(const QByteArray& bytes) {
    // 2500 bytes go out as 1024, 1024 and 452, since mid() stops at the end of the array. The
    // short wait also runs the event loop, which delivers queued signals during the feeding.
    for (int i = 0; i < bytes.size(); i += 1024) {
      caster.write(bytes.mid(i, 1024));
      caster.waitForBytesWritten(1000);
      QTest::qWait(2);
    }
  }

  QUrl streamUrl(const QString& password = QLatin1String(casterPassword)) const {
    return QUrl(QStringLiteral("//%1:%2@127.0.0.1:%3/MOUNT").arg(QLatin1String(casterUser), password).arg(casterPort));
  }

  // The name follows kvtClock, not the system date: when that clock reads 18 December 2009 it is
  // MOUNT_091218.
  QString rawFile() const {
    return dir.filePath(QStringLiteral("MOUNT_") +
                        kvtClock::currentDateTime().date().toString(QStringLiteral("yyMMdd")));
  }

private slots:
  void init() {
    QVERIFY(dir.isValid());
    KVT_WANT_PROGRAM(str2str, "str2str");
    QVERIFY2(startCaster(str2str), "str2str did not start");
    kvtWriteConfig({QStringLiteral("rnxPath=") + dir.path()});
    kvtClock::setDelayHook([](int) { return 0; });
  }
  void cleanup() {
    stopPeer(caster);
    stopPeer(proxy);
    // Must come before the clock is reset, because rawFile() takes the date from it. The directory
    // is shared by all tests, so a file left behind could be mistaken for the next test's output.
    QFile::remove(rawFile());
    kvtClock::setDelayHook(nullptr);
    kvtClock::reset();
  }

  // kvt --sourcetable reads the table of RTKLIB's caster, aligned and as received.
  void sourceTableOfStr2str_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("aligned") << "--sourcetable"
                             << QByteArray("MOUNTPOINT  FORMAT  FORMAT-DETAILS  SYSTEMS  POSITION  COUNTRY  "
                                           "AUTHENTICATION  NMEA\nMOUNT\n");
    QTest::newRow("as received") << "--sourcetable-raw" << QByteArray("\r\nSTR;MOUNT;\r\nENDSOURCETABLE\r\n");
  }
  void sourceTableOfStr2str() {
    QFETCH(QString, option);
    QFETCH(QByteArray, out);
    QProcess kvt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), {option, streamUrl().toString().section(QLatin1Char('/'), 0, 2)});
    QVERIFY(kvt.waitForFinished(20000));
    const QByteArray got = kvt.readAllStandardOutput();
    QCOMPARE(kvt.exitCode(), 0);
    if (option == QLatin1String("--sourcetable")) {
      QCOMPARE(got, out);
    } else {
      // The header lines between the status line and the table are not compared, only both ends of
      // the output.
      QVERIFY2(got.startsWith("SOURCETABLE 200 OK\r\n") && got.endsWith(out), got.constData());
    }
    QCOMPARE(kvt.readAllStandardError(), QByteArray());
  }

  void rawStreamIsByteExact() {
    KVT_REQUIRE_DATA(capture, "rtcm3/testglo.rtcm3");
    const QByteArray stream = content(capture);
    Messages messages;
    auto thread = std::make_unique<kvtGetThread>(streamUrl(), "ZERO", "50.0", "8.0", "no", 0);
    messages.attach(thread.get());
    thread->start();
    // The feeding waits for this message, since the file is compared from the first byte of the
    // capture on.
    QTRY_COMPARE_WITH_TIMEOUT(messages.list, QList<QByteArray>{"MOUNT: Get Data in original format"}, 10000);
    feedCaster(stream);
    QTRY_COMPARE_WITH_TIMEOUT(content(rawFile()).size(), stream.size(), 10000);
    QCOMPARE(content(rawFile()), stream);
  }

  void rawStreamThroughProxy() {
    KVT_WANT_PROGRAM(tinyproxy, "tinyproxy");
    QVERIFY2(startProxy(tinyproxy), "tinyproxy did not start");
    kvtWriteConfig({QStringLiteral("rnxPath=") + dir.path(), QStringLiteral("proxyHost=127.0.0.1"),
                    QStringLiteral("proxyPort=%1").arg(proxyPort)});
    KVT_REQUIRE_DATA(capture, "rtcm3/testglo.rtcm3");
    // The proxy reads the caster's answer as an HTTP header and forwards nothing before a
    // blank line: blank lines go out until the stream is accepted, then the capture.
    const QByteArray stream = content(capture);
    Messages messages;
    auto thread = std::make_unique<kvtGetThread>(streamUrl(), "ZERO", "50.0", "8.0", "no", 0);
    messages.attach(thread.get());
    thread->start();
    // Gives up after about 10 s. The qWait is what lets the queued message reach the list and end
    // the loop.
    for (int i = 0; i < 100 && messages.list.isEmpty(); ++i) {
      caster.write("\r\n");
      caster.waitForBytesWritten(1000);
      QTest::qWait(100);
    }
    QCOMPARE(messages.list, QList<QByteArray>{"MOUNT: Get Data in original format"});
    feedCaster(stream);
    // The number of blank lines sent varies, so the final size is unknown; the last 100 bytes of
    // the capture mark the end instead.
    QTRY_VERIFY_WITH_TIMEOUT(content(rawFile()).endsWith(stream.right(100)), 10000);
    // The proxy's own header line follows the caster's answer line: it is the stream's now,
    // and so are the blank lines.
    const QByteArray file = content(rawFile());
    static const QRegularExpression via(QStringLiteral("^Via: [^\r\n]*tinyproxy[^\r\n]*\r\n(\r\n)+"));
    // Latin-1 turns each byte into one character, so the captured length is also the byte offset
    // at which the capture begins.
    const QRegularExpressionMatch m = via.match(QString::fromLatin1(file));
    QVERIFY2(m.hasMatch(), file.left(80).constData());
    QCOMPARE(file.mid(m.capturedLength()), stream);
  }

  void wrongPasswordEndsTheThread() {
    Messages messages;
    auto thread = std::make_unique<kvtGetThread>(streamUrl(QStringLiteral("wrong")), "RTCM_3.0", "50.0",
                                                 "8.0", "no", 0);
    messages.attach(thread.get());
    thread->start();
    // wait() blocks without running this thread's event loop; the QTRY_COMPARE after it delivers
    // the queued signals.
    QVERIFY(thread->wait(10000));
    QTRY_COMPARE(messages.errors, QList<QByteArray>{"MOUNT"});
    // The caster's record "STR;MOUNT;" names no network: no address, all on one line.
    QCOMPARE(messages.list,
             QList<QByteArray>{"MOUNT: Caster Response: HTTP/1.0 401 Unauthorized - Adjust User-ID and Password"});
  }

  void sourceTableDirectAndThroughProxy() {
    QStringList lines;
    // The direct table is fetched before the configuration names the proxy, and serves as the
    // reference for the second one.
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("127.0.0.1"), casterPort, lines, true), 0);
    QCOMPARE(lines.first(), QStringLiteral("SOURCETABLE 200 OK\r\n"));
    QVERIFY(lines.contains(QStringLiteral("STR;MOUNT;\r\n")));
    QCOMPARE(lines.last(), QStringLiteral("ENDSOURCETABLE\r\n"));

    KVT_WANT_PROGRAM(tinyproxy, "tinyproxy");
    QVERIFY2(startProxy(tinyproxy), "tinyproxy did not start");
    kvtWriteConfig({QStringLiteral("proxyHost=127.0.0.1"), QStringLiteral("proxyPort=%1").arg(proxyPort)});
    QStringList proxied;
    QCOMPARE(kvtSourceTable::getFullTable(QStringLiteral("127.0.0.1"), casterPort, proxied, true), 0);
    QCOMPARE(proxied.first(), QStringLiteral("SOURCETABLE 200 OK\r\n"));
    QVERIFY(proxied.filter(QStringLiteral("tinyproxy")).size() == 1);  // its Via header
    // Header lines differ once a proxy is in between, so just the STR and ENDSOURCETABLE lines
    // must agree.
    QCOMPARE(proxied.filter(QRegularExpression(QStringLiteral("^(STR|ENDSOURCETABLE)"))),
             lines.filter(QRegularExpression(QStringLiteral("^(STR|ENDSOURCETABLE)"))));
  }

  void rtcm3RecordsAllArrive() {
    // Everything the decoder makes of the capture in one block also comes out of the chain.
    KVT_REQUIRE_DATA(capture, "rtcm3/testglo.rtcm3");
    QByteArray stream = content(capture);
    // Set ahead of the reference decoding and of the thread, so that both start from the same
    // date.
    kvtClock::setStart(QDateTime(QDate(2009, 12, 18), QTime(23, 8), Qt::UTC));
    RTCM3Decoder reference;
    reference.Decode(stream.data(), static_cast<int>(stream.size()));
    const int expected = static_cast<int>(reference.obsList.size());
    // The count is taken before this. Clearing the list afterwards leaves the decoder no pointers
    // to freed observations.
    qDeleteAll(reference.obsList);
    reference.obsList.clear();
    // With an expected count of 0 the comparison below would succeed before anything had arrived.
    QVERIFY(expected > 0);

    Messages messages;
    auto thread = std::make_unique<kvtGetThread>(streamUrl(), "RTCM_3.0", "50.0", "8.0", "no", 0);
    messages.attach(thread.get());
    thread->start();
    QTRY_COMPARE_WITH_TIMEOUT(messages.list, QList<QByteArray>{"MOUNT: Get Data in RTCM 3.0 format"}, 10000);
    feedCaster(stream);
    QTRY_COMPARE_WITH_TIMEOUT(messages.records, expected, 10000);
    QCOMPARE(messages.list.count("MOUNT: Wrong observation epoch"), 0);
  }
};

// Provides a QCoreApplication, hence an event loop for the queued signals, without needing a
// display.
QTEST_GUILESS_MAIN(tst_acquisition_peers)
#include "tst_acquisition_peers.moc"
