// The status endpoint as an HTTP peer: what it answers to each form of request, at the
// bounds of a request's line and headers; and, in a real kvt -nw, that a hostile local
// client (an endless header, a crowd of idle connections, a slow drip) neither grows its
// memory nor keeps /status from answering.
#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtstats.h"
#include "chain/kvtstatus.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rtigsencoder.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/resource.h>

namespace {

// The whole answer of the endpoint in this process to one request (the server closes
// every connection after its answer).
QByteArray exchange(quint16 port, const QByteArray& request) {
  // The server under test lives on this thread, so the waits must run the event loop; blocking
  // waits would keep it from accepting or answering. The two failure texts in angle brackets
  // cannot begin like a status line, so a caller's startsWith check fails and shows what went
  // wrong.
  QTcpSocket socket;
  QByteArray reply;
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { reply += socket.readAll(); });
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000)) {
    return "<no connection>";
  }
  socket.write(request);
  // The end of the answer is recognised by the server closing the connection, not by
  // Content-Length. A server that kept the connection open would end here after 10 s as not
  // closed, with whatever had arrived.
  if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000)) {
    return "<not closed> " + reply;
  }
  // Picks up bytes that are still in the socket's buffer when it reports the disconnect.
  return reply + socket.readAll();
}

// Resident memory of a process in KiB, from /proc.
qint64 residentKiB(qint64 pid) {
  // Returns -1 if the file cannot be opened or has no VmRSS line, which the caller's check for a
  // positive value catches.
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) {
    return -1;
  }
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) {
      // A line such as "VmRSS:   12345 kB" loses its six-character key, is trimmed to "12345 kB"
      // and split at the blank, which leaves 12345.
      return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
  }
  return -1;
}

// Counts the entries of the process's fd directory in /proc. Callers compare it with an earlier
// count of the same process, so descriptors that were open from the start do not matter.
int openDescriptors(qint64 pid) {
  return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// GET path from the endpoint of another process, with blocking waits.
QByteArray get(quint16 port, const QByteArray& path) {
  // Fit only for a server in another process: the blocking waits run no event loop here, so a
  // server on this thread could not answer. An empty result means that no connection came about
  // within 5 s.
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(5000)) {
    return QByteArray();
  }
  socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray reply;
  // The loop ends when the server closes the connection, or after 10 s without new data. It does
  // not look at the length the headers announce.
  while (socket.waitForReadyRead(10000)) {
    reply += socket.readAll();
  }
  return reply + socket.readAll();
}

// The figures of a process, as /metrics shows them, for each NATS role: first the two
// streams (one with records, its name needing escapes; one that never delivered), then
// the synchronizer, then the role's side.
const char* const streamAndSyncMetrics =
    "# HELP kvt_stream_up 1 while the stream is connected and accepted, else 0.\n"
    "# TYPE kvt_stream_up gauge\n"
    "kvt_stream_up{stream=\"MO\\\"UNT\\\\1\"} 1\n"
    "kvt_stream_up{stream=\"IDLE0\"} 0\n"
    "# HELP kvt_stream_received_bytes_total Stream bytes received.\n"
    "# TYPE kvt_stream_received_bytes_total counter\n"
    "kvt_stream_received_bytes_total{stream=\"MO\\\"UNT\\\\1\"} 123456789012\n"
    "kvt_stream_received_bytes_total{stream=\"IDLE0\"} 0\n"
    "# HELP kvt_stream_records_total Observation records the stream delivered.\n"
    "# TYPE kvt_stream_records_total counter\n"
    "kvt_stream_records_total{stream=\"MO\\\"UNT\\\\1\"} 56\n"
    "kvt_stream_records_total{stream=\"IDLE0\"} 0\n"
    "# HELP kvt_stream_reconnects_total Times the stream went into reconnecting.\n"
    "# TYPE kvt_stream_reconnects_total counter\n"
    "kvt_stream_reconnects_total{stream=\"MO\\\"UNT\\\\1\"} 2\n"
    "kvt_stream_reconnects_total{stream=\"IDLE0\"} 7\n"
    "# HELP kvt_stream_connect_failures_total Connection attempts that did not give the stream (refused, no answer, "
    "a wrong answer).\n"
    "# TYPE kvt_stream_connect_failures_total counter\n"
    "kvt_stream_connect_failures_total{stream=\"MO\\\"UNT\\\\1\"} 3\n"
    "kvt_stream_connect_failures_total{stream=\"IDLE0\"} 6\n"
    "# HELP kvt_stream_old_records_total Records thrown away as more than 600 s behind the clock.\n"
    "# TYPE kvt_stream_old_records_total counter\n"
    "kvt_stream_old_records_total{stream=\"MO\\\"UNT\\\\1\"} 4\n"
    "kvt_stream_old_records_total{stream=\"IDLE0\"} 0\n"
    "# HELP kvt_stream_ahead_records_total Records thrown away as too far ahead of the clock.\n"
    "# TYPE kvt_stream_ahead_records_total counter\n"
    "kvt_stream_ahead_records_total{stream=\"MO\\\"UNT\\\\1\"} 5\n"
    "kvt_stream_ahead_records_total{stream=\"IDLE0\"} 0\n"
    "# HELP kvt_stream_late_epochs_total Epochs of the stream thrown away by the synchronizer as too late.\n"
    "# TYPE kvt_stream_late_epochs_total counter\n"
    "kvt_stream_late_epochs_total{stream=\"MO\\\"UNT\\\\1\"} 6\n"
    "kvt_stream_late_epochs_total{stream=\"IDLE0\"} 0\n"
    "# HELP kvt_stream_gaps_total Gaps in the stream's epochs: steps longer than its epoch interval.\n"
    "# TYPE kvt_stream_gaps_total counter\n"
    "kvt_stream_gaps_total{stream=\"MO\\\"UNT\\\\1\"} 7\n"
    "kvt_stream_gaps_total{stream=\"IDLE0\"} 0\n"
    "# HELP kvt_stream_last_record_age_seconds Seconds since the stream's last record (absent before the first).\n"
    "# TYPE kvt_stream_last_record_age_seconds gauge\n"
    "kvt_stream_last_record_age_seconds{stream=\"MO\\\"UNT\\\\1\"} 1.500\n"
    "# HELP kvt_stream_epoch_delay_seconds Seconds the epoch of the stream's last record lies behind the clock "
    "(UTC read as GPS time).\n"
    "# TYPE kvt_stream_epoch_delay_seconds gauge\n"
    "kvt_stream_epoch_delay_seconds{stream=\"MO\\\"UNT\\\\1\"} -19.250\n"
    "# HELP kvt_stream_last_epoch_timestamp_seconds The epoch of the stream's last record as Unix time (absent "
    "before the first).\n"
    "# TYPE kvt_stream_last_epoch_timestamp_seconds gauge\n"
    "kvt_stream_last_epoch_timestamp_seconds{stream=\"MO\\\"UNT\\\\1\"} 1799064001.250\n"
    "# HELP kvt_stream_state 1 for the stream's current state, 0 for the others.\n"
    "# TYPE kvt_stream_state gauge\n"
    "kvt_stream_state{stream=\"MO\\\"UNT\\\\1\",state=\"connecting\"} 0\n"
    "kvt_stream_state{stream=\"MO\\\"UNT\\\\1\",state=\"streaming\"} 1\n"
    "kvt_stream_state{stream=\"MO\\\"UNT\\\\1\",state=\"no data\"} 0\n"
    "kvt_stream_state{stream=\"MO\\\"UNT\\\\1\",state=\"backing off\"} 0\n"
    "kvt_stream_state{stream=\"MO\\\"UNT\\\\1\",state=\"failed\"} 0\n"
    "kvt_stream_state{stream=\"IDLE0\",state=\"connecting\"} 0\n"
    "kvt_stream_state{stream=\"IDLE0\",state=\"streaming\"} 0\n"
    "kvt_stream_state{stream=\"IDLE0\",state=\"no data\"} 0\n"
    "kvt_stream_state{stream=\"IDLE0\",state=\"backing off\"} 1\n"
    "kvt_stream_state{stream=\"IDLE0\",state=\"failed\"} 0\n"
    "# HELP kvt_stream_satellites Satellites in the stream's last epoch, by system (G, R, E, C, J, S, I, other: X).\n"
    "# TYPE kvt_stream_satellites gauge\n"
    "kvt_stream_satellites{stream=\"MO\\\"UNT\\\\1\",system=\"G\"} 9\n"
    "kvt_stream_satellites{stream=\"MO\\\"UNT\\\\1\",system=\"R\"} 7\n"
    "kvt_stream_satellites{stream=\"MO\\\"UNT\\\\1\",system=\"S\"} 1\n"
    "# HELP kvt_stream_latency_seconds Arrival of each epoch of the stream minus its time, in GPS time.\n"
    "# TYPE kvt_stream_latency_seconds histogram\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"0.25\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"0.5\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"1\"} 1\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"2\"} 2\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"5\"} 2\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"10\"} 2\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"30\"} 2\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"60\"} 3\n"
    "kvt_stream_latency_seconds_bucket{stream=\"MO\\\"UNT\\\\1\",le=\"+Inf\"} 3\n"
    "kvt_stream_latency_seconds_sum{stream=\"MO\\\"UNT\\\\1\"} 52.000\n"
    "kvt_stream_latency_seconds_count{stream=\"MO\\\"UNT\\\\1\"} 3\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"0.25\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"0.5\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"1\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"2\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"5\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"10\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"30\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"60\"} 0\n"
    "kvt_stream_latency_seconds_bucket{stream=\"IDLE0\",le=\"+Inf\"} 0\n"
    "kvt_stream_latency_seconds_sum{stream=\"IDLE0\"} 0.000\n"
    "kvt_stream_latency_seconds_count{stream=\"IDLE0\"} 0\n"
    "# HELP kvt_epochs_released_total Epochs written to the synchronized outputs.\n"
    "# TYPE kvt_epochs_released_total counter\n"
    "kvt_epochs_released_total 41\n"
    "# HELP kvt_epochs_late_total Epochs of a stream thrown away as too late.\n"
    "# TYPE kvt_epochs_late_total counter\n"
    "kvt_epochs_late_total 3\n"
    "# HELP kvt_binary_clients Clients connected to the binary output port.\n"
    "# TYPE kvt_binary_clients gauge\n"
    "kvt_binary_clients 4\n";

