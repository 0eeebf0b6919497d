#include "stream/kvtsourcetable.h"

#include "core/kvtutils.h"
#include "stream/kvtchunked.h"
#include "stream/kvtntriprequest.h"
#include "stream/kvthttp.h"
#include "stream/kvtreplyreader.h"
#include "stream/kvtsocketwait.h"
#include "core/kvtwait.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QHash>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QWaitCondition>

#include <memory>

namespace {

constexpr int tableTimeOut = 10000;      // ms, the connection and every wait for data
constexpr int tableDeadline = 60000;     // ms, the whole table
constexpr int maxProxyHeaderLines = 100;

struct Cached {
  QStringList lines;
  qint64 bytes = 0;
};

// Everything below is guarded by the one short lock; no caller holds it while it reads.
struct Cache {
  QMutex mutex;
  QWaitCondition fetched;  // a fetch in flight has ended
  QMap<QString, Cached> tables;  // by cacheKey(): scheme, host and port of the caster
  QList<QString> order;    // keys, oldest entry first
  qint64 bytes = 0;
  QHash<QString, int> inFlight;  // casters whose table is being read, by number of readers
};

Cache& cache() {
  static Cache c;
  return c;
}

qint64 sizeOf(const QStringList& lines) {
  qint64 n = 0;
  for (const QString& line : lines) {
    n += line.size();
  }
  return n;
}

// Under the lock.
void store(Cache& c, const QString& key, const QStringList& lines) {
  if (c.tables.contains(key)) {
    c.bytes -= c.tables.value(key).bytes;
    c.tables.remove(key);
    c.order.removeAll(key);
  }
  const qint64 bytes = sizeOf(lines);
  while (!c.order.isEmpty() && c.bytes + bytes > kvtSourceTable::maxCacheBytes) {
    const QString oldest = c.order.takeFirst();
    c.bytes -= c.tables.value(oldest).bytes;
    c.tables.remove(oldest);
  }
  c.tables.insert(key, Cached{lines, bytes});
  c.order.append(key);
  c.bytes += bytes;
}

// Reads the body of an answer in HTTP form line by line: through the chunk decoder when
// it is chunked, no further than its Content-Length when it has one. Returns what was
// wrong (empty if nothing).
QByteArray readHttpBody(kvtReplyReader& reader, const kvtHttpAnswer& http, QStringList& lines) {
  kvtChunkDecoder chunks;
  QByteArray body;  // received, not yet split into lines
  QByteArray raw;
  qint64 taken = 0;  // body bytes read so far
  bool ended = false;
  for (;;) {
    qsizetype eol;
    while ((eol = body.indexOf('\n')) >= 0) {
      const QByteArray line = body.left(eol + 1);
      body.remove(0, eol + 1);
      lines.append(QString::fromUtf8(line));
      if (line.startsWith("ENDSOURCETABLE")) {
        return QByteArray();
      }
    }
    qint64 max = 64 * 1024;
    if (http.contentLength >= 0 && !http.chunked) {
      max = qMin(max, http.contentLength - taken);
      ended = ended || max <= 0;
    }
    if (ended) {
      break;
    }
    if (reader.read(raw, max) != kvtReplyReader::Status::Ok) {
      break;
    }
    taken += raw.size();
    if (http.chunked) {
      const kvtChunkDecoder::Status status = chunks.feed(raw.constData(), raw.size(), body);
      if (status == kvtChunkDecoder::Status::Error) {
        return QByteArray("broken chunked transfer coding: ") + chunks.errorText();
      }
      ended = status == kvtChunkDecoder::Status::Done;
    } else {
      body += raw;
    }
  }
  if (!body.isEmpty()) {
    lines.append(QString::fromUtf8(body));  // a last line without its line end
  }
  return reader.failed() ? reader.problem() : QByteArray();
}

// Reads the answer to a table request into lines; returns what was wrong (empty if nothing).
QByteArray readTable(QTcpSocket* socket, QStringList& lines, int ntripVersion) {
  kvtReplyReader reader(socket, kvtReplyReader::Limits{kvtSourceTable::maxTableBytes, 64 * 1024,
                                                       tableDeadline, tableTimeOut});
  QByteArray raw;
  kvtReplyReader::Status got = reader.readLine(raw);
  // An HTTP status line: the caster's own answer in HTTP form (NTRIP 2, or a table of type
  // gnss/sourcetable), kept with its header; or that of a proxy in front of the caster,
  // whose header block is skipped. A second one is the caster's behind the proxy's.
  for (int level = 0; level < 2 && got == kvtReplyReader::Status::Ok && raw.startsWith("HTTP/") &&
                      (raw.contains("200 OK") || kvtHttpAnswer::statusCode(raw) == 200);
       ++level) {
    QList<QByteArray> header;
    got = reader.readHeaderBlock(header, maxProxyHeaderLines);
    if (got != kvtReplyReader::Status::Ok) {
      break;
    }
    kvtHttpAnswer http;
    http.status = 200;
    for (const QByteArray& h : header) {
      http.addHeaderLine(h);
    }
    if (http.isSourceTable() || ntripVersion == 2) {
      lines.append(QString::fromUtf8(raw));
      for (const QByteArray& h : header) {
        lines.append(QString::fromUtf8(h));
      }
      if (!http.unreadableCoding().isEmpty()) {
        return "the table comes in " + http.unreadableCoding() + ", which KVT cannot read";
      }
      return readHttpBody(reader, http, lines);
    }
    got = reader.readLine(raw);
  }
  bool first = true;
  for (;;) {
    if (got == kvtReplyReader::Status::Ok ||
        (got == kvtReplyReader::Status::Closed && !raw.isEmpty())) {
      // A last line without its line end still counts.
      const QString line = QString::fromUtf8(raw);
      lines.append(line);
      if (first) {
        first = false;
        // Anything but a table (an error status, a stream) ends the read at once.
        if (!line.startsWith(QLatin1String("SOURCETABLE 200 OK"))) {
          if (line.startsWith(QLatin1String("ICY 200 OK"))) {
            return "answered with ICY 200 OK, not a source table";
          }
          return QByteArray();
        }
      } else if (line.startsWith(QLatin1String("ENDSOURCETABLE"))) {
        return QByteArray();
      }
    }
    if (got != kvtReplyReader::Status::Ok) {
      break;
    }
    got = reader.readLine(raw);
  }
  if (reader.failed()) {
    return reader.problem();
  }
  return QByteArray();
}

}  // namespace

