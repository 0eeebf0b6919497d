#include "support/fakecaster.h"

#include "core/kvtwait.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

FakeReply FakeReply::send(const QByteArray& bytes, bool close) {
  FakeReply r;
  r.bytes = bytes;
  r.closeAfter = close;
  return r;
}

// The connection stays open without an answer, yet its request is still recorded and counted as
// complete.
FakeReply FakeReply::silence() {
  FakeReply r;
  r.silent = true;
  return r;
}

// Sends the first n bytes and then closes: "abcdef" with 3 gives "abc", and 0 closes without a
// byte. A negative dropAfter means no cut.
FakeReply FakeReply::drop(const QByteArray& bytes, int n) {
  FakeReply r;
  r.bytes = bytes;
  r.dropAfter = n;
  return r;
}

FakeReply FakeReply::drip(const QByteArray& bytes, int ms) {
  FakeReply r;
  r.bytes = bytes;
  r.dripMs = ms;
  return r;
}

FakeReply FakeReply::relay(quint16 port) {
  FakeReply r;
  r.relayPort = port;
  return r;
}

// Works on a copy, so it can be chained to another reply. The chunks follow once the reply's own
// bytes are out; a count of 0 or less repeats them until the connection ends.
FakeReply FakeReply::streamed(const QByteArray& chunk, int ms, int count) const {
  FakeReply r = *this;
  r.streamChunk = chunk;
  r.streamMs = ms;
  r.streamCount = count;
  return r;
}

// For a streamed reply the close comes after the last counted chunk, so without a count it never
// comes from this side.
FakeReply FakeReply::closing() const {
  FakeReply r = *this;
  r.closeAfter = true;
  return r;
}

FakeReply FakeReply::live(std::function<QByteArray()> next, int ms) const {
  FakeReply r = *this;
  r.liveNext = std::move(next);
  r.streamMs = ms;
  return r;
}

namespace {

// One accepted connection, owned by the server thread.
struct Connection {
  int index = 0;
  QTcpSocket* socket = nullptr;
  bool requestDone = false;
  FakeReply reply;
  QByteArray payload;
  int sent = 0;
  int chunksSent = 0;
  QByteArray lastLive;  // what the live stream sent last
  // Drives the dripping and is then reused for the streaming.
  QTimer* timer = nullptr;
  QTcpSocket* upstream = nullptr;  // of a relay
};

QString targetPath(const QByteArray& header) {
  const int lineEnd = header.indexOf("\r\n");
  const QByteArray line = header.left(lineEnd);
  const QList<QByteArray> parts = line.split(' ');
  if (parts.size() < 2) {
    return QStringLiteral("/");
  }
  QString target = QString::fromLatin1(parts.at(1));
  if (target.startsWith(QLatin1String("http://"))) {
    const int slash = target.indexOf(QLatin1Char('/'), 7);
    target = slash < 0 ? QString() : target.mid(slash);
  }
  if (target.isEmpty()) {
    target = QStringLiteral("/");
  }
  return target;
}

}  // namespace

// The server thread's object, through which runInThread's calls reach that thread.
class JobContext : public QObject {
  Q_OBJECT

public:
  explicit JobContext(std::function<void()> runJob) : runJob(std::move(runJob)) {}

public slots:
  void run() { runJob(); }

private:
  const std::function<void()> runJob;
};

struct FakeCaster::Impl {
  QThread thread;
  QObject* context = nullptr;  // lives in `thread`
  QTcpServer* server = nullptr;
  quint16 port = 0;

  mutable QMutex mutex;
  mutable QWaitCondition changed;
  QMap<QString, QList<FakeReply>> scripts;
  // Requests answered so far per path, the index into its script.
  QHash<QString, int> served;
  FakeReply defaultReply = FakeReply::send(QByteArray(), true);
  // Gets an entry when a connection is accepted, before any byte arrives, so its size counts
  // connections and not requests.
  QList<QByteArray> received;
  int completeRequests = 0;
  int closed = 0;

  // Handlers capture the socket and look it up here, so one that runs after finish() finds nothing
  // instead of a deleted Connection.
  QHash<QTcpSocket*, Connection*> connections;  // server thread only

  // Runs f on the server's thread and waits for it. The call is handed over through the
  // mutex and posted by name, rather than as a blocking queued functor, so that what either
  // side did is seen by the other in a ThreadSanitizer build too (Qt's own hand-over of a
  // functor is invisible to it).
  void runInThread(const std::function<void()>& f) {
    QMutexLocker lock(&mutex);
    job = &f;
    QMetaObject::invokeMethod(context, "run", Qt::QueuedConnection);
    while (job != nullptr) {
      kvtWaitLocked(changed, mutex);
    }
  }
  // On the server's thread.
  void runJob() {
    QMutexLocker lock(&mutex);
    if (job == nullptr) {
      return;
    }
    lock.unlock();
    (*job)();
    lock.relock();
    job = nullptr;
    changed.wakeAll();
  }
  const std::function<void()>* job = nullptr;  // under the mutex

