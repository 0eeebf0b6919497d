// Records through a real NATS JetStream server: a collector's publisher, the merger's
// consumer, station-epochs and their copies from two collectors, payloads of every length,
// acknowledgement by written epoch, and a server that is away for a while.
#include "core/kvtclock.h"
#include "core/kvtformat2.h"
#include "support/kvtprocess.h"
#include "support/natscluster.h"
#include "support/testdata.h"
#include "support/testshard.h"
#include "sync/kvtcaster.h"
#include "nats/kvtnats.h"
#include "nats/kvtnatsconsumer.h"
#include "nats/kvtnatspublisher.h"
#include "nats/kvtnatsroles.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <set>

namespace {

Observation record(const char* station, int sat, int week, double sec) {
  Observation o;
  std::strncpy(o.StatID, station, 20);
  o.satSys = 'G';
  o.satNum = sat;
  o.GPSWeek = week;
  o.GPSWeeks = sec;
  o.C1 = 20000000.0 + sat;
  return o;
}

// A record's key: station, epoch and satellite.
QByteArray keyOf(const Observation& o) {
  return QByteArray(o.StatID) + '/' + QByteArray::number(o.GPSWeek) + '/' + QByteArray::number(o.GPSWeeks, 'f', 6) +
         '/' + o.satSys + QByteArray::number(o.satNum);
}

// The records of satellites first..last of one station-epoch.
std::vector<Observation> stationEpoch(const char* station, int first, int last, int week, double sec) {
  std::vector<Observation> v;
  for (int sat = first; sat <= last; ++sat) v.push_back(record(station, sat, week, sec));
  return v;
}

kvtNatsOptions optionsFor(const NatsCluster& cluster, const QByteArray& stream) {
  kvtNatsOptions o;
  o.servers = cluster.urls().split(QLatin1Char(','));
  o.stream = stream;
  o.durable = "merger";
  o.ackWaitSeconds = 3;
  o.holdSeconds = 0;
  o.bufferRecords = 1000;
  return o;
}

// A plain connection to the first server, with its JetStream context, closed at the end of
// the scope: what a test looks at or does beside kvt.
struct Direct {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool open(const kvtNatsOptions& opts) {
    return natsConnection_ConnectTo(&nc, opts.servers.first().toUtf8().constData()) == NATS_OK &&
           natsConnection_JetStream(&js, nc, nullptr) == NATS_OK;
  }
  Direct() = default;
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;
  ~Direct() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
};

// While it lives, the merger trims the stream every 100 ms instead of every 10 s.
struct QuickTrimming {
  QuickTrimming() {
    kvtClock::setDelayHook([](int ms) { return ms == kvtNatsTrimmer::trimMs ? 100 : ms; });
  }
  QuickTrimming(const QuickTrimming&) = delete;
  QuickTrimming& operator=(const QuickTrimming&) = delete;
  ~QuickTrimming() { kvtClock::setDelayHook(nullptr); }
};

// Collects what the consumer hands on until `count` records are there or the time is up.
std::vector<Observation> collect(kvtNatsConsumer& consumer, size_t count, int ms) {
  std::vector<Observation> all;
  QElapsedTimer t;
  t.start();
  while (all.size() < count && t.elapsed() < ms) {
    QTest::qWait(50);
    std::vector<Observation> part;
    consumer.takeRecords(part);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Takes what a consumer hands on as the merger does: every epoch handed on is written out and
// acknowledged at once, and a record of an epoch written before fails the test.
struct WritingMerger {
  explicit WritingMerger(kvtNatsConsumer& c) : consumer(c) {}
  kvtNatsConsumer& consumer;
  std::vector<Observation> got;
  long written = 0;

  void take(size_t count, int ms) {
    QElapsedTimer t;
    t.start();
    while (got.size() < count && t.elapsed() < ms) {
      QTest::qWait(20);
      std::vector<Observation> part;
      consumer.takeRecords(part);
      for (const Observation& o : part) {
        QVERIFY2(o.wholeSecondEpoch() > written, "a record came after its epoch was written out");
        got.push_back(o);
      }
      for (const Observation& o : part) written = std::max(written, o.wholeSecondEpoch());
      consumer.acknowledgeThrough(written);
    }
  }
};

// Relays one client's connection to a server; while swallowing, what the server sends is
// thrown away (as a connection that broke with bytes on the way), while swallowingUp what the
// client sends, and cut() breaks the connection so that the client connects again.
class Relay : public QObject {
public:
  explicit Relay(quint16 serverPort) : port(serverPort) {
    listener.listen(QHostAddress::LocalHost, 0);
    connect(&listener, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* client = listener.nextPendingConnection()) {
        auto* server = new QTcpSocket(client);
        connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
          const QByteArray bytes = client->readAll();
          if (!swallowingUp) server->write(bytes);
        });
        connect(server, &QTcpSocket::readyRead, client, [this, client, server] {
          const QByteArray bytes = server->readAll();
          if (swallowing) {
            swallowed += bytes.size();
          } else {
            client->write(bytes);
          }
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        server->connectToHost(QHostAddress::LocalHost, port);
        clients.push_back(client);
      }
    });
  }
  QString url() const { return QStringLiteral("nats://127.0.0.1:%1").arg(listener.serverPort()); }
  void cut() {
    for (const QPointer<QTcpSocket>& c : std::as_const(clients)) {
      if (c) c->abort();
    }
    clients.clear();
    swallowing = false;
    swallowingUp = false;
  }
  bool swallowing = false;
  bool swallowingUp = false;
  qint64 swallowed = 0;

private:
  quint16 port;
  QTcpServer listener;
  QList<QPointer<QTcpSocket>> clients;
};

}  // namespace