// Shared by the collector and the merger: it stands after the stream and synchronizer figures and
// before those of the role. Without a NATS role it must not appear.
const char* const natsCommonMetrics =
    "# HELP kvt_nats_connected 1 while connected to a NATS server, else 0.\n"
    "# TYPE kvt_nats_connected gauge\n"
    "kvt_nats_connected 1\n"
    "# HELP kvt_nats_reconnects_total Reconnections to NATS.\n"
    "# TYPE kvt_nats_reconnects_total counter\n"
    "kvt_nats_reconnects_total 5\n";

// Shown in role 1 only. The values run from 1001 to 1005, each used once, so two counters swapped
// in the output cannot go unnoticed.
const char* const collectorMetrics =
    "# HELP kvt_nats_published_records_total Records JetStream acknowledged.\n"
    "# TYPE kvt_nats_published_records_total counter\n"
    "kvt_nats_published_records_total 1001\n"
    "# HELP kvt_nats_published_messages_total Messages (a station-epoch each) JetStream acknowledged.\n"
    "# TYPE kvt_nats_published_messages_total counter\n"
    "kvt_nats_published_messages_total 1002\n"
    "# HELP kvt_nats_lost_records_total Records lost because the buffer was full.\n"
    "# TYPE kvt_nats_lost_records_total counter\n"
    "kvt_nats_lost_records_total 1003\n"
    "# HELP kvt_nats_buffered_records Records waiting to be published.\n"
    "# TYPE kvt_nats_buffered_records gauge\n"
    "kvt_nats_buffered_records 1004\n"
    "# HELP kvt_nats_buffered_messages Messages waiting to be published.\n"
    "# TYPE kvt_nats_buffered_messages gauge\n"
    "kvt_nats_buffered_messages 1005\n";

// Shown in role 2 only, with values from 2001 up, so that a collector figure in a merger's place
// would show at once.
const char* const mergerMetrics =
    "# HELP kvt_nats_consumed_records_total Records received from JetStream and filed.\n"
    "# TYPE kvt_nats_consumed_records_total counter\n"
    "kvt_nats_consumed_records_total 2001\n"
    "# HELP kvt_nats_consumed_messages_total Messages received from JetStream.\n"
    "# TYPE kvt_nats_consumed_messages_total counter\n"
    "kvt_nats_consumed_messages_total 2002\n"
    "# HELP kvt_nats_acknowledged_records_total Records acknowledged once their epoch was written.\n"
    "# TYPE kvt_nats_acknowledged_records_total counter\n"
    "kvt_nats_acknowledged_records_total 2003\n"
    "# HELP kvt_nats_dropped_records_total Records received for epochs already written, or filed already "
    "from another message.\n"
    "# TYPE kvt_nats_dropped_records_total counter\n"
    "kvt_nats_dropped_records_total 2004\n"
    "# HELP kvt_nats_late_records_total Records received after their epoch was released, never filed: lost "
    "for the outputs.\n"
    "# TYPE kvt_nats_late_records_total counter\n"
    "kvt_nats_late_records_total 2005\n"
    "# HELP kvt_nats_backlog_messages Messages of the stream not yet delivered to this merger.\n"
    "# TYPE kvt_nats_backlog_messages gauge\n"
    "kvt_nats_backlog_messages 2006\n";

