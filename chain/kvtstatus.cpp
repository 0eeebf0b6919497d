#include "chain/kvtstatus.h"

#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtoutput.h"
#include "core/kvtsettings.h"
#include "core/kvtstats.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>

namespace {

struct StreamFigures {
  QByteArray name;
  bool up = false;
  qint64 bytes = 0;
  qint64 records = 0;
  qint64 reconnects = 0;
  bool haveRecord = false;
  double sinceLastRecord = 0.0;  // seconds
  double epochAge = 0.0;         // seconds the last epoch lies behind the clock
};

QList<StreamFigures> streamFigures() {
  const QDateTime now = kvtClock::currentDateTimeUtc();
  const qint64 nowMs = now.toMSecsSinceEpoch();
  // The clock read as GPS time, as the epoch check of the streams does.
  static const qint64 gpsOriginMs = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
  const double gpsNow = double(nowMs - gpsOriginMs) / 1000.0;
  QList<StreamFigures> out;
  for (const auto& c : kvtStats::streams()) {
    StreamFigures f;
    f.name = c->name;
    f.up = c->up.load(std::memory_order_relaxed);
    f.bytes = c->bytes.load(std::memory_order_relaxed);
    f.records = c->records.load(std::memory_order_relaxed);
    f.reconnects = c->reconnects.load(std::memory_order_relaxed);
    const qint64 last = c->lastRecordMs.load(std::memory_order_relaxed);
    f.haveRecord = last > 0;
    if (f.haveRecord) {
      f.sinceLastRecord = double(nowMs - last) / 1000.0;
      f.epochAge = gpsNow - c->lastEpoch.load(std::memory_order_relaxed);
    }
    out.append(f);
  }
  return out;
}

// A label value in the text format: backslash, double quote and line feed escaped.
QByteArray labelValue(const QByteArray& text) {
  QByteArray out;
  for (const char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

void family(QByteArray& out, const char* name, const char* type, const char* help) {
  out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

}  // namespace

kvtStatusServer::kvtStatusServer(QObject* parent) : QObject(parent) {
  // The toolkit accepts this many ahead of slotNewConnection; the rest wait in the kernel.
  server.setMaxPendingConnections(maxPendingConnections);
  connect(&server, &QTcpServer::newConnection, this, &kvtStatusServer::slotNewConnection);
}

kvtStatusServer::~kvtStatusServer() {
  server.close();
  while (!connections.isEmpty()) {
    drop(connections.first().socket);
  }
}

quint16 kvtStatusServer::listen(quint16 port) {
  return server.listen(QHostAddress::LocalHost, port) ? server.serverPort() : quint16(0);
}

std::unique_ptr<kvtStatusServer> kvtStatusServer::fromSettings(QByteArray* started) {
  const kvtSettings settings;
  const int port = settings.boundedInt(QStringLiteral("statusPort"), 0, 0, 65535);
  if (port == 0) {
    return nullptr;
  }
  auto status = std::make_unique<kvtStatusServer>();
  if (status->listen(quint16(port)) == 0) {
    kvtReportFailure("Status port " + QByteArray::number(port) +
                     ": cannot listen on 127.0.0.1, no status in this run");
    return nullptr;
  }
  if (started != nullptr) {
    *started = "Status on http://127.0.0.1:" + QByteArray::number(port) + "/metrics and /status";
  }
  return status;
}

kvtStatusServer::Connection* kvtStatusServer::find(QTcpSocket* socket) {
  for (Connection& c : connections) {
    if (c.socket == socket) {
      return &c;
    }
  }
  return nullptr;
}

void kvtStatusServer::drop(QTcpSocket* socket) {
  for (qsizetype i = 0; i < connections.size(); ++i) {
    if (connections.at(i).socket != socket) {
      continue;
    }
    // Forgotten first: aborting the socket says it is disconnected, which calls here again.
    const Connection c = connections.takeAt(i);
    c.deadline->stop();
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();  // and its deadline with it
    return;
  }
}

void kvtStatusServer::slotNewConnection() {
  while (QTcpSocket* socket = server.nextPendingConnection()) {
    if (connections.size() >= maxConnections) {
      // The one that has waited longest for its request makes room; when every one is
      // being answered, the oldest.
      qsizetype victim = 0;
      for (qsizetype i = 0; i < connections.size(); ++i) {
        if (!connections.at(i).answered) {
          victim = i;
          break;
        }
      }
      drop(connections.at(victim).socket);
    }
    // The toolkit reads no more than this ahead of the request parser; the rest stays
    // with the kernel, which makes a fast sender wait.
    socket->setReadBufferSize(4096);
    Connection c;
    c.socket = socket;
    c.deadline = new QTimer(socket);
    c.deadline->setSingleShot(true);
    connect(c.deadline, &QTimer::timeout, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { slotReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    c.deadline->start(kvtClock::timeoutMs(requestTimeoutMs));
    connections.append(c);
  }
}

void kvtStatusServer::slotReadyRead(QTcpSocket* socket) {
  Connection* c = find(socket);
  if (c == nullptr) {
    return;
  }
  if (c->answered) {
    return;  // what follows an answered request is left unread, to the kernel's bound
  }
  const qsizetype before = c->request.size();
  c->request += socket->read(maxRequestBytes + 1 - before);
  const QByteArray& r = c->request;

  const qsizetype lineEnd = r.indexOf('\n');
  if ((lineEnd < 0 ? r.size() : lineEnd) > maxRequestLineBytes) {
    answer(*c, "414 URI Too Long", "text/plain", "Request line too long\n");
    return;
  }
  // The request ends with an empty line (CR LF CR LF, or LF LF from a lax client); only
  // the bytes that came now are searched, and the three before them.
  const qsizetype from = qMax<qsizetype>(0, before - 3);
  qsizetype end = r.indexOf("\r\n\r\n", from);
  if (end >= 0) {
    end += 4;
  } else if ((end = r.indexOf("\n\n", from)) >= 0) {
    end += 2;
  }
  if (end < 0 || end > maxRequestBytes) {
    if (r.size() > maxRequestBytes) {
      answer(*c, "431 Request Header Fields Too Large", "text/plain", "Request headers too large\n");
    }
    return;
  }
  handleRequest(*c, end);
}

void kvtStatusServer::handleRequest(Connection& c, qsizetype headerEnd) {
  const QList<QByteArray> lines = c.request.left(headerEnd).split('\n');
  const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
  if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
    answer(c, "400 Bad Request", "text/plain", "Bad request\n");
    return;
  }
  // Nothing here takes a body: a request that announces one is refused before it is read.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines.at(i);
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) {
      continue;
    }
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if ((name == "content-length" && value != "0") || name == "transfer-encoding") {
      answer(c, "413 Content Too Large", "text/plain", "No request body is taken\n");
      return;
    }
  }
  const QByteArray& method = requestLine.at(0);
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    answer(c, "405 Method Not Allowed", "text/plain", "Only GET and HEAD\n", true, "Allow: GET, HEAD\r\n");
    return;
  }
  QByteArray path = requestLine.at(1);
  const qsizetype query = path.indexOf('?');
  if (query >= 0) {
    path.truncate(query);
  }
  if (path == "/metrics") {
    answer(c, "200 OK", "text/plain; version=0.0.4; charset=utf-8", metricsText(), !head);
  } else if (path == "/status") {
    answer(c, "200 OK", "application/json", statusJson(), !head);
  } else {
    answer(c, "404 Not Found", "text/plain", "Not found: /metrics and /status are served\n", !head);
  }
}

void kvtStatusServer::answer(Connection& c, const QByteArray& status, const QByteArray& type,
                             const QByteArray& body, bool withBody, const QByteArray& extraHeaders) {
  QByteArray out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  if (withBody) {
    out += body;
  }
  c.answered = true;
  c.request = QByteArray();
  // The whole answer must be handed over in time, or the connection goes all the same.
  c.deadline->start(kvtClock::timeoutMs(answerTimeoutMs));
  QTcpSocket* socket = c.socket;
  socket->write(out);
  socket->disconnectFromHost();  // after the answer is written; may drop the connection
}

QByteArray kvtStatusServer::metricsText() {
  const QList<StreamFigures> figures = streamFigures();
  QByteArray out;
  const auto perStream = [&](const char* name, const char* type, const char* help, auto value,
                             bool needsRecord) {
    family(out, name, type, help);
    for (const StreamFigures& f : figures) {
      if (needsRecord && !f.haveRecord) {
        continue;
      }
      out += QByteArray(name) + "{stream=\"" + labelValue(f.name) + "\"} ";
      kvtAppendC(out, "%s\n", value(f).constData());
    }
  };
  const auto integer = [](qint64 v) { return QByteArray::number(v); };
  const auto real = [](double v) {
    QByteArray text;
    kvtAppendC(text, "%.3f", v);
    return text;
  };
  perStream("kvt_stream_up", "gauge", "1 while the stream is connected and accepted, else 0.",
            [&](const StreamFigures& f) { return integer(f.up ? 1 : 0); }, false);
  perStream("kvt_stream_received_bytes_total", "counter", "Stream bytes received.",
            [&](const StreamFigures& f) { return integer(f.bytes); }, false);
  perStream("kvt_stream_records_total", "counter", "Observation records the stream delivered.",
            [&](const StreamFigures& f) { return integer(f.records); }, false);
  perStream("kvt_stream_reconnects_total", "counter", "Times the stream went into reconnecting.",
            [&](const StreamFigures& f) { return integer(f.reconnects); }, false);
  perStream("kvt_stream_last_record_age_seconds", "gauge",
            "Seconds since the stream's last record (absent before the first).",
            [&](const StreamFigures& f) { return real(f.sinceLastRecord); }, true);
  perStream("kvt_stream_epoch_delay_seconds", "gauge",
            "Seconds the epoch of the stream's last record lies behind the clock (UTC read as GPS time).",
            [&](const StreamFigures& f) { return real(f.epochAge); }, true);
  family(out, "kvt_epochs_released_total", "counter", "Epochs written to the synchronized outputs.");
  out += "kvt_epochs_released_total " + integer(kvtStats::epochsReleased.load()) + '\n';
  family(out, "kvt_epochs_late_total", "counter", "Epochs of a stream thrown away as too late.");
  out += "kvt_epochs_late_total " + integer(kvtStats::epochsLate.load()) + '\n';
  family(out, "kvt_binary_clients", "gauge", "Clients connected to the binary output port.");
  out += "kvt_binary_clients " + integer(kvtStats::binaryClients.load()) + '\n';

  const int role = kvtStats::natsRole.load();
  if (role != 0) {
    const auto one = [&](const char* name, const char* type, const char* help, qint64 value) {
      family(out, name, type, help);
      out += QByteArray(name) + ' ' + integer(value) + '\n';
    };
    one("kvt_nats_connected", "gauge", "1 while connected to a NATS server, else 0.",
        kvtStats::natsConnected.load() ? 1 : 0);
    one("kvt_nats_reconnects_total", "counter", "Reconnections to NATS.", kvtStats::natsReconnects.load());
    if (role == 1) {
      one("kvt_nats_published_records_total", "counter", "Records JetStream acknowledged.",
          kvtStats::natsPublished.load());
      one("kvt_nats_published_messages_total", "counter", "Messages (a station-epoch each) JetStream acknowledged.",
          kvtStats::natsPublishedMessages.load());
      one("kvt_nats_lost_records_total", "counter", "Records lost because the buffer was full.",
          kvtStats::natsPublishLost.load());
      one("kvt_nats_buffered_records", "gauge", "Records waiting to be published.", kvtStats::natsBuffered.load());
      one("kvt_nats_buffered_messages", "gauge", "Messages waiting to be published.",
          kvtStats::natsBufferedMessages.load());
    } else {
      one("kvt_nats_consumed_records_total", "counter", "Records received from JetStream and filed.",
          kvtStats::natsConsumed.load());
      one("kvt_nats_consumed_messages_total", "counter", "Messages received from JetStream.",
          kvtStats::natsConsumedMessages.load());
      one("kvt_nats_acknowledged_records_total", "counter", "Records acknowledged once their epoch was written.",
          kvtStats::natsAcknowledged.load());
      one("kvt_nats_dropped_records_total", "counter",
          "Records received for epochs already written, or filed already from another message.",
          kvtStats::natsDropped.load());
      one("kvt_nats_late_records_total", "counter",
          "Records received after their epoch was released, never filed: lost for the outputs.",
          kvtStats::natsLate.load());
      one("kvt_nats_backlog_messages", "gauge", "Messages of the stream not yet delivered to this merger.",
          kvtStats::natsBacklog.load());
    }
  }
  return out;
}

QByteArray kvtStatusServer::statusJson() {
  QJsonArray streams;
  for (const StreamFigures& f : streamFigures()) {
    QJsonObject s;
    s.insert(QStringLiteral("name"), QString::fromLatin1(f.name));
    s.insert(QStringLiteral("up"), f.up);
    s.insert(QStringLiteral("receivedBytes"), double(f.bytes));
    s.insert(QStringLiteral("records"), double(f.records));
    s.insert(QStringLiteral("reconnects"), double(f.reconnects));
    s.insert(QStringLiteral("lastRecordAgeSeconds"),
             f.haveRecord ? QJsonValue(std::round(f.sinceLastRecord * 1000.0) / 1000.0) : QJsonValue());
    s.insert(QStringLiteral("epochDelaySeconds"),
             f.haveRecord ? QJsonValue(std::round(f.epochAge * 1000.0) / 1000.0) : QJsonValue());
    streams.append(s);
  }
  QJsonObject all;
  all.insert(QStringLiteral("version"), QString::fromLatin1(kvtApp::versionText));
  all.insert(QStringLiteral("streams"), streams);
  all.insert(QStringLiteral("epochsReleased"), double(kvtStats::epochsReleased.load()));
  all.insert(QStringLiteral("epochsLate"), double(kvtStats::epochsLate.load()));
  all.insert(QStringLiteral("binaryClients"), double(kvtStats::binaryClients.load()));
  const int role = kvtStats::natsRole.load();
  if (role != 0) {
    QJsonObject nats;
    nats.insert(QStringLiteral("role"), role == 1 ? QStringLiteral("collector") : QStringLiteral("merger"));
    nats.insert(QStringLiteral("connected"), kvtStats::natsConnected.load());
    nats.insert(QStringLiteral("reconnects"), double(kvtStats::natsReconnects.load()));
    if (role == 1) {
      nats.insert(QStringLiteral("publishedRecords"), double(kvtStats::natsPublished.load()));
      nats.insert(QStringLiteral("publishedMessages"), double(kvtStats::natsPublishedMessages.load()));
      nats.insert(QStringLiteral("lostRecords"), double(kvtStats::natsPublishLost.load()));
      nats.insert(QStringLiteral("bufferedRecords"), double(kvtStats::natsBuffered.load()));
      nats.insert(QStringLiteral("bufferedMessages"), double(kvtStats::natsBufferedMessages.load()));
    } else {
      nats.insert(QStringLiteral("consumedRecords"), double(kvtStats::natsConsumed.load()));
      nats.insert(QStringLiteral("consumedMessages"), double(kvtStats::natsConsumedMessages.load()));
      nats.insert(QStringLiteral("acknowledgedRecords"), double(kvtStats::natsAcknowledged.load()));
      nats.insert(QStringLiteral("droppedRecords"), double(kvtStats::natsDropped.load()));
      nats.insert(QStringLiteral("lateRecords"), double(kvtStats::natsLate.load()));
      nats.insert(QStringLiteral("backlogMessages"), double(kvtStats::natsBacklog.load()));
    }
    all.insert(QStringLiteral("nats"), nats);
  }
  return QJsonDocument(all).toJson(QJsonDocument::Indented);
}