class tst_natsrecords : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    if (natsServerProgram().isEmpty()) {
      if (qEnvironmentVariableIsSet("CI")) QFAIL("nats-server is missing");
      QSKIP("nats-server is missing");
    }
  }

  void subjectsAndIds_data() {
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<QByteArray>("subject");
    QTest::newRow("plain") << QByteArray("WTZR0") << QByteArray("kvt.obs.WTZR0");
    QTest::newRow("dots and wildcards") << QByteArray("a.b*c>d e") << QByteArray("kvt.obs.a_b_c_d_e");
    QTest::newRow("empty") << QByteArray() << QByteArray("kvt.obs._");
    QTest::newRow("twenty characters") << QByteArray("ABCDEFGHIJKLMNOPQRST") << QByteArray("kvt.obs.ABCDEFGHIJKLMNOPQRST");
  }
  void subjectsAndIds() {
    QFETCH(QByteArray, station);
    QFETCH(QByteArray, subject);
    QCOMPARE(kvtNatsSubject(station), subject);
    // The same from a record's station field (as the collector makes every message).
    char field[21] = {0};
    std::memcpy(field, station.constData(), static_cast<size_t>(station.size()));
    char out[kvtNatsSubjectSize];
    QCOMPARE(kvtNatsSubject(field, out), int(subject.size()));
    QCOMPARE(QByteArray(out), subject);
    // The same records: the same id; a part of them, other values, a sub-second epoch: another.
    const std::vector<Observation> all = stationEpoch("ABCD0", 1, 4, 2100, 345600.0);
    const QByteArray id = kvtNatsMessageId(all.data(), 4);
    QVERIFY2(id.startsWith("ABCD0/2100/345600000000/4/") && id.size() == 42, id.constData());
    const std::vector<Observation> same = stationEpoch("ABCD0", 1, 4, 2100, 345600.0);
    QCOMPARE(kvtNatsMessageId(same.data(), 4), id);
    QVERIFY(kvtNatsMessageId(all.data(), 3).startsWith("ABCD0/2100/345600000000/3/"));
    std::vector<Observation> other = all;
    other[3].C1 += 1.0;
    const QByteArray otherId = kvtNatsMessageId(other.data(), 4);
    QVERIFY(otherId != id && otherId.startsWith("ABCD0/2100/345600000000/4/"));
    const std::vector<Observation> later = stationEpoch("ABCD0", 1, 4, 2100, 345600.5);
    QVERIFY(kvtNatsMessageId(later.data(), 4).startsWith("ABCD0/2100/345600500000/4/"));
  }

  // What a payload with format 2 records behind its records holds, as its header says; the
  // message id of such a payload tells the format 2 records apart too.
  void payloadWithFormat2Records_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("records");  // 120-byte records in the payload
    QTest::addColumn<int>("full");     // format 2 records behind them
    QTest::addColumn<int>("cut");      // bytes cut from the end
    QTest::addColumn<QByteArray>("behind");  // bytes put behind the format 2 records
    QTest::addColumn<bool>("valid");
    const QByteArray none;
    QTest::newRow("two records, three full") << QByteArray("2 3") << 2 << 3 << 0 << none << true;
    QTest::newRow("full records alone") << QByteArray("0 2") << 0 << 2 << 0 << none << true;
    // 120 bytes of two format 2 records and a zero byte, as the collector sends them: never a
    // whole number of 120-byte records, which an earlier merger would misread.
    QTest::newRow("the zero byte of a whole number of 120 bytes") << QByteArray("0 2") << 0 << 2 << 0
                                                                  << QByteArray(1, '\0') << true;
    QTest::newRow("a zero byte where none belongs") << QByteArray("2 3") << 2 << 3 << 0 << QByteArray(1, '\0')
                                                    << false;
    QTest::newRow("another byte behind") << QByteArray("0 2") << 0 << 2 << 0 << QByteArray(1, 'x') << false;
    QTest::newRow("records alone, said") << QByteArray("2 0") << 2 << 0 << 0 << none << true;
    QTest::newRow("a count that is not said") << QByteArray("2 2") << 2 << 3 << 0 << none << false;
    QTest::newRow("more records said than there are") << QByteArray("3 1") << 2 << 1 << 0 << none << false;
    QTest::newRow("the last full record cut") << QByteArray("2 3") << 2 << 3 << 5 << none << false;
    QTest::newRow("no numbers") << QByteArray("two three") << 2 << 3 << 0 << none << false;
    QTest::newRow("something behind them") << QByteArray("2 3 4") << 2 << 3 << 0 << none << false;
    QTest::newRow("nothing at all") << QByteArray("0 0") << 0 << 0 << 0 << none << false;
    QTest::newRow("beyond the most a message carries") << QByteArray("513 3") << 2 << 3 << 0 << none << false;
  }
  void payloadWithFormat2Records() {
    QFETCH(QByteArray, header);
    QFETCH(int, records);
    QFETCH(int, full);
    QFETCH(int, cut);
    QFETCH(QByteArray, behind);
    QFETCH(bool, valid);
    const std::vector<Observation> recs = stationEpoch("ABCD0", 1, qMax(records, 1), 2100, 345600.0);
    QByteArray payload(reinterpret_cast<const char*>(recs.data()), records * int(sizeof(Observation)));
    const int offset = int(payload.size());
    kvtFormat2Records maker;
    for (int i = 0; i < full; ++i) {
      kvtSatObs o;
      kvtSatObsFromObservation(record("ABCD0", 10 + i, 2100, 345600.0), o);
      const qsizetype at = payload.size();
      maker.append(o, payload);
      kvtFormat2::stamp(payload.data() + at, "ABCD0", 5);
    }
    payload.chop(cut);
    payload += behind;
    const kvtNatsPayload p = kvtNatsPayloadOf(payload.constData(), int(payload.size()), header.constData());
    QCOMPARE(p.valid, valid);
    if (valid) {
      QCOMPARE(p.records, records);
      QCOMPARE(p.full, full);
      QCOMPARE(p.fullOffset, offset);
      QCOMPARE(p.satellites(), full > 0 ? full : records);
      // The id: the records' as before, and a hash of the format 2 records behind a "+".
      char id[kvtNatsMessageIdSize];
      kvtNatsMessageId(payload.constData(), records, id, sizeof id, full > 0 ? payload.constData() + offset : nullptr,
                       int(payload.size()) - offset);
      const QByteArray withFull(id);
      QVERIFY2(withFull.startsWith("ABCD0/2100/345600000000/" + QByteArray::number(records) + "/"), id);
      QCOMPARE(withFull.contains('+'), full > 0);
      if (records > 0) QVERIFY(withFull.startsWith(kvtNatsMessageId(recs.data(), records)));
    }
    // Without the header the bytes are records alone.
    if (full == 0 && behind.isEmpty()) {
      const kvtNatsPayload plain = kvtNatsPayloadOf(payload.constData(), int(payload.size()), nullptr);
      QCOMPARE(plain.valid, records > 0 && cut == 0);
      QCOMPARE(plain.records, plain.valid ? records : 0);
    }
  }

  // Two collectors send the same station-epochs, the first one epoch 1000 in two parts and
  // epoch 1001 only in part (cut in the middle): JetStream drops the whole copies, the merger
  // gets each record once; what it acknowledged is not delivered again to the next merger,
  // what it did not is.
  void copiesDroppedAndAcknowledgedByEpoch() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "COPIES");

    {
      kvtNatsPublisher first(opts);
      kvtNatsPublisher second(opts);
      first.start();
      second.start();
      for (int s = 0; s < 10; ++s) {
        const std::vector<Observation> whole = stationEpoch("ABCD0", 1, 4, 2100, 1000.0 + s);
        if (s == 0) {
          first.publish(whole.data(), 2);
          first.publish(whole.data() + 2, 2);
        } else if (s == 1) {
          first.publish(whole.data(), 3);
        } else {
          first.publish(whole.data(), 4);
        }
      }
      QTRY_COMPARE_WITH_TIMEOUT(first.counters().published, quint64(39), 15000);
      for (int s = 0; s < 10; ++s) {
        second.publish(stationEpoch("ABCD0", 1, 4, 2100, 1000.0 + s).data(), 4);
      }
      QTRY_COMPARE_WITH_TIMEOUT(second.counters().published, quint64(40), 15000);
      QCOMPARE(first.counters().publishedMessages + second.counters().publishedMessages, quint64(21));
    }
    {
      // Stored: the parts and the whole of epochs 1000 and 1001, one of each other epoch.
      Direct direct;
      QVERIFY(direct.open(opts));
      jsCtx* js = direct.js;
      jsStreamInfo* info = nullptr;
      QCOMPARE(js_GetStreamInfo(&info, js, "COPIES", nullptr, nullptr), NATS_OK);
      QCOMPARE(info->State.Msgs, uint64_t(3 + 2 + 8));
      jsStreamInfo_Destroy(info);
    }

    const long epoch1005 = 2100L * 604800 + 1005;
    {
      kvtNatsConsumer consumer(opts, 0);
      consumer.start();
      const std::vector<Observation> got = collect(consumer, 40, 15000);
      QCOMPARE(got.size(), size_t(40));
      std::set<QByteArray> keys;
      for (const Observation& o : got) keys.insert(keyOf(o));
      QCOMPARE(keys.size(), size_t(40));
      QVERIFY(collect(consumer, 1, 500).empty());
      QCOMPARE(consumer.counters().dropped, quint64(4 + 3));
      QCOMPARE(consumer.counters().consumedMessages, quint64(13));
      consumer.acknowledgeThrough(epoch1005);
      // The whole copy of epoch 1001, with the one record its part lacked, lies in the
      // stream behind epoch 1006: it is acknowledged with that one.
      QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().acknowledged, quint64(23), 5000);
    }
    {
      // The next merger: the four epochs it never acknowledged come again, after the wait.
      kvtNatsConsumer consumer(opts, epoch1005);
      consumer.start();
      const std::vector<Observation> got = collect(consumer, 16, 15000);
      QCOMPARE(got.size(), size_t(16));
      for (const Observation& o : got) QVERIFY(o.wholeSecondEpoch() > epoch1005);
    }
  }

  // A collector says where JetStream stored a record of a newer epoch; once every record
  // before that sequence is handed on, the consumer counts that epoch as arrived, before the
  // record itself. A word the records do not bear out yet waits, and what is not a word
  // changes nothing.
  void collectorsWordCountsOnceBorneOut() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "WORDS");
    Direct direct;
    QVERIFY(direct.open(opts));
    natsConnection* nc = direct.nc;
    natsSubscription* words = nullptr;
    QCOMPARE(natsConnection_SubscribeSync(&words, nc, "kvt.tick.WORDS"), NATS_OK);
    QCOMPARE(natsConnection_Flush(nc), NATS_OK);
    const auto say = [nc](const QByteArray& text) {
      QCOMPARE(natsConnection_Publish(nc, "kvt.tick.WORDS", text.constData(), static_cast<int>(text.size())), NATS_OK);
      QCOMPARE(natsConnection_Flush(nc), NATS_OK);
    };
    const auto at = [](int sec) { return 2100L * 604800 + sec; };
    const auto num = [](long e) { return QByteArray::number(static_cast<qlonglong>(e)); };

    kvtNatsPublisher publisher(opts);
    publisher.start();
    publisher.publish(stationEpoch("ABCD0", 1, 4, 2100, 1000.0).data(), 4);  // sequence 1
    natsMsg* m = nullptr;
    QCOMPARE(natsSubscription_NextMsg(&m, words, 10000), NATS_OK);
    QCOMPARE(QByteArray(natsMsg_GetData(m), natsMsg_GetDataLength(m)), num(at(1000)) + " 1");
    natsMsg_Destroy(m);

    kvtNatsConsumer consumer(opts, 0);
    consumer.start();
    std::vector<Observation> got;
    long newer = 0;
    const auto take = [&](int ms) {
      QElapsedTimer t;
      t.start();
      do {
        QTest::qWait(20);
        std::vector<Observation> part;
        consumer.takeRecords(part, &newer);
        got.insert(got.end(), part.begin(), part.end());
      } while (t.elapsed() < ms);
    };
    take(3000);
    QCOMPARE(got.size(), size_t(4));
    QCOMPARE(newer, 0L);

    for (const QByteArray& junk : {QByteArray("x"), QByteArray(), num(at(1009)) + " 1x", num(at(1009)) + "  1",
                                   QByteArray("0 1"), num(at(1009)) + " 0", "-" + num(at(1009)) + " 1",
                                   num(at(1009)) + " 1 2", QByteArray(40, '9') + " 1"}) {
      say(junk);
    }
    say(num(at(1003)) + " 5");  // sequences 2 to 4 are not in the stream yet
    take(500);
    QCOMPARE(newer, 0L);
    say(num(at(1001)) + " 2");  // everything before sequence 2 is handed on
    take(500);
    QCOMPARE(newer, at(1001));

    publisher.publish(stationEpoch("ABCD0", 1, 4, 2100, 1001.0).data(), 4);
    publisher.publish(stationEpoch("ABCD0", 1, 4, 2100, 1002.0).data(), 4);
    publisher.publish(stationEpoch("EFGH0", 1, 4, 2100, 1002.0).data(), 4);
    take(2000);
    QCOMPARE(got.size(), size_t(16));
    QCOMPARE(newer, at(1003));  // borne out, though nothing is stored at sequence 5

    natsSubscription_Destroy(words);
  }

  // The stream keeps what some consumer has still to take, nothing more: records every
  // consumer has acknowledged are purged, a consumer that took nothing keeps them all, and
  // records not yet acknowledged stay.
  void streamKeepsOnlyWhatAConsumerNeeds() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "TRIM");
    const QuickTrimming quick;
    {
      kvtNatsPublisher publisher(opts);
      publisher.start();
      for (int s = 0; s < 10; ++s) {
        publisher.publish(stationEpoch("ABCD0", 1, 4, 2100, 1000.0 + s).data(), 4);
      }
      QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(40), 15000);
    }
    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    const auto firstSeq = [js] {
      jsStreamInfo* info = nullptr;
      if (js_GetStreamInfo(&info, js, "TRIM", nullptr, nullptr) != NATS_OK || !info) return uint64_t(0);
      const uint64_t first = info->State.FirstSeq;
      jsStreamInfo_Destroy(info);
      return first;
    };
    // Someone else's consumer of the stream, that has taken nothing yet.
    jsConsumerConfig look;
    jsConsumerConfig_Init(&look);
    look.Durable = "look";
    look.AckPolicy = js_AckExplicit;
    QCOMPARE(js_AddConsumer(nullptr, js, "TRIM", &look, nullptr, nullptr), NATS_OK);
    {
      kvtNatsConsumer consumer(opts, 0);
      consumer.start();
      QCOMPARE(collect(consumer, 40, 15000).size(), size_t(40));
      consumer.acknowledgeThrough(2100L * 604800 + 1005);
      QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().acknowledged, quint64(24), 5000);
      QTest::qWait(500);  // several turns of the trimming
      QCOMPARE(firstSeq(), uint64_t(1));
      QCOMPARE(js_DeleteConsumer(js, "TRIM", "look", nullptr, nullptr), NATS_OK);
      // The six station-epochs written out go, but the last of them (the acknowledgement
      // floor, which tells a merger taking over what was handed on); the four that are not
      // written stay.
      QTRY_COMPARE_WITH_TIMEOUT(firstSeq(), uint64_t(6), 5000);
      QTest::qWait(500);
      QCOMPARE(firstSeq(), uint64_t(6));
    }
  }

  // One acknowledgement covers every earlier record of the stream: it never goes past a
  // record whose epoch is not written out, even one that reached the stream first.
  void acknowledgementStopsAtTheOldestUnwritten() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "ORDER");
    {
      kvtNatsPublisher publisher(opts);
      publisher.start();
      // From a collector ahead of the others: epoch 1003 is in the stream before 1000..1002.
      publisher.publish(record("AHEAD", 1, 2100, 1003.0));
      QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(1), 10000);
      for (int s = 0; s < 3; ++s) publisher.publish(record("ABCD0", 1, 2100, 1000.0 + s));
      QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(4), 10000);
    }
    const long week = 2100L * 604800;
    {
      kvtNatsConsumer consumer(opts, 0);
      consumer.start();
      QCOMPARE(collect(consumer, 4, 15000).size(), size_t(4));
      consumer.acknowledgeThrough(week + 1002);
    }
    {
      // All four come again: the three written ones are dropped by their epoch.
      kvtNatsConsumer consumer(opts, week + 1002);
      consumer.start();
      const std::vector<Observation> got = collect(consumer, 1, 15000);
      QCOMPARE(got.size(), size_t(1));
      QCOMPARE(got[0].wholeSecondEpoch(), week + 1003);
      QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().dropped, quint64(3), 5000);
      consumer.acknowledgeThrough(week + 1003);
      QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().acknowledged, quint64(1), 5000);
    }
  }

  // Records the server sent while the merger's connection was breaking never arrive; they
  // come again after their wait for acknowledgement. The records after them wait for them, so
  // a merger that writes out every epoch it is handed loses none.
  void recordsLostOnABrokenConnectionComeBeforeLaterOnes() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "BROKEN");
    Relay relay(static_cast<quint16>(QUrl(opts.servers.first()).port()));
    kvtNatsOptions mergerOpts = opts;
    mergerOpts.servers = QStringList{relay.url()};

    kvtNatsPublisher publisher(opts);
    publisher.start();
    kvtNatsConsumer consumer(mergerOpts, 0);
    QSignalSpy messages(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    WritingMerger merger(consumer);
    const auto take = [&merger](size_t count, int ms) { merger.take(count, ms); };
    std::vector<Observation>& got = merger.got;
    publisher.publish(record("ABCD0", 1, 2100, 1000.0));
    take(1, 15000);
    QCOMPARE(got.size(), size_t(1));

    relay.swallowing = true;
    for (int s = 1; s <= 4; ++s) {
      for (int sat = 1; sat <= 4; ++sat) publisher.publish(record("ABCD0", sat, 2100, 1000.0 + s));
    }
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(17), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(relay.swallowed >= qint64(16 * sizeof(Observation)), 10000);
    relay.cut();
    QTRY_VERIFY_WITH_TIMEOUT(consumer.counters().reconnects >= 1 && consumer.counters().connected, 10000);
    for (int s = 5; s <= 8; ++s) {
      for (int sat = 1; sat <= 4; ++sat) publisher.publish(record("ABCD0", sat, 2100, 1000.0 + s));
    }
    take(33, 20000);
    QCOMPARE(got.size(), size_t(33));
    std::set<QByteArray> keys;
    for (const Observation& o : got) keys.insert(keyOf(o));
    QCOMPARE(keys.size(), size_t(33));
    for (const QList<QVariant>& m : std::as_const(messages)) {
      QVERIFY2(!m.at(0).toByteArray().contains("lost"), m.at(0).toByteArray().constData());
    }
  }

  // After a reconnection the stream may deliver again only a while later, and a collector's
  // record that went unanswered comes only after its wait for an answer, behind newer ones:
  // the hold (at least a collector's wait for an answer, for what it sends again) counts from
  // the first record that comes, so that one within the hold is filed
  // with its epoch. One that comes later is said as lost, with its count; copies of filed
  // records stay silent; records of an epoch released long ago are said as such.
  // Two functions rather than two rows: each waits long on the server's timers, and as
  // functions they run in separate shares of the test beside each other.
  void recordsLateAfterAReconnectionWithinTheHold() { recordsLateAfterAReconnection(1000, true); }
  void recordsLateAfterAReconnectionPastTheHold() { recordsLateAfterAReconnection(7500, false); }

 private:
  // lateMs: the older epoch comes that long after the newer one was handed on.
  void recordsLateAfterAReconnection(int lateMs, bool filed) {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const QByteArray stream = "LATE";
    kvtNatsOptions opts = optionsFor(cluster, stream);
    opts.holdSeconds = 2;
    opts.duplicateWindowSeconds = 10;  // records are told from copies for 10 s past their release
    Relay relay(static_cast<quint16>(QUrl(opts.servers.first()).port()));
    kvtNatsOptions mergerOpts = opts;
    mergerOpts.servers = QStringList{relay.url()};
    kvtNatsConsumer consumer(mergerOpts, 0);
    QSignalSpy messages(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();

    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    QVERIFY(QTest::qWaitFor([&] {
      jsStreamInfo* info = nullptr;
      if (js_GetStreamInfo(&info, js, stream.constData(), nullptr, nullptr) != NATS_OK) return false;
      jsStreamInfo_Destroy(info);
      return true;
    }, 10000));
    // Straight into the stream, without an id: a copy is stored as another message.
    const auto send = [&](double sec, int sats) {
      const std::vector<Observation> records = stationEpoch("ABCD0", 1, sats, 2100, sec);
      jsPubAck* ack = nullptr;
      const natsStatus s = js_Publish(&ack, js, "kvt.obs.ABCD0", records.data(),
                                      int(records.size() * sizeof(Observation)), nullptr, nullptr);
      jsPubAck_Destroy(ack);
      return s == NATS_OK;
    };
    WritingMerger merger(consumer);
    const auto take = [&merger](size_t count, int ms) { merger.take(count, ms); };
    std::vector<Observation>& got = merger.got;
    const auto said = [&](const char* text) {
      for (const QList<QVariant>& m : std::as_const(messages)) {
        if (m.at(0).toByteArray().contains(text)) return true;
      }
      return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(said("NATS: consuming stream"), 10000);

    relay.cut();
    QTRY_VERIFY_WITH_TIMEOUT(consumer.counters().reconnects >= 1 && consumer.counters().connected, 10000);
    // Longer than the hold (a collector's wait for an answer and a second, after a
    // reconnection), and nothing comes meanwhile; longer too than the acknowledgements are
    // held back after a reconnection (the wait for acknowledgement and a second), so that no
    // record of the test is delivered again for want of one, on a busy machine as well.
    QTest::qWait(kvtNatsAnswerWaitMs + 4000);
    QVERIFY(send(1002.0, 2));
    QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().consumed, quint64(2), 5000);
    take(SIZE_MAX, lateMs);  // epoch 1002 is written out as soon as it is handed on
    QVERIFY(send(1001.0, 2));
    take(filed ? 4 : 2, 10000);
    QStringList keys;
    for (const Observation& o : got) keys << QString::fromLatin1(keyOf(o));
    QStringList expected;
    if (filed) expected << "ABCD0/2100/1001.000000/G1" << "ABCD0/2100/1001.000000/G2";
    expected << "ABCD0/2100/1002.000000/G1" << "ABCD0/2100/1002.000000/G2";
    QCOMPARE(keys, expected);
    QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().late, quint64(filed ? 0 : 2), 5000);

    // Copies of every record of epochs 1001 and 1002, filed or said already: silent. A record
    // of an epoch released long before (the kept span: wait for acknowledgement, hold and a
    // collector's wait for an answer): said as such.
    // What the server delivers once more (its acknowledgement late on a busy machine) is
    // counted apart.
    const auto copiesDropped = [&consumer] {
      const kvtNatsConsumer::Counters c = consumer.counters();
      return c.dropped - c.redelivered;
    };
    const quint64 droppedBefore = copiesDropped();
    QVERIFY(send(1001.0, 2));
    QVERIFY(send(1002.0, 2));
    QVERIFY(send(1002.0 - 3 - 2 - kvtNatsAnswerWaitMs / 1000, 1));
    QTRY_COMPARE_WITH_TIMEOUT(copiesDropped(), droppedBefore + 5, 5000);
    QCOMPARE(consumer.counters().late, quint64(filed ? 0 : 2));
    QVERIFY(collect(consumer, 1, 300).empty());
    consumer.stop();
    consumer.wait();
    QStringList lines;
    for (const QList<QVariant>& m : std::as_const(messages)) lines << QString::fromLatin1(m.at(0).toByteArray());
    const QStringList lost = lines.filter(QStringLiteral("never was filed"));
    if (filed) {
      QVERIFY2(lost.isEmpty(), qPrintable(lines.join('\n')));
    } else {
      QCOMPARE(lost, QStringList{QStringLiteral("NATS: 2 records of epoch 1001 of week 2100 came after the epoch "
                                                "was released and never was filed: lost")});
    }
    QCOMPARE(lines.filter(QStringLiteral("after the epoch was released: dropped")),
             QStringList{QStringLiteral("NATS: 1 record of epoch 992 of week 2100 came more than 10 s after the epoch "
                                        "was released: dropped (whether filed before is not known)")});
  }

 private slots:

  // Acknowledgements lost on a broken connection: JetStream delivers the filed records again,
  // one of an epoch released long before (past the records kept to tell copies) among them.
  // They are copies, dropped without a word.
  void filedRecordsDeliveredAgainStaySilent() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "AGAIN");
    Relay relay(static_cast<quint16>(QUrl(opts.servers.first()).port()));
    kvtNatsOptions mergerOpts = opts;
    mergerOpts.servers = QStringList{relay.url()};
    kvtNatsPublisher publisher(opts);
    publisher.start();
    kvtNatsConsumer consumer(mergerOpts, 0);
    QSignalSpy messages(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    publisher.publish(record("ABCD0", 1, 2100, 1000.0));
    QCOMPARE(collect(consumer, 1, 15000).size(), size_t(1));
    relay.swallowingUp = true;  // from here on the acknowledgements do not reach the server
    // Far enough ahead that epoch 1000 is past the kept span once this one is released.
    publisher.publish(record("ABCD0", 1, 2100, 1100.0));
    QCOMPARE(collect(consumer, 1, 15000).size(), size_t(1));
    consumer.acknowledgeThrough(2100L * 604800 + 1100);
    QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().acknowledged, quint64(2), 5000);
    relay.cut();
    // Both come again once their wait for acknowledgement (3 s) has run out.
    QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().dropped, quint64(2), 15000);
    QCOMPARE(consumer.counters().redelivered, quint64(2));  // the server's own repeats
    QVERIFY(collect(consumer, 1, 300).empty());
    consumer.stop();
    consumer.wait();
    QCOMPARE(consumer.counters().late, quint64(0));
    for (const QList<QVariant>& m : std::as_const(messages)) {
      QVERIFY2(!m.at(0).toByteArray().contains("after the epoch was released"), m.at(0).toByteArray().constData());
    }
  }

  // A merger started again reads back the last epochs of its ASCII file: a record of those
  // epochs that comes again is a copy when the file holds it (silent), and one that came only
  // after its epoch was written (on its way while the earlier run stopped) when it does not:
  // said lost, never dropped as a copy. An epoch the file ended inside is no epoch of it.
  void restartTellsCopiesFromRecordsNeverFiled() {
    QTemporaryDir dir;
    QFile ascii(dir.filePath("out.txt"));
    QVERIFY(ascii.open(QIODevice::WriteOnly));
    ascii.write("A\nABCD0 G01 2100 999.0000000 1.0\nC\n"
                "A\nABCD0 G02 2100 1000.0000000 1.0\nABCD0 G01 2100 1000.0000000 1.0\nWXYZ0 G05 2100 1000.0000000 1.0\nC\n"
                "A\nABCD0 G01 2100 1001.0000000 1.0\n");
    ascii.close();
    long from = 0;
    const std::vector<Observation> filed = kvtAsciiFiledRecords(ascii.fileName(), from);
    QCOMPARE(from, 2100L * 604800 + 998);
    QCOMPARE(filed.size(), size_t(4));
    QCOMPARE(QByteArray(filed.back().StatID), QByteArray("WXYZ0"));
    QCOMPARE(filed.back().satNum, 5);

    NatsCluster cluster(1, dir.path() + "/nats");
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "RESTART");
    kvtNatsPublisher publisher(opts);
    publisher.start();
    const long written = 2100L * 604800 + 1000;
    kvtNatsConsumer consumer(opts, written);
    consumer.setFiledBefore(from, filed.back().wholeSecondEpoch(), filed);
    QSignalSpy messages(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    // Satellites 1 and 2 of epoch 1000 are in the file, 3 and 4 are not; epoch 998 lies before
    // what was read back.
    const std::vector<Observation> again = stationEpoch("ABCD0", 1, 4, 2100, 1000.0);
    publisher.publish(again.data(), int(again.size()));
    publisher.publish(record("ABCD0", 1, 2100, 998.0));
    publisher.publish(record("ABCD0", 1, 2100, 1003.0));
    const std::vector<Observation> got = collect(consumer, 1, 15000);
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got.front().wholeSecondEpoch(), 2100L * 604800 + 1003);
    QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().late, quint64(2), 5000);
    consumer.stop();
    consumer.wait();
    QCOMPARE(consumer.counters().dropped, quint64(5));  // two copies, two lost, one older
    QStringList said;
    for (const QList<QVariant>& m : std::as_const(messages)) said << m.at(0).toString();
    QVERIFY2(said.contains("NATS: 2 records of epoch 1000 of week 2100 came after the epoch was released and never "
                           "was filed: lost"),
             qPrintable(said.join('\n')));
  }

  // A payload that is not a whole number of records, or too many of them, is said in the log
  // and acknowledged with what follows it, so that it holds back nothing; one record alone
  // is what earlier collectors sent for every record, and is filed.
  void payloadsOfEveryLength_data() {
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("filed");
    QTest::addColumn<QByteArray>("said");
    const int r = int(sizeof(Observation));
    QTest::newRow("one record, as earlier collectors sent") << r << 1 << QByteArray();
    QTest::newRow("the most records") << kvtNatsMaxRecordsPerMessage * r << kvtNatsMaxRecordsPerMessage << QByteArray();
    QTest::newRow("empty") << 0 << 0 << QByteArray("is not a whole number of records");
    QTest::newRow("a record cut short") << r - 1 << 0 << QByteArray("is not a whole number of records");
    QTest::newRow("a byte more") << 2 * r + 1 << 0 << QByteArray("is not a whole number of records");
    QTest::newRow("too many records") << (kvtNatsMaxRecordsPerMessage + 1) * r << 0
                                      << QByteArray("holds more than 512 records");
  }
  void payloadsOfEveryLength() {
    QFETCH(int, bytes);
    QFETCH(int, filed);
    QFETCH(QByteArray, said);
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const QByteArray stream = "LENGTH";
    const kvtNatsOptions opts = optionsFor(cluster, stream);
    kvtNatsConsumer consumer(opts, 0);
    QSignalSpy messages(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    QTRY_VERIFY_WITH_TIMEOUT(consumer.counters().connected, 10000);

    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    // The consumer makes the stream; the payload goes once it is there.
    QVERIFY(QTest::qWaitFor([&] {
      jsStreamInfo* info = nullptr;
      if (js_GetStreamInfo(&info, js, stream.constData(), nullptr, nullptr) != NATS_OK) return false;
      jsStreamInfo_Destroy(info);
      return true;
    }, 10000));
    QByteArray payload(bytes, '\0');
    for (int i = 0; i < bytes / int(sizeof(Observation)); ++i) {
      const Observation o = record("ABCD0", i + 1, 2100, 1000.0);
      std::memcpy(payload.data() + i * sizeof(Observation), &o, sizeof o);
    }
    jsPubAck* ack = nullptr;
    QCOMPARE(js_Publish(&ack, js, "kvt.obs.ABCD0", payload.constData(), bytes, nullptr, nullptr), NATS_OK);
    jsPubAck_Destroy(ack);
    const Observation next = record("ABCD0", 1, 2100, 1001.0);
    QCOMPARE(js_Publish(&ack, js, "kvt.obs.ABCD0", &next, int(sizeof next), nullptr, nullptr), NATS_OK);
    jsPubAck_Destroy(ack);

    const std::vector<Observation> got = collect(consumer, size_t(filed + 1), 10000);
    QCOMPARE(got.size(), size_t(filed + 1));
    QCOMPARE(got.back().wholeSecondEpoch(), next.wholeSecondEpoch());
    QStringList lines;
    for (const QList<QVariant>& m : std::as_const(messages)) lines << QString::fromLatin1(m.at(0).toByteArray());
    const QStringList dropped = lines.filter(QStringLiteral("dropped"));
    if (said.isEmpty()) {
      QVERIFY2(dropped.isEmpty(), qPrintable(lines.join('\n')));
    } else {
      QCOMPARE(dropped, QStringList{QStringLiteral("NATS: message of %1 bytes on kvt.obs.ABCD0 %2, dropped")
                                       .arg(bytes)
                                       .arg(QString::fromLatin1(said))});
    }
    // Once the last epoch is written, nothing of the stream is left to deliver again.
    consumer.acknowledgeThrough(next.wholeSecondEpoch());
    QVERIFY(QTest::qWaitFor([&] {
      jsConsumerInfo* info = nullptr;
      if (js_GetConsumerInfo(&info, js, stream.constData(), "merger", nullptr, nullptr) != NATS_OK) return false;
      const bool done = info->NumAckPending == 0 && info->AckFloor.Stream == 2;
      jsConsumerInfo_Destroy(info);
      return done;
    }, 10000));
  }

  // A collector sends what a stream hands over a station-epoch a message: a block's records
  // of one epoch together, those of the next epoch in the same block apart, and an epoch
  // that came in two blocks as two messages.
  void collectorSendsAStationEpochAMessage() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "BLOCKS");
    kvtCaster caster(QString(), 0);
    kvtNatsCollector collector(&caster, opts);
    const auto block = [](std::initializer_list<std::pair<int, double>> records) {
      QList<Observation*> list;
      for (const auto& r : records) list.append(new Observation(record("", r.first, 2100, r.second)));
      return list;
    };
    caster.newObs("ABCD0", block({{1, 1000.0}, {2, 1000.0}, {3, 1000.0}, {1, 1001.0}}));
    caster.newObs("ABCD0", block({{2, 1001.0}}));
    caster.newObs("EFGH0", block({{1, 1001.0}, {2, 1001.0}}));
    QTRY_COMPARE_WITH_TIMEOUT(collector.counters().published, quint64(7), 10000);
    QCOMPARE(collector.counters().publishedMessages, quint64(4));

    kvtNatsConsumer consumer(opts, 0);
    consumer.start();
    const std::vector<Observation> got = collect(consumer, 7, 10000);
    QStringList keys;
    for (const Observation& o : got) keys << QString::fromLatin1(keyOf(o));
    QCOMPARE(keys, QStringList({"ABCD0/2100/1000.000000/G1", "ABCD0/2100/1000.000000/G2", "ABCD0/2100/1000.000000/G3",
                                "ABCD0/2100/1001.000000/G1", "ABCD0/2100/1001.000000/G2",
                                "EFGH0/2100/1001.000000/G1", "EFGH0/2100/1001.000000/G2"}));
  }

  // A collector carries every system and signal: behind the records of a station-epoch, its
  // format 2 records in the same message. A merger writes either format from them, epoch by
  // epoch as a single process of that format writes the same blocks; a message of records
  // alone (what earlier collectors sent) is read as before (in format 2: the records' values).
  void collectorCarriesEveryObservation_data() {
    QTest::addColumn<int>("format");
    QTest::newRow("merger in format 1") << 1;
    QTest::newRow("merger in format 2") << 2;
  }
  void collectorCarriesEveryObservation() {
    QFETCH(int, format);
    if (nearGpsWeekEnd(gpsSecondsNow() + 100)) QSKIP("too close to the GPS week end");
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "FULL" + QByteArray::number(format));
    kvtWriteConfig({"waitTime=1", "outFormat=" + QString::number(format)});
    const qint64 now = gpsSecondsNow();
    const int week = int(now / 604800);
    const double first = double(now % 604800) - 30;

    // Per epoch: GPS 5 and GLONASS 7 with records and full observations, Galileo 11 with a
    // full observation only; GPS 5 loses lock on L2 in the third epoch.
    struct Block {
      QList<Observation> records;
      QByteArray full;
    };
    QList<Block> blocks;
    kvtFormat2Records maker;
    for (int e = 0; e < 4; ++e) {
      Block b;
      Observation gps = record("", 5, week, first + e);
      gps.L1 = 105000000.0 + e;
      gps.P2 = 20000003.5 + e;
      gps.L2 = 82000000.0 + e;
      Observation glo = record("", 7, week, first + e);
      glo.satSys = 'R';
      b.records = {gps, glo};
      kvtSatObs g;
      kvtSatObsFromObservation(gps, g);
      for (int i = 0; i < g.numSignals; ++i) g.sig[i].lockTime = (e == 2 && i == 1) ? 0.0 : 100.0 + e;
      kvtSatObs r;
      kvtSatObsFromObservation(glo, r);
      kvtSatObs gal;
      gal.satSys = 'E';
      gal.satNum = 11;
      gal.GPSWeek = week;
      gal.GPSWeeks = first + e;
      gal.numSignals = 1;
      gal.sig[0] = kvtSignal{};
      gal.sig[0].rnxType[0] = '5';
      gal.sig[0].rnxType[1] = 'Q';
      gal.sig[0].hasCode = true;
      gal.sig[0].code = 23000000.25 + e;
      gal.sig[0].hasDoppler = true;
      gal.sig[0].doppler = -321.5;
      gal.sig[0].lockTime = -1;
      for (const kvtSatObs* o : {&g, &r, &gal}) maker.append(*o, b.full);
      blocks << b;
    }
    const auto recordsOf = [](const Block& b) {
      QList<Observation*> list;
      for (const Observation& o : b.records) list.append(new Observation(o));
      return list;
    };
    const QList<Observation> alone{record("", 1, week, first + 1)};
    const auto feed = [&](kvtCaster& caster) {
      for (int e = 0; e < blocks.size(); ++e) {
        caster.newObs("ABCD0", recordsOf(blocks[e]), 0, blocks[e].full);
        if (e == 1) caster.newObs("OLD00", recordsOf(Block{alone, QByteArray()}));
      }
    };
    const QString reference = dir.path() + "/reference.txt";
    {
      kvtCaster single(reference, 0);
      feed(single);
      single.stopAndRelease();
    }
    QList<QList<QByteArray>> expected;
    QVERIFY(readAsciiFile(reference, expected));
    QCOMPARE(expected.size(), 4);

    const QString out = dir.path() + "/out.txt";
    kvtCaster mergerCaster(out, 0);
    kvtNatsMerger merger(&mergerCaster, opts, 0);
    kvtCaster collectorCaster(QString(), 0);
    kvtNatsCollector collector(&collectorCaster, opts);
    feed(collectorCaster);
    QTRY_COMPARE_WITH_TIMEOUT(collector.counters().published, quint64(4 * 3 + 1), 10000);
    QCOMPARE(collector.counters().publishedMessages, quint64(5));
    // The newest epoch stays open until a newer record comes: the first three are compared.
    QList<QList<QByteArray>> got;
    QTRY_VERIFY_WITH_TIMEOUT(readAsciiFile(out, got, AsciiFraming::WhileWritten) && got.size() >= 3, 15000);
    QCOMPARE(got.size(), 3);
    for (int e = 0; e < 3; ++e) QCOMPARE(sortedLines(got[e]), sortedLines(expected[e]));
    if (format == 2) {
      QVERIFY(got[0].join('\n').contains("ABCD0 E11 "));
      QVERIFY(got[2].join('\n').contains(" LLI:01"));
      QVERIFY(got[1].join('\n').contains("OLD00 G01 "));
    }
  }

  // A stream made elsewhere that also holds other subjects: its sequence skips what is not a
  // record, which is not taken for records lost on the way.
  void otherSubjectsInTheStreamHoldNothingBack() {
    const QuickTrimming quick;
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "MIXED");
    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {"kvt.obs.>", "other.>"};
    cfg.Name = "MIXED";
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 2;
    jsStreamInfo* info = nullptr;
    QCOMPARE(js_AddStream(&info, js, &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);

    kvtNatsPublisher publisher(opts);
    publisher.start();
    kvtNatsConsumer consumer(opts, 0);
    QSignalSpy messages(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    publisher.publish(record("ABCD0", 1, 2100, 1000.0));
    QCOMPARE(collect(consumer, 1, 15000).size(), size_t(1));
    jsPubAck* ack = nullptr;
    QCOMPARE(js_Publish(&ack, js, "other.thing", "x", 1, nullptr, nullptr), NATS_OK);
    jsPubAck_Destroy(ack);
    publisher.publish(record("ABCD0", 1, 2100, 1001.0));
    // Held back for a skipped record it would come only after the wait for acknowledgement
    // (3 s) and more.
    QCOMPARE(collect(consumer, 1, 2500).size(), size_t(1));
    bool said = false;
    for (const QList<QVariant>& m : std::as_const(messages)) {
      said = said || m.at(0).toByteArray().contains("holds more than records");
      QVERIFY2(!m.at(0).toByteArray().contains("never delivered again"), m.at(0).toByteArray().constData());
    }
    QVERIFY(said);
    // Nor is such a stream trimmed: the other subject's message may be kept for someone who
    // has no consumer.
    consumer.acknowledgeThrough(2100L * 604800 + 1001);
    QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().acknowledged, quint64(2), 5000);
    QTest::qWait(500);  // several turns of the trimming
    QCOMPARE(js_GetStreamInfo(&info, js, "MIXED", nullptr, nullptr), NATS_OK);
    QCOMPARE(info->State.Msgs, uint64_t(3));
    jsStreamInfo_Destroy(info);
  }

  // A second merger on the same durable consumer takes nothing while the first one runs,
  // and says why.
  void oneMergerPerConsumer() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "SINGLE");
    kvtNatsPublisher publisher(opts);
    publisher.start();
    kvtNatsConsumer first(opts, 0);
    first.start();
    publisher.publish(record("ABCD0", 1, 2100, 1000.0));
    QCOMPARE(collect(first, 1, 15000).size(), size_t(1));

    kvtNatsConsumer second(opts, 0);
    QSignalSpy messages(&second, &kvtNatsConsumer::newMessage);
    second.start();
    QVERIFY(QTest::qWaitFor([&] {
      for (const QList<QVariant>& m : std::as_const(messages)) {
        if (m.at(0).toByteArray().contains("in use by another merger")) return true;
      }
      return false;
    }, 10000));
    publisher.publish(record("ABCD0", 2, 2100, 1000.0));
    QCOMPARE(collect(first, 1, 15000).size(), size_t(1));
    QVERIFY(collect(second, 1, 1000).empty());
  }

  // Two mergers started in the same instant on one durable consumer, made already by an
  // earlier run or not yet there: one of them takes the records, every one of them, and the
  // other takes none and says why.
  void twoMergersStartingTogether_data() {
    QTest::addColumn<bool>("consumerExists");
    QTest::newRow("consumer of an earlier run") << true;
    QTest::newRow("no consumer yet") << false;
  }
  void twoMergersStartingTogether() {
    QFETCH(bool, consumerExists);
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "TOGETHER");
    kvtNatsPublisher publisher(opts);
    publisher.start();
    publisher.publish(record("ABCD0", 1, 2100, 1000.0));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(1), 10000);
    if (consumerExists) {
      kvtNatsConsumer earlier(opts, 0);
      earlier.start();
      QCOMPARE(collect(earlier, 1, 15000).size(), size_t(1));
      earlier.acknowledgeThrough(Observation(record("ABCD0", 1, 2100, 1000.0)).wholeSecondEpoch());
    }

    kvtNatsConsumer one(opts, 0), two(opts, 0);
    QSignalSpy saidOne(&one, &kvtNatsConsumer::newMessage), saidTwo(&two, &kvtNatsConsumer::newMessage);
    one.start();
    two.start();
    for (int sat = 2; sat <= 4; ++sat) publisher.publish(record("ABCD0", sat, 2100, 1001.0));
    std::vector<Observation> gotOne, gotTwo;
    QElapsedTimer t;
    t.start();
    while (gotOne.size() + gotTwo.size() < 3 && t.elapsed() < 15000) {
      QTest::qWait(50);
      std::vector<Observation> part;
      one.takeRecords(part);
      gotOne.insert(gotOne.end(), part.begin(), part.end());
      two.takeRecords(part);
      gotTwo.insert(gotTwo.end(), part.begin(), part.end());
    }
    // Long enough for a second taker to show.
    const std::vector<Observation> laterOne = collect(one, 1, 1500), laterTwo = collect(two, 1, 10);
    gotOne.insert(gotOne.end(), laterOne.begin(), laterOne.end());
    gotTwo.insert(gotTwo.end(), laterTwo.begin(), laterTwo.end());
    const size_t expected = consumerExists ? 3 : 4;  // without an earlier run, the first record too
    QVERIFY2((gotOne.size() == expected && gotTwo.empty()) || (gotTwo.size() == expected && gotOne.empty()),
             qPrintable(QString("%1 and %2 records").arg(gotOne.size()).arg(gotTwo.size())));
    QSignalSpy& idle = gotOne.empty() ? saidOne : saidTwo;
    bool said = false;
    for (const QList<QVariant>& m : std::as_const(idle)) said = said || m.at(0).toByteArray().contains("another merger");
    QVERIFY(said);
  }

  // A lease left by a merger of this machine whose process is gone (killed) is taken at
  // once by the next one; a lease whose holder still runs is waited for.
  void leaseOfAMergerThatIsGone_data() {
    QTest::addColumn<bool>("gone");
    QTest::newRow("holder killed") << true;
    QTest::newRow("holder running") << false;
  }
  void leaseOfAMergerThatIsGone() {
    QFETCH(bool, gone);
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "LEASE");
    QProcess holder;
    holder.start("sleep", {"30"});
    QVERIFY(holder.waitForStarted(5000));
    const qint64 pid = holder.processId();
    if (gone) {
      holder.kill();
      QVERIFY(holder.waitForFinished(5000));
    }
    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = "KVT_MERGERS";
    cfg.History = 1;
    cfg.TTL = kvtNatsLease::leaseMs * 1000000LL;
    cfg.StorageType = js_MemoryStorage;
    kvStore* kv = nullptr;
    QCOMPARE(js_CreateKeyValue(&kv, js, &cfg), NATS_OK);
    const QByteArray entry = kvtNatsLease::machine() + '/' + QByteArray::number(pid) + "/1";
    uint64_t rev = 0;
    QCOMPARE(kvStore_Create(&rev, kv, "LEASE.merger", entry.constData(), int(entry.size())), NATS_OK);

    kvtNatsPublisher publisher(opts);
    publisher.start();
    kvtNatsConsumer consumer(opts, 0);
    QSignalSpy said(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    publisher.publish(record("ABCD0", 1, 2100, 1000.0));
    // Well within the lease's life: only a lease taken over lets the record through.
    const size_t got = collect(consumer, 1, kvtNatsLease::leaseMs / 2).size();
    QStringList lines;
    for (const QList<QVariant>& m : std::as_const(said)) lines << QString::fromLatin1(m.at(0).toByteArray());
    QCOMPARE(got, size_t(gone ? 1 : 0));
    QCOMPARE(lines.filter("of a merger that is gone").size(), gone ? 1 : 0);
    QCOMPARE(lines.filter("in use by another merger").size(), gone ? 0 : 1);
    consumer.stop();
    consumer.wait();
    kvStore_Destroy(kv);
    if (!gone) {
      holder.kill();
      holder.waitForFinished(5000);
    }
  }

  // A merger whose lease another one took drops what it gathered and not handed on; when it
  // holds the consumer again, JetStream delivers those records again, and they are handed on.
  void takenOverRecordsComeAgainWhenTheLeaseIsBack() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    kvtNatsOptions opts = optionsFor(cluster, "TAKEN");
    opts.holdSeconds = 4;  // gathered, not handed on, while the lease goes to another merger
    kvtNatsPublisher publisher(opts);
    publisher.start();
    const std::vector<Observation> epoch = stationEpoch("ABCD0", 1, 3, 2100, 1000.0);
    publisher.publish(epoch.data(), 3);
    kvtNatsConsumer consumer(opts, 0);
    QSignalSpy said(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    QTRY_COMPARE_WITH_TIMEOUT(consumer.counters().consumed, quint64(3), 5000);

    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    kvStore* kv = nullptr;
    QCOMPARE(js_KeyValue(&kv, js, "KVT_MERGERS"), NATS_OK);
    const QByteArray other = "a merger of another machine";
    QCOMPARE(kvStore_PutString(nullptr, kv, "TAKEN.merger", other.constData()), NATS_OK);
    const auto saidSo = [&](const char* text) {
      for (const QList<QVariant>& m : std::as_const(said)) {
        if (m.at(0).toByteArray().contains(text)) return true;
      }
      return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(saidSo("was taken over by another merger"), 5000);
    QVERIFY(collect(consumer, 1, 100).empty());
    QCOMPARE(kvStore_Delete(kv, "TAKEN.merger"), NATS_OK);

    const std::vector<Observation> got = collect(consumer, 3, 15000);
    QCOMPARE(got.size(), size_t(3));
    std::set<QByteArray> keys;
    for (const Observation& o : got) keys.insert(keyOf(o));
    QCOMPARE(keys.size(), size_t(3));
    consumer.stop();
    consumer.wait();
    kvStore_Destroy(kv);
  }

  // A server restarted loses the lease bucket (kept in memory) with the lease in it; the
  // merger makes the bucket again, takes the lease again and hands records on as before.
  void leaseTakenAgainAfterTheServerLostItsBucket() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "RESTART");
    kvtNatsPublisher publisher(opts);
    publisher.start();
    kvtNatsConsumer consumer(opts, 0);
    QSignalSpy said(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    publisher.publish(record("ABCD0", 1, 2100, 1000.0));
    QCOMPARE(collect(consumer, 1, 15000).size(), size_t(1));
    consumer.acknowledgeThrough(Observation(record("ABCD0", 1, 2100, 1000.0)).wholeSecondEpoch());

    cluster.kill(0);
    QTRY_VERIFY_WITH_TIMEOUT(!consumer.counters().connected, 5000);
    QVERIFY(cluster.restart(0));
    publisher.publish(record("ABCD0", 2, 2100, 1001.0));
    const std::vector<Observation> got = collect(consumer, 1, 15000);
    QStringList lines;
    for (const QList<QVariant>& m : std::as_const(said)) lines << QString::fromLatin1(m.at(0).toByteArray());
    QVERIFY2(got.size() == 1 && keyOf(got.front()) == keyOf(record("ABCD0", 2, 2100, 1001.0)),
             qPrintable(lines.join('\n')));
    QVERIFY2(!lines.filter("reconnected to").isEmpty(), qPrintable(lines.join('\n')));
    // That record may pass on the lease taken before the restart, not yet run out: the bucket
    // itself must be there again, with the merger's entry in it, and records pass after it.
    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    const auto leaseEntry = [&] {
      kvStore* kv = nullptr;
      if (js_KeyValue(&kv, js, "KVT_MERGERS") != NATS_OK) return false;
      kvEntry* entry = nullptr;
      const bool there = kvStore_Get(&entry, kv, "RESTART.merger") == NATS_OK && entry;
      if (entry) kvEntry_Destroy(entry);
      kvStore_Destroy(kv);
      return there;
    };
    QVERIFY2(QTest::qWaitFor(leaseEntry, 20000), qPrintable(lines.join('\n')));
    publisher.publish(record("ABCD0", 3, 2100, 1002.0));
    QCOMPARE(collect(consumer, 1, 15000).size(), size_t(1));
    consumer.stop();
    consumer.wait();
  }

  // The merger's epochs count as handed to a binary client only once the client's socket has
  // taken their bytes out of the process: a client that reads slowly holds back the state
  // file and the acknowledgement (a merger killed meanwhile would lose what is still
  // queued), one that goes away holds back nothing.
  void epochHandedOnlyOnceTheClientTookIt() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket* toClient = server.nextPendingConnection();
    // Small buffers on both ends, so that the kernel keeps little of an epoch on the way, and
    // a client that takes no more than it reads.
    client.setReadBufferSize(65536);
    client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
    toClient->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);

    QList<long> said;
    kvtClientsHanded handed;
    connect(&handed, &kvtClientsHanded::handed, this, [&said](long through) { said << through; });
    handed.released(1, {toClient});
    QCOMPARE(said, QList<long>({1}));  // nothing queued: handed at once

    const QByteArray epoch(4 * 1024 * 1024, 'B');
    toClient->write(epoch);
    handed.released(2, {toClient});
    toClient->write(epoch.left(1000));
    handed.released(3, {toClient});
    QTest::qWait(300);
    QVERIFY(toClient->bytesToWrite() > 0);
    QCOMPARE(said, QList<long>({1}));

    // The client reads now.
    const QMetaObject::Connection reading =
        connect(&client, &QIODevice::readyRead, &client, [&client] { client.readAll(); });
    client.readAll();
    QTRY_COMPARE_WITH_TIMEOUT(said.last(), 3L, 20000);
    disconnect(reading);
    QCOMPARE(toClient->bytesToWrite(), qint64(0));
    for (qsizetype i = 1; i < said.size(); ++i) QVERIFY(said[i] > said[i - 1]);

    toClient->write(epoch);
    handed.released(4, {toClient});
    QTest::qWait(100);
    QCOMPARE(said.last(), 3L);
    client.abort();
    QTRY_COMPARE_WITH_TIMEOUT(said.last(), 4L, 5000);
  }

  // The state file is written off the releasing thread; a file that cannot be written is
  // said (and holds nothing back), and an orderly end writes the newest epoch asked for.
  void mergerStateFile_data() {
    QTest::addColumn<bool>("writable");
    QTest::newRow("written") << true;
    QTest::newRow("cannot be written") << false;
  }
  void mergerStateFile() {
    QFETCH(bool, writable);
    QTemporaryDir dir;
    const QString path = dir.path() + (writable ? "/state" : "/missing/state");
    kvtMergerStateWriter writer(path, 0);
    // Said from the writer's thread, taken here on the test's.
    QList<long> saved;
    QList<QByteArray> messages;
    connect(&writer, &kvtMergerStateWriter::saved, &writer, [&saved](long through) { saved << through; });
    connect(&writer, &kvtMergerStateWriter::newMessage, &writer, [&messages](const QByteArray& m) { messages << m; });
    connect(&writer, &kvtMergerStateWriter::failure, &writer, [&messages](const QByteArray& m) { messages << m; });
    writer.start();
    writer.save(2100L * 604800 + 1000);
    QTRY_COMPARE_WITH_TIMEOUT(saved, QList<long>({2100L * 604800 + 1000}), 5000);
    writer.save(2100L * 604800 + 1001);
    writer.save(2100L * 604800 + 1002);
    QCOMPARE(writer.finish(), 2100L * 604800 + 1002);
    QCOMPARE(kvtMergerStateRead(path), writable ? 2100L * 604800 + 1002 : 0L);
    QCOMPARE(messages.size(), writable ? 0 : 1);
    if (!writable) QVERIFY(messages.at(0).contains("cannot write state file"));
  }

  // What a stranger may publish on the records' subjects: a record far ahead of the clock,
  // a station name or a satellite system with control characters (a line feed would split an
  // epoch of the ASCII file, or a log line). The merger throws each away and says so, the
  // acknowledgements go on past it, and the file keeps its framing and its earlier epochs (a
  // merger continues its file whatever "rnxAppend" says).
  void strangersRecordsHoldNothingBack_data() {
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<char>("system");
    QTest::addColumn<int>("aheadSeconds");
    QTest::addColumn<QString>("said");
    QTest::newRow("far ahead of the clock") << QByteArray("ABCD0") << 'G' << 3600
                                            << "2 records of epoch %1 of week %2 more than 60 s ahead of the clock thrown away";
    QTest::newRow("line feeds in the station") << QByteArray("X\nC\nA\nFAKE") << 'G' << 0
                                               << "names station \"X\\x0aC\\x0aA\\x0aFAKE\" (system G) with a "
                                                  "control character, dropped";
    QTest::newRow("escape in the station") << QByteArray("AB\x1b[2J") << 'G' << 0
                                           << "names station \"AB\\x1b[2J\" (system G) with a control character";
    QTest::newRow("line feed as the system") << QByteArray("ABCD0") << '\n' << 0
                                             << "names station \"ABCD0\" (system \\x0a) with a control character";
  }
  void strangersRecordsHoldNothingBack() {
    QFETCH(QByteArray, station);
    QFETCH(char, system);
    QFETCH(int, aheadSeconds);
    QFETCH(QString, said);
    if (nearGpsWeekEnd(gpsSecondsNow() + 3700)) QSKIP("too close to the GPS week end");
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const QByteArray stream = "STRANGER";
    const kvtNatsOptions opts = optionsFor(cluster, stream);
    const QString out = dir.path() + "/out.txt";
    kvtWriteConfig({"natsRole=merger", "waitTime=1", "rnxAppend=0"});
    const qint64 now = gpsSecondsNow();
    const int week = int(now / 604800);
    const double first = double(now % 604800) - 20;
    {
      // An epoch written by an earlier run.
      QFile earlier(out);
      QVERIFY(earlier.open(QIODevice::WriteOnly));
      earlier.write("A\n" + asciiLine("OLD00", record("OLD00", 1, week, first - 60)) + "\nC\n");
    }
    const long writtenThrough = kvtAsciiWrittenThrough(out);
    QCOMPARE(writtenThrough, long(week) * 604800 + long(first) - 60);

    kvtCaster caster(out, 0);
    kvtNatsMerger merger(&caster, opts, writtenThrough);
    QSignalSpy messages(&merger, &kvtNatsMerger::newMessage);
    QSignalSpy casterMessages(&caster, &kvtCaster::newMessage);
    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    QVERIFY(QTest::qWaitFor([&] {
      jsStreamInfo* info = nullptr;
      if (js_GetStreamInfo(&info, js, stream.constData(), nullptr, nullptr) != NATS_OK) return false;
      jsStreamInfo_Destroy(info);
      return true;
    }, 10000));
    // Each message once, also when an answer is lost and it goes again (its id).
    int sent = 0;
    const auto send = [&](const std::vector<Observation>& records) {
      const QByteArray id = "stranger-" + QByteArray::number(++sent);
      return QTest::qWaitFor([&] {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.constData();
        jsPubAck* ack = nullptr;
        const natsStatus s = js_Publish(&ack, js, "kvt.obs.x", records.data(),
                                        int(records.size() * sizeof(Observation)), &po, nullptr);
        jsPubAck_Destroy(ack);
        return s == NATS_OK;
      }, 10000);
    };
    QVERIFY(send(stationEpoch("ABCD0", 1, 3, week, first)));  // sequence 1
    std::vector<Observation> strange = stationEpoch("ABCD0", 1, 2, week, first + aheadSeconds);
    for (Observation& o : strange) {
      std::memset(o.StatID, 0, sizeof o.StatID);
      std::memcpy(o.StatID, station.constData(), size_t(station.size()));
      o.satSys = system;
    }
    QVERIFY(send(strange));  // sequence 2
    for (int s = 1; s <= 3; ++s) QVERIFY(send(stationEpoch("ABCD0", 1, 3, week, first + s)));  // 3 to 5

    // Epochs first to first + 2 released and written: acknowledged up to sequence 4, past the
    // stranger's message.
    QVERIFY(QTest::qWaitFor([&] {
      jsConsumerInfo* info = nullptr;
      if (js_GetConsumerInfo(&info, js, stream.constData(), "merger", nullptr, nullptr) != NATS_OK) return false;
      const bool past = info->AckFloor.Stream >= 4;
      jsConsumerInfo_Destroy(info);
      return past;
    }, 15000));
    QList<QList<QByteArray>> epochs;
    QVERIFY(readAsciiFile(out, epochs));
    QCOMPARE(epochs.size(), 4);
    QVERIFY(epochs[0].first().startsWith("OLD00 G01"));
    for (int e = 1; e < 4; ++e) {
      QCOMPARE(epochs[e].size(), 3);
      for (const QByteArray& line : std::as_const(epochs[e])) QVERIFY2(line.startsWith("ABCD0 G0"), line.constData());
    }
    QStringList lines;
    for (const QSignalSpy* spy : {&messages, &casterMessages}) {
      for (const QList<QVariant>& m : *spy) lines << QString::fromLatin1(m.at(0).toByteArray());
    }
    const long aheadEpoch = long(week) * 604800 + long(first) + aheadSeconds;
    const QString expected = aheadSeconds > 0 ? said.arg(aheadEpoch % 604800).arg(aheadEpoch / 604800) : said;
    QVERIFY2(lines.filter(expected).size() == 1, qPrintable(lines.join('\n')));
    for (const QString& line : std::as_const(lines)) {
      for (const QChar c : line) QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(line));
    }
  }

  // A merger started again under another "natsDurable" removes the consumer it made under the
  // old one, which would hold the stream's records for ever; a consumer of someone else that
  // takes nothing is said, with what it costs, and stays. The new durable, made by an earlier
  // version (no mark of its merger, other limits), is taken over as it is.
  void mergerUnderAnotherDurable() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    kvtNatsOptions opts = optionsFor(cluster, "RENAMED");
    kvtNatsPublisher publisher(opts);
    publisher.start();
    publisher.publish(record("ABCD0", 1, 2100, 1000.0));
    opts.durable = "old";
    {
      kvtNatsConsumer consumer(opts, 0);
      consumer.start();
      QCOMPARE(collect(consumer, 1, 15000).size(), size_t(1));
    }
    Direct direct;
    QVERIFY(direct.open(opts));
    jsCtx* js = direct.js;
    for (const char* name : {"look", "new"}) {
      jsConsumerConfig cfg;
      jsConsumerConfig_Init(&cfg);
      cfg.Durable = name;
      cfg.AckPolicy = js_AckAll;
      cfg.DeliverSubject = name;  // a push consumer, as earlier mergers made theirs
      cfg.MaxAckPending = 4000000;
      QCOMPARE(js_AddConsumer(nullptr, js, "RENAMED", &cfg, nullptr, nullptr), NATS_OK);
    }
    opts.durable = "new";
    kvtNatsConsumer consumer(opts, 0);
    QSignalSpy said(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    QCOMPARE(collect(consumer, 1, 15000).size(), size_t(1));
    QStringList lines;
    for (const QList<QVariant>& m : std::as_const(said)) lines << QString::fromLatin1(m.at(0).toByteArray());
    QVERIFY2(lines.contains("NATS: consumer old of stream RENAMED, this merger's under an earlier \"natsDurable\", removed"),
             qPrintable(lines.join('\n')));
    QVERIFY2(lines.filter("consumer look of stream RENAMED takes no records now").size() == 1,
             qPrintable(lines.join('\n')));
    QVERIFY2(lines.filter("keeps its earlier").isEmpty(), qPrintable(lines.join('\n')));
    const auto exists = [js](const char* name) {
      jsConsumerInfo* info = nullptr;
      const bool there = js_GetConsumerInfo(&info, js, "RENAMED", name, nullptr, nullptr) == NATS_OK;
      jsConsumerInfo_Destroy(info);
      return there;
    };
    QVERIFY(!exists("old"));
    QVERIFY(exists("look"));
  }

  // A merger that takes the consumer over starts after what the one before it handed on:
  // after the epoch of the record acknowledged last, and after what their shared state file
  // says when there is one. Records of those epochs that come now (not yet acknowledged, or
  // stored late) are not written again.
  void takeoverStartsAfterWhatWasHandedOn_data() {
    QTest::addColumn<long>("stateFile");  // second of week in the shared state file, 0: none
    QTest::addColumn<QStringList>("handed");
    QTest::newRow("acknowledgement floor only") << 0L << QStringList{"ABCD0/2100/1002.000000/G1", "ABCD0/2100/1003.000000/G1"};
    QTest::newRow("state file shared") << 1002L << QStringList{"ABCD0/2100/1003.000000/G1"};
  }
  void takeoverStartsAfterWhatWasHandedOn() {
    QFETCH(long, stateFile);
    QFETCH(QStringList, handed);
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    const kvtNatsOptions opts = optionsFor(cluster, "HANDOVER");
    kvtNatsPublisher publisher(opts);
    publisher.start();
    for (int s = 0; s < 4; ++s) publisher.publish(record("ABCD0", 1, 2100, 1000.0 + s));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(4), 10000);
    const long week = 2100L * 604800;
    {
      kvtNatsConsumer first(opts, 0);
      first.start();
      QCOMPARE(collect(first, 4, 15000).size(), size_t(4));
      first.acknowledgeThrough(week + 1001);
      QTRY_COMPARE_WITH_TIMEOUT(first.counters().acknowledged, quint64(2), 5000);
      // A record of an epoch written already, stored behind the others.
      publisher.publish(record("ABCD0", 2, 2100, 1000.0));
      QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(5), 10000);
      QTRY_COMPARE_WITH_TIMEOUT(first.counters().consumed + first.counters().dropped, quint64(5), 5000);
    }
    kvtNatsConsumer next(opts, 0);
    if (stateFile != 0) next.setHandedElsewhere([&] { return week + stateFile; });
    QSignalSpy said(&next, &kvtNatsConsumer::newMessage);
    next.start();
    const std::vector<Observation> got = collect(next, size_t(handed.size()), 15000);
    QVERIFY(collect(next, 1, 500).empty());
    QStringList keys;
    for (const Observation& o : got) keys << QString::fromLatin1(keyOf(o));
    QCOMPARE(keys, handed);
    QStringList lines;
    for (const QList<QVariant>& m : std::as_const(said)) lines << QString::fromLatin1(m.at(0).toByteArray());
    QVERIFY2(lines.contains(QStringLiteral("NATS: epoch %1 of week 2100 and those before it were handed on by the "
                                           "merger that held consumer merger before: taking records from the next "
                                           "epoch on")
                                .arg(stateFile != 0 ? stateFile : 1001)),
             qPrintable(lines.join('\n')));
    QCOMPARE(lines.filter("lost").size(), 0);
  }

  // The merger holds at most natsMaxAckPending messages unacknowledged: JetStream delivers no
  // more, which is said, and goes on once epochs are written.
  void unacknowledgedMessagesBounded() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY2(cluster.start(), qPrintable(cluster.log(0)));
    kvtNatsOptions opts = optionsFor(cluster, "BOUND");
    opts.maxAckPending = 10;
    opts.ackWaitSeconds = 60;  // nothing delivered again meanwhile
    kvtNatsPublisher publisher(opts);
    publisher.start();
    for (int s = 0; s < 12; ++s) publisher.publish(record("ABCD0", 1, 2100, 1000.0 + s));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(12), 10000);
    kvtNatsConsumer consumer(opts, 0);
    QSignalSpy said(&consumer, &kvtNatsConsumer::newMessage);
    consumer.start();
    QCOMPARE(collect(consumer, 12, 3000).size(), size_t(10));
    const auto lines = [&] {
      QStringList out;
      for (const QList<QVariant>& m : std::as_const(said)) out << QString::fromLatin1(m.at(0).toByteArray());
      return out;
    };
    QVERIFY2(lines().contains("NATS: 10 messages delivered and not yet acknowledged, as many as \"natsMaxAckPending\" "
                              "allows: JetStream delivers no more until epochs are written and acknowledged"),
             qPrintable(lines().join('\n')));
    consumer.acknowledgeThrough(2100L * 604800 + 1009);
    QCOMPARE(collect(consumer, 2, 10000).size(), size_t(2));
    QTRY_VERIFY2_WITH_TIMEOUT(!lines().filter("below \"natsMaxAckPending\" again").isEmpty(),
                              qPrintable(lines().join('\n')), 5000);
  }

  // The consumer's lease counts as sure only well within its life: the cluster lets it run
  // out leaseMs after it stored the last renewal, and records handed on at the last moment
  // must be written before another merger can hold it.
  void leaseSureOnlyWellWithinItsLife_data() {
    QTest::addColumn<qint64>("sinceRenewalMs");
    QTest::addColumn<bool>("sure");
    QTest::newRow("just renewed") << qint64(0) << true;
    QTest::newRow("a renewal missed") << kvtNatsLease::renewMs + 900 << true;
    QTest::newRow("the last moment within the margin") << kvtNatsLease::leaseMs - 1501 << true;
    QTest::newRow("at the margin") << kvtNatsLease::leaseMs - 1500 << false;
    QTest::newRow("a second before it runs out") << kvtNatsLease::leaseMs - 1000 << false;
    QTest::newRow("run out") << kvtNatsLease::leaseMs << false;
  }
  void leaseSureOnlyWellWithinItsLife() {
    QFETCH(qint64, sinceRenewalMs);
    QFETCH(bool, sure);
    QCOMPARE(kvtNatsLease::sureAfter(sinceRenewalMs), sure);
  }

  // A server that is away: records wait in the collector's buffer and arrive afterwards;
  // beyond the buffer they are counted and the loss is said once it ends.
  void bufferCarriesAnOutage() {
    QTemporaryDir dir;
    NatsCluster cluster(1, dir.path());
    QVERIFY(cluster.start());
    kvtNatsOptions opts = optionsFor(cluster, "OUTAGE");
    kvtNatsPublisher publisher(opts);
    QSignalSpy messages(&publisher, &kvtNatsPublisher::newMessage);
    publisher.start();
    publisher.publish(record("ABCD0", 1, 2100, 2000.0));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(1), 10000);

    cluster.kill(0);
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.counters().connected, 5000);
    for (int i = 0; i < 1010; ++i) {
      publisher.publish(record("ABCD0", 1 + i % 32, 2100, 2001.0 + i / 32));
    }
    QCOMPARE(publisher.counters().lost, quint64(10));
    QVERIFY(cluster.restart(0));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(1001), 20000);
    publisher.publish(record("ABCD0", 1, 2100, 3000.0));
    QTRY_COMPARE_WITH_TIMEOUT(publisher.counters().published, quint64(1002), 10000);

    QStringList lines;
    for (const QList<QVariant>& m : std::as_const(messages)) lines << QString::fromLatin1(m.at(0).toByteArray());
    QVERIFY2(lines.filter(QStringLiteral("records are being lost")).size() == 1, qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains(QStringLiteral("NATS: buffer has room again, 10 records lost")),
             qPrintable(lines.join('\n')));
    QVERIFY2(!lines.filter(QStringLiteral("NATS: reconnected to")).isEmpty(), qPrintable(lines.join('\n')));
  }
};

KVT_TEST_SHARDED_MAIN(tst_natsrecords)
#include "tst_natsrecords.moc"