  FakeReply chooseReply(const QString& path) {
    QMutexLocker lock(&mutex);
    const auto it = scripts.constFind(path);
    if (it == scripts.constEnd() || it->isEmpty()) {
      return defaultReply;
    }
    const int n = served[path]++;
    // The last reply repeats: with two replies, the requests get entries 0, 1, 1 and so on.
    return it->at(qMin(n, it->size() - 1));
  }

  void onNewConnection() {
    while (QTcpSocket* socket = server->nextPendingConnection()) {
      auto* c = new Connection;
      c->socket = socket;
      {
        QMutexLocker lock(&mutex);
        c->index = received.size();
        received.append(QByteArray());
      }
      connections.insert(socket, c);
      QObject::connect(socket, &QTcpSocket::readyRead, context, [this, socket] { onRead(socket); });
      QObject::connect(socket, &QTcpSocket::disconnected, context,
                       [this, socket] { finish(socket); });
      // Picks up bytes buffered before readyRead was connected; with none there it does nothing.
      onRead(socket);
    }
  }

  void onRead(QTcpSocket* socket) {
    Connection* c = connections.value(socket);
    if (c == nullptr) {
      return;
    }
    const QByteArray data = socket->readAll();
    QByteArray header;
    {
      QMutexLocker lock(&mutex);
      received[c->index].append(data);
      // Searches everything received so far, because the blank line may be split between two
      // reads.
      if (!c->requestDone && received[c->index].contains("\r\n\r\n")) {
        c->requestDone = true;
        header = received[c->index];
        ++completeRequests;
        changed.wakeAll();
      }
    }
    // Done after the lock is released, since chooseReply() takes the same non-recursive mutex.
    if (!header.isEmpty()) {
      startReply(c, chooseReply(targetPath(header)), header);
    }
  }

  // The checks set the precedence: silence wins over a relay, and a relay ignores the reply's
  // bytes, drip, stream and close settings.
  void startReply(Connection* c, const FakeReply& reply, const QByteArray& header) {
    c->reply = reply;
    if (reply.silent) {
      return;
    }
    if (reply.relayPort > 0) {
      startRelay(c, header);
      return;
    }
    c->payload = reply.dropAfter >= 0 ? reply.bytes.left(reply.dropAfter) : reply.bytes;
    if (reply.dripMs > 0) {
      c->timer = new QTimer(context);
      QTcpSocket* socket = c->socket;
      QObject::connect(c->timer, &QTimer::timeout, context, [this, socket] { dripOne(socket); });
      c->timer->start(reply.dripMs);
      return;
    }
    c->socket->write(c->payload);
    c->sent = c->payload.size();
    payloadDone(c);
  }

  // Sends upstream what had arrived when the header became complete; later client bytes are
  // recorded but not passed on. A close by the upstream closes the client too.
  void startRelay(Connection* c, const QByteArray& header) {
    // "GET http://host:port/path HTTP/1.0" goes on as "GET /path HTTP/1.0".
    QByteArray request = header;
    const int lineEnd = request.indexOf("\r\n");
    QList<QByteArray> parts = request.left(lineEnd).split(' ');
    if (parts.size() >= 3) {
      parts[1] = targetPath(header).toLatin1();
      request = parts.join(' ') + request.mid(lineEnd);
    }
    auto* up = new QTcpSocket(context);
    c->upstream = up;
    QTcpSocket* client = c->socket;
    QObject::connect(up, &QTcpSocket::connected, context, [up, request] { up->write(request); });
    QObject::connect(up, &QTcpSocket::readyRead, context, [up, client] { client->write(up->readAll()); });
    QObject::connect(up, &QTcpSocket::disconnected, context, [client] { client->disconnectFromHost(); });
    up->connectToHost(QHostAddress::LocalHost, c->reply.relayPort);
  }

  // The tick that sends the last byte also ends the payload. An empty payload ends on the first
  // tick.
  void dripOne(QTcpSocket* socket) {
    Connection* c = connections.value(socket);
    if (c == nullptr) {
      return;
    }
    if (c->sent < c->payload.size()) {
      c->socket->write(c->payload.constData() + c->sent, 1);
      ++c->sent;
    }
    if (c->sent >= c->payload.size()) {
      // Stopped first, because payloadDone() may start the same timer again for streaming.
      c->timer->stop();
      payloadDone(c);
    }
  }

