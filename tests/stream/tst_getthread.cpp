#include "core/kvtclock.h"
#include "core/kvtformat2.h"
#include "decoders/RTCM3Decoder.h"
#include "core/kvtutils.h"
#include "stream/kvtgetthread.h"
#include "stream/kvtreaderpool.h"
#include "stream/kvtstartslots.h"
#include "support/fakecaster.h"
#include "support/rtcm3encoder.h"
#include "support/rtigsencoder.h"
#include "support/testdata.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Everything a thread reports, delivered through the main thread's queue as in the program.
class Recorder : public QObject {
public:
  void attach(kvtGetThread* t) {
    connect(t, &kvtGetThread::newMessage, this, [this](QByteArray m) { messages.append(m); },
            Qt::QueuedConnection);
    connect(t, &kvtGetThread::error, this, [this](QByteArray id) { errors.append(id); },
            Qt::QueuedConnection);
    connect(t, &kvtGetThread::newBytes, this, [this](QByteArray, double n) { bytes += n; },
            Qt::QueuedConnection);
    connect(
        t, &kvtGetThread::newObs, this,
        [this](QByteArray id, QList<Observation*> obsList, long, QByteArray fullRecords) {
          ++blocks;
          full += fullRecords;
          for (Observation* obs : obsList) {
            ids.append(id);
            firsts.append(obs == obsList.front());
            records.append(*obs);
            delete obs;
          }
        },
        Qt::QueuedConnection);
  }
  int count(const QByteArray& message) const { return messages.count(message); }

  QList<QByteArray> messages;
  QList<QByteArray> errors;
  QList<QByteArray> ids;
  QList<bool> firsts;
  QList<Observation> records;
  QByteArray full;  // the format 2 records of every block, one after another
  int blocks = 0;  // signals with records
  double bytes = 0.0;
};

// Records the pauses the threads ask for; they last pauseMs each.
QMutex pauseMutex;
QList<int> pauses;
int pauseLength = 0;

QList<int> recordedPauses() {
  QMutexLocker lock(&pauseMutex);
  return pauses;
}

