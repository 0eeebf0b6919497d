/*
 * Serves the figures of kvtStats to local HTTP clients, one request for each connection. An
 * accepted socket becomes a Connection with its own deadline; slotReadyRead gathers bytes until
 * the headers are complete, handleRequest chooses the content, and answer writes it and begins the
 * close. Whichever way a connection ends, drop takes it out of the list, so a Connection reference
 * must not be used after a call that may end in drop. metricsText and statusJson walk the same
 * figure tables and differ in form: samples grouped by metric in the one, objects grouped by
 * stream in the other.
 */
#include "chain/kvtstatus.h"

#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtoutput.h"
#include "core/kvtsettings.h"
#include "core/kvtstats.h"

#include "chain/kvtstatuspage.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// A label value in the text format: backslash, double quote and line feed escaped.
QByteArray labelValue(const QByteArray& text) {
  QByteArray out;
  // One pass over the input, so that a backslash put in here is not escaped again: a"b\c becomes
  // a\"b\\c.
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

// Opens a metric family. The text format wants all samples of a family together behind these
// lines, which is why the callers loop over streams inside a figure and not the other way round.
// The help text goes out unescaped, so it must hold no backslash or line feed.
void family(QByteArray& out, const char* name, kvtFigureType type, const char* help) {
  out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' +
         (type == kvtFigureType::counter ? "counter" : "gauge") + '\n';
}

// A value in the text format, in the C locale: 1 or 0 for a flag, seconds to the millisecond.
void appendMetricValue(QByteArray& out, kvtFigureForm form, double value) {
  if (form == kvtFigureForm::seconds) {
    kvtAppendC(out, "%.3f\n", value);
  } else {
    // The cast drops any fraction, so a flag or count prints as a plain integer, without a decimal
    // point or exponent.
    out += QByteArray::number(qint64(value)) + '\n';
  }
}

// The same in JSON: true or false for a flag, seconds rounded to the millisecond, null for
// none.
QJsonValue jsonValue(kvtFigureForm form, std::optional<double> value) {
  if (!value) {
    return QJsonValue();
  }
  switch (form) {
  case kvtFigureForm::flag:
    return *value != 0.0;
  case kvtFigureForm::seconds:
    // For example 1.23456 becomes 1234.56, rounds to 1235 and is given as 1.235.
    return std::round(*value * 1000.0) / 1000.0;
  case kvtFigureForm::count:
    break;
  }
  return *value;
}

// A stream's label set: {stream="NAME"} without its closing brace.
QByteArray streamLabel(const QByteArray& name) {
  // Left open so that a caller can add a label of its own before the brace: ABC gives
  // {stream="ABC" and then, say, ,state="..."}.
  return "{stream=\"" + labelValue(name) + '"';
}

// UTC ms since 1970 as "2027-01-04T12:00:00.000Z"; null for 0.
QJsonValue instant(qint64 ms) {
  if (ms <= 0) {
    return QJsonValue();
  }
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// The figures of a stream that are not one value each: its state as a set of gauges (1 for
// the current one), its satellites by system and its latency histogram.
void appendStreamSets(QByteArray& out, const QList<std::shared_ptr<kvtStreamCounters>>& streams) {
  family(out, "kvt_stream_state", kvtFigureType::gauge, "1 for the stream's current state, 0 for the others.");
  for (const auto& stream : streams) {
    // Read once for all the lines below, so that a change of state in the middle of the loop
    // cannot show two states as current.
    const int current = stream->state.load(std::memory_order_acquire);
    const QByteArray label = streamLabel(stream->name);
    for (int i = 0; i < kvtStreamStateCount; ++i) {
      out += "kvt_stream_state" + label + ",state=\"" + kvtStreamStateText(kvtStreamStateName(i)) + "\"} " +
             (i == current ? "1\n" : "0\n");
    }
  }
  family(out, "kvt_stream_satellites", kvtFigureType::gauge,
         "Satellites in the stream's last epoch, by system (G, R, E, C, J, S, I, other: X).");
  for (const auto& stream : streams) {
    const QByteArray label = streamLabel(stream->name);
    for (int i = 0; i < kvtStreamCounters::systemCount; ++i) {
      const int n = stream->satellites[i].load(std::memory_order_relaxed);
      // A system without satellites gets no sample at all, rather than one of 0.
      if (n > 0) {
        // The last counter has no letter in satelliteSystems; it holds the systems that are not
        // listed.
        const char system = i < kvtStreamCounters::systemCount - 1 ? kvtStreamCounters::satelliteSystems[i] : 'X';
        out += "kvt_stream_satellites" + label + ",system=\"" + system + "\"} " + QByteArray::number(n) + '\n';
      }
    }
  }
  // Written out by hand because family knows only counters and gauges.
  out += "# HELP kvt_stream_latency_seconds Arrival of each epoch of the stream minus its time, in GPS time.\n"
         "# TYPE kvt_stream_latency_seconds histogram\n";
  for (const auto& stream : streams) {
    const QByteArray label = streamLabel(stream->name);
    qint64 cumulative = 0;
    for (int i = 0; i <= kvtStreamCounters::latencyBucketCount; ++i) {
      // Each stored bucket counts only its own range, while the format wants every bucket to
      // include the ones below: stored 3, 2, 0, 1 go out as 3, 5, 5, 6. The loop runs one past the
      // last bound, to the bucket for everything above it.
      cumulative += stream->latencyBuckets[i].load(std::memory_order_relaxed);
      out += "kvt_stream_latency_seconds_bucket" + label + ",le=\"";
      if (i < kvtStreamCounters::latencyBucketCount) {
        kvtAppendC(out, "%g", kvtStreamCounters::latencyBounds[i]);
      } else {
        out += "+Inf";
      }
      out += "\"} " + QByteArray::number(cumulative) + '\n';
    }
    out += "kvt_stream_latency_seconds_sum" + label + "} ";
    kvtAppendC(out, "%.3f\n", double(stream->latencySumMs.load(std::memory_order_relaxed)) / 1000.0);
    // Taken from the running sum and not from a counter of its own, so that it equals the +Inf
    // bucket even while epochs keep arriving.
    out += "kvt_stream_latency_seconds_count" + label + "} " + QByteArray::number(cumulative) + '\n';
  }
}

// The figures Prometheus clients give of their process, from /proc.
void appendProcessFigures(QByteArray& out) {
  QFile statFile(QStringLiteral("/proc/self/stat"));
  QByteArray stat;
  if (statFile.open(QIODevice::ReadOnly)) {
    stat = statFile.read(4096);
  }
  // The fields behind the command name, which is in parentheses and may hold blanks.
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  // sysconf gives -1 when it fails; the test below then leaves out the figures that divide by
  // this.
  const double ticks = double(sysconf(_SC_CLK_TCK));
  const long pageSize = sysconf(_SC_PAGESIZE);
  // Index 21 is the highest one used. When the stat file could not be read, the split yields a
  // single empty field and the whole block is skipped.
  if (fields.size() > 21 && ticks > 0) {
    // Fields 14 and 15 (utime, stime) of the whole line are 11 and 12 here; starttime (22)
    // is 19, vsize (23) 20, rss (24) 21.
    family(out, "process_cpu_seconds_total", kvtFigureType::counter, "User and system CPU time spent in seconds.");
    // Both times are in clock ticks: 250 user and 50 system at 100 ticks a second give 3.00.
    kvtAppendC(out, "process_cpu_seconds_total %.2f\n",
               double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / ticks);
    family(out, "process_virtual_memory_bytes", kvtFigureType::gauge, "Virtual memory size in bytes.");
    out += "process_virtual_memory_bytes " + QByteArray::number(fields.at(20).toLongLong()) + '\n';
    family(out, "process_resident_memory_bytes", kvtFigureType::gauge, "Resident memory size in bytes.");
    // The kernel gives the resident size in pages, unlike the virtual size above, which is in
    // bytes already.
    out += "process_resident_memory_bytes " + QByteArray::number(fields.at(21).toLongLong() * pageSize) + '\n';
    QFile procStat(QStringLiteral("/proc/stat"));
    qint64 bootTime = 0;
    if (procStat.open(QIODevice::ReadOnly)) {
      for (const QByteArray& line : procStat.readAll().split('\n')) {
        if (line.startsWith("btime ")) {
          bootTime = line.mid(6).trimmed().toLongLong();
        }
      }
    }
    if (bootTime > 0) {
      family(out, "process_start_time_seconds", kvtFigureType::gauge,
             "Start time of the process since unix epoch in seconds.");
      // The start time counts ticks since boot, so it needs the boot time added: boot at 1000 s
      // and 500 ticks at 100 a second give 1005.00.
      kvtAppendC(out, "process_start_time_seconds %.2f\n", double(bootTime) + double(fields.at(19).toLongLong()) / ticks);
    }
  }
  const qsizetype fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
  family(out, "process_open_fds", kvtFigureType::gauge, "Number of open file descriptors.");
  out += "process_open_fds " + QByteArray::number(qint64(fds)) + '\n';
  rlimit limit{};
  // The soft limit is the one in force. Without a limit there is no number to give, and the family
  // is left out.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    family(out, "process_max_fds", kvtFigureType::gauge, "Maximum number of open file descriptors.");
    out += "process_max_fds " + QByteArray::number(qulonglong(limit.rlim_cur)) + '\n';
  }
}

}  // namespace

