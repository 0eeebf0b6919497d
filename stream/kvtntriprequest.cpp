#include "stream/kvtntriprequest.h"

#include "core/kvtclock.h"
#include "core/kvtsecret.h"
#include "core/kvtsettings.h"
#include "core/kvtutils.h"
#include "stream/kvthttp.h"
#include "stream/kvtsocketwait.h"

#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QTime>

#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace {

// The most one connection may hold unread in memory: a peer that sends faster than the
// stream is decoded waits in the kernel, not in the process.
constexpr qint64 socketReadBufferSize = 1024 * 1024;

}  // namespace

kvtReplyReader::Limits kvtNtripRequest::answerLimits(int timeOut) {
  return kvtReplyReader::Limits{64 * 1024, 16 * 1024, timeOut, timeOut};
}

namespace {

// The C library's text-to-double conversion in the C locale (a point as decimal mark,
// whatever locale the application runs in); a text that is no number gives 0.
double cToDouble(const QByteArray& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const double value = strtod_l(text.constData(), nullptr, cLocale);
  // "inf", "nan" and absurd magnitudes would make the degree conversion undefined.
  if (!std::isfinite(value) || std::fabs(value) > 1.0e6) {
    return 0.0;
  }
  return value;
}

}  // namespace

QByteArray kvtNtripRequest::ggaSentence(const QByteArray& latitude, const QByteArray& longitude) {
  double lat = cToDouble(latitude);
  double lon = cToDouble(longitude);
  char latHem = 'N';
  char lonHem = 'E';
  if (lon > 180.0) {
    lon = 360.0 - lon;
    lonHem = 'W';
  }
  if (lon < 0.0 && lon >= -180.0) {
    lon = -lon;
    lonHem = 'W';
  }
  if (lon < -180.0) {
    lon = lon + 360.0;
    lonHem = 'E';
  }
  if (lat < 0.0) {
    lat = -lat;
    latHem = 'S';
  }
  const int latDeg = static_cast<int>(lat);
  const double latMin = (lat - latDeg) * 60.0;
  const int lonDeg = static_cast<int>(lon);
  const double lonMin = (lon - lonDeg) * 60.0;

  const QTime now = kvtClock::currentDateTimeUtc().time();
  // QString::asprintf formats in the C locale.
  const QByteArray body =
      QString::asprintf("GPGGA,%02d%02d%02d,%02d%07.4f,%c,%03d%07.4f,%c,1,05,1.00,+00100,M,10.000,M,,",
                        now.hour(), now.minute(), now.second(), latDeg, latMin, latHem, lonDeg,
                        lonMin, lonHem)
          .toLatin1();
  unsigned char checksum = 0;
  for (const char c : body) {
    checksum ^= static_cast<unsigned char>(c);
  }
  return '$' + body + '*' + QByteArray::number(checksum, 16).rightJustified(2, '0');
}

namespace {

// What became of a connection attempt that did not connect, as one line.
QString connectFailure(const QTcpSocket* socket) {
  switch (socket->error()) {
    case QAbstractSocket::ConnectionRefusedError:
      return QStringLiteral("Connect failed: connection refused\n");
    case QAbstractSocket::HostNotFoundError:
      return QStringLiteral("Connect failed: unknown host\n");
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::UnsupportedSocketOperationError:
    case QAbstractSocket::ProxyConnectionRefusedError:
      return QStringLiteral("Connect failed: ") + socket->errorString().toLower() + QLatin1Char('\n');
    default:
      return QStringLiteral("Connect timeout\n");  // still trying when the time was up
  }
}

// A tunnel through the proxy to hostPort (HTTP CONNECT); false with the reason in msg.
bool proxyTunnel(QTcpSocket* socket, const QByteArray& hostPort, int timeOut, QString& msg);
// The TLS handshake, the caster's certificate verified against the system's store and
// caFile; false with the reasons in msg.
bool startTls(QSslSocket* socket, const QString& host, const QString& caFile, int timeOut, QString& msg);

}  // namespace