// The same figures in /status, without "version".
const char* const streamAndSyncStatus =
    "{\n"
    "  \"streams\": [\n"
    "    {\"name\": \"MO\\\"UNT\\\\1\", \"up\": true, \"receivedBytes\": 123456789012, \"records\": 56,\n"
    "     \"reconnects\": 2, \"connectFailures\": 3, \"oldRecords\": 4, \"aheadRecords\": 5,\n"
    "     \"lateEpochs\": 6, \"gaps\": 7, \"lastRecordAgeSeconds\": 1.5, \"epochDelaySeconds\": -19.25,\n"
    "     \"lastEpochTimestamp\": 1799064001.25, \"state\": \"streaming\", \"reason\": \"\",\n"
    "     \"since\": \"2027-01-04T11:59:00.000Z\", \"nextAttempt\": null, \"source\": \"caster.example:2101\",\n"
    "     \"satellites\": {\"G\": 9, \"R\": 7, \"S\": 1}, \"latency\": {\"p50\": 0.8, \"p99\": 1.2}},\n"
    "    {\"name\": \"IDLE0\", \"up\": false, \"receivedBytes\": 0, \"records\": 0, \"reconnects\": 7,\n"
    "     \"connectFailures\": 6, \"oldRecords\": 0, \"aheadRecords\": 0, \"lateEpochs\": 0, \"gaps\": 0,\n"
    "     \"lastRecordAgeSeconds\": null, \"epochDelaySeconds\": null, \"lastEpochTimestamp\": null,\n"
    "     \"state\": \"backing off\", \"reason\": \"connection refused (127.0.0.1:2101)\",\n"
    "     \"since\": \"2027-01-04T11:59:30.000Z\", \"nextAttempt\": \"2027-01-04T12:00:04.000Z\",\n"
    "     \"source\": \"127.0.0.1:2101\", \"satellites\": {}, \"latency\": null}\n"
    "  ],\n"
    "  \"epochsReleased\": 41, \"epochsLate\": 3, \"binaryClients\": 4";
// Continues streamAndSyncStatus, which leaves its outer object open: the leading comma joins on,
// and the closing brace here ends only the "nats" object. The data rows add the last brace.
const char* const collectorStatus =
    ",\n"
    "  \"nats\": {\"role\": \"collector\", \"connected\": true, \"reconnects\": 5, \"publishedRecords\": 1001,\n"
    "           \"publishedMessages\": 1002, \"lostRecords\": 1003, \"bufferedRecords\": 1004,\n"
    "           \"bufferedMessages\": 1005}";
// Joined on in the same way as the collector's part. Its keys differ from those of the collector
// except for role, connected and reconnects.
const char* const mergerStatus =
    ",\n"
    "  \"nats\": {\"role\": \"merger\", \"connected\": true, \"reconnects\": 5, \"consumedRecords\": 2001,\n"
    "           \"consumedMessages\": 2002, \"acknowledgedRecords\": 2003, \"droppedRecords\": 2004,\n"
    "           \"lateRecords\": 2005, \"backlogMessages\": 2006}";

}  // namespace

// Some tests run a kvtStatusServer on this thread and must keep the event loop going while a
// client waits; others start kvt as a process of its own and may block. The counters in kvtStats
// are shared by the tests of this process, so a test that adds streams takes them out again
// through a scope guard.
class tst_status : public QObject {
  Q_OBJECT

private slots:
  // QtTest calls this after each test function and each data row, failed ones included, so a
  // shortened time-out cannot leak into the next test.
  void cleanup() { kvtClock::setTimeoutHook(nullptr); }