  void payloadDone(Connection* c) {
    if (c->reply.dropAfter >= 0) {
      c->socket->disconnectFromHost();
      return;
    }
    if (c->reply.streamMs > 0 && (!c->reply.streamChunk.isEmpty() || c->reply.liveNext)) {
      if (c->timer == nullptr) {
        c->timer = new QTimer(context);
      }
      c->timer->disconnect();
      QTcpSocket* socket = c->socket;
      QObject::connect(c->timer, &QTimer::timeout, context, [this, socket] { streamOne(socket); });
      c->timer->start(c->reply.streamMs);
      return;
    }
    if (c->reply.closeAfter) {
      c->socket->disconnectFromHost();
    }
  }

  void streamOne(QTcpSocket* socket) {
    Connection* c = connections.value(socket);
    if (c == nullptr) {
      return;
    }
    if (c->reply.liveNext) {
      const QByteArray next = c->reply.liveNext();
      if (next != c->lastLive) {
        c->lastLive = next;
        socket->write(next);
      }
      return;
    }
    if (socket->bytesToWrite() <= (1 << 20)) {
      socket->write(c->reply.streamChunk);
      ++c->chunksSent;
    }
    if (c->reply.streamCount > 0 && c->chunksSent >= c->reply.streamCount) {
      c->timer->stop();
      if (c->reply.closeAfter) {
        socket->disconnectFromHost();
      }
    }
  }

  // Can be reached twice for one socket, from its signal and from closeAll(); take() lets only the
  // first call do the work.
  void finish(QTcpSocket* socket) {
    Connection* c = connections.take(socket);
    if (c == nullptr) {
      return;
    }
    if (socket->bytesAvailable() > 0) {
      QMutexLocker lock(&mutex);
      received[c->index].append(socket->readAll());
    }
    delete c->timer;
    if (c->upstream != nullptr) {
      // Cut before the abort, whose disconnected signal would otherwise act on the client socket.
      c->upstream->disconnect();
      c->upstream->abort();
      c->upstream->deleteLater();
    }
    delete c;
    // Deferred because this may be running inside one of the socket's own signals.
    socket->deleteLater();
    QMutexLocker lock(&mutex);
    ++closed;
    changed.wakeAll();
  }

  // Must run in the server thread. It loops over a copy of the keys, since finish() removes
  // entries from the table.
  void closeAll() {
    const QList<QTcpSocket*> sockets = connections.keys();
    for (QTcpSocket* s : sockets) {
      s->abort();
      finish(s);
    }
  }

  bool waitFor(const int& counter, int n, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&mutex);
    while (counter < n) {
      if (!kvtWaitLocked(changed, mutex, deadline)) {
        return counter >= n;
      }
    }
    return true;
  }
};

FakeCaster::FakeCaster() : d(new Impl) {
  d->context = new JobContext([this] { d->runJob(); });
  d->context->moveToThread(&d->thread);
  d->thread.start();
  d->runInThread([this] {
    d->server = new QTcpServer(d->context);
    d->server->setMaxPendingConnections(1000);
    QObject::connect(d->server, &QTcpServer::newConnection, d->context,
                     [this] { d->onNewConnection(); });
    d->server->listen(QHostAddress::LocalHost, 0);
    d->port = d->server->serverPort();
  });
}

FakeCaster::~FakeCaster() {
  d->runInThread([this] {
    d->closeAll();
    d->context->deleteLater();  // as the thread ends, after this call
  });
  d->thread.quit();
  d->thread.wait();
}

quint16 FakeCaster::port() const {
  return d->port;
}

QUrl FakeCaster::url(const QString& path, const QString& user, const QString& password) const {
  QUrl u;
  u.setScheme(QStringLiteral("http"));
  u.setHost(host());
  u.setPort(d->port);
  u.setPath(path);
  if (!user.isEmpty()) {
    u.setUserName(user);
  }
  if (!password.isEmpty()) {
    u.setPassword(password);
  }
  return u;
}

void FakeCaster::setReply(const QString& path, const FakeReply& reply) {
  setReplies(path, {reply});
}

// Starts the path's script again from its first reply. An empty list falls back to the default
// reply.
void FakeCaster::setReplies(const QString& path, const QList<FakeReply>& replies) {
  QMutexLocker lock(&d->mutex);
  d->scripts.insert(path, replies);
  d->served.remove(path);
}

void FakeCaster::setDefaultReply(const FakeReply& reply) {
  QMutexLocker lock(&d->mutex);
  d->defaultReply = reply;
}

