#include "support/natscluster.h"

#include "support/fakecaster.h"
#include "support/testdata.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

QString natsServerProgram() {
  return kvtFindProgram(QStringLiteral("nats-server"));
}

NatsCluster::NatsCluster(int count, const QString& directory) : dir(directory) {
  for (int i = 0; i < count; ++i) nodes.append(new Node);
  choosePorts();
}

void NatsCluster::choosePorts() {
  // Ports below the kernel's ephemeral range, which no other socket of the machine is given
  // while a node is down between its runs; each port once.
  QSet<int> chosen;
  const auto freePort = [&chosen] {
    int port = 0;
    do {
      port = FakeCaster::freePort();
    } while (chosen.contains(port));
    chosen.insert(port);
    return port;
  };
  for (Node* node : std::as_const(nodes)) {
    node->clientPort = freePort();
    node->routePort = freePort();
    node->monitorPort = freePort();
  }
}

NatsCluster::~NatsCluster() {
  killAll();
  qDeleteAll(nodes);
}

QString NatsCluster::urls() const {
  QStringList out;
  for (const Node* node : nodes) {
    out << QStringLiteral("nats://127.0.0.1:%1").arg(node->clientPort);
  }
  return out.join(QLatin1Char(','));
}

QString NatsCluster::log(int i) const {
  QFile f(QStringLiteral("%1/n%2.log").arg(dir).arg(i));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool NatsCluster::startNode(int i) {
  Node* node = nodes.at(i);
  QStringList routes;
  for (const Node* other : std::as_const(nodes)) {
    routes << QStringLiteral("nats-route://127.0.0.1:%1").arg(other->routePort);
  }
  const QString conf = QStringLiteral("%1/n%2.conf").arg(dir).arg(i);
  QFile f(conf);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QString text = QStringLiteral("server_name: n%1\nlisten: 127.0.0.1:%2\nhttp: 127.0.0.1:%3\n"
                                "jetstream { store_dir: \"%4/store%1\" }\n")
                     .arg(i)
                     .arg(node->clientPort)
                     .arg(node->monitorPort)
                     .arg(dir);
  if (nodes.size() > 1) {
    text += QStringLiteral("cluster { name: kvt, listen: 127.0.0.1:%1, routes: [%2] }\n")
                .arg(node->routePort)
                .arg(routes.join(QStringLiteral(", ")));
  }
  f.write(text.toUtf8());
  f.close();
  node->process = std::make_unique<QProcess>();
  node->process->setStandardOutputFile(QStringLiteral("%1/n%2.log").arg(dir).arg(i), QIODevice::Append);
  node->process->setStandardErrorFile(QStringLiteral("%1/n%2.log").arg(dir).arg(i), QIODevice::Append);
  node->process->start(natsServerProgram(), {QStringLiteral("-c"), conf});
  return node->process->waitForStarted(5000);
}

bool NatsCluster::healthy(int i) const {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(nodes.at(i)->monitorPort));
  if (!s.waitForConnected(500)) return false;
  s.write("GET /healthz HTTP/1.0\r\n\r\n");
  QByteArray reply;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 1000 && s.state() == QAbstractSocket::ConnectedState) {
    if (s.waitForReadyRead(200)) reply += s.readAll();
  }
  reply += s.readAll();
  return reply.startsWith("HTTP/1.1 200") || reply.startsWith("HTTP/1.0 200");
}

bool NatsCluster::start(int timeoutMs) {
  if (natsServerProgram().isEmpty()) return false;
  QDir().mkpath(dir);
  const bool fresh = std::all_of(nodes.begin(), nodes.end(), [](const Node* n) { return !n->process; });
  // A fresh cluster whose ports another program took meanwhile (they were free when chosen)
  // starts again on other ports.
  for (int attempt = 0; attempt < (fresh ? 3 : 1); ++attempt) {
    if (attempt > 0) {
      killAll();
      for (Node* node : std::as_const(nodes)) node->process.reset();
      QDir(dir).removeRecursively();
      QDir().mkpath(dir);
      choosePorts();
    }
    bool started = true;
    for (int i = 0; i < nodes.size() && started; ++i) {
      if (!nodes.at(i)->process || nodes.at(i)->process->state() == QProcess::NotRunning) {
        started = startNode(i);
      }
    }
    QElapsedTimer t;
    t.start();
    while (started && t.elapsed() < timeoutMs) {
      bool all = true;
      for (int i = 0; i < nodes.size() && all; ++i) all = healthy(i);
      if (all) return true;
      bool exited = false;
      for (const Node* node : std::as_const(nodes)) {
        exited = exited || node->process->state() == QProcess::NotRunning;
      }
      if (exited) break;  // a port was taken: try others
      QThread::msleep(200);
    }
  }
  return false;
}

void NatsCluster::kill(int i) {
  Node* node = nodes.at(i);
  if (node->process && node->process->state() != QProcess::NotRunning) {
    node->process->kill();
    node->process->waitForFinished(5000);
  }
}

void NatsCluster::killAll() {
  for (int i = 0; i < nodes.size(); ++i) kill(i);
}

bool NatsCluster::restart(int i, int timeoutMs) {
  kill(i);
  if (!startNode(i)) return false;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeoutMs) {
    if (healthy(i)) return true;
    QThread::msleep(200);
  }
  return false;
}
