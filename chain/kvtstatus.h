#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>

class QHttpServer;

// The live status over HTTP on 127.0.0.1 only: GET /metrics in the Prometheus text format
// and GET /status as JSON, with the same figures (kvtStats). Runs on the main thread.
class kvtStatusServer : public QObject {
  Q_OBJECT

public:
  explicit kvtStatusServer(QObject* parent = nullptr);
  ~kvtStatusServer() override;

  // Listens on 127.0.0.1:port; returns the port, 0 when it cannot.
  quint16 listen(quint16 port);

  // The figures as they stand now.
  static QByteArray metricsText();
  static QByteArray statusJson();

private:
  std::unique_ptr<QHttpServer> server;
};