kvtStatusServer::kvtStatusServer(QObject* parent) : QObject(parent) {
  // The toolkit accepts this many ahead of slotNewConnection; the rest wait in the kernel.
  server.setMaxPendingConnections(maxPendingConnections);
  connect(&server, &QTcpServer::newConnection, this, &kvtStatusServer::slotNewConnection);
}

// Listening ends first, so that nothing joins the list while it is emptied. Each drop removes its
// entry, which ends the loop.
kvtStatusServer::~kvtStatusServer() {
  server.close();
  while (!connections.isEmpty()) {
    drop(connections.first().socket);
  }
}

// With port 0 the system picks a free port, and the return value tells which one. A listening
// server never has port 0, so 0 can stand for failure.
quint16 kvtStatusServer::listen(quint16 port) {
  return server.listen(QHostAddress::LocalHost, port) ? server.serverPort() : quint16(0);
}

std::unique_ptr<kvtStatusServer> kvtStatusServer::fromSettings(QByteArray* started) {
  const kvtSettings settings;
  // The limits passed here are the range of quint16, on which the cast below relies.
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
  // Touched only on success; a caller that does not want the line may pass null.
  if (started != nullptr) {
    *started = "Status on http://127.0.0.1:" + QByteArray::number(port) + "/metrics and /status";
  }
  return status;
}