QString kvtSourceTable::cacheKey(const QString& host, int port, bool tls) {
  const int defaultPort = tls ? 443 : 80;
  // Host names are case-insensitive; a port not given is the scheme's.
  return (tls ? QStringLiteral("https://") : QStringLiteral("http://")) + host.toLower() + QLatin1Char(':') +
         QString::number(port > 0 ? port : defaultPort);
}

bool kvtSourceTable::cachedTable(const QString& host, int port, bool tls, QStringList& lines) {
  Cache& c = cache();
  QMutexLocker lock(&c.mutex);
  const auto cached = c.tables.constFind(cacheKey(host, port, tls));
  if (cached == c.tables.constEnd()) {
    return false;
  }
  lines = cached->lines;
  return true;
}

int kvtSourceTable::getFullTable(const QString& host, int port, QStringList& lines,
                                 bool alwaysRead, QByteArray* problem, bool tls, int ntripVersion) {
  if (problem != nullptr) {
    problem->clear();
  }
  if (port <= 0) {
    port = tls ? 443 : 80;
  }
  Cache& c = cache();
  const QString key = cacheKey(host, port, tls);
  {
    QMutexLocker lock(&c.mutex);
    if (!alwaysRead) {
      // Another caller reading this caster's table now: take its result rather than read
      // the same table once more. The wait ends with that fetch (which has its deadline)
      // or with a stop request.
      while (c.inFlight.contains(key) && !kvtSocketWait::stopRequested()) {
        kvtWaitLocked(c.fetched, c.mutex, 50);
      }
      if (kvtSocketWait::stopRequested()) {
        lines.clear();
        return -1;
      }
      const auto cached = c.tables.constFind(key);
      if (cached != c.tables.constEnd()) {
        lines = cached->lines;
        return 0;
      }
    }
    ++c.inFlight[key];
  }
  // Under the lock.
  const auto fetchEnded = [&c, &key] {
    if (--c.inFlight[key] <= 0) {
      c.inFlight.remove(key);
    }
    c.fetched.wakeAll();
  };

  QUrl url;
  url.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
  url.setHost(host);
  url.setPort(port);
  QByteArray what;
  if (fetch(url, lines, what, ntripVersion) != 0) {
    if (problem != nullptr) {
      *problem = what;  // why no table came
    }
    QMutexLocker lock(&c.mutex);
    fetchEnded();
    return -1;
  }
  if (problem != nullptr && !what.isEmpty()) {
    *problem = what;
  }
  {
    QMutexLocker lock(&c.mutex);
    // A read cut short (by a stop request, a limit, a deadline or broken chunking) is no
    // table of the caster: the next caller reads it anew.
    if (!kvtSocketWait::stopRequested() && what.isEmpty()) {
      store(c, key, lines);
    }
    fetchEnded();
  }
  return 0;
}

int kvtSourceTable::fetch(const QUrl& url, QStringList& lines, QByteArray& problem, int ntripVersion) {
  lines.clear();
  problem.clear();
  const bool tls = kvtNtripRequest::usesTls(url);
  const int port = url.port(tls ? 443 : 80);
  const QByteArray caster = kvtPrintable(url.host().toUtf8()) + ':' + QByteArray::number(port);
  // Only the caster and the account: the table is asked for at "/".
  QUrl request;
  request.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
  request.setUserInfo(url.userInfo(QUrl::FullyEncoded), QUrl::StrictMode);
  request.setHost(url.host());
  request.setPort(port);
  QByteArray latitude;
  QByteArray longitude;
  QByteArray nmea;
  QString msg;
  std::unique_ptr<QTcpSocket> socket(
      kvtNtripRequest::open(request, latitude, longitude, nmea, tableTimeOut, msg, ntripVersion));
  if (!socket) {
    problem = "table of " + caster + ": " +
              kvtPrintable(msg.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QStringLiteral("; ")).toUtf8());
    return -1;
  }
  const QByteArray what = readTable(socket.get(), lines, ntripVersion);
  if (!what.isEmpty()) {
    problem = "table of " + caster + ": " + what;
  }
  return 0;
}

kvtSourceTable::Answer kvtSourceTable::judge(const QStringList& lines) {
  if (lines.isEmpty()) {
    return Answer::Other;
  }
  const QString& first = lines.first();
  if (first.startsWith(QLatin1String("SOURCETABLE 200 OK"))) {
    return Answer::Table;
  }
  const int status = kvtHttpAnswer::statusCode(first.toLatin1());
  if (status == 401 || status == 403) {
    return Answer::Unauthorized;
  }
  // An answer in HTTP form is kept only when it is a table (or NTRIP 2's 200).
  return first.startsWith(QLatin1String("HTTP/")) && status == 200 ? Answer::Table : Answer::Other;
}