  // Every figure with known values, in each NATS role: /metrics word for word (names,
  // types, help, label escapes, C-locale numbers, order), accepted by promtool, and /status
  // with the same values under its keys.
  void figures_data() {
    // The role is the number stored in kvtStats::natsRole: 0 for none, 1 for the collector, 2 for
    // the merger.
    QTest::addColumn<int>("role");
    QTest::addColumn<QByteArray>("metrics");
    QTest::addColumn<QByteArray>("status");
    // The added brace closes the outer object that streamAndSyncStatus leaves open.
    QTest::newRow("no NATS") << 0 << QByteArray(streamAndSyncMetrics) << QByteArray(streamAndSyncStatus) + "}";
    // The order of the parts is part of the expectation, since /metrics is compared as text.
    QTest::newRow("collector") << 1 << QByteArray(streamAndSyncMetrics) + natsCommonMetrics + collectorMetrics
                               << QByteArray(streamAndSyncStatus) + collectorStatus + "}";
    QTest::newRow("merger") << 2 << QByteArray(streamAndSyncMetrics) + natsCommonMetrics + mergerMetrics
                            << QByteArray(streamAndSyncStatus) + mergerStatus + "}";
  }
  void figures() {
    QFETCH(int, role);
    QFETCH(QByteArray, metrics);
    QFETCH(QByteArray, status);
    const QDateTime now(QDate(2027, 1, 4), QTime(12, 0), Qt::UTC);
    // With the clock standing still, ages, delays and the one-minute latency window come out
    // exact, and can be compared as text.
    kvtClock::setFixed(now);
    // The name holds a quote and a backslash, the two characters that need escaping both in a
    // Prometheus label and in a JSON string.
    const auto busy = kvtStats::addStream("MO\"UNT\\1");
    const auto idle = kvtStats::addStream("IDLE0");
    // A failed QVERIFY or QCOMPARE returns from the function at once, so the clean-up sits in a
    // guard. Streams left behind would turn up in the next row's output, and a fixed clock would
    // stay fixed for later tests.
    const auto restore = qScopeGuard([&] {
      kvtStats::removeStream(busy);
      kvtStats::removeStream(idle);
      kvtStats::natsRole.store(0);
      kvtClock::reset();
    });
    busy->up.store(true);
    busy->bytes.store(123456789012LL);
    busy->records.store(56);
    busy->reconnects.store(2);
    // 1500 ms before the fixed clock, expected as 1.500 in /metrics and as 1.5 in /status.
    busy->lastRecordMs.store(now.toMSecsSinceEpoch() - 1500);
    // An epoch ahead of the clock read as GPS time (a stream whose leap seconds show).
    const qint64 gpsOriginMs = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // lastEpoch counts seconds from the GPS origin. 19.25 s ahead of the clock gives the delay of
    // -19.250, as UTC is read as GPS time there. The Unix timestamp does take off the 18 leap
    // seconds: the clock stands at 1799064000, and 19.25 - 18 makes 1799064001.250.
    busy->lastEpoch.store(double(now.toMSecsSinceEpoch() - gpsOriginMs) / 1000.0 + 19.25);
    idle->reconnects.store(7);
    busy->connectFailures.store(3);
    busy->oldRecords.store(4);
    busy->aheadRecords.store(5);
    busy->lateEpochs.store(6);
    busy->gaps.store(7);
    // The state is kept as an integer. /metrics spreads it over one sample for each state name, of
    // which just the current one is 1.
    busy->state.store(int(kvtStreamStateName::streaming));
    // One minute before the fixed clock, which gives "since" as 11:59:00.000Z.
    busy->stateSinceMs.store(now.toMSecsSinceEpoch() - 60000);
    busy->setSource("caster.example:2101");
    // systemIndex turns the system letter into an index of the array. Just the three systems
    // filled here appear in the output; those left at zero are absent, and the idle stream shows
    // an empty object.
    busy->satellites[kvtStreamCounters::systemIndex('G')].store(9);
    busy->satellites[kvtStreamCounters::systemIndex('R')].store(7);
    busy->satellites[kvtStreamCounters::systemIndex('S')].store(1);
    // Two epochs within the last minute (p50 and p99 of those), one before it (only in the
    // histogram).
    busy->addLatency(now.toMSecsSinceEpoch() - 70000, 50000);
    // Histogram buckets are cumulative: 0.8 s counts from le="1" on, 1.2 s from le="2" on and 50 s
    // from le="60" on, which gives 1, 2, 2, 2, 2, 3. The sum is 52.000 and the count 3. The window
    // of the last minute holds 800 and 1200 ms, hence p50 0.8 and p99 1.2.
    busy->addLatency(now.toMSecsSinceEpoch() - 10000, 800);
    busy->addLatency(now.toMSecsSinceEpoch() - 5000, 1200);
    // The idle stream gets no record, epoch or latency. /metrics must then leave out its age,
    // delay and timestamp, while its histogram stays with zeros; /status shows null for them.
    idle->connectFailures.store(6);
    idle->state.store(int(kvtStreamStateName::backingOff));
    idle->stateSinceMs.store(now.toMSecsSinceEpoch() - 30000);
    // Four seconds after the fixed clock, expected as 12:00:04.000Z. The busy stream has no next
    // attempt set, and its key must be null.
    idle->nextAttemptMs.store(now.toMSecsSinceEpoch() + 4000);
    idle->setReason("connection refused (127.0.0.1:2101)");
    idle->setSource("127.0.0.1:2101");
    kvtStats::epochsReleased.store(41);
    kvtStats::epochsLate.store(3);
    kvtStats::binaryClients.store(4);
    kvtStats::natsRole.store(role);
    // The NATS figures are filled in for each role, also those the role does not use. So the
    // comparison also proves that role 0 shows none of them, and that collector and merger do not
    // show each other's.
    kvtStats::natsConnected.store(true);
    kvtStats::natsReconnects.store(5);
    kvtStats::natsPublished.store(1001);
    kvtStats::natsPublishedMessages.store(1002);
    kvtStats::natsPublishLost.store(1003);
    kvtStats::natsBuffered.store(1004);
    kvtStats::natsBufferedMessages.store(1005);
    kvtStats::natsConsumed.store(2001);
    kvtStats::natsConsumedMessages.store(2002);
    kvtStats::natsAcknowledged.store(2003);
    kvtStats::natsDropped.store(2004);
    kvtStats::natsLate.store(2005);
    kvtStats::natsBacklog.store(2006);

    // The process's own figures vary: the rest is compared word for word, they by name.
    const QByteArray text = kvtStatusServer::metricsText();
    // The process_ figures must come last: the text before the first of them is compared whole,
    // which leaves no room for an unexpected metric ahead of them.
    const qsizetype processAt = text.indexOf("# HELP process_");
    // Fails when the process figures are missing (-1), and also when nothing stands before them.
    QVERIFY(processAt > 0);
    QCOMPARE(text.left(processAt), metrics + "# HELP kvt_build_info The version of KVT that runs, as a label; always 1.\n"
                                             "# TYPE kvt_build_info gauge\n"
                                             "kvt_build_info{version=\"" + kvtApp::versionText + "\"} 1\n");
    for (const char* name : {"process_cpu_seconds_total ", "process_virtual_memory_bytes ",
                             "process_resident_memory_bytes ", "process_start_time_seconds ", "process_open_fds ",
                             "process_max_fds "}) {
      // The line feed in front and the blank at the end of the name make this match a sample line,
      // not its HELP or TYPE line and not a longer name.
      QVERIFY2(text.contains(QByteArray("\n") + name), name);
    }

    QJsonParseError error{};
    // The parse error is checked because a slip in the expected text would otherwise give an empty
    // object, and a misleading difference further down.
    QJsonObject expected = QJsonDocument::fromJson(status, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    // The version changes from build to build, so it is taken from the program instead of being
    // written into the expected text.
    expected.insert(QStringLiteral("version"), QString::fromLatin1(kvtApp::versionText));
    // Compared as parsed objects: order of keys, line breaks and spacing in /status are free,
    // unlike in /metrics.
    QCOMPARE(QJsonDocument::fromJson(kvtStatusServer::statusJson()).object(), expected);

    KVT_WANT_PROGRAM(promtool, "promtool");
    QProcess check;
    check.start(promtool, {"check", "metrics"});
    check.write(text);
    // promtool reads its standard input to the end. Without closing the channel it would go on
    // waiting, and waitForFinished would run into its 20 s.
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(20000));
    QVERIFY2(check.exitCode() == 0, (check.readAllStandardOutput() + check.readAllStandardError()).constData());
  }

