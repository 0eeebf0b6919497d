#pragma once

// A NATS cluster with JetStream on 127.0.0.1 made of real nats-server processes, for the
// collector and merger tests: every node has a client port, a route port and a monitoring
// port of its own, and its store in a directory of the test.
//
//   NatsCluster cluster(3, dir);
//   QVERIFY(cluster.start());
//   ... "natsServers=" + cluster.urls() ...
//   cluster.kill(1);          // SIGKILL one node
//   QVERIFY(cluster.restart(1));

#include <QList>
#include <QProcess>
#include <QString>

#include <memory>

class NatsCluster {
public:
  NatsCluster(int nodes, const QString& dir);
  ~NatsCluster();

  // Starts every node that is not running and waits until JetStream answers on each.
  bool start(int timeoutMs = 30000);
  void kill(int node);
  bool restart(int node, int timeoutMs = 20000);
  void killAll();
  // "nats://127.0.0.1:p1,nats://127.0.0.1:p2,..."
  QString urls() const;
  QString log(int node) const;

private:
  void choosePorts();
  bool startNode(int node);
  bool healthy(int node) const;

  struct Node {
    int clientPort = 0;
    int routePort = 0;
    int monitorPort = 0;
    std::unique_ptr<QProcess> process;
  };
  QString dir;
  QList<Node*> nodes;
};

// The nats-server program, empty when missing.
QString natsServerProgram();