QByteArray fileContent(const QString& name) {
  QFile file(name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The pauses of attempts made one right after another: each nominal pause follows from the one
// before (1 s, then doubled up to 256 plus 0 to 5), and none is shorter than the 10 s that
// lie between two connects to a caster. A pause of 10 may thus stand for any nominal pause
// up to 10.
void checkPauseSequence(const QList<int>& seq) {
  QVERIFY(!seq.isEmpty());
  int lo = 1;
  int hi = 1;
  for (int i = 0; i < seq.size(); ++i) {
    const int p = seq.at(i);
    const QString where = QStringLiteral("pause %1 (no. %2) where %3 to %4 was due").arg(p).arg(i).arg(lo).arg(hi);
    if (p == 10 && lo <= 10) {
      hi = qMin(hi, 10);
    } else {
      QVERIFY2(p > 10 && p >= lo && p <= hi, qPrintable(where));
      lo = hi = p;
    }
    lo = qMin(2 * lo, 256);
    hi = qMin(2 * hi, 256) + 5;
  }
}

}  // namespace

class tst_getthread : public QObject {
  Q_OBJECT

  QTemporaryDir workDir;
  QString savedDir;

  std::unique_ptr<kvtGetThread> start(const QUrl& url, const QByteArray& format, Recorder& rec,
                                      int iMount = 0, const QList<QUrl>& backups = {}) {
    std::unique_ptr<kvtGetThread> t(
        new kvtGetThread(url, format, "50.0", "8.0", "no", iMount, 1, backups));
    rec.attach(t.get());
    t->start();
    return t;
  }

  static QString todaysFile(const QString& station) {
    return station + QLatin1Char('_') + kvtClock::currentDateTime().date().toString(QStringLiteral("yyMMdd"));
  }

private slots:
  void initTestCase() {
    // Raw files of "ZERO" streams go to the working directory when "rnxPath" is empty.
    QVERIFY(workDir.isValid());
    savedDir = QDir::currentPath();
    QDir::setCurrent(workDir.path());
    kvtClock::setDelayHook([](int) { return 0; });
  }
  void cleanupTestCase() { QDir::setCurrent(savedDir); }

  void init() {
    kvtWriteConfig({});
    // Day files are continued across runs; every case starts without them.
    const QDir work(workDir.path());
    for (const QString& name : work.entryList(QDir::Files)) {
      QFile::remove(work.filePath(name));
    }
    QMutexLocker lock(&pauseMutex);
    pauses.clear();
    pauseLength = 0;
    kvtClock::setPauseHook([](int seconds) {
      QMutexLocker lock(&pauseMutex);
      pauses.append(seconds);
      return pauseLength;
    });
    kvtClock::setStart(QDateTime(QDate(2024, 3, 13), QTime(12, 0)));
  }
  void cleanup() {
    kvtClock::setPauseHook(nullptr);
    kvtClock::setTimeoutHook(nullptr);
    kvtClock::reset();
  }

  void streamReachesDecoder_data() {
    QTest::addColumn<FakeReply>("reply");
    const QByteArray stream = QByteArrayLiteral("\xd3\x00\x13 stream bytes\r\n\x00\xff");
    QTest::newRow("bytes right after the answer line") << FakeReply::send(FakeCaster::icyOk(stream));
    QTest::newRow("proxy header skipped") << FakeReply::send(FakeCaster::viaProxy(FakeCaster::icyOk(stream)));
    QTest::newRow("answer dripped byte by byte") << FakeReply::drip(FakeCaster::icyOk(stream), 2);
    QTest::newRow("stream in timed chunks")
        << FakeReply::send(FakeCaster::icyOk(stream.left(3))).streamed(stream.mid(3), 20, 1);
  }
  void streamReachesDecoder() {
    QFETCH(FakeReply, reply);
    const QByteArray stream = QByteArrayLiteral("\xd3\x00\x13 stream bytes\r\n\x00\xff");
    FakeCaster caster;
    caster.setReply(QStringLiteral("/ABCD0"), reply);
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/ABCD0"), QStringLiteral("u"), QStringLiteral("p")), "ZERO", rec);
    QTRY_COMPARE(fileContent(todaysFile(QStringLiteral("ABCD0"))), stream);
    QTRY_COMPARE(rec.messages, QList<QByteArray>{"ABCD0: Get Data in original format"});
    QCOMPARE(caster.connectionCount(), 1);
    QVERIFY(caster.requests().at(0).startsWith("GET /ABCD0 HTTP/1.0\r\n"));
    t.reset();
    QVERIFY(rec.errors.isEmpty());
    QCOMPARE(rec.bytes, 0.0);  // raw pass-through yields no records
  }

  void decoderChoice_data() {
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<bool>("firstFails");  // the first attempt gets a wrong answer
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("fatal");
    QTest::newRow("RTCM_2.3") << QByteArray("RTCM_2.3") << false << QByteArray("M0: Get Data in RTCM 2.x format") << false;
    QTest::newRow("RTCM_3.0") << QByteArray("RTCM_3.0") << false << QByteArray("M0: Get Data in RTCM 3.0 format") << false;
    QTest::newRow("RTIGS") << QByteArray("RTIGS") << false << QByteArray("M0: Get Data in RTIGS format") << false;
    QTest::newRow("SP3") << QByteArray("SP3") << false << QByteArray("M0: Get Data in original format") << false;
    QTest::newRow("ZERO") << QByteArray("ZERO") << false << QByteArray("M0: Get Data in original format") << false;
    QTest::newRow("rtcm_3 is case-sensitive") << QByteArray("rtcm_3") << false << QByteArray("M0: Unknown data format rtcm_3") << true;
    QTest::newRow("CMR+") << QByteArray("CMR+") << false << QByteArray("M0: Unknown data format CMR+") << true;
    QTest::newRow("RTCM_3.0 after a failed first attempt")
        << QByteArray("RTCM_3.0") << true << QByteArray("M0: Get Data in RTCM 3.0 format") << false;
    QTest::newRow("CMR+ after a failed first attempt")
        << QByteArray("CMR+") << true << QByteArray("M0: Unknown data format CMR+") << true;
  }
  void decoderChoice() {
    QFETCH(QByteArray, format);
    QFETCH(bool, firstFails);
    QFETCH(QByteArray, message);
    QFETCH(bool, fatal);
    const QByteArray notFound = "HTTP/1.0 404 Not Found\r\n";
    FakeCaster caster;
    QList<FakeReply> replies;
    QList<QByteArray> messages;
    if (firstFails) {
      replies << FakeReply::send(notFound + "\r\n", true);
      messages << "M0: Wrong Caster Response:\n" + notFound << "M0: initRun failed, reconnecting";
    }
    // Every later connection is accepted.
    replies << FakeReply::send(FakeCaster::icyOk());
    messages << message;
    caster.setReplies(QStringLiteral("/M0"), replies);
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), format, rec);
    QTRY_COMPARE(rec.messages, messages);
    if (fatal) {
      QVERIFY(t->wait(5000));  // the thread has ended by itself
      QTRY_COMPARE(rec.errors, QList<QByteArray>{"M0"});
    } else {
      QVERIFY(!t->wait(100));
      QVERIFY(rec.errors.isEmpty());
    }
    QCOMPARE(rec.messages, messages);
    QCOMPARE(caster.connectionCount(), replies.size());
  }

  void unauthorizedOnFirstAttempt_data() {
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QByteArray>("web");
    QTest::newRow("registration address of the stream's network")
        << QStringList{FakeCaster::netRecord(QStringLiteral("OTHER"), QStringLiteral("http://other.example/")),
                       FakeCaster::strRecord(QStringLiteral("EPS"), QStringLiteral("RTCM 2.3"), QStringLiteral("NET9")),
                       FakeCaster::netRecord(QStringLiteral("NET9"), QStringLiteral("http://register.example/"))}
        << QByteArray("http://register.example/");
    QTest::newRow("short records do not match")
        << QStringList{QStringLiteral("STR;EPS;x"), QStringLiteral("NET;"),
                       FakeCaster::netRecord(QStringLiteral(""), QStringLiteral("http://empty.example/")).left(12)}
        << QByteArray();
    QTest::newRow("stream not in the table") << QStringList{} << QByteArray();
  }
  void unauthorizedOnFirstAttempt() {
    QFETCH(QStringList, records);
    QFETCH(QByteArray, web);
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send(FakeCaster::sourceTable(records)));
    caster.setReply(QStringLiteral("/EPS"), FakeReply::send(FakeCaster::unauthorized(), true));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/EPS"), QStringLiteral("u"), QStringLiteral("wrong")), "RTCM_2.3", rec);
    QVERIFY(t->wait(5000));
    QTRY_COMPARE(rec.errors, QList<QByteArray>{"EPS"});
    // One line, with the registration address when the table names one.
    QCOMPARE(rec.messages,
             QList<QByteArray>{"EPS: Caster Response: HTTP/1.0 401 Unauthorized - Adjust User-ID and Password" +
                               (web.isEmpty() ? QByteArray() : ", register at " + web)});
    QCOMPARE(caster.connectionCount(), 2);  // the stream, then the fresh source table
    QVERIFY(caster.requests().at(1).startsWith("GET / HTTP/1.0\r\n"));
    QVERIFY(recordedPauses().isEmpty());
  }

  void unauthorizedFromRealTable() {
    // A recorded caster table: stream EPS belongs to network SAPOS-AdV, registered at www.sapos.de.
    QByteArray table;
    for (const QByteArray& line : kvtTestData(QStringLiteral("ntrip/gpsd-ntrip_sourcetable.log")).split('\n')) {
      if (!line.startsWith('#')) {
        table += line + '\n';
      }
    }
    QVERIFY(table.startsWith("SOURCETABLE"));
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send(table, true));
    caster.setReply(QStringLiteral("/EPS"), FakeReply::send(FakeCaster::unauthorized(), true));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/EPS")), "RTCM_2.3", rec);
    QVERIFY(t->wait(5000));
    QTRY_COMPARE(rec.errors.size(), 1);
    QCOMPARE(rec.messages.size(), 1);
    QVERIFY2(rec.messages.at(0).endsWith("Adjust User-ID and Password, register at www.sapos.de"),
             rec.messages.at(0).constData());
  }

  void unauthorizedWhileReconnectingIsRetried() {
    FakeCaster caster;
    caster.setReplies(QStringLiteral("/M0"), {FakeReply::send(FakeCaster::icyOk("a"), true),
                                             FakeReply::send(FakeCaster::unauthorized(), true),
                                             FakeReply::send(FakeCaster::icyOk("b"))});
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), "ZERO", rec);
    QTRY_COMPARE(fileContent(todaysFile(QStringLiteral("M0"))), QByteArray("ab"));
    QVERIFY(rec.errors.isEmpty());
    // Queued from the thread: the file can be complete before the message is handled.
    QTRY_COMPARE(rec.count("M0: Socket not connected, reconnecting"), 1);
    const QList<int> seq = recordedPauses();
    QCOMPARE(seq.size(), 2);
    checkPauseSequence(seq);
    QVERIFY(!t->isFinished());
  }

  void sourceTableForUnknownMountPoint() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/NONE0"),
                    FakeReply::send(FakeCaster::sourceTable({FakeCaster::strRecord(QStringLiteral("ABCD0"))}), true));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/NONE0")), "RTCM_3.0", rec);
    QVERIFY(caster.waitForRequests(12));
    QTRY_VERIFY(rec.messages.size() >= 3);
    const QByteArray wrong = "NONE0: Wrong Caster Response: mountpoint not in the caster's source table";
    QCOMPARE(rec.messages.at(0), wrong);
    QCOMPARE(rec.messages.at(1), QByteArray("NONE0: initRun failed, reconnecting"));
    QCOMPARE(rec.messages.at(2), wrong);
    QCOMPARE(rec.count("NONE0: initRun failed, reconnecting"), 1);
    t.reset();
    const QList<int> seq = recordedPauses();
    QVERIFY(seq.size() >= 11);
    checkPauseSequence(seq);
    QVERIFY(seq.at(10) >= 256 && seq.at(10) <= 261);  // capped from the ninth doubling on
    QVERIFY(rec.errors.isEmpty());
  }

  void reconnectionPauses_data() {
    QTest::addColumn<QList<FakeReply>>("replies");
    QTest::addColumn<int>("goodConnection");  // made to carry data for two minutes, then dropped
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<int>>("pauses");   // empty: a growing sequence ending above 10
    const FakeReply dropAtOnce = FakeReply::drop(FakeCaster::icyOk("d"), 13);
    QTest::newRow("drop at once -> success")
        << QList<FakeReply>{dropAtOnce, FakeReply::send(FakeCaster::icyOk("s"))} << -1 << QByteArray("ds")
        << QList<int>{10};
    QTest::newRow("failure -> failure -> success")
        << QList<FakeReply>{FakeReply::silence(), FakeReply::silence(), FakeReply::send(FakeCaster::icyOk("s"))} << -1
        << QByteArray("s") << QList<int>{10, 10};
    QTest::newRow("accepted and dropped at once, five times: the pauses grow")
        << QList<FakeReply>{dropAtOnce, dropAtOnce, dropAtOnce, dropAtOnce, dropAtOnce,
                            FakeReply::send(FakeCaster::icyOk("s"))}
        << -1 << QByteArray("ddddds") << QList<int>{};
    QTest::newRow("failure -> success -> drop")
        << QList<FakeReply>{FakeReply::silence(), FakeReply::send(FakeCaster::icyOk("g")).streamed("x", 10),
                            FakeReply::send(FakeCaster::icyOk("s"))}
        << 1 << QByteArray() << QList<int>{10, 1};
  }
  void reconnectionPauses() {
    QFETCH(QList<FakeReply>, replies);
    QFETCH(int, goodConnection);
    QFETCH(QByteArray, content);
    QFETCH(QList<int>, pauses);
    kvtClock::setTimeoutHook([](int ms) { return ms == 20000 ? 300 : ms; });
    FakeCaster caster;
    caster.setReplies(QStringLiteral("/M0"), replies);
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), "ZERO", rec);
    const QString file = todaysFile(QStringLiteral("M0"));
    if (goodConnection >= 0) {
      // Two minutes of data on that connection (the clock moves on meanwhile), then the
      // caster drops it; the next attempt follows after 1 s, the spacing long kept.
      QVERIFY(caster.waitForRequests(goodConnection + 1));
      QTRY_VERIFY(fileContent(file).contains("xx"));
      kvtClock::setStart(QDateTime(QDate(2024, 3, 13), QTime(12, 2)));
      const int before = int(fileContent(file).size());
      QTRY_VERIFY(fileContent(file).size() > before + 2);
      caster.closeConnections();
      QTRY_VERIFY(fileContent(file).endsWith('s'));
      QVERIFY(fileContent(file).startsWith("gxx"));
    } else {
      // The last reply streams on until the data time-out: its bytes may come more than once.
      QTRY_VERIFY2(fileContent(file).startsWith(content), fileContent(file).constData());
    }
    QTRY_VERIFY(caster.connectionCount() >= replies.size());
    const QList<int> seq = recordedPauses().mid(0, replies.size() - 1);
    QCOMPARE(seq.size(), replies.size() - 1);
    if (pauses.isEmpty()) {
      checkPauseSequence(seq);
      QVERIFY2(seq.last() > 10, qPrintable(QString::number(seq.last())));
    } else {
      QCOMPARE(seq, pauses);
    }
    QTRY_COMPARE(rec.count("M0: Get Data in original format"), 1);  // one decoder for all connections
  }

  void mountPointNotInTableIsSaidSo() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/M0"),
                    FakeReply::send(FakeCaster::viaProxy(FakeCaster::sourceTable({FakeCaster::strRecord(QStringLiteral("A0"))})), true));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), "ZERO", rec);
    QTRY_VERIFY(rec.messages.size() >= 2);
    QCOMPARE(rec.messages.at(0), QByteArray("M0: Wrong Caster Response: mountpoint not in the caster's source table"));
  }

  void casterGoesDownMidStream() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/M0"), FakeReply::send(FakeCaster::icyOk()).streamed("x", 10));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), "ZERO", rec);
    QTRY_VERIFY(fileContent(todaysFile(QStringLiteral("M0"))).startsWith("xxx"));
    caster.closeConnections();
    QTRY_COMPARE(rec.count("M0: Socket not connected, reconnecting"), 1);
    QVERIFY(caster.waitForRequests(2));
    const QByteArray before = fileContent(todaysFile(QStringLiteral("M0")));
    QTRY_VERIFY(fileContent(todaysFile(QStringLiteral("M0"))).startsWith(before + "xx"));  // streaming again
    QCOMPARE(recordedPauses(), QList<int>{10});  // the connect before lies less than 10 s back
  }

  void reconnectAfterDataTimeout() {
    kvtClock::setTimeoutHook([](int ms) { return ms == 20000 ? 300 : ms; });
    FakeCaster caster;
    caster.setReplies(QStringLiteral("/M0"), {FakeReply::send(FakeCaster::icyOk("quiet")),
                                             FakeReply::send(FakeCaster::icyOk(" again"))});
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), "ZERO", rec);
    QTRY_COMPARE(rec.count("M0: Data Timeout, reconnecting"), 2);
    QVERIFY(fileContent(todaysFile(QStringLiteral("M0"))).startsWith("quiet again"));
    QCOMPARE(rec.count("M0: Socket not connected, reconnecting"), 0);
    QCOMPARE(recordedPauses().mid(0, 2), (QList<int>{10, 10}));
  }

  // Bytes that decode into nothing are no stream: a connection that gives no record for the
  // data time-out is reconnected as a silent one is, and says why.
  void undecodableStreamsReconnect_data() {
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<FakeReply>("reply");
    QRandomGenerator rng(29);
    QByteArray noise(4096, Qt::Uninitialized);
    for (char& c : noise) {
      c = static_cast<char>(rng.bounded(256));
    }
    QTest::newRow("random bytes") << QByteArray("RTCM_3.0") << FakeReply::send(FakeCaster::icyOk()).streamed(noise, 5);
    QTest::newRow("random bytes, RTCM 2") << QByteArray("RTCM_2.3")
                                          << FakeReply::send(FakeCaster::icyOk()).streamed(noise, 5);
    QTest::newRow("one byte at a time") << QByteArray("RTCM_3.0") << FakeReply::drip(FakeCaster::icyOk(noise), 10);
    QTest::newRow("an endless chunk of garbage")
        << QByteArray("RTCM_3.0")
        << FakeReply::send("HTTP/1.0 200 OK\r\nContent-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n")
               .streamed(noise, 5);
  }
  void undecodableStreamsReconnect() {
    QFETCH(QByteArray, format);
    QFETCH(FakeReply, reply);
    kvtClock::setTimeoutHook([](int ms) { return ms == 20000 ? 300 : ms; });
    FakeCaster caster;
    caster.setReply(QStringLiteral("/M0"), reply);
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), format, rec);
    QTRY_VERIFY2(rec.count("M0: no decodable data for 20 s, reconnecting") >= 2, rec.messages.join('|').constData());
    QVERIFY(caster.connectionCount() >= 2);
    QCOMPARE(rec.count("M0: Data Timeout, reconnecting"), 0);
    QVERIFY(rec.records.isEmpty());
    // Such a stream never delivered: its new connections are no return.
    for (const QByteArray& m : std::as_const(rec.messages)) {
      QVERIFY2(!m.contains("Back after reconnecting"), m.constData());
    }
  }

  // What a stream delivers keeps it connected: records (also those that fail the clock
  // test, which is said apart), and any bytes of the raw pass-through.
  void decodableStreamsStayConnected_data() {
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("chunk");  // sent 30 times, 50 ms apart
    QTest::addColumn<int>("records");       // passed on in all
    QTest::addColumn<int>("wrongEpochs");   // said in all
    const QList<rtigsenc::SatObs> sats{rtigsenc::satellite(5, 21000000.0), rtigsenc::satellite(7, 22000000.0)};
    QTest::newRow("records") << QByteArray("RTIGS") << rtigsenc::obsRecord(2300u * 604800u + 12350u, sats) << 60 << 0;
    QTest::newRow("records of a wrong epoch")
        << QByteArray("RTIGS") << rtigsenc::obsRecord(2300u * 604800u + 2350u, sats) << 0 << 60;
    QTest::newRow("raw pass-through of noise") << QByteArray("ZERO") << QByteArray("\xd3noise\x00\xff") << 0 << 0;
  }
  void decodableStreamsStayConnected() {
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, chunk);
    QFETCH(int, records);
    QFETCH(int, wrongEpochs);
    kvtClock::setFixed(dateAndTimeFromGPSweek(2300, 12350.0));
    kvtClock::setTimeoutHook([](int ms) { return ms == 20000 ? 300 : ms; });
    FakeCaster caster;
    caster.setReply(QStringLiteral("/M0"), FakeReply::send(FakeCaster::icyOk()).streamed(chunk, 50, 30));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), format, rec);
    if (format == "ZERO") {
      QTRY_COMPARE_WITH_TIMEOUT(fileContent(todaysFile(QStringLiteral("M0"))), chunk.repeated(30), 10000);
    } else if (records > 0) {
      QTRY_COMPARE_WITH_TIMEOUT(rec.records.size(), records, 10000);
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(rec.count("M0: Wrong observation epoch"), wrongEpochs, 10000);
    }
    // 1.5 s of stream against a data time-out of 0.3 s.
    QCOMPARE(rec.count("M0: no decodable data for 20 s, reconnecting"), 0);
    QCOMPARE(rec.messages.value(0).left(13), QByteArray("M0: Get Data "));
  }

  // "Back after reconnecting" is said for a stream that delivered before it went down, once
  // it delivers again; bytes that decode into nothing, and records that all fail the clock
  // test, are no delivery.
  void backAfterReconnecting_data() {
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("first");   // the first connection's bytes, then it is closed
    QTest::addColumn<QByteArray>("second");  // the next connection's
    QTest::addColumn<bool>("said");
    const QList<rtigsenc::SatObs> sats{rtigsenc::satellite(5, 21000000.0), rtigsenc::satellite(7, 22000000.0)};
    const QByteArray good = rtigsenc::obsRecord(2300u * 604800u + 12350u, sats);
    const QByteArray later = rtigsenc::obsRecord(2300u * 604800u + 12351u, sats);
    QTest::newRow("records before") << QByteArray("RTIGS") << good << later << true;
    QTest::newRow("bytes but no record before") << QByteArray("RTIGS") << QByteArray("no record here") << later << false;
    QTest::newRow("records of a wrong epoch before")
        << QByteArray("RTIGS") << rtigsenc::obsRecord(2300u * 604800u + 2350u, sats) << later << false;
    QTest::newRow("raw pass-through: bytes before") << QByteArray("ZERO") << QByteArray("a") << QByteArray("b") << true;
  }
  void backAfterReconnecting() {
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, said);
    kvtClock::setFixed(dateAndTimeFromGPSweek(2300, 12350.0));
    FakeCaster caster;
    caster.setReplies(QStringLiteral("/M0"), {FakeReply::send(FakeCaster::icyOk(first), true),
                                             FakeReply::send(FakeCaster::icyOk(second))});
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), format, rec);
    const QByteArray back = "M0: Back after reconnecting, down for 0 s";  // the clock stands still
    if (format == "ZERO") {
      QTRY_COMPARE(fileContent(todaysFile(QStringLiteral("M0"))), first + second);
    } else {
      // The message would come before the records of the block that brought the stream back.
      QTRY_VERIFY(!rec.records.isEmpty() && rec.records.constLast().GPSWeeks == 12351.0);
    }
    QCOMPARE(rec.count("M0: Socket not connected, reconnecting"), 1);
    if (said) {
      QTRY_COMPARE(rec.count(back), 1);
    } else {
      QCOMPARE(rec.count(back), 0);
    }
  }

  void brokenAnswersAreWrongResponses_data() {
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("HTTP error") << FakeReply::send("HTTP/1.0 404 Not Found\r\n\r\n", true)
                                << QByteArray("M0: Wrong Caster Response:\nHTTP/1.0 404 Not Found\r\n");
    QTest::newRow("endless line") << FakeReply::send("ICY 200 OK").streamed(QByteArray(32 * 1024, 'x'), 1)
                                  << QByteArray("M0: Wrong Caster Response: a line longer than 16384 bytes:\nICY 200 OK" +
                                                QByteArray(70, 'x'));
    QTest::newRow("endless proxy header line")
        << FakeReply::send("HTTP/1.0 200 OK\r\nVia: ").streamed(QByteArray(32 * 1024, 'x'), 1)
        << QByteArray("M0: Wrong Caster Response: a line longer than 16384 bytes:\nVia: " + QByteArray(75, 'x'));
    QTest::newRow("endless proxy header lines")
        << FakeReply::send("HTTP/1.0 200 OK\r\n").streamed("X-Padding: " + QByteArray(1000, 'y') + "\r\n", 1)
        << QByteArray("M0: Wrong Caster Response: a reply larger than 65536 bytes:\nX-Padding: " +
                      QByteArray(69, 'y'));
    QTest::newRow("control characters of the answer escaped")
        << FakeReply::send(QByteArrayLiteral("HTTP/1.0 404 \x1b[2J\x00gone\r\n\r\n"), true)
        << QByteArray("M0: Wrong Caster Response:\nHTTP/1.0 404 \\x1b[2J\\x00gone\r\n");
    QTest::newRow("silence") << FakeReply::silence() << QByteArray("M0: Response Timeout");
    QTest::newRow("closed without answer")
        << FakeReply::send(QByteArray(), true) << QByteArray("M0: Caster closed the connection without an answer");
    QTest::newRow("closed inside the answer line")
        << FakeReply::send("ICY 20", true) << QByteArray("M0: Caster closed the connection without an answer");
  }
  void brokenAnswersAreWrongResponses() {
    QFETCH(FakeReply, reply);
    QFETCH(QByteArray, message);
    kvtClock::setTimeoutHook([](int ms) { return ms == 20000 ? 300 : ms; });
    {
      QMutexLocker lock(&pauseMutex);
      pauseLength = 100000;  // stays in the first pause
    }
    FakeCaster caster;
    caster.setReply(QStringLiteral("/M0"), reply);
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/M0")), "ZERO", rec);
    QTRY_COMPARE(rec.messages, (QList<QByteArray>{message, "M0: initRun failed, reconnecting"}));
    QTRY_COMPARE(recordedPauses(), QList<int>{10});
  }

  void epochTest_data() {
    QTest::addColumn<int>("clockWeek");
    QTest::addColumn<double>("clockSec");
    QTest::addColumn<int>("week");
    QTest::addColumn<int>("sec");
    QTest::addColumn<bool>("good");
    QTest::newRow("next week, 15 s apart") << 2300 << 604795.0 << 2301 << 10 << true;
    QTest::newRow("previous week, 15 s apart") << 2300 << 5.0 << 2299 << 604790 << true;
    QTest::newRow("600 s behind") << 2300 << 1000.0 << 2300 << 400 << true;
    QTest::newRow("601 s behind") << 2300 << 1000.0 << 2300 << 399 << false;
    QTest::newRow("601 s ahead over the week end") << 2300 << 604795.0 << 2301 << 596 << false;
    QTest::newRow("two weeks ahead") << 2300 << 604795.0 << 2302 << 0 << false;
  }
  void epochTest() {
    QFETCH(int, clockWeek);
    QFETCH(double, clockSec);
    QFETCH(int, week);
    QFETCH(int, sec);
    QFETCH(bool, good);
    kvtClock::setFixed(dateAndTimeFromGPSweek(clockWeek, clockSec));
    const quint32 gpsTime = static_cast<quint32>(week) * 604800u + static_cast<quint32>(sec);
    FakeCaster caster;
    caster.setReply(QStringLiteral("/RTIGS0"),
                    FakeReply::send(FakeCaster::icyOk(rtigsenc::obsRecord(
                        gpsTime, {rtigsenc::satellite(5, 21000000.0), rtigsenc::satellite(7, 22000000.0)}))));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/RTIGS0")), "RTIGS", rec);
    if (good) {
      QTRY_COMPARE(rec.records.size(), 2);
      QCOMPARE(rec.firsts, (QList<bool>{true, false}));
      QCOMPARE(rec.ids, (QList<QByteArray>{"RTIGS0", "RTIGS0"}));
      QCOMPARE(rec.records.at(0).GPSWeek, week);
      QCOMPARE(rec.records.at(1).satNum, 7);
      QCOMPARE(rec.bytes, 240.0);
      QCOMPARE(rec.blocks, 1);  // the records of one block in one signal
      QCOMPARE(rec.count("RTIGS0: Wrong observation epoch"), 0);
    } else {
      QTRY_COMPARE(rec.count("RTIGS0: Wrong observation epoch"), 2);
      QVERIFY(rec.records.isEmpty());
      QCOMPARE(rec.bytes, 0.0);
    }
  }

  // With "outFormat" 2 the stream hands on, beside its records, every satellite of every
  // system as a format 2 record with its loss-of-lock indicators: what the decoder's full
  // observations of the same bytes make, record for record.
  void format2RecordsBesideTheRecords() {
    const QString file = QStringLiteral("rtcm3/gpsd-rtcm3.2.log");
    KVT_REQUIRE_DATA(path, file);
    kvtClock::setFixed(QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC));
    QByteArray expected;
    {
      RTCM3Decoder decoder;
      decoder.setFullObservations(true);
      QByteArray bytes = kvtTestData(file);
      decoder.Decode(bytes.data(), bytes.size());
      kvtFormat2Records maker;
      for (kvtSatObs* o : std::as_const(decoder.satObsList)) {
        maker.append(*o, expected);
        delete o;
      }
      qDeleteAll(decoder.obsList);
    }
    QVERIFY(kvtFormat2::validRecords(expected.constData(), int(expected.size())));
    QVERIFY(expected.size() > 10000);
    kvtWriteConfig({"outFormat=2"});
    FakeCaster caster;
    caster.setReply(QStringLiteral("/MSM0"), FakeReply::send(FakeCaster::icyOk(kvtTestData(file))));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/MSM0")), "RTCM_3.0", rec);
    QTRY_VERIFY_WITH_TIMEOUT(rec.full.size() >= expected.size(), 10000);
    QCOMPARE(rec.full.left(expected.size()), expected);
    QVERIFY(!rec.records.isEmpty());
    bool galileo = false;
    for (int at = 0; at < expected.size(); at += kvtFormat2::length(expected.constData() + at)) {
      galileo = galileo || expected.at(at + 7) == 'E';
    }
    QVERIFY(galileo);
  }

  void recordsOfOneEpochAreBounded() {
    // A caster that repeats one epoch for ever cannot make the process hold its records
    // without end: 512 of that epoch go on, the rest is left out with one message.
    kvtClock::setFixed(dateAndTimeFromGPSweek(2300, 12350.0));
    QList<rtigsenc::SatObs> sats;
    for (int prn = 1; prn <= 12; ++prn) {
      sats << rtigsenc::satellite(prn, 20000000.0 + prn);
    }
    QByteArray stream;
    for (int i = 0; i < 50; ++i) {
      stream += rtigsenc::obsRecord(2300u * 604800u + 12350u, sats);
    }
    stream += rtigsenc::obsRecord(2300u * 604800u + 12351u, sats.mid(0, 2));
    FakeCaster caster;
    caster.setReply(QStringLiteral("/RTIGS0"), FakeReply::send(FakeCaster::icyOk(stream)));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/RTIGS0")), "RTIGS", rec);
    QTRY_COMPARE(rec.records.size(), 512 + 2);
    QCOMPARE(rec.count("RTIGS0: more than 512 records of epoch 12350, further ones left out"), 1);
    QCOMPARE(rec.records.last().GPSWeeks, 12351.0);
  }

  // A stream with a backup caster: a primary that fails at once hands over to the backup
  // without a pause; a backup behind the primary gives no epoch twice; only when every
  // source refuses the account at the first attempt has the stream failed for good.
  void backupSources_data() {
    QTest::addColumn<FakeReply>("primary");
    QTest::addColumn<FakeReply>("backup");
    QTest::addColumn<QList<int>>("seconds");  // of the records handed on, from 12368
    QTest::addColumn<bool>("fails");
    const auto epochs = [](int from, int to) {
      QByteArray bytes;
      for (int k = from; k <= to; ++k) {
        bytes += rtcm3enc::message(1004, unsigned(12368 + k) * 1000u, false, {rtcm3enc::gpsSat(5, 2.1e7 + k)});
      }
      return bytes;
    };
    QTest::newRow("primary closes without an answer")
        << FakeReply::send(QByteArray(), true) << FakeReply::send(FakeCaster::icyOk(epochs(0, 3)))
        << QList<int>{0, 1, 2, 3} << false;
    QTest::newRow("primary refuses the account")
        << FakeReply::send(FakeCaster::unauthorized(), true) << FakeReply::send(FakeCaster::icyOk(epochs(0, 1)))
        << QList<int>{0, 1} << false;
    QTest::newRow("backup behind the primary that went away")
        << FakeReply::send(FakeCaster::icyOk(epochs(0, 4)), true) << FakeReply::send(FakeCaster::icyOk(epochs(2, 6)))
        << QList<int>{0, 1, 2, 3, 4, 5, 6} << false;
    QTest::newRow("every source refuses the account")
        << FakeReply::send(FakeCaster::unauthorized(), true) << FakeReply::send(FakeCaster::unauthorized(), true)
        << QList<int>{} << true;
  }
  void backupSources() {
    QFETCH(FakeReply, primary);
    QFETCH(FakeReply, backup);
    QFETCH(QList<int>, seconds);
    QFETCH(bool, fails);
    kvtClock::setFixed(dateAndTimeFromGPSweek(2300, 12350.0));
    FakeCaster first;
    FakeCaster second;
    first.setReply(QStringLiteral("/M0"), primary);
    second.setReply(QStringLiteral("/B7"), backup);
    Recorder rec;
    auto t = start(first.url(QStringLiteral("/M0"), QStringLiteral("u"), QStringLiteral("pw")), "RTCM_3", rec, 0,
                   {second.url(QStringLiteral("/B7"), QStringLiteral("u"), QStringLiteral("secret"))});
    const QByteArray switched = QStringLiteral("M0: 127.0.0.1:%1/M0 failed, switching to 127.0.0.1:%2/B7")
                                    .arg(first.port())
                                    .arg(second.port())
                                    .toLatin1();
    QTRY_COMPARE(rec.count(switched), 1);
    if (fails) {
      QTRY_COMPARE(rec.errors, QList<QByteArray>{"M0"});
      QVERIFY(t->wait(5000));
    } else {
      QTRY_COMPARE(rec.records.size(), seconds.size());
      QTest::qWait(100);  // nothing more comes
      QList<int> got;
      for (const Observation& obs : std::as_const(rec.records)) {
        QCOMPARE(QByteArray(obs.StatID), QByteArray());  // the synchronizer stamps the name
        got << int(obs.GPSWeeks) - 12368;
      }
      QCOMPARE(got, seconds);
      QCOMPARE(t->sourceInUse(), 1);
      QVERIFY(rec.errors.isEmpty());
    }
    QCOMPARE(rec.ids.count("M0"), rec.ids.size());  // under the primary's name
    QVERIFY(recordedPauses().isEmpty());  // the backup at once
    for (const QByteArray& m : std::as_const(rec.messages)) {
      QVERIFY2(!m.contains("secret") && !m.contains("pw@"), m.constData());
    }
  }

  // Both casters fail: each is tried once per round, the primary first, and the pause that
  // grows comes between rounds only, each round said by the change back to the primary.
  void everySourceFailsBeforeAPause() {
    FakeCaster first;
    FakeCaster second;
    Recorder rec;
    auto t = start(first.url(QStringLiteral("/M0")), "RTCM_3", rec, 0, {second.url(QStringLiteral("/B7"))});
    QVERIFY(first.waitForRequests(4));
    t.reset();
    const int primaryAttempts = first.connectionCount();
    const int backupAttempts = second.connectionCount();
    QVERIFY2(backupAttempts == primaryAttempts || backupAttempts == primaryAttempts - 1,
             qPrintable(QStringLiteral("%1 %2").arg(primaryAttempts).arg(backupAttempts)));
    const QList<int> seq = recordedPauses();
    QVERIFY(seq.size() == primaryAttempts - 1 || seq.size() == primaryAttempts);
    checkPauseSequence(seq);
    const QByteArray round = QStringLiteral("M0: every source failed, switching from 127.0.0.1:%1/B7 to 127.0.0.1:%2/M0")
                                 .arg(second.port())
                                 .arg(first.port())
                                 .toLatin1();
    // The last round may have been said just before the stop, its attempt not yet made.
    QTRY_VERIFY(rec.count(round) >= primaryAttempts - 1);
    QVERIFY(rec.count(round) <= primaryAttempts);
  }

  void decoderLinesReachTheLog() {
    // What a decoder leaves out of a stream (here another station's messages) is said in
    // the log under the stream's name, and the stream's own records go on.
    kvtClock::setFixed(dateAndTimeFromGPSweek(2300, 12350.0));
    QByteArray stream;
    for (unsigned k = 0; k < 3; ++k) {
      stream += rtcm3enc::message(1004, (12368u + k) * 1000u, false, {rtcm3enc::gpsSat(5, 2.1e7)}, 0);
      stream += rtcm3enc::message(1004, (12368u + k) * 1000u, false, {rtcm3enc::gpsSat(9, 2.2e7)}, 278);
    }
    FakeCaster caster;
    caster.setReply(QStringLiteral("/RTCM30"), FakeReply::send(FakeCaster::icyOk(stream)));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/RTCM30")), "RTCM_3", rec);
    QTRY_COMPARE(rec.records.size(), 3);
    QTRY_COMPARE(rec.count("RTCM30: Station ID 278 left out: the stream's station is ID 0"), 1);
    for (const Observation& obs : std::as_const(rec.records)) QCOMPARE(obs.satNum, 5);
  }

  // The counts behind the bound: by whole-second epoch, across the table's page borders;
  // an epoch 2048 s or more away from the one counted in its slot starts at zero.
  void epochCounts_data() {
    QTest::addColumn<QList<qint64>>("counted");
    QTest::addColumn<qint64>("probe");
    QTest::addColumn<int>("expected");
    const qint64 e = 2300LL * 604800 + 12350;  // a GPS epoch of 2024
    QTest::newRow("one epoch") << QList<qint64>{e, e, e} << e << 3;
    QTest::newRow("neighbours apart") << QList<qint64>{e, e + 1, e + 1} << e << 1;
    QTest::newRow("across a page border") << QList<qint64>{e | 127, (e | 127) + 1, (e | 127) + 1} << (e | 127) << 1;
    QTest::newRow("never counted") << QList<qint64>{e} << e - 1 << 0;
    QTest::newRow("2048 s later: a new count") << QList<qint64>{e, e, e, e + 2048} << e + 2048 << 1;
    QTest::newRow("the earlier one is gone") << QList<qint64>{e, e, e + 2048} << e << 0;
    QTest::newRow("and back") << QList<qint64>{e, e, e + 2048, e} << e << 1;
  }
  void epochCounts() {
    QFETCH(QList<qint64>, counted);
    QFETCH(qint64, probe);
    QFETCH(int, expected);
    kvtEpochCounts counts;
    for (const qint64 epoch : counted) {
      ++counts[long(epoch)];
    }
    QCOMPARE(counts.value(long(probe)), expected);
    QCOMPARE(int(counts[long(probe)]), expected);
  }

  void rinex3FilesHoldWhatPassesTheRecordChecks() {
    // "rnxVersion" 3: records of a wrong epoch stay out of the RINEX 3 file as out of the
    // 2.11 file, and an epoch repeated for ever is bounded there too.
    QTemporaryDir rinexDir;
    kvtWriteConfig({QStringLiteral("rnxPath=") + rinexDir.path(), QStringLiteral("rnxVersion=3"),
                    QStringLiteral("rnxIntr=1 day")});
    kvtClock::setFixed(dateAndTimeFromGPSweek(2300, 12350.0));
    QList<rtigsenc::SatObs> sats;
    for (int prn = 1; prn <= 12; ++prn) {
      sats << rtigsenc::satellite(prn, 20000000.0 + prn);
    }
    QByteArray stream = rtigsenc::obsRecord(2300u * 604800u + 1000u, sats.mid(0, 3));
    for (int i = 0; i < 50; ++i) {
      stream += rtigsenc::obsRecord(2300u * 604800u + 12350u, sats);
    }
    stream += rtigsenc::obsRecord(2300u * 604800u + 12351u, sats.mid(0, 2));
    stream += rtigsenc::obsRecord(2300u * 604800u + 12352u, sats.mid(0, 1));
    FakeCaster caster;
    caster.setReply(QStringLiteral("/RTIGS0"), FakeReply::send(FakeCaster::icyOk(stream)));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/RTIGS0")), "RTIGS", rec);
    QTRY_COMPARE(rec.records.size(), 512 + 2 + 1);
    t.reset();  // writes the complete epochs and closes the file
    QCOMPARE(rec.count("RTIGS0: Wrong observation epoch"), 3);
    QCOMPARE(rec.count("RTIGS0: more than 512 records of epoch 12350, further ones left out"), 1);
    const QStringList files = QDir(rinexDir.path()).entryList({QStringLiteral("*.rnx")}, QDir::Files);
    QCOMPARE(files.size(), 1);
    // Epoch lines with their satellite counts.
    QStringList epochs;
    for (const QString& line : QString::fromLatin1(fileContent(rinexDir.filePath(files.at(0)))).split(QLatin1Char('\n'))) {
      if (line.startsWith(QLatin1Char('>'))) epochs << line.mid(13, 16) + QLatin1Char(' ') + line.mid(32, 3).trimmed();
    }
    QCOMPARE(epochs.size(), 2);
    QVERIFY2(epochs[0].startsWith(QLatin1String("03 25 50.0000000")), qPrintable(epochs.join(QLatin1Char('|'))));
    QVERIFY2(epochs[0].section(QLatin1Char(' '), 3).toInt() <= 512, qPrintable(epochs[0]));
    QCOMPARE(epochs[1], QStringLiteral("03 25 51.0000000 2"));
  }

  void samplingThinsOnlyTheRinexCopies_data() {
    QTest::addColumn<int>("sampling");
    QTest::addColumn<int>("epochLines");
    QTest::newRow("every epoch") << 0 << 2;
    QTest::newRow("rnxSampl 10: second 12345 not copied") << 10 << 1;
  }
  void samplingThinsOnlyTheRinexCopies() {
    // Records at seconds 12340, 12345 and 12350: the writer writes an epoch once a later one
    // has arrived, so the file shows which of the first two were copied.
    QFETCH(int, sampling);
    QFETCH(int, epochLines);
    QTemporaryDir rinexDir;
    kvtWriteConfig({QStringLiteral("rnxPath=") + rinexDir.path(), QStringLiteral("rnxSampl=%1").arg(sampling),
                    QStringLiteral("rnxIntr=1 day")});
    kvtClock::setFixed(dateAndTimeFromGPSweek(2300, 12350.0));
    QByteArray stream;
    for (const int sec : {12340, 12345, 12350}) {
      stream += rtigsenc::obsRecord(2300u * 604800u + static_cast<quint32>(sec), {rtigsenc::satellite(5, 21000000.0)});
    }
    FakeCaster caster;
    caster.setReply(QStringLiteral("/RTIGS0"), FakeReply::send(FakeCaster::icyOk(stream)));
    Recorder rec;
    auto t = start(caster.url(QStringLiteral("/RTIGS0")), "RTIGS", rec);
    QTRY_COMPARE(rec.records.size(), 3);  // the synchronizer gets every record
    t.reset();  // closes the RINEX file
    const QStringList files = QDir(rinexDir.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    static const QRegularExpression epochLine(QStringLiteral("^ \\d\\d [ \\d]\\d [ \\d]\\d [ \\d]\\d [ \\d]\\d [ \\d]\\d\\.\\d{7}  0"),
                                              QRegularExpression::MultilineOption);
    const QString text = QString::fromLatin1(fileContent(rinexDir.filePath(files.at(0))));
    int count = 0;
    for (auto it = epochLine.globalMatch(text); it.hasNext(); it.next()) {
      ++count;
    }
    QCOMPARE(count, epochLines);
  }

  void numbering_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("iMount");
    QTest::addColumn<QByteArray>("staID");
    const QStringList three{QStringLiteral("//a:1/ABCD0 RTCM_3.0 0 0 no"),
                            QStringLiteral("//b:2/ABCD0 RTCM_3.0 0 0 no"),
                            QStringLiteral("//c:3/ABCD0 RTCM_3.0 0 0 no")};
    QTest::newRow("first keeps its name") << three << 0 << QByteArray("ABCD0");
    QTest::newRow("second") << three << 1 << QByteArray("ABCD1");
    QTest::newRow("third") << three << 2 << QByteArray("ABCD2");
    QTest::newRow("single-field entry is not counted")
        << QStringList{QStringLiteral("//a:1/ABCD0"), QStringLiteral("//b:2/ABCD0 ZERO")} << 1 << QByteArray("ABCD0");
    QTest::newRow("control characters shown as escapes")
        << QStringList{} << 0 << QByteArray("a\\x00b\\x0ac\\x1b");
    QTest::newRow("other names are not counted")
        << QStringList{QStringLiteral("//a:1/WXYZ0 ZERO"), QStringLiteral("//b:2/ABCD0 ZERO")} << 1 << QByteArray("ABCD0");
  }
  void numbering() {
    QFETCH(QStringList, entries);
    QFETCH(int, iMount);
    QFETCH(QByteArray, staID);
    QStringList quoted;
    for (const QString& e : entries) {
      quoted << QLatin1Char('"') + e + QLatin1Char('"');
    }
    kvtWriteConfig({QStringLiteral("mountPoints=") + quoted.join(QStringLiteral(", "))});
    const QUrl url(staID.contains('\\') ? QStringLiteral("//x:9/a%00b%0Ac%1B") : QStringLiteral("//x:9/ABCD0"));
    kvtGetThread t(url, "ZERO", "", "", "no", iMount);
    QCOMPARE(t.staID(), staID);
  }

  void stopEndsEveryStateQuickly() {
    // 100 threads: streaming, in a reconnection pause of 261 s, stalled mid-answer (silent or
    // dripping one byte at a time), flooded so that data always waits. Stopping and deleting
    // them all takes well under 2 s.
    {
      QMutexLocker lock(&pauseMutex);
      pauseLength = 261000;
    }
    FakeCaster caster;
    caster.setReply(QStringLiteral("/S"), FakeReply::send(FakeCaster::icyOk("x")).streamed("0123456789", 5));
    caster.setReply(QStringLiteral("/Q"), FakeReply::silence());
    caster.setReply(QStringLiteral("/D"), FakeReply::drip("ICY 200 OK but never ends" + QByteArray(1000, ' '), 20));
    caster.setReply(QStringLiteral("/F"), FakeReply::send(FakeCaster::icyOk()).streamed(QByteArray(4 * 1024, 'f'), 2));
    const quint16 refused = FakeCaster::freePort();
    Recorder rec;
    std::vector<std::unique_ptr<kvtGetThread>> threads;
    for (int i = 0; i < 100; ++i) {
      QUrl url = caster.url(QStringLiteral("/%1%2").arg(QLatin1Char("SQDRF"[i % 5])).arg(i));
      url.setPath(url.path().left(2));
      if (i % 5 == 3) {
        url.setPort(refused);
      }
      // The flood goes to a decoder that finds nothing in it, not into a raw file.
      threads.push_back(start(url, i % 5 == 4 ? "RTCM_3.0" : "ZERO", rec, i));
    }
    QVERIFY(caster.waitForRequests(80, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(recordedPauses().size(), 20, 10000);
    QTRY_VERIFY(rec.count("S: Get Data in original format") >= 20);
    QTRY_VERIFY(rec.count("F: Get Data in RTCM 3.0 format") >= 20);
    QElapsedTimer elapsed;
    elapsed.start();
    threads.clear();
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
  }

  void startSlotsPerFirstHop_data() {
    // Creations "caster proxy time" (proxy "-": none, else host:port) and the start each
    // one is given, with 100 ms between the starts of one hop.
    QTest::addColumn<QStringList>("creations");
    QTest::addColumn<QList<qint64>>("starts");
    QTest::newRow("one caster: 100 ms apart") << QStringList{"a - 0", "a - 0", "a - 10"} << QList<qint64>{0, 100, 200};
    QTest::newRow("casters alongside") << QStringList{"a - 0", "b - 0", "a - 0", "b - 0", "c - 0"}
                                       << QList<qint64>{0, 0, 100, 100, 0};
    QTest::newRow("a host's name without case") << QStringList{"Caster.Example - 0", "caster.example - 0"}
                                                << QList<qint64>{0, 100};
    QTest::newRow("every caster through one proxy") << QStringList{"a p:3128 0", "b p:3128 0", "b - 0"}
                                                    << QList<qint64>{0, 100, 0};
    QTest::newRow("two proxies, or two ports of one") << QStringList{"a p:3128 0", "a q:3128 0", "a p:8080 0"}
                                                      << QList<qint64>{0, 0, 0};
    QTest::newRow("a second after the last creation: a new sequence")
        << QStringList{"a - 0", "a - 0", "a - 0", "a - 1001"} << QList<qint64>{0, 100, 200, 1001};
    QTest::newRow("within the second: the turns go on") << QStringList{"a - 0", "a - 0", "a - 0", "a - 150"}
                                                         << QList<qint64>{0, 100, 200, 300};
  }
  void startSlotsPerFirstHop() {
    QFETCH(QStringList, creations);
    QFETCH(QList<qint64>, starts);
    kvtStartSlots slotsOf;
    QList<qint64> given;
    for (const QString& c : creations) {
      const QStringList f = c.split(QLatin1Char(' '));
      const QString proxy = f.at(1) == QLatin1String("-") ? QString() : f.at(1).section(QLatin1Char(':'), 0, 0);
      const int proxyPort = f.at(1).section(QLatin1Char(':'), 1).toInt();
      given << slotsOf.take(kvtStartSlots::hop(f.at(0), proxy, proxyPort), f.at(2).toLongLong(), 100);
    }
    QCOMPARE(given, starts);
  }

  // Many streams share the few reader threads: every stream's bytes arrive whole and in
  // order, the ones that came with the answer (buffered before the hand-over, more than
  // one read of the pool) first, then the flow.
  void streamsShareTheReaderThreadsInOrder() {
    constexpr int streams = 40;
    FakeCaster caster;
    QList<QByteArray> heads;
    for (int i = 0; i < streams; ++i) {
      QByteArray head;
      for (int j = 0; head.size() < 150 * 1024; ++j) {
        head += QByteArray::number(i) + '.' + QByteArray::number(j) + '\n';
      }
      heads << head;
      caster.setReply(QStringLiteral("/P%1").arg(i),
                      FakeReply::send(FakeCaster::icyOk(head)).streamed("s" + QByteArray::number(i) + ';', 10));
    }
    Recorder rec;
    std::vector<std::unique_ptr<kvtGetThread>> threads;
    for (int i = 0; i < streams; ++i) {
      threads.push_back(start(caster.url(QStringLiteral("/P%1").arg(i)), "ZERO", rec, i));
    }
    QTRY_COMPARE_WITH_TIMEOUT(kvtReaderPool::size(), streams, 20000);
    QVERIFY(kvtReaderPool::threads() >= 1 && kvtReaderPool::threads() <= 4);
    for (int i = 0; i < streams; ++i) {
      const QString file = todaysFile(QStringLiteral("P%1").arg(i));
      const QByteArray unit = "s" + QByteArray::number(i) + ';';
      QTRY_VERIFY_WITH_TIMEOUT(fileContent(file).size() >= heads.at(i).size() + 5 * unit.size(), 20000);
      const QByteArray got = fileContent(file);
      QVERIFY2(got.startsWith(heads.at(i)), qPrintable(QStringLiteral("stream %1").arg(i)));
      const QByteArray flow = got.mid(heads.at(i).size());
      QCOMPARE(flow.left(flow.size() - flow.size() % unit.size()), unit.repeated(int(flow.size() / unit.size())));
    }
    threads.clear();
    QCOMPARE(kvtReaderPool::size(), 0);
    QCOMPARE(rec.count("P0: Socket not connected, reconnecting"), 0);
  }

  // A stop reaches streams that the reader pool serves: every thread ends, the pool lets
  // go of them and their connections are closed.
  void stopReachesStreamsInThePool() {
    constexpr int streams = 20;
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::icyOk("x")).streamed("0123456789", 5));
    Recorder rec;
    std::vector<std::unique_ptr<kvtGetThread>> threads;
    for (int i = 0; i < streams; ++i) {
      threads.push_back(start(caster.url(QStringLiteral("/T%1").arg(i)), "ZERO", rec, i));
    }
    QTRY_COMPARE_WITH_TIMEOUT(kvtReaderPool::size(), streams, 20000);
    for (auto& t : threads) {
      t->stop();
    }
    for (auto& t : threads) {
      QVERIFY(t->wait(2000));
    }
    QCOMPARE(kvtReaderPool::size(), 0);
    QVERIFY(caster.waitForClosed(streams));
    QCOMPARE(caster.connectionCount(), streams);  // none tried again
    QCOMPARE(rec.count("T0: Socket not connected, reconnecting"), 0);
  }

  // A streaming thread holds its socket and nothing else: no wake-up pipe or eventfd of a
  // dispatcher of its own.
  void oneDescriptorPerStream() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/S"), FakeReply::send(FakeCaster::icyOk("x")).streamed("0123456789", 50));
    const int before = static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
    Recorder rec;
    std::vector<std::unique_ptr<kvtGetThread>> threads;
    constexpr int streams = 30;
    for (int i = 0; i < streams; ++i) {
      threads.push_back(start(caster.url(QStringLiteral("/S")), "RTCM_3.0", rec, i));
    }
    QTRY_COMPARE_WITH_TIMEOUT(rec.count("S: Get Data in RTCM 3.0 format"), streams, 20000);
    const int during = static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
    // The caster's end of every connection is in this process too.
    // A dispatcher descriptor per thread would make it 3 per stream.
    QVERIFY2(during - before <= 2 * streams + 10, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(during)));
    threads.clear();
  }

  // The spacing of start-ups is waited by the threads: creating them takes no time, the
  // first one connects at once, and they stop at once while they wait for their turn.
  void startUpSpacingNeverBlocksTheCreator() {
    kvtClock::setDelayHook([](int) { return 5000; });
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::icyOk("x")).streamed("0123456789", 50));
    Recorder rec;
    std::vector<std::unique_ptr<kvtGetThread>> threads;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 5; ++i) {
      threads.push_back(start(caster.url(QStringLiteral("/T%1").arg(i)), "ZERO", rec, i));
    }
    kvtClock::setDelayHook([](int) { return 0; });
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY(caster.waitForRequests(1, 10000));
    QTest::qWait(300);
    QVERIFY2(caster.requests().size() <= 2, qPrintable(QString::number(caster.requests().size())));
    elapsed.restart();
    threads.clear();
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
  }
};

QTEST_GUILESS_MAIN(tst_getthread)
#include "tst_getthread.moc"