QList<QByteArray> FakeCaster::requests() const {
  QMutexLocker lock(&d->mutex);
  return d->received;
}

int FakeCaster::connectionCount() const {
  QMutexLocker lock(&d->mutex);
  return d->received.size();
}

// Counts complete headers since construction, not since the call, so it returns at once if n was
// already reached. waitForClosed() counts the same way.
bool FakeCaster::waitForRequests(int n, int timeoutMs) const {
  return d->waitFor(d->completeRequests, n, timeoutMs);
}

bool FakeCaster::waitForClosed(int n, int timeoutMs) const {
  return d->waitFor(d->closed, n, timeoutMs);
}

// Returns once the open connections are closed and counted; the server goes on accepting new ones.
void FakeCaster::closeConnections() {
  d->runInThread([this] { d->closeAll(); });
}

void FakeCaster::stopListening() {
  d->runInThread([this] { d->server->close(); });
}

bool FakeCaster::listenAgain() {
  bool ok = false;
  d->runInThread([this, &ok] { ok = d->server->listen(QHostAddress::LocalHost, d->port); });
  return ok;
}

QByteArray FakeCaster::icyOk(const QByteArray& bytes) {
  return QByteArrayLiteral("ICY 200 OK\r\n") + bytes;
}

QByteArray FakeCaster::unauthorized() {
  return QByteArrayLiteral(
      "HTTP/1.0 401 Unauthorized\r\n"
      "Server: NTRIP FakeCaster/1.0\r\n"
      "WWW-Authenticate: Basic realm=\"/\"\r\n"
      "Content-Type: text/html\r\n"
      "Connection: close\r\n"
      "\r\n"
      "<html><head><title>401 Unauthorized</title></head></html>\r\n");
}

QByteArray FakeCaster::viaProxy(const QByteArray& inner) {
  return QByteArrayLiteral(
             "HTTP/1.0 200 OK\r\n"
             "Via: 1.0 fakeproxy\r\n"
             "Proxy-Agent: FakeProxy/1.0\r\n"
             "\r\n") +
         inner;
}

// The length covers the end line too: the single record "STR;A" gives 7 + 16 = 23.
QByteArray FakeCaster::sourceTable(const QStringList& records) {
  QByteArray body;
  for (const QString& r : records) {
    body += r.toLatin1() + "\r\n";
  }
  body += "ENDSOURCETABLE\r\n";
  return QByteArrayLiteral("SOURCETABLE 200 OK\r\n"
                           "Server: NTRIP FakeCaster/1.0\r\n"
                           "Content-Type: text/plain\r\n"
                           "Content-Length: ") +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QString FakeCaster::strRecord(const QString& mountPoint, const QString& format,
                              const QString& network, bool nmea) {
  return QStringLiteral("STR;%1;%1 Fake Station;%2;1004(1),1012(1);2;GPS+GLO;%3;DEU;50.09;8.66;%4;0;"
                        "FakeRx;none;B;N;4800;misc")
      .arg(mountPoint, format, network, nmea ? QStringLiteral("1") : QStringLiteral("0"));
}

QString FakeCaster::netRecord(const QString& identifier, const QString& webReg,
                              const QString& webStr) {
  // The record holds web-str before web-reg, the reverse of the parameter order.
  return QStringLiteral("NET;%1;Fake Operator;B;N;http://net.example/;%2;%3;none")
      .arg(identifier, webStr, webReg);
}

QString FakeCaster::casRecord(const QString& host, int port, const QString& identifier) {
  return QStringLiteral("CAS;%1;%2;%3;Fake Operator;0;DEU;50.09;8.66;none")
      .arg(host)
      .arg(port)
      .arg(identifier);
}

quint16 FakeCaster::freePort() {
  // A port of the kernel's ephemeral range, free a moment ago, is the next one it may hand
  // to any socket of the machine's other tests (an outgoing connection, a listener on port
  // 0) before the peer told it binds it. Below that range only a fixed port or another
  // test's pick can take it: a random one there, free now on every IPv4 address.
  int ephemeralLow = 32768;
  QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
  if (range.open(QIODevice::ReadOnly)) {
    ephemeralLow = range.readAll().simplified().split(' ').value(0).toInt();
  }
  constexpr int lowest = 10000;
  for (int attempt = 0; ephemeralLow > lowest + 1000 && attempt < 100; ++attempt) {
    const auto port = static_cast<quint16>(lowest + QRandomGenerator::global()->bounded(ephemeralLow - lowest));
    QTcpServer probe;
    if (probe.listen(QHostAddress::AnyIPv4, port)) {
      return port;
    }
  }
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

#include "fakecaster.moc"