QTcpSocket* kvtNtripRequest::open(const QUrl& mountPoint, QByteArray& latitude, QByteArray& longitude,
                                  QByteArray& nmea, int timeOut, QString& msg, int ntripVersion) {
  QString proxyHost;
  int proxyPort = 0;
  QString caFile;
  {
    kvtSettings settings;
    proxyHost = settings.value(QStringLiteral("proxyHost")).toString();
    proxyPort = settings.boundedInt(QStringLiteral("proxyPort"), 0, 0, 65535);
    caFile = settings.value(QStringLiteral("tlsCaFile")).toString();
  }
  expandEnvVar(caFile);

  // References to the environment or to credential files are resolved here, at each
  // connection, and the values live only in the request.
  QByteArray problem;
  QByteArray resolved;
  if (!kvtSecret::resolve(proxyHost.toUtf8(), resolved, problem)) {
    msg += QStringLiteral("Setting \"proxyHost\": ") + QString::fromUtf8(problem) + QLatin1Char('\n');
    return nullptr;
  }
  proxyHost = QString::fromUtf8(resolved);
  QByteArray user;
  QByteArray password;
  if (!kvtSecret::resolve(QByteArray::fromPercentEncoding(mountPoint.userName(QUrl::FullyEncoded).toLatin1()),
                          user, problem) ||
      !kvtSecret::resolve(QByteArray::fromPercentEncoding(mountPoint.password(QUrl::FullyEncoded).toLatin1()),
                          password, problem)) {
    msg += QStringLiteral("Credentials: ") + QString::fromUtf8(problem) + QLatin1Char('\n');
    return nullptr;
  }

  const bool tls = usesTls(mountPoint);
  // A URL without a port means the default of its scheme.
  const int port = mountPoint.port(tls ? 443 : 80);

  QSslSocket* sslSocket = tls ? new QSslSocket() : nullptr;
  QTcpSocket* socket = tls ? sslSocket : new QTcpSocket();
  socket->setProxy(QNetworkProxy::NoProxy);  // the proxy form below is ours; no Qt proxying
  socket->setReadBufferSize(socketReadBufferSize);
  if (proxyHost.isEmpty()) {
    socket->connectToHost(mountPoint.host(), static_cast<quint16>(port));
  } else {
    socket->connectToHost(proxyHost, static_cast<quint16>(proxyPort));
  }
  if (!kvtSocketWait::connected(socket, kvtClock::timeoutMs(timeOut))) {
    if (socket->error() == QAbstractSocket::SocketResourceError) {
      // Out of descriptors (or memory): this stream waits and tries again, the others go on.
      msg += QStringLiteral("No socket: ") + socket->errorString() + QLatin1Char('\n');
    }
    msg += connectFailure(socket);
    delete socket;
    return nullptr;
  }

  const QByteArray hostPort = mountPoint.host(QUrl::FullyEncoded).toLatin1() + ':' + QByteArray::number(port);
  if (tls) {
    if (!proxyHost.isEmpty() && !proxyTunnel(socket, hostPort, timeOut, msg)) {
      delete socket;
      return nullptr;
    }
    if (!startTls(sslSocket, mountPoint.host(), caFile, timeOut, msg)) {
      delete socket;
      return nullptr;
    }
  }

  QByteArray credentials = user + ':' + password;

  const QString path = mountPoint.path();
  QByteArray target;
  if (proxyHost.isEmpty() || tls) {
    // Sent encoded, so that no blank or control character in a path can split the line.
    // Through a tunnel the caster itself reads the request: the path form again.
    target = mountPoint.path(QUrl::FullyEncoded).toLatin1();
    if (!target.startsWith('/')) {
      target = "/";
    }
  } else {
    QUrl absolute;
    absolute.setScheme(QStringLiteral("http"));
    absolute.setHost(mountPoint.host());
    if (mountPoint.port() != -1) {
      absolute.setPort(mountPoint.port());
    }
    absolute.setPath(mountPoint.path(QUrl::FullyEncoded), QUrl::TolerantMode);
    target = absolute.toEncoded();
    if (ntripVersion == 2 && !target.endsWith('/') && mountPoint.path().isEmpty()) {
      target += '/';  // HTTP/1.1 asks for a path in the absolute form too
    }
  }

  const bool skeleton = path.contains(QLatin1String(".skl"));
  const bool gga = nmea == "yes" && path.length() >= 3 && !skeleton;
  QByteArray req;
  if (ntripVersion == 2 && !skeleton) {
    const bool defaultPort = mountPoint.port() == -1 || port == (tls ? 443 : 80);
    req = "GET " + target + " HTTP/1.1\r\nHost: " + mountPoint.host(QUrl::FullyEncoded).toLatin1();
    if (!defaultPort) {
      req += ':' + QByteArray::number(port);
    }
    req += "\r\nNtrip-Version: Ntrip/2.0\r\n"
           "User-Agent: NTRIP KVT 1.4\r\n"
           "Authorization: Basic " +
           credentials.toBase64() + "\r\n";
    if (gga) {
      req += "Ntrip-GGA: " + ggaSentence(latitude, longitude) + "\r\n";
    }
    req += "Connection: close\r\n\r\n";
  } else {
    req = "GET " + target +
          " HTTP/1.0\r\n"
          "User-Agent: NTRIP KVT 1.4\r\n"
          "Authorization: Basic " +
          credentials.toBase64() + "\r\n";
    if (path.indexOf(QLatin1String(".skl")) > 0) {
      req += "Host: " + mountPoint.host(QUrl::FullyEncoded).toLatin1() + "\r\n";
    }
    req += "\r\n";
    if (gga) {
      req += ggaSentence(latitude, longitude) + "\r\n";
    }
  }

  socket->write(req);
  // The credentials go no further than the socket.
  password.fill('\0');
  credentials.fill('\0');
  req.fill('\0');
  if (!kvtSocketWait::bytesWritten(socket, kvtClock::timeoutMs(timeOut))) {
    msg += QStringLiteral("Write timeout\n");
    delete socket;
    return nullptr;
  }
  return socket;
}