  void answers_data() {
    // Each row gives the raw bytes of a request, the exact status line and a piece of text the
    // body must hold. A row with an empty bodyHas leaves the content of the body open, since any
    // body contains it.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("bodyHas");

    QTest::newRow("status") << QByteArray("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                            << QByteArray("HTTP/1.1 200 OK") << QByteArray("\"streams\"");
    // The query is not part of the path that is looked up, and a request in HTTP/1.0 needs no Host
    // header. The answer still calls itself HTTP/1.1.
    QTest::newRow("metrics, query, HTTP 1.0") << QByteArray("GET /metrics?x=1 HTTP/1.0\r\n\r\n")
                                              << QByteArray("HTTP/1.1 200 OK")
                                              << QByteArray("# TYPE kvt_epochs_released_total counter");
    // Lines that end in a line feed alone, the empty one included, are accepted as well.
    QTest::newRow("bare line feeds") << QByteArray("GET /status HTTP/1.1\nHost: x\n\n")
                                     << QByteArray("HTTP/1.1 200 OK") << QByteArray("\"version\"");
    // A Content-Length of 0 announces no body and is let through; the row with 5 is refused.
    QTest::newRow("headers and an empty body")
        << QByteArray("GET /status HTTP/1.1\r\nA: 1\r\nB: 2\r\nContent-Length: 0\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK") << QByteArray("\"streams\"");
    QTest::newRow("head") << QByteArray("HEAD /status HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200 OK")
                          << QByteArray();
    // The body of the 404 must name /metrics, so a caller with a wrong path learns one that
    // exists.
    QTest::newRow("unknown path") << QByteArray("GET /nothing HTTP/1.1\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404 Not Found") << QByteArray("/metrics");
    // The page at / holds no figures that are checked here, only the script call that fetches them
    // from /status.
    QTest::newRow("status page") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200 OK")
                                 << QByteArray("fetch(\"/status\"");
    QTest::newRow("post") << QByteArray("POST /status HTTP/1.1\r\n\r\n")
                          << QByteArray("HTTP/1.1 405 Method Not Allowed") << QByteArray();
    // The announcement alone is enough for the refusal; the endpoint takes no request body, even
    // on a GET.
    QTest::newRow("body announced") << QByteArray("GET /status HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
                                    << QByteArray("HTTP/1.1 413 Content Too Large") << QByteArray();
    // The header name is in lower case on purpose: header names do not depend on case, and the
    // endpoint must recognise this one too.
    QTest::newRow("chunked body") << QByteArray("GET /status HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n")
                                  << QByteArray("HTTP/1.1 413 Content Too Large") << QByteArray();
    // A first line without an HTTP version is answered with 400 rather than by a silent close.
    QTest::newRow("not HTTP") << QByteArray("hello there\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
                              << QByteArray();

    // The request line up to its line feed: at its bound it is read, one byte more is not.
    const auto line = [](int length) {
      // The length counts the carriage return but not the line feed. The fixed parts take 5 and 10
      // bytes, so a length of 100 gets 85 filler bytes. The line feed and the empty line that end
      // the request come on top.
      const QByteArray start = "GET /";
      const QByteArray end = " HTTP/1.1\r";
      return start + QByteArray(length - start.size() - end.size(), 'a') + end + "\n\r\n";
    };
    // The 404 is the proof that the line was read: its path of filler letters was looked up and
    // not found.
    QTest::newRow("request line at its bound") << line(kvtStatusServer::maxRequestLineBytes)
                                               << QByteArray("HTTP/1.1 404 Not Found") << QByteArray();
    // The same request with one filler byte more must fail on its length, before its path matters.
    QTest::newRow("request line one byte over") << line(kvtStatusServer::maxRequestLineBytes + 1)
                                                << QByteArray("HTTP/1.1 414 URI Too Long") << QByteArray();
    // The whole request with its empty line: at its bound it is answered, one byte more is
    // refused, and so is a request that never ends.
    const auto request = [](int length) {
      // The length counts the whole request with its closing empty line. The start takes 32 bytes
      // and the end 4, so a length of 100 gets 64 filler bytes. The request line itself stays
      // short, so only the bound of the whole request is met.
      const QByteArray start = "GET /status HTTP/1.1\r\nX-Filler: ";
      return start + QByteArray(length - start.size() - 4, 'b') + "\r\n\r\n";
    };
    QTest::newRow("request at its bound") << request(kvtStatusServer::maxRequestBytes)
                                          << QByteArray("HTTP/1.1 200 OK") << QByteArray("\"streams\"");
    QTest::newRow("request one byte over") << request(kvtStatusServer::maxRequestBytes + 1)
                                           << QByteArray("HTTP/1.1 431 Request Header Fields Too Large")
                                           << QByteArray();
    // No line end follows the filler, so an endpoint that judged the size only once the headers
    // were complete would never answer. It has to refuse while still reading.
    QTest::newRow("headers without end")
        << QByteArray("GET /status HTTP/1.1\r\n") + QByteArray(3 * kvtStatusServer::maxRequestBytes, 'c')
        << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << QByteArray();
  }
  void answers() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, bodyHas);
    // A new server for each row, so that a connection left by one request cannot influence the
    // next.
    kvtStatusServer server;
    // Port 0 lets the system choose a free port, and listen returns the chosen one. A result of 0
    // counts as failure.
    const quint16 port = server.listen(0);
    QVERIFY(port != 0);
    const QByteArray reply = exchange(port, request);
    // With the line end appended the whole status line is pinned, not just its beginning.
    QVERIFY2(reply.startsWith(statusLine + "\r\n"), reply.left(200).constData());
    // The first empty line parts headers from body; the 4 further down skips its two line ends.
    const qsizetype headerEnd = reply.indexOf("\r\n\r\n");
    QVERIFY(headerEnd > 0);
    const QByteArray headers = reply.left(headerEnd);
    const QByteArray body = reply.mid(headerEnd + 4);
    QVERIFY(headers.contains("\r\nConnection: close"));
    // HEAD gets the headers of the GET and no body. A length of 0 would describe the missing body
    // instead of the one a GET would bring, so it is ruled out.
    if (request.startsWith("HEAD")) {
      QVERIFY(body.isEmpty());
      QVERIFY(!headers.contains("Content-Length: 0"));
    } else {
      // The length announced must be the number of bytes that arrived, which also shows that the
      // answer was not cut short when the connection closed.
      QVERIFY2(headers.contains("\r\nContent-Length: " + QByteArray::number(body.size())), headers.constData());
    }
    // HTTP requires a 405 to list the methods that are allowed.
    if (request.startsWith("POST")) {
      QVERIFY(headers.contains("\r\nAllow: GET, HEAD"));
    }
    QVERIFY2(body.contains(bodyHas), body.left(200).constData());
    // The client can see the close before the server has let go of its side, so the count is
    // polled rather than read once.
    QTRY_COMPARE(server.connectionCount(), 0);
  }

