#include "net/kvtgetthread.h"

#include "app/kvtclock.h"
#include "app/kvtsettings.h"
#include "app/kvtstats.h"
#include "app/kvtutils.h"
#include "decoders/RTCM2Decoder.h"
#include "decoders/RTCM3Decoder.h"
#include "decoders/RTIGSDecoder.h"
#include "decoders/kvtzerodecoder.h"
#include "net/kvthttp.h"
#include "net/kvtreplyreader.h"
#include "net/kvtsocketwait.h"
#include "net/kvtsourcetable.h"
#include "net/kvtthreaddispatcher.h"
#include "rinex/kvtrinex.h"
#include "rinex/kvtrinex3.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QHash>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <algorithm>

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

QByteArray kvtGetThread::ggaSentence(const QByteArray& latitude, const QByteArray& longitude) {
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

// Field 7 of the first source-table record of the given type whose field 1 is key;
// empty when there is none.
QByteArray sourceTableField7(const QStringList& lines, const char* type, const QByteArray& key) {
  for (const QString& line : lines) {
    if (!line.startsWith(QLatin1String(type))) {
      continue;
    }
    const QList<QByteArray> fields = line.toUtf8().split(';');
    if (fields.size() > 7 && fields.at(1) == key) {
      return fields.at(7);
    }
  }
  return QByteArray();
}

// How many entries before position iMount of the list have a URL with the given path.
// The paths of the list are parsed once per list, not once per thread: the threads of a
// long list are created one after another from the same list.
int equalNamesBefore(const QStringList& mountPoints, const QString& path, int iMount) {
  static QMutex indexMutex;
  static QStringList indexed;
  static QHash<QString, QList<int>> positions;  // path -> ascending entry positions
  QMutexLocker lock(&indexMutex);
  if (positions.isEmpty() || indexed != mountPoints) {
    indexed = mountPoints;
    positions.clear();
    for (int j = 0; j < mountPoints.size(); ++j) {
      const QString& entry = mountPoints.at(j);
      const qsizetype blank = entry.indexOf(QLatin1Char(' '));
      if (blank < 0) {
        continue;  // a single field
      }
      positions[QUrl(entry.left(blank)).path()].append(j);
    }
    if (positions.isEmpty()) {
      positions.insert(QString(), QList<int>());  // marks the list as indexed
    }
  }
  const auto it = positions.constFind(path);
  if (it == positions.constEnd()) {
    return 0;
  }
  return static_cast<int>(std::lower_bound(it->begin(), it->end(), iMount) - it->begin());
}

// Milliseconds on a monotonic clock shared by all stream start-ups.
qint64 startClockMs() {
  static const QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

// The time on that clock at which the next stream created may start. Streams created
// one right after another start spacingMs apart, the first at once; a creation more than
// a second after the one before begins a new sequence (streams started anew after a
// stop do not wait behind the turns of those stopped).
qint64 nextStartSlotMs(int spacingMs) {
  static QMutex slotMutex;
  static qint64 nextSlot = 0;
  static qint64 lastCreation = -1;
  QMutexLocker lock(&slotMutex);
  const qint64 now = startClockMs();
  if (lastCreation < 0 || now - lastCreation > 1000) {
    nextSlot = now;
  }
  lastCreation = now;
  const qint64 slot = qMax(now, nextSlot);
  nextSlot = slot + spacingMs;
  return slot;
}

// A caster's answer with a proxy's header block in front: far below this from any sound
// peer; within the request's time-out as a whole.
constexpr int maxAnswerHeaderLines = 100;
kvtReplyReader::Limits answerLimits(int timeOut) {
  return kvtReplyReader::Limits{64 * 1024, 16 * 1024, timeOut, timeOut};
}

// The most one connection may hold unread in memory: a peer that sends faster than the
// stream is decoded waits in the kernel, not in the process.
constexpr qint64 socketReadBufferSize = 1024 * 1024;

}  // namespace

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

// ---------------------------------------------------------------------------------------
// NTRIP request

QTcpSocket* kvtGetThread::request(const QUrl& mountPoint, QByteArray& latitude,
                                  QByteArray& longitude, QByteArray& nmea, int timeOut,
                                  QString& msg, int ntripVersion) {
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

  const QByteArray user = QByteArray::fromPercentEncoding(mountPoint.userName(QUrl::FullyEncoded).toLatin1());
  const QByteArray password =
      QByteArray::fromPercentEncoding(mountPoint.password(QUrl::FullyEncoded).toLatin1());
  const QByteArray credentials = user + ':' + password;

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
  if (!kvtSocketWait::bytesWritten(socket, kvtClock::timeoutMs(timeOut))) {
    msg += QStringLiteral("Write timeout\n");
    delete socket;
    return nullptr;
  }
  return socket;
}

bool kvtGetThread::usesTls(const QUrl& url) {
  return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

bool kvtGetThread::proxyTunnel(QTcpSocket* socket, const QByteArray& hostPort, int timeOut, QString& msg) {
  socket->write("CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
  if (!kvtSocketWait::bytesWritten(socket, kvtClock::timeoutMs(timeOut))) {
    msg += QStringLiteral("Write timeout\n");
    return false;
  }
  // The proxy's answer: a status line and a header block, all of it before a byte of the
  // handshake may be sent.
  kvtReplyReader reader(socket, answerLimits(timeOut));
  QByteArray status;
  QList<QByteArray> header;
  kvtReplyReader::Status got = reader.readLine(status);
  if (got == kvtReplyReader::Status::Ok) {
    got = reader.readHeaderBlock(header, maxAnswerHeaderLines);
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

bool kvtGetThread::startTls(QSslSocket* socket, const QString& host, const QString& caFile, int timeOut,
                            QString& msg) {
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

// ---------------------------------------------------------------------------------------
// Retrieval thread

kvtGetThread::kvtGetThread(const QUrl& mountPoint, const QByteArray& format,
                           const QByteArray& latitude, const QByteArray& longitude,
                           const QByteArray& nmea, int iMount, int ntripVersion)
    : mountPoint(mountPoint),
      format(format),
      latitude(latitude),
      longitude(longitude),
      nmea(nmea),
      iMount(iMount),
      ntripVersion(ntripVersion == 2 ? 2 : 1) {
  qRegisterMetaType<Observation*>("Observation*");
  qRegisterMetaType<QList<Observation*>>("QList<Observation*>");

  // The name appears in log lines, output records, RINEX headers and file names: control
  // characters of a mountpoint are shown as escapes there. The source-table look-up keeps
  // the name as it stands.
  staIDOrig = mountPoint.path().mid(1).toLatin1();
  staID_ = kvtPrintable(staIDOrig);

  kvtSettings settings;
  const int equalNames = equalNamesBefore(
      settings.value(QStringLiteral("mountPoints")).toStringList(), mountPoint.path(), iMount);
  if (equalNames > 0) {
    staID_.chop(1);
    staID_ += QByteArray::number(equalNames);
  }

  samplingRate = settings.boundedInt(QStringLiteral("rnxSampl"), 0, 0, 86400);
  ggaInterval = settings.boundedInt(QStringLiteral("ggaInterval"), 0, 0, 86400);

  if (!settings.expandedPath(QStringLiteral("rnxPath"), "no RINEX or raw files").isEmpty()) {
    if (settings.boundedInt(QStringLiteral("rnxVersion"), 2, 2, 3) == 3) {
      rnx3 = new kvtRinex3(staID_, mountPoint, format, latitude, longitude, nmea);
    } else {
      rnx = new kvtRinex(staID_, mountPoint, format, latitude, longitude, nmea);
    }
  }

  // Streams created one after another start at least 100 ms apart. The thread waits for
  // its turn itself, so that the creator (the main thread, whose event loop releases the
  // epochs) never sleeps.
  startAtMs = nextStartSlotMs(qMax(kvtClock::delayMs(100), 0));

  // A dispatcher without a descriptor of its own (see kvtThreadDispatcher). The thread
  // deletes it when it finishes; one that never ran leaves it to the destructor.
  ownDispatcher = new kvtThreadDispatcher;
  setEventDispatcher(ownDispatcher);

  counters = kvtStats::addStream(staID_);
}

kvtGetThread::~kvtGetThread() {
  kvtStats::removeStream(counters);
  stop();
  wait();
  if (!ran.load()) {
    delete ownDispatcher;
  }
  delete socket;
  if (decoder != nullptr) {
    // Records left behind by a decoder that threw were never handed over.
    qDeleteAll(decoder->obsList);
    decoder->obsList.clear();
    qDeleteAll(decoder->satObsList);
    decoder->satObsList.clear();
  }
  delete decoder;
  delete rnx;
  delete rnx3;
}

void kvtGetThread::stop() {
  stopping.store(true);
  requestInterruption();
  QMutexLocker lock(&wakeMutex);
  if (dispatcher != nullptr) {
    dispatcher->wakeUp();
  }
}

void kvtGetThread::finishOutputs() {
  if (isRunning()) {
    return;  // the writer belongs to the running thread
  }
  if (rnx != nullptr) {
    rnx->finish();
  }
  if (rnx3 != nullptr) {
    rnx3->finish();
  }
}

int kvtGetThread::initRun() {
  lastConnectMs = nowMs();
  QString msg;
  chunked = false;
  chunks.reset();
  socket = request(mountPoint, latitude, longitude, nmea, timeOut, msg, ntripVersion);
  if (socket == nullptr) {
    if (msg.startsWith(QLatin1String("No socket: "))) {
      emit newMessage(staID_ + ": " + msg.section(QLatin1Char('\n'), 0, 0).toLatin1());
    } else if (!kvtSocketWait::stopRequested()) {
      // A certificate refused or a proxy tunnel refused: say why.
      const int tlsAt = msg.indexOf(QLatin1String("TLS"));
      const int at = tlsAt >= 0 ? tlsAt : msg.indexOf(QLatin1String("Proxy"));
      if (at >= 0) {
        emit newMessage(staID_ + ": " + kvtPrintable(msg.mid(at).trimmed().toLatin1()));
      } else {
        // Why, and to where: the caster, or the proxy in between.
        QString target = mountPoint.host() + QLatin1Char(':') + QString::number(mountPoint.port(80));
        const kvtSettings settings;
        const QString proxyHost = settings.value(QStringLiteral("proxyHost")).toString();
        if (!proxyHost.isEmpty()) {
          target = QStringLiteral("proxy ") + proxyHost + QLatin1Char(':') +
                   settings.value(QStringLiteral("proxyPort")).toString();
        }
        for (const QString& line : msg.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
          emit newMessage(staID_ + ": " + kvtPrintable(line.toLatin1()) + " (" +
                          kvtPrintable(target.toLatin1()) + ")");
        }
      }
    }
    return -1;
  }
  ggaClock.start();
  ++connectionNo;

  // The answer line and the header blocks: a few hundred bytes from a sound peer.
  kvtReplyReader reader(socket, answerLimits(timeOut));
  QByteArray answer;
  kvtReplyReader::Status got = reader.readLine(answer);
  // An HTTP status line: the caster's own answer (NTRIP 2, or a caster answering NTRIP 1
  // in HTTP form), or a proxy's in front of the caster's answer. After a 200 its header
  // block is read whole; the answer is a stream when it says so (gnss/data, or any 200 to
  // NTRIP 2), otherwise the line behind the block answers, as behind a proxy. A second
  // status line there is the caster's, behind the proxy's. Other codes are judged by their
  // status line.
  bool httpStream = false;
  bool tableAnswer = false;
  QByteArray unreadable;  // a coding of the stream's body that cannot be read
  for (int level = 0; level < 2 && got == kvtReplyReader::Status::Ok && !answer.contains("ICY 200 OK") &&
                      !answer.startsWith("SOURCETABLE 200 OK");
       ++level) {
    const int code = kvtHttpAnswer::statusCode(answer);
    if ((code == 0 && !(level == 0 && answer.contains("200 OK"))) || (code != 0 && code != 200)) {
      break;
    }
    QList<QByteArray> header;
    got = reader.readHeaderBlock(header, maxAnswerHeaderLines);
    if (got != kvtReplyReader::Status::Ok) {
      break;
    }
    kvtHttpAnswer http;
    http.status = code;
    for (const QByteArray& h : header) {
      http.addHeaderLine(h);
    }
    if (code == 200 && http.isSourceTable()) {
      tableAnswer = true;
      break;
    }
    if (code == 200 && (ntripVersion == 2 || http.isGnssData())) {
      httpStream = true;
      chunked = http.chunked;
      unreadable = http.unreadableCoding();
      break;
    }
    got = reader.readLine(answer);
  }
  switch (got) {
    case kvtReplyReader::Status::Ok:
      break;
    case kvtReplyReader::Status::Stopped:
      return -1;
    case kvtReplyReader::Status::TooLong:
    case kvtReplyReader::Status::TooLarge:
      emit newMessage(staID_ + ": Wrong Caster Response: " + reader.problem() + ":\n" +
                      kvtPrintable(socket->read(80)));
      return -1;
    case kvtReplyReader::Status::Timeout:
      emit newMessage(staID_ + ": Response Timeout");
      return -1;
    case kvtReplyReader::Status::Closed:
      emit newMessage(staID_ + ": Caster closed the connection without an answer");
      return -1;
  }

  if (!httpStream && (answer.contains("Unauthorized") || kvtHttpAnswer::statusCode(answer) == 401)) {
    QStringList lines;
    QByteArray problem;
    const bool tls = usesTls(mountPoint);
    kvtSourceTable::getFullTable(mountPoint.host(), mountPoint.port(tls ? 443 : 80), lines, true, &problem, tls,
                                 ntripVersion);
    if (!problem.isEmpty()) {
      emit newMessage(staID_ + ": Source table: " + problem);
    }
    // The stream's network (STR field 7), then that network's registration address (NET
    // field 7).
    const QByteArray network = sourceTableField7(lines, "STR", staIDOrig);
    const QByteArray web = sourceTableField7(lines, "NET", network);
    // One line: where to register, when the caster's table names a place.
    QByteArray advice = " - Adjust User-ID and Password";
    if (!web.trimmed().isEmpty()) {
      advice += ", register at " + kvtPrintable(web.trimmed());
    }
    emit newMessage(staID_ + ": Caster Response: " + kvtPrintable(answer.trimmed()) + advice);
    return 1;
  }

  if (tableAnswer || answer.startsWith("SOURCETABLE 200 OK")) {
    // The caster's way of saying that it has no such mountpoint.
    emit newMessage(staID_ + ": Wrong Caster Response: mountpoint not in the caster's source table");
    return -1;
  }

  if (!httpStream && !answer.startsWith("ICY 200 OK")) {
    emit newMessage(staID_ + ": Wrong Caster Response:\n" + kvtPrintable(answer));
    return -1;
  }

  if (!unreadable.isEmpty()) {
    // No decoder could make anything of compressed bytes: refused, not taken as a stream.
    emit newMessage(staID_ + ": Wrong Caster Response: the stream comes in " + unreadable +
                    ", which KVT cannot read");
    return -1;
  }

  if (decoder == nullptr) {
    if (format.contains("RTCM_2")) {
      emit newMessage(staID_ + ": Get Data in RTCM 2.x format");
      decoder = new RTCM2Decoder();
    } else if (format.contains("RTCM_3")) {
      emit newMessage(staID_ + ": Get Data in RTCM 3.0 format");
      decoder = new RTCM3Decoder();
    } else if (format.contains("RTIGS")) {
      emit newMessage(staID_ + ": Get Data in RTIGS format");
      decoder = new RTIGSDecoder();
    } else if (format.contains("SP3") || format.contains("ZERO")) {
      emit newMessage(staID_ + ": Get Data in original format");
      decoder = new kvtZeroDecoder(QString::fromLatin1(staID_));
    } else {
      emit newMessage(staID_ + ": Unknown data format " + kvtPrintable(format));
      formatUnknown = true;  // no later connection can change that: the stream ends
      return 1;
    }
    // The RINEX 2.11 writer takes its loss-of-lock indicators from them.
    decoder->setFullObservations(rnx3 != nullptr || rnx != nullptr);
    passThrough = dynamic_cast<kvtZeroDecoder*>(decoder) != nullptr;
  }
  acceptedMs = nowMs();
  lastDataMs = -1;
  counters->up.store(true, std::memory_order_relaxed);
  return 0;
}

bool kvtGetThread::sendsGga() const {
  return nmea == "yes" && mountPoint.path().length() >= 3;
}

bool kvtGetThread::decodeBlock(const char* data, qint64 size) {
  if (!chunked) {
    decoder->Decode(const_cast<char*>(data), static_cast<int>(size));
    if (passThrough) {
      decodedUnits += size;
    }
    return true;
  }
  payload.resize(0);
  const kvtChunkDecoder::Status status = chunks.feed(data, size, payload);
  if (!payload.isEmpty()) {
    decoder->Decode(payload.data(), static_cast<int>(payload.size()));
    if (passThrough) {
      decodedUnits += payload.size();
    }
  }
  if (status == kvtChunkDecoder::Status::Error) {
    emit newMessage(staID_ + ": Broken chunked transfer coding (" + chunks.errorText() + "), reconnecting");
    return false;
  }
  if (status == kvtChunkDecoder::Status::Done) {
    // The final chunk ends the stream as a closed connection does.
    emit newMessage(staID_ + ": Socket not connected, reconnecting");
    return false;
  }
  return true;
}

void kvtGetThread::tryReconnect() {
  counters->up.store(false, std::memory_order_relaxed);
  counters->reconnects.fetch_add(1, std::memory_order_relaxed);
  if (downSinceMs < 0 && delivered()) {
    downSinceMs = nowMs();  // it delivered before: its return is said
  }
  if (rnx != nullptr) {
    rnx->setReconnectFlag(true);
  }
  if (rnx3 != nullptr) {
    rnx3->setReconnectFlag(true);
  }
  // Only a connection that carried data for a while starts the pauses afresh; one that a
  // caster accepts and drops at once meets pauses that grow as after any failure.
  if (acceptedMs >= 0 && lastDataMs - acceptedMs >= goodConnectionMs) {
    nextSleep = 1;
  }
  acceptedMs = -1;
  for (;;) {
    delete socket;
    socket = nullptr;
    if (!kvtSocketWait::pause(kvtClock::pauseMs(connectPause()))) {
      return;
    }
    const int r = initRun();
    if (formatUnknown || kvtSocketWait::stopRequested()) {
      return;
    }
    nextSleep = qMin(nextSleep * 2, 256) + std::rand() % 6;
    if (r == 0) {
      break;
    }
  }
}

int kvtGetThread::connectPause() const {
  if (lastConnectMs < 0) {
    return nextSleep;
  }
  const qint64 since = nowMs() - lastConnectMs;
  if (since >= minConnectSpacingMs) {
    return nextSleep;
  }
  // A clock set back counts as a connection just made.
  const qint64 leftMs = since < 0 ? minConnectSpacingMs : minConnectSpacingMs - since;
  return qMax(nextSleep, static_cast<int>((leftMs + 999) / 1000));
}

qint64 kvtGetThread::nowMs() {
  return kvtClock::currentMSecsSinceEpoch();
}

bool kvtGetThread::epochIsPlausible(const Observation* obs, int week, double sec) {
  return epochIsPlausible(obs->GPSWeek, obs->GPSWeeks, week, sec);
}

bool kvtGetThread::epochIsPlausible(int obsWeek, double obsSec, int week, double sec) {
  if (obsWeek > week) {
    week += 1;
    sec -= 604800.0;
  }
  if (obsWeek < week) {
    week -= 1;
    sec += 604800.0;
  }
  return obsWeek == week && std::fabs(sec - obsSec) <= 600.0;
}

quint16& kvtEpochCounts::operator[](long epoch) {
  const auto e = static_cast<unsigned long>(epoch);
  std::unique_ptr<Slot[]>& page = pages[(e >> pageBits) & ((1UL << (slotBits - pageBits)) - 1)];
  if (page == nullptr) {
    page.reset(new Slot[size_t{1} << pageBits]());
  }
  Slot& slot = page[e & ((1UL << pageBits) - 1)];
  const auto tag = static_cast<quint16>(e >> slotBits);
  if (slot.tag != tag) {
    slot.tag = tag;
    slot.count = 0;
  }
  return slot.count;
}

int kvtEpochCounts::value(long epoch) const {
  const auto e = static_cast<unsigned long>(epoch);
  const std::unique_ptr<Slot[]>& page = pages[(e >> pageBits) & ((1UL << (slotBits - pageBits)) - 1)];
  if (page == nullptr) {
    return 0;
  }
  const Slot& slot = page[e & ((1UL << pageBits) - 1)];
  return slot.tag == static_cast<quint16>(e >> slotBits) ? slot.count : 0;
}

bool kvtGetThread::withinEpochLimit(const Observation* obs) {
  return withinEpochLimit(recordsPerEpoch, obs->wholeSecondEpoch(), true);
}

bool kvtGetThread::withinEpochLimit(kvtEpochCounts& counts, long epoch, bool say) {
  quint16& count = counts[epoch];
  if (count < maxRecordsPerEpoch) {
    ++count;
    return true;
  }
  if (count == maxRecordsPerEpoch) {
    ++count;  // said once per epoch
    if (say) {
      emit newMessage(staID_ + ": more than " + QByteArray::number(maxRecordsPerEpoch) +
                      " records of epoch " + QByteArray::number(qlonglong(epoch % 604800)) +
                      ", further ones left out");
    }
  }
  return false;
}

void kvtGetThread::sayUndecodable() {
  emit newMessage(staID_ + ": no decodable data for " + QByteArray::number(timeOut / 1000) + " s, reconnecting");
}

bool kvtGetThread::delivered() const {
  return counters->records.load(std::memory_order_relaxed) > 0 || (passThrough && decodedUnits > 0);
}

void kvtGetThread::handleObservations() {
  for (const QByteArray& line : std::as_const(decoder->messages)) {
    emit newMessage(staID_ + ": " + line);
  }
  decoder->messages.clear();
  if (decoder->obsList.isEmpty() && decoder->satObsList.isEmpty()) {
    return;
  }
  // Records that fail the checks below were decoded all the same: the stream is no noise,
  // and what is wrong with them is said.
  decodedUnits += decoder->obsList.size() + decoder->satObsList.size();
  if (decoder->stationInfo() != nullptr) {
    if (rnx3 != nullptr) rnx3->setStation(*decoder->stationInfo());
    if (rnx != nullptr) rnx->setStation(*decoder->stationInfo());
  }
  if (rnx != nullptr) rnx->beginBlock(decoder->satObsList);
  const bool withRecords = !decoder->obsList.isEmpty();
  // The records of one block travel together: one signal, one queued event.
  QList<Observation*> passed;
  passed.reserve(decoder->obsList.size());
  int week = 0;
  double sec = 0.0;
  currentGPSWeeks(week, sec);
  for (Observation* obs : std::as_const(decoder->obsList)) {
    if (!epochIsPlausible(obs, week, sec)) {
      emit newMessage(staID_ + ": Wrong observation epoch");
      delete obs;
      continue;
    }
    if (!withinEpochLimit(obs)) {
      delete obs;
      continue;
    }
    if (rnx != nullptr) {
      const long iSec = static_cast<long>(std::floor(obs->GPSWeeks + 0.5));
      if (samplingRate == 0 || iSec % samplingRate == 0) {
        rnx->deepCopy(obs);
      }
      rnx->dumpEpoch(obs->GPSWeek, obs->GPSWeeks);
    }
    passed.append(obs);
  }
  decoder->obsList.clear();
  if (rnx != nullptr) rnx->endBlock();
  // Full observations pass the checks of the records: the RINEX 3 file holds the epochs the
  // 2.11 file would. The records of the same epochs have said what is left out; a stream of
  // full observations only (systems the records do not hold) says it here.
  bool saidWrongEpoch = withRecords;
  for (kvtSatObs* full : std::as_const(decoder->satObsList)) {
    const long iSec = static_cast<long>(std::floor(full->GPSWeeks + 0.5));
    if (rnx3 == nullptr || (samplingRate != 0 && iSec % samplingRate != 0)) {
      delete full;
      continue;
    }
    if (!epochIsPlausible(full->GPSWeek, full->GPSWeeks, week, sec)) {
      if (!saidWrongEpoch) emit newMessage(staID_ + ": Wrong observation epoch");
      saidWrongEpoch = true;
      delete full;
      continue;
    }
    const long epoch = long(full->GPSWeek) * 604800L + iSec;
    const bool recordsSaid = recordsPerEpoch.value(epoch) > maxRecordsPerEpoch;
    if (!withinEpochLimit(fullPerEpoch, epoch, !recordsSaid)) {
      delete full;
      continue;
    }
    rnx3->add(full);
  }
  decoder->satObsList.clear();
  if (!passed.isEmpty()) {
    // Back once records go on again: bytes alone, or records that all fail their checks,
    // are no return.
    sayBack();
    const Observation* last = passed.constLast();
    counters->records.fetch_add(passed.size(), std::memory_order_relaxed);
    counters->lastEpoch.store(double(last->GPSWeek) * 604800.0 + last->GPSWeeks, std::memory_order_relaxed);
    counters->lastRecordMs.store(nowMs(), std::memory_order_relaxed);
    if (bytesWatched.load(std::memory_order_relaxed)) {
      emit newBytes(staID_, 120.0 * static_cast<double>(passed.size()));
    }
    emit newObs(staID_, passed);
  }
}

void kvtGetThread::connectNotify(const QMetaMethod& signal) {
  if (signal == QMetaMethod::fromSignal(&kvtGetThread::newBytes)) {
    bytesWatched.store(true, std::memory_order_relaxed);  // stays: an emission too many is harmless
  }
  QThread::connectNotify(signal);
}

bool kvtGetThread::received(const char* data, qint64 size) {
  counters->bytes.fetch_add(size, std::memory_order_relaxed);
  const qint64 decodedBefore = decodedUnits;
  const bool going = decodeBlock(data, size);
  if (passThrough && decodedUnits != decodedBefore) {
    sayBack();  // raw bytes are what such a stream delivers
  }
  handleObservations();
  if (decodedUnits != decodedBefore) {
    lastDataMs = nowMs();
  }
  return going;
}

void kvtGetThread::sayBack() {
  if (downSinceMs < 0) {
    return;
  }
  const qint64 down = qMax<qint64>(0, (nowMs() - downSinceMs + 500) / 1000);
  emit newMessage(staID_ + ": Back after reconnecting, down for " + QByteArray::number(down) + " s");
  downSinceMs = -1;
}

bool kvtGetThread::readInPool() {
  // TLS is read by Qt's socket; a request still being written needs its notifier.
  if (socket == nullptr || qobject_cast<QSslSocket*>(socket) != nullptr ||
      socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > 0 ||
      socket->socketDescriptor() < 0) {
    return false;
  }
  // What came behind the answer and is buffered in the socket already is the stream's
  // first block. The pool reads the descriptor itself from here on; the socket keeps it
  // (and closes it when deleted) but is not read again.
  if (socket->bytesAvailable() > 0) {
    block.resize(static_cast<int>(socket->bytesAvailable()));
    const qint64 n = socket->read(block.data(), block.size());
    if (n > 0 && !received(block.data(), n)) {
      return true;
    }
  }
  const qint64 now = kvtReaderPool::nowMs();
  poolTimeoutMs = kvtClock::timeoutMs(timeOut);
  poolDataDueMs = now + poolTimeoutMs;
  poolDecodeDueMs = now + poolTimeoutMs;
  poolDecodedSeen = decodedUnits;
  poolGgaDueMs = LLONG_MAX;
  if (ggaInterval > 0 && sendsGga()) {
    poolGgaDueMs = now + qMax<qint64>(ggaInterval * 1000LL - ggaClock.elapsed(), 0);
  }
  ggaUnsent.clear();
  pooledFd = static_cast<int>(socket->socketDescriptor());
  handedBack.store(false);
  if (!kvtReaderPool::add(this, pooledFd)) {
    return false;
  }
  // Nothing to watch here but the hand-back and a stop: the socket's notifiers stay out
  // of the wait.
  QAbstractEventDispatcher* own = QThread::currentThread()->eventDispatcher();
  while (!handedBack.load(std::memory_order_acquire) && !kvtSocketWait::stopRequested()) {
    own->processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeSocketNotifiers |
                       QEventLoop::ExcludeUserInputEvents);
  }
  // After this no pool thread touches the stream: what it did is seen here.
  kvtReaderPool::remove(this);
  return true;
}

bool kvtGetThread::poolReceived(const char* data, qint64 size, qint64 now) {
  poolDataDueMs = now + poolTimeoutMs;
  bool going = false;
  try {
    going = received(data, size);
  } catch (const char* text) {
    emit newMessage(staID_ + text);
    return false;
  }
  if (decodedUnits != poolDecodedSeen) {
    poolDecodedSeen = decodedUnits;
    poolDecodeDueMs = now + poolTimeoutMs;
  }
  return going;
}

void kvtGetThread::poolClosed() {
  emit newMessage(staID_ + ": Socket not connected, reconnecting");
}

bool kvtGetThread::poolDue(qint64 now) {
  if (poolGgaDueMs <= now) {
    sendGgaInPool();
    poolGgaDueMs = now + ggaInterval * 1000LL;
  }
  if (poolDataDueMs <= now) {
    emit newMessage(staID_ + ": Data Timeout, reconnecting");
    return false;
  }
  if (poolDecodeDueMs <= now) {
    sayUndecodable();
    return false;
  }
  return true;
}

qint64 kvtGetThread::poolDueMs() const {
  return qMin(qMin(poolDataDueMs, poolDecodeDueMs), poolGgaDueMs);
}

bool kvtGetThread::poolStopRequested() const {
  return stopping.load(std::memory_order_relaxed);
}

void kvtGetThread::poolHandedBack() {
  QMutexLocker lock(&wakeMutex);
  handedBack.store(true, std::memory_order_release);
  if (dispatcher != nullptr) {
    dispatcher->wakeUp();
  }
}

void kvtGetThread::sendGgaInPool() {
  // A line the socket did not take whole goes first; a peer that takes none for long
  // gets no more than a few lines queued.
  if (ggaUnsent.size() < 4096) {
    ggaUnsent += ggaSentence(latitude, longitude) + "\r\n";
  }
  const qint64 sent = kvtReaderPool::sendNow(pooledFd, ggaUnsent.constData(), ggaUnsent.size());
  ggaUnsent.remove(0, sent);
}

void kvtGetThread::run() {
  ran.store(true);
  {
    QMutexLocker lock(&wakeMutex);
    dispatcher = QThread::currentThread()->eventDispatcher();
  }
  if (stopping.load()) {
    requestInterruption();  // a stop that came before start
  }
  const qint64 untilStart = startAtMs - startClockMs();
  if (untilStart > 0 && !kvtSocketWait::pause(static_cast<int>(untilStart))) {
    QMutexLocker lock(&wakeMutex);
    dispatcher = nullptr;
    return;
  }

  const int r = initRun();
  if (r == 1) {
    emit error(staID_);
  } else {
    if (r == -1 && !kvtSocketWait::stopRequested()) {
      emit newMessage(staID_ + ": initRun failed, reconnecting");
      tryReconnect();
    }
    // Bytes, and decodable data among them, each within the data time-out.
    QDeadlineTimer dataDeadline(kvtClock::timeoutMs(timeOut));
    QDeadlineTimer decodeDeadline(kvtClock::timeoutMs(timeOut));
    qint64 decodedSeen = decodedUnits;
    int armedFor = connectionNo;  // the connection the data deadlines belong to
    int pooledFor = 0;            // the connection last offered to the reader pool
    while (!formatUnknown && !kvtSocketWait::stopRequested()) {
      try {
        if (socket == nullptr ||
            (socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)) {
          emit newMessage(staID_ + ": Socket not connected, reconnecting");
          tryReconnect();
          continue;
        }
        if (connectionNo != armedFor) {
          dataDeadline.setRemainingTime(kvtClock::timeoutMs(timeOut));
          decodeDeadline.setRemainingTime(kvtClock::timeoutMs(timeOut));
          decodedSeen = decodedUnits;
          armedFor = connectionNo;
        }
        if (connectionNo != pooledFor) {
          pooledFor = connectionNo;  // one try per connection
          if (readInPool()) {
            if (!kvtSocketWait::stopRequested()) {
              tryReconnect();
            }
            continue;
          }
        }
        // Wake for the next GGA line when one is due before the data deadline.
        qint64 waitMs = qMax<qint64>(qMin(dataDeadline.remainingTime(), decodeDeadline.remainingTime()), 0);
        const bool repeatGga = ggaInterval > 0 && sendsGga();
        if (repeatGga) {
          waitMs = qMin(waitMs, qMax<qint64>(ggaInterval * 1000LL - ggaClock.elapsed(), 0));
        }
        if (!kvtSocketWait::readable(socket, static_cast<int>(waitMs))) {
          if (kvtSocketWait::stopRequested()) {
            break;
          }
          if (socket->state() != QAbstractSocket::ConnectedState) {
            emit newMessage(staID_ + ": Socket not connected, reconnecting");
            tryReconnect();
            continue;
          }
          if (repeatGga && ggaClock.elapsed() >= ggaInterval * 1000LL) {
            socket->write(ggaSentence(latitude, longitude) + "\r\n");
            ggaClock.start();
          }
          if (dataDeadline.hasExpired()) {
            emit newMessage(staID_ + ": Data Timeout, reconnecting");
            tryReconnect();
          } else if (decodeDeadline.hasExpired()) {
            sayUndecodable();
            tryReconnect();
          }
          continue;
        }
        block.resize(static_cast<int>(socket->bytesAvailable()));
        const qint64 n = socket->read(block.data(), block.size());
        dataDeadline.setRemainingTime(kvtClock::timeoutMs(timeOut));
        bool going = true;
        if (n > 0) {
          going = received(block.data(), n);
        } else {
          handleObservations();
        }
        if (repeatGga && ggaClock.elapsed() >= ggaInterval * 1000LL) {
          socket->write(ggaSentence(latitude, longitude) + "\r\n");
          ggaClock.start();
        }
        if (decodedUnits != decodedSeen) {
          decodedSeen = decodedUnits;
          decodeDeadline.setRemainingTime(kvtClock::timeoutMs(timeOut));
        }
        if (!going) {
          tryReconnect();
        } else if (decodeDeadline.hasExpired()) {
          sayUndecodable();
          tryReconnect();
        }
      } catch (const char* text) {
        emit newMessage(staID_ + text);
        tryReconnect();
      }
    }
    if (formatUnknown) {
      emit error(staID_);  // after a failed first attempt, as on a first attempt that connects
    }
  }

  delete socket;
  socket = nullptr;
  QMutexLocker lock(&wakeMutex);
  dispatcher = nullptr;
}
