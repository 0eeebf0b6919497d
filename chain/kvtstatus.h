#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <memory>

class QTcpSocket;
class QTimer;

// The live status over HTTP on 127.0.0.1 only: GET /metrics in the Prometheus text format
// and GET /status as JSON, with the same figures (kvtStats). Runs on the main thread.
//
// Whatever a local client sends, the endpoint holds a bounded amount: a request (its line
// and headers) of at most maxRequestBytes and no body, a whole request within
// requestTimeoutMs of connecting (an idle or slowly dripping client is cut off), its
// answer handed over within answerTimeoutMs, and at most maxConnections at once: a new
// client beyond them takes the place of the one that has waited longest, so that a crowd
// of idle connections never keeps a scraper out. Each answer closes its connection.
class kvtStatusServer : public QObject {
  Q_OBJECT

public:
  static constexpr int maxRequestLineBytes = 2048;
  static constexpr int maxRequestBytes = 8192;
  static constexpr int maxConnections = 32;
  static constexpr int maxPendingConnections = 4;  // accepted, not yet taken on
  static constexpr int requestTimeoutMs = 5000;
  static constexpr int answerTimeoutMs = 10000;

  explicit kvtStatusServer(QObject* parent = nullptr);
  ~kvtStatusServer() override;

  // Listens on 127.0.0.1:port; returns the port, 0 when it cannot.
  quint16 listen(quint16 port);

  // The endpoint "statusPort" asks for, listening; null when the key is 0 or absent, or
  // when the port cannot be had (said through kvtReportFailure). started receives the log
  // line that says where it serves.
  static std::unique_ptr<kvtStatusServer> fromSettings(QByteArray* started);

  // Connections held now.
  int connectionCount() const { return int(connections.size()); }

  // The figures as they stand now.
  static QByteArray metricsText();
  static QByteArray statusJson();

private:
  struct Connection {
    QTcpSocket* socket = nullptr;
    QTimer* deadline = nullptr;
    QByteArray request;
    bool answered = false;
  };

  void slotNewConnection();
  void slotReadyRead(QTcpSocket* socket);
  void answer(Connection& c, const QByteArray& status, const QByteArray& type, const QByteArray& body,
              bool withBody = true, const QByteArray& extraHeaders = QByteArray());
  void handleRequest(Connection& c, qsizetype headerEnd);
  void drop(QTcpSocket* socket);
  Connection* find(QTcpSocket* socket);

  QTcpServer server;
  QList<Connection> connections;  // in the order they came
};