  // A client that connects and says nothing, or drips its request, is cut off when the
  // time for a whole request is over (cut to 300 ms here); one that sends in time is not.
  void slowRequestsTimedOut() {
    // Only the time for a whole request is shortened; other time-outs that pass through the hook
    // keep their value. It is set before the first client connects, so that both connections are
    // measured by it.
    kvtClock::setTimeoutHook([](int ms) { return ms == kvtStatusServer::requestTimeoutMs ? 300 : ms; });
    kvtStatusServer server;
    const quint16 port = server.listen(0);
    QTcpSocket idle;
    QTcpSocket drip;
    idle.connectToHost(QHostAddress::LocalHost, port);
    drip.connectToHost(QHostAddress::LocalHost, port);
    // Both connections must be held before the dripping starts; otherwise a state of
    // UnconnectedState further down could come from a connection that was never made.
    QTRY_COMPARE(server.connectionCount(), 2);
    QTimer dripping;
    // One byte each 20 ms makes about 15 of them within the 300 ms. A time-out that began anew
    // with each byte would never strike, so the drip tells a limit on the whole request from a
    // limit on silence.
    connect(&dripping, &QTimer::timeout, [&] { drip.write("x"); });
    drip.write("GET /status HTTP/1.1\r\nX: ");
    dripping.start(20);
    // The 10 s are only the patience of the test. They leave room for a slow machine and say
    // nothing about when the cut-off is due.
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(drip.state(), QAbstractSocket::UnconnectedState, 10000);
    dripping.stop();
    QCOMPARE(server.connectionCount(), 0);
    // The hook is still in force, so this request is answered within the shortened time, on a
    // server that has just cut off two others.
    QVERIFY(exchange(port, "GET /status HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 OK"));
  }