// The pointer holds only until the list changes, so look it up anew after anything that may add or
// drop a connection. Null when the socket is no longer held.
kvtStatusServer::Connection* kvtStatusServer::find(QTcpSocket* socket) {
  for (Connection& c : connections) {
    if (c.socket == socket) {
      return &c;
    }
  }
  return nullptr;
}

// Does nothing for a socket that is not in the list, so that a second call for the same one does
// no harm.
void kvtStatusServer::drop(QTcpSocket* socket) {
  for (qsizetype i = 0; i < connections.size(); ++i) {
    if (connections.at(i).socket != socket) {
      continue;
    }
    // Forgotten first: aborting the socket says it is disconnected, which calls here again.
    const Connection c = connections.takeAt(i);
    // The timer lives on until the deferred deletion, and the disconnect below covers only the
    // socket's own signals.
    c.deadline->stop();
    socket->disconnect(this);
    socket->abort();
    // Deferred because this may run inside a signal of the socket or of its timer, and neither may
    // be destroyed during its own call.
    socket->deleteLater();  // and its deadline with it
    return;
  }
}

void kvtStatusServer::slotNewConnection() {
  // One signal may stand for several clients, so the queue is emptied until it gives null.
  while (QTcpSocket* socket = server.nextPendingConnection()) {
    if (connections.size() >= maxConnections) {
      // The one that has waited longest for its request makes room; when every one is
      // being answered, the oldest.
      qsizetype victim = 0;
      // The list is in order of arrival, so the first unanswered entry is the one that has waited
      // longest: with answered, answered, waiting, the victim is index 2.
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
    // The handlers keep the socket and not a list index, since indexes shift whenever another
    // connection is dropped.
    connect(c.deadline, &QTimer::timeout, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { slotReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    // Started once and not restarted as bytes arrive, so it limits the whole request and not the
    // pause between two bytes.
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
  // One byte over the limit is enough to tell a request that is too large from one that just fits:
  // with 8000 bytes held, at most 193 are read. An unanswered request never holds more than
  // maxRequestBytes here, so the count stays at least 1.
  c->request += socket->read(maxRequestBytes + 1 - before);
  const QByteArray& r = c->request;

  const qsizetype lineEnd = r.indexOf('\n');
  // While no line feed has come, all bytes so far count as the line, so an endless line is refused
  // here, well before the limit of the whole request.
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
  // Without an end, or with one beyond the limit, the request is refused if too many bytes are
  // held; otherwise the next readyRead goes on from here.
  if (end < 0 || end > maxRequestBytes) {
    if (r.size() > maxRequestBytes) {
      answer(*c, "431 Request Header Fields Too Large", "text/plain", "Request headers too large\n");
    }
    return;
  }
  handleRequest(*c, end);
}

// headerEnd is the length of the request up to and including its empty line; bytes behind it are
// ignored. Each path ends in exactly one answer, after which c may be gone.
void kvtStatusServer::handleRequest(Connection& c, qsizetype headerEnd) {
  const QList<QByteArray> lines = c.request.left(headerEnd).split('\n');
  const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
  // Exactly three parts parted by single blanks: "GET /status HTTP/1.1" passes, "GET /status" does
  // not.
  if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
    answer(c, "400 Bad Request", "text/plain", "Bad request\n");
    return;
  }
  // Nothing here takes a body: a request that announces one is refused before it is read.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines.at(i);
    const qsizetype colon = line.indexOf(':');
    // Skips the empty last line and lines without a header name.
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
  // Parameters are ignored: "/metrics?x=1" is served as "/metrics".
  if (query >= 0) {
    path.truncate(query);
  }
  if (path == "/" || path == "/index.html") {
    // Self-contained: its script and style are inline, and it may fetch only from here.
    answer(c, "200 OK", "text/html; charset=utf-8", kvtStatusPage(), !head,
           "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
           "connect-src 'self'; img-src data:\r\n");
  } else if (path == "/metrics") {
    answer(c, "200 OK", "text/plain; version=0.0.4; charset=utf-8", metricsText(), !head);
  } else if (path == "/status") {
    answer(c, "200 OK", "application/json", statusJson(), !head);
  } else {
    answer(c, "404 Not Found", "text/plain", "Not found: /, /metrics and /status are served\n", !head);
  }
}

// Content-Length is always that of body, also when withBody is false, as HEAD asks for. Each line
// in extraHeaders must end with CR LF, because the empty line that closes the headers follows
// directly.
void kvtStatusServer::answer(Connection& c, const QByteArray& status, const QByteArray& type,
                             const QByteArray& body, bool withBody, const QByteArray& extraHeaders) {
  QByteArray out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  if (withBody) {
    out += body;
  }
  // Set before anything is written, so that slotReadyRead ignores further input and
  // slotNewConnection prefers other victims.
  c.answered = true;
  c.request = QByteArray();
  // The whole answer must be handed over in time, or the connection goes all the same.
  c.deadline->start(kvtClock::timeoutMs(answerTimeoutMs));
  // Kept apart from c, which may be removed from the list during the calls below.
  QTcpSocket* socket = c.socket;
  socket->write(out);
  socket->disconnectFromHost();  // after the answer is written; may drop the connection
}

QByteArray kvtStatusServer::metricsText() {
  // One reading of the clock for all figures, so that those that depend on the time agree with
  // each other.
  const qint64 nowMs = kvtClock::currentMSecsSinceEpoch();
  const QList<std::shared_ptr<kvtStreamCounters>> streams = kvtStats::streams();
  QByteArray out;
  for (const kvtStreamFigure* figure : kvtStats::streamFigures()) {
    family(out, figure->metric, figure->type, figure->help);
    for (const auto& stream : streams) {
      // A figure that has no value for a stream now gives no sample; statusJson gives null in its
      // place.
      if (const std::optional<double> value = figure->read(*stream, nowMs)) {
        out += QByteArray(figure->metric) + "{stream=\"" + labelValue(stream->name) + "\"} ";
        appendMetricValue(out, figure->form, *value);
      }
    }
  }
  appendStreamSets(out, streams);
  // Read once, so that all figures are chosen for the same role.
  const int role = kvtStats::natsRole.load();
  for (const kvtFigure* figure : kvtStats::figures()) {
    if (figure->shownIn(role)) {
      family(out, figure->metric, figure->type, figure->help);
      out += QByteArray(figure->metric) + ' ';
      appendMetricValue(out, figure->form, double(figure->load()));
    }
  }
  family(out, "kvt_build_info", kvtFigureType::gauge, "The version of KVT that runs, as a label; always 1.");
  out += QByteArray("kvt_build_info{version=\"") + labelValue(kvtApp::versionText) + "\"} 1\n";
  appendProcessFigures(out);
  return out;
}

QByteArray kvtStatusServer::statusJson() {
  const qint64 nowMs = kvtClock::currentMSecsSinceEpoch();
  QJsonArray streams;
  for (const auto& stream : kvtStats::streams()) {
    QJsonObject s;
    s.insert(QStringLiteral("name"), QString::fromLatin1(stream->name));
    for (const kvtStreamFigure* figure : kvtStats::streamFigures()) {
      s.insert(QLatin1String(figure->key), jsonValue(figure->form, figure->read(*stream, nowMs)));
    }
    const auto state = kvtStreamStateName(stream->state.load(std::memory_order_acquire));
    s.insert(QStringLiteral("state"), QLatin1String(kvtStreamStateText(state)));
    s.insert(QStringLiteral("reason"), QString::fromLatin1(stream->reason()));
    s.insert(QStringLiteral("since"), instant(stream->stateSinceMs.load(std::memory_order_relaxed)));
    s.insert(QStringLiteral("nextAttempt"), instant(stream->nextAttemptMs.load(std::memory_order_relaxed)));
    s.insert(QStringLiteral("source"), QString::fromLatin1(stream->source()));
    QJsonObject satellites;
    for (int i = 0; i < kvtStreamCounters::systemCount; ++i) {
      const int n = stream->satellites[i].load(std::memory_order_relaxed);
      if (n > 0) {
        const char system = i < kvtStreamCounters::systemCount - 1 ? kvtStreamCounters::satelliteSystems[i] : 'X';
        satellites.insert(QString(QLatin1Char(system)), n);
      }
    }
    s.insert(QStringLiteral("satellites"), satellites);
    double p50 = 0.0;
    double p99 = 0.0;
    // Without percentiles the key stays, as null, which the status page takes as a gap in its
    // plot.
    if (stream->latencyPercentiles(nowMs, p50, p99)) {
      s.insert(QStringLiteral("latency"), QJsonObject{{QStringLiteral("p50"), p50}, {QStringLiteral("p99"), p99}});
    } else {
      s.insert(QStringLiteral("latency"), QJsonValue());
    }
    streams.append(s);
  }
  QJsonObject all;
  all.insert(QStringLiteral("version"), QString::fromLatin1(kvtApp::versionText));
  all.insert(QStringLiteral("streams"), streams);
  const int role = kvtStats::natsRole.load();
  QJsonObject nats;
  for (const kvtFigure* figure : kvtStats::figures()) {
    if (figure->shownIn(role)) {
      // Figures that are always shown stand at the top level, the others in the "nats" object,
      // which is attached below only when there is a role.
      QJsonObject& into = figure->scope == kvtFigureScope::always ? all : nats;
      into.insert(QLatin1String(figure->key), jsonValue(figure->form, double(figure->load())));
    }
  }
  if (role != kvtStats::natsNone) {
    nats.insert(QStringLiteral("role"),
                role == kvtStats::natsCollector ? QStringLiteral("collector") : QStringLiteral("merger"));
    all.insert(QStringLiteral("nats"), nats);
  }
  return QJsonDocument(all).toJson(QJsonDocument::Indented);
}