bool kvtNtripRequest::usesTls(const QUrl& url) {
  return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

namespace {

bool proxyTunnel(QTcpSocket* socket, const QByteArray& hostPort, int timeOut, QString& msg) {
  socket->write("CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
  if (!kvtSocketWait::bytesWritten(socket, kvtClock::timeoutMs(timeOut))) {
    msg += QStringLiteral("Write timeout\n");
    return false;
  }
  // The proxy's answer: a status line and a header block, all of it before a byte of the
  // handshake may be sent.
  kvtReplyReader reader(socket, kvtNtripRequest::answerLimits(timeOut));
  QByteArray status;
  QList<QByteArray> header;
  kvtReplyReader::Status got = reader.readLine(status);
  if (got == kvtReplyReader::Status::Ok) {
    got = reader.readHeaderBlock(header, kvtNtripRequest::maxAnswerHeaderLines);
  }
  if (got != kvtReplyReader::Status::Ok) {
    msg += QStringLiteral("Proxy answer: ") +
           QString::fromLatin1(reader.failed() ? reader.problem() : QByteArray("connection closed")) +
           QLatin1Char('\n');
    return false;
  }
  if (kvtHttpAnswer::statusCode(status) != 200) {
    msg += QStringLiteral("Proxy refused the tunnel: ") + QString::fromLatin1(kvtPrintable(status.trimmed())) +
           QLatin1Char('\n');
    return false;
  }
  return true;
}

bool startTls(QSslSocket* socket, const QString& host, const QString& caFile, int timeOut, QString& msg) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();  // the system's store
  if (!caFile.isEmpty()) {
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (extra.isEmpty()) {
      msg += QStringLiteral("TLS: no CA certificate in ") + caFile + QLatin1Char('\n');
      return false;
    }
    config.addCaCertificates(extra);
  }
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket->setSslConfiguration(config);
  socket->setPeerVerifyName(host);

  QStringList reasons;
  bool failed = false;
  QObject::connect(socket, &QSslSocket::sslErrors, socket, [&reasons, &failed](const QList<QSslError>& errors) {
    failed = true;
    for (const QSslError& e : errors) {
      if (!reasons.contains(e.errorString())) {
        reasons.append(e.errorString());
      }
    }
  });
  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                   [&reasons, &failed, socket](QAbstractSocket::SocketError e) {
    if (e == QAbstractSocket::SslHandshakeFailedError || e == QAbstractSocket::SslInternalError) {
      failed = true;
      if (!reasons.contains(socket->errorString())) {
        reasons.append(socket->errorString());
      }
    }
  });
  socket->startClientEncryption();
  const bool ok = kvtSocketWait::encrypted(socket, kvtClock::timeoutMs(timeOut), &failed);
  QObject::disconnect(socket, nullptr, socket, nullptr);
  if (!ok) {
    if (reasons.isEmpty()) {
      reasons.append(kvtSocketWait::stopRequested() ? QStringLiteral("stopped")
                                                    : socket->state() == QAbstractSocket::ConnectedState
                                                          ? QStringLiteral("handshake timeout")
                                                          : QStringLiteral("connection closed"));
    }
    msg += QStringLiteral("TLS failed: ") + reasons.join(QStringLiteral("; ")) + QLatin1Char('\n');
    return false;
  }
  return true;
}

}  // namespace