  // Past the bound of connections a newcomer takes the place of the one that has waited
  // longest: the crowd is never more than the bound, and a scraper still gets its answer.
  void connectionsCapped() {
    kvtStatusServer server;
    const quint16 port = server.listen(0);
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    // Three times the bound, so two thirds of the crowd have to be displaced by those that come
    // after them.
    for (int i = 0; i < 3 * kvtStatusServer::maxConnections; ++i) {
      // Sockets can be neither copied nor moved, so the vector holds pointers to them.
      crowd.push_back(std::make_unique<QTcpSocket>());
      crowd.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    // Settled: every client connected or cut off, and as many held as connected.
    const auto settled = [&] {
      // A socket that is still connecting or closing makes the count meaningless, so the answer is
      // no until none is in between. After that the open clients must number exactly the bound,
      // and the server must hold the same number.
      int open = 0;
      for (const auto& s : crowd) {
        if (s->state() != QAbstractSocket::ConnectedState && s->state() != QAbstractSocket::UnconnectedState) {
          return false;
        }
        open += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
      }
      return open == kvtStatusServer::maxConnections && server.connectionCount() == open;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 10000);
    // The server is full at this point, so this request gets its answer only if one of the waiting
    // connections gives way.
    QVERIFY(exchange(port, "GET /metrics HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 OK"));
    // At most, not exactly: the request just answered has closed its connection, and the place it
    // took may be empty.
    QVERIFY(server.connectionCount() <= kvtStatusServer::maxConnections);
  }

  // The status page in a real browser (headless Chromium) against kvt -nw with a healthy
  // stream, one whose caster refuses the connection and one refused with 401: the page,
  // made from /status by its own script, shows each stream's state and reason, failing
  // ones first. A screenshot stays in build/tests/output/.
  void pageInABrowser() {
    KVT_WANT_PROGRAM(chromium, "chromium");
    // The records need a current epoch, because the program throws away records that lie too far
    // behind or ahead of its clock.
    const qint64 now = gpsSecondsNow();
    QList<rtigsenc::SatObs> sats;
    // Six GPS satellites, numbered 1 to 6. They come back as the 6 in /metrics and as G6 on the
    // page.
    for (int prn = 1; prn <= 6; ++prn) {
      sats << rtigsenc::satellite(prn, 20000000.0 + 1000.0 * prn);
    }
    // One epoch of the clock, again and again: records that keep time, for the test's length.
    const QByteArray epoch = rtigsenc::obsRecord(quint32(now), sats);
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::sourceTable({}), true));
    // The first record goes out with the acceptance, and the same bytes are then sent over and
    // over, so the stream stays in the state "streaming".
    caster.setReply(QStringLiteral("/GOOD0"), FakeReply::send(FakeCaster::icyOk(epoch)).streamed(epoch, 200));
    caster.setReply(QStringLiteral("/DENIED0"), FakeReply::send(FakeCaster::unauthorized(), true));
    // Nothing listens on this port, so the system itself refuses the connection to it.
    const quint16 refusedPort = FakeCaster::freePort();
    const quint16 statusPort = FakeCaster::freePort();
    // %1 stands for the caster's port and is filled in twice, for GOOD0 and for DENIED0; %2 is the
    // port that refuses. The healthy stream is named first and the failing ones after it, so the
    // order of the configuration cannot pass for the page's sorting.
    kvtWriteConfig({"logFile=" + kvtLogPath(), QStringLiteral("statusPort=%1").arg(statusPort),
                    QStringLiteral("mountPoints=//127.0.0.1:%1/GOOD0 RTIGS 50.0 8.0 no, "
                                   "//127.0.0.1:%2/REFUSED0 RTIGS 50.0 8.0 no, "
                                   "//u:p@127.0.0.1:%1/DENIED0 RTIGS 50.0 8.0 no")
                        .arg(caster.port())
                        .arg(refusedPort)});
    QProcess kvt;
    startKvtNoWindow(kvt);
    // Declared after the process, so it runs before the QProcess is destroyed, also when a check
    // fails half-way.
    const auto stop = qScopeGuard([&] {
      kvt.terminate();
      kvt.waitForFinished(15000);
      QFile::remove(kvtLogPath());  // the next test waits for its own process's lines
    });
    // The three states, first as /status says them.
    const auto stateOf = [&](const QJsonArray& streams, const QString& name) {
      // A stream that is not listed yet gives an empty string, which equals none of the states
      // waited for.
      for (const QJsonValue& s : streams) {
        if (s[QStringLiteral("name")].toString() == name) {
          return s[QStringLiteral("state")].toString();
        }
      }
      return QString();
    };
    QJsonArray streams;
    // Each try reads /status anew into the outer variable, so the message of a failed wait shows
    // the last reading.
    const auto reached = [&] {
      const QByteArray reply = get(statusPort, "/status");
      // Without a reply, indexOf gives -1 and mid starts behind the end. The parse then yields an
      // empty array, and the wait simply tries again.
      streams = QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4))[QStringLiteral("streams")].toArray();
      return stateOf(streams, QStringLiteral("GOOD0")) == QLatin1String("streaming") &&
             stateOf(streams, QStringLiteral("REFUSED0")) == QLatin1String("backing off") &&
             stateOf(streams, QStringLiteral("DENIED0")) == QLatin1String("failed");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(reached(), QJsonDocument(streams).toJson().constData(), 20000);
    // The running program's /metrics with these states, as Prometheus reads it.
    const QByteArray metricsReply = get(statusPort, "/metrics");
    // Only the body goes on to promtool; the HTTP headers would not pass as metrics.
    const QByteArray metrics = metricsReply.mid(metricsReply.indexOf("\r\n\r\n") + 4);
    QVERIFY(metrics.contains("kvt_stream_state{stream=\"DENIED0\",state=\"failed\"} 1\n"));
    QVERIFY(metrics.contains("kvt_stream_state{stream=\"REFUSED0\",state=\"backing off\"} 1\n"));
    // The refused stream keeps trying, so its count grows while the test runs. Only the presence
    // of the sample is checked, not its value.
    QVERIFY(metrics.contains("kvt_stream_connect_failures_total{stream=\"REFUSED0\"} "));
    QVERIFY(metrics.contains("kvt_stream_satellites{stream=\"GOOD0\",system=\"G\"} 6\n"));
    KVT_WANT_PROGRAM(promtool, "promtool");
    QProcess check;
    check.start(promtool, {"check", "metrics"});
    check.write(metrics);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(20000));
    QVERIFY2(check.exitCode() == 0, (check.readAllStandardOutput() + check.readAllStandardError()).constData());

    const QString outputDir = QStringLiteral(KVT_BUILD_DIR "/tests/output");
    QDir().mkpath(outputDir);
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(statusPort);
    // The virtual time budget gives the page's script 4000 ms of page time to fetch /status and
    // draw before Chromium takes its result. The profile directory is named so that the run uses
    // one of its own.
    const QStringList common{"--headless",          "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + QDir::homePath() + "/chromium", "--virtual-time-budget=4000"};
    QProcess browser;
    // Prints the document as it stands after the script ran. The HTML as served has no rows for
    // the streams yet, so this is what makes them visible to the test.
    browser.start(chromium, common + QStringList{"--dump-dom", url});
    QVERIFY(browser.waitForFinished(60000));
    const QByteArray dom = browser.readAllStandardOutput();
    // On failure the message carries the start of the page and of the browser's own error output,
    // since either may hold the cause.
    QVERIFY2(dom.contains("<tr data-stream="), (dom.left(2000) + browser.readAllStandardError().left(2000)).constData());
    QVERIFY2(dom.contains("<span id=\"problem\"></span>"), dom.constData());  // no failed reading
    // Both attributes are matched in one piece, which ties each state to its stream instead of
    // finding the two somewhere on the page.
    const QByteArray good = "<tr data-stream=\"GOOD0\" data-state=\"streaming\">";
    const QByteArray refused = "<tr data-stream=\"REFUSED0\" data-state=\"backing off\">";
    const QByteArray denied = "<tr data-stream=\"DENIED0\" data-state=\"failed\">";
    QVERIFY2(dom.contains(good) && dom.contains(refused) && dom.contains(denied), dom.constData());
    // Failing first: failed, backing off, then the healthy one.
    QVERIFY(dom.indexOf(denied) < dom.indexOf(refused) && dom.indexOf(refused) < dom.indexOf(good));
    // The reason names the address and port that refused, so a reader can tell which caster is
    // meant.
    QVERIFY(dom.contains("connection refused (127.0.0.1:" + QByteArray::number(refusedPort) + ")"));
    // The brackets on both sides show that the text fills its element alone.
    QVERIFY(dom.contains(">401 Unauthorized<"));
    QVERIFY(dom.contains(">G6<"));  // the healthy stream's satellites

    const QString shot = outputDir + "/status-page.png";
    // A picture left by an earlier run would satisfy the size check below even if the browser
    // wrote none.
    QFile::remove(shot);
    browser.start(chromium, common + QStringList{"--window-size=1400,500", "--screenshot=" + shot, url});
    QVERIFY(browser.waitForFinished(60000));
    // The size of a file that does not exist is 0, so this covers both a missing and an empty
    // picture.
    QVERIFY2(QFileInfo(shot).size() > 0, browser.readAllStandardError().constData());
  }

  // 2,000 streams: the page draws every one, failing ones first, in a real browser.
  void pageWithManyStreams() {
    KVT_WANT_PROGRAM(chromium, "chromium");
    // The pointers are kept because removeStream needs them again at the end.
    std::vector<std::shared_ptr<kvtStreamCounters>> streams;
    for (int i = 0; i < 2000; ++i) {
      streams.push_back(kvtStats::addStream("MANY" + QByteArray::number(i)));
      // Failed are the numbers 5, 102, 199 and so on up to 1945, which makes 21 of 2000. They lie
      // scattered among the healthy ones, so the order on the page must come from sorting.
      streams.back()->state.store(int(i % 97 == 5 ? kvtStreamStateName::failed : kvtStreamStateName::streaming));
      streams.back()->setReason(i % 97 == 5 ? "401 Unauthorized" : "");
    }
    // Left in place, 2,000 streams would appear in the output of any later test that reads the
    // counters.
    const auto restore = qScopeGuard([&] {
      for (const auto& stream : streams) {
        kvtStats::removeStream(stream);
      }
    });
    // The endpoint reads the counters of this process directly, so neither a caster nor a running
    // kvt is needed.
    kvtStatusServer server;
    const quint16 port = server.listen(0);
    QProcess browser;
    // Uses a profile directory other than that of the previous browser test, so the two runs share
    // no state.
    browser.start(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + QDir::homePath() + "/chromium-many", "--virtual-time-budget=4000",
                             "--dump-dom", QStringLiteral("http://127.0.0.1:%1/").arg(port)});
    // The endpoint answers on this thread: the event loop runs while the browser reads.
    QVERIFY(QTest::qWaitFor([&] { return browser.state() == QProcess::NotRunning; }, 60000));
    const QByteArray dom = browser.readAllStandardOutput();
    // The prefix MANY is matched without the closing quote, so one search counts the rows of MANY0
    // to MANY1999.
    QCOMPARE(dom.count("<tr data-stream=\"MANY"), 2000);
    QCOMPARE(dom.count("data-state=\"failed\""), 21);
    // The first healthy row comes after the last failed one, which proves the order for the whole
    // table.
    QVERIFY(dom.indexOf("data-state=\"streaming\"") > dom.lastIndexOf("data-state=\"failed\""));
    // The page's own count. It holds only if no other stream is registered, so it relies on
    // earlier tests having removed theirs.
    QVERIFY(dom.contains("2000 of 2000 shown"));
  }

  // kvt -nw itself, attacked from this process: an endless header, a thousand idle
  // connections and a slow drip. Its memory stays near where it was, it holds no more
  // descriptors than its bound, and /status answers throughout.
  void hostileClientsOfTheProgram() {
    // This process needs a descriptor for each socket of the crowd, so its soft limit is raised to
    // the hard one, which takes no privilege.
    rlimit limit{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // 100 descriptors are kept back for the test's other files and sockets. A hard limit of 1024
    // gives a crowd of 924, one of 4096 the full 1000.
    const int crowdSize = qMin<int>(1000, int(limit.rlim_cur) - 100);

    FakeCaster caster;
    // The caster sends nothing, so no observation data flows that could blur the measurement of
    // memory. The stream still reconnects, which is why descriptor counts get some slack.
    caster.setDefaultReply(FakeReply::silence());
    const quint16 statusPort = FakeCaster::freePort();
    kvtWriteConfig({"logFile=" + kvtLogPath(), QStringLiteral("statusPort=%1").arg(statusPort),
                    QStringLiteral("mountPoints=//127.0.0.1:%1/QUIET RTCM_3.0 50.0 8.0 no").arg(caster.port())});
    QProcess kvt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With -nw the program has to run without an X display, so it is denied one.
    env.remove("DISPLAY");
    env.insert("KVT_TEST_TIMEOUT_CAP_MS", "1000");  // a whole request within 1 s
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), {"-nw"});
    QVERIFY(kvt.waitForStarted());
    // The log line shows that the endpoint is listening. Requests sent earlier would be refused.
    QVERIFY2(QTest::qWaitFor([] { return kvtLogText().contains("Status on http://127.0.0.1:"); }, 20000),
             qPrintable(kvtLogText()));
    const qint64 pid = kvt.processId();
    // One answer comes before the measurements, so memory first used by answering belongs to the
    // starting value and not to the growth.
    QVERIFY(get(statusPort, "/status").startsWith("HTTP/1.1 200 OK"));
    const qint64 rssBefore = residentKiB(pid);
    const int fdsBefore = openDescriptors(pid);
    // Catches the -1 of a failed reading, which would distort the comparison at the end.
    QVERIFY(rssBefore > 0);

    // An endless header: 256 MiB offered; the endpoint refuses it after its bound.
    {
      QTcpSocket endless;
      endless.connectToHost(QHostAddress::LocalHost, statusPort);
      QVERIFY(endless.waitForConnected(5000));
      endless.write("GET /status HTTP/1.1\r\nX-Endless: ");
      const QByteArray chunk(64 * 1024, 'e');
      qint64 sent = 0;
      // Ends when the server cuts the connection, or when the full amount has gone out because
      // nobody stopped it.
      while (sent < 256LL * 1024 * 1024 && endless.state() == QAbstractSocket::ConnectedState) {
        // Waiting after each chunk keeps the data from piling up in this process and lets the
        // socket notice that the other side has closed.
        if (endless.write(chunk) < 0 || !endless.waitForBytesWritten(5000)) {
          break;
        }
        sent += chunk.size();
      }
      // The figure may lie well above the bound of a request, because the socket buffers of both
      // sides take in data before the refusal arrives. 64 MiB allows for that and is still far
      // from the 256 MiB offered.
      QVERIFY2(sent < 64LL * 1024 * 1024, qPrintable(QString::number(sent)));
    }
    QVERIFY(get(statusPort, "/status").startsWith("HTTP/1.1 200 OK"));

    // A crowd of idle connections: no more than the bound are held.
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < crowdSize; ++i) {
      crowd.push_back(std::make_unique<QTcpSocket>());
      // Only starts the connection; the waiting follows in a loop of its own, so the whole crowd
      // presses in together.
      crowd.back()->connectToHost(QHostAddress::LocalHost, statusPort);
    }
    for (const auto& s : crowd) {
      // The result is ignored on purpose: many of these sockets are displaced by later ones, and a
      // failed wait is no fault here.
      s->waitForConnected(2000);
    }
    // (besides those accepted and not yet taken on; the stream may be between two sockets)
    QVERIFY2(openDescriptors(pid) <=
                 fdsBefore + kvtStatusServer::maxConnections + kvtStatusServer::maxPendingConnections + 2,
             qPrintable(QString::number(openDescriptors(pid))));
    // A slow drip beside them.
    QTcpSocket drip;
    drip.connectToHost(QHostAddress::LocalHost, statusPort);
    QVERIFY(drip.waitForConnected(5000));
    // The request line is complete, so what drips afterwards is a header that never ends.
    drip.write("GET /status HTTP/1.1\r\n");
    drip.waitForBytesWritten(1000);
    // Asked while the crowd and the drip are still connected or being cut off: a scraper must get
    // through all the same.
    QVERIFY(get(statusPort, "/status").startsWith("HTTP/1.1 200 OK"));
    int dripped = 0;
    while (drip.state() == QAbstractSocket::ConnectedState && dripped < 200) {
      drip.write("X");
      drip.waitForBytesWritten(1000);
      // Sets the pace, about 100 ms between bytes, and returns early once the server closes the
      // connection, which ends the loop.
      drip.waitForDisconnected(100);
      ++dripped;
    }
    // Cut off after its second (about ten drops), well before 200.
    QVERIFY2(dripped < 100, qPrintable(QString::number(dripped)));
    // The idle ones are gone by their time-out as well.
    QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(pid) <= fdsBefore + 2, 10000);  // the stream may be between sockets
    // The sockets are kept until here so that the fall in descriptors is the server's doing. Had
    // they been closed earlier, the check above would pass without any time-out.
    crowd.clear();

    const QByteArray status = get(statusPort, "/status");
    // The configured stream must still be listed, so the program is not merely answering but still
    // doing its job.
    QVERIFY2(status.startsWith("HTTP/1.1 200 OK") && status.contains("\"QUIET\""), status.constData());
    const qint64 rssAfter = residentKiB(pid);
    // The allowance is 24 MiB, far below the 256 MiB offered by the endless header, so a server
    // that stored what it was sent would exceed it.
    QVERIFY2(rssAfter - rssBefore < 24 * 1024,
             qPrintable(QStringLiteral("%1 KiB before, %2 KiB after").arg(rssBefore).arg(rssAfter)));
    // On Unix this sends SIGTERM. The program has to end in an orderly way with exit code 0, after
    // what it went through.
    kvt.terminate();
    QVERIFY(kvt.waitForFinished(15000));
    QCOMPARE(kvt.exitCode(), 0);
  }
};

// Gives the tests an event loop without a display; the browser and kvt run as processes of their
// own.
QTEST_GUILESS_MAIN(tst_status)
#include "tst_status.moc"
