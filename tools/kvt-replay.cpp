// kvt-replay: a small NTRIP caster on the loopback that serves recorded RTCM 3 files as
// mountpoints, paced by their epochs and re-timed to the current clock.
//
//   kvt-replay [--host A] [--port N] [--once] [--rate X] [--step] [--tee OUT] [--sent OUT] MOUNT=FILE [MOUNT=FILE ...]
//
// "GET / " (or an unknown mountpoint) is answered with a source table; "GET /MOUNT" with
// "ICY 200 OK" and the recording. Each connection gets the recording from its start: every
// observation epoch is moved to the current GPS time (GPS time of week, GLONASS time of day
// and the CRC rewritten, everything else kept, bytes between frames included) and sent
// when its time has come. The recording then starts over, its epochs continuing where the
// last pass ended; with --once the connection stays open and silent after one pass.
// --rate X plays X times faster than real time. --step paces by standard input instead of
// the clock: each line read lets every connection send its recording's next epoch (all
// connections' epochs re-timed from one start, the first connection's), so a test decides
// when each epoch is on its way. --host A listens on the loopback address A (127.0.0.1 by
// default; any 127.x.y.z, so that a test can stand for several caster hosts). --port 0
// takes a free port. The port is
// printed on standard output once the caster listens. --tee OUT also writes every stream
// byte sent after "ICY 200 OK", re-timed as served, to the file OUT (emptied at start;
// the bytes of all connections in the order sent), so a test can decode exactly what its
// client received. --sent OUT writes a line "GPS-SECOND MICROSECONDS" per whole GPS second
// of the epochs served: when the last of its frames, over all connections, was handed to
// the kernel (system clock, microseconds since 1970), written once the caster is 3 s past
// it; a benchmark measures from there how long the epoch took to come out of a client.
#include "decoders/rtcm3parser.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

constexpr qint64 weekMs = 604800000;
constexpr qint64 dayMs = 86400000;

// GPS-style epoch fields: 30 bits of ms of week at bit 24 (legacy GPS, MSM of GPS, SBAS,
// Galileo, QZSS, BeiDou); GLONASS: 27 bits of ms of the Moscow day at bit 24 (legacy), or
// 3 bits of day of week and 27 bits of ms of day (MSM).
enum class EpochField { None, WeekMs, GloDayMs, GloMsm };

EpochField epochFieldOf(int type) {
  if ((type >= 1001 && type <= 1004) || (type >= 1071 && type <= 1077) ||
      (type >= 1091 && type <= 1127)) {
    return EpochField::WeekMs;
  }
  if (type >= 1009 && type <= 1012) {
    return EpochField::GloDayMs;
  }
  if (type >= 1081 && type <= 1087) {
    return EpochField::GloMsm;
  }
  return EpochField::None;
}

unsigned getBits(const QByteArray& b, int pos, int n) {
  unsigned v = 0;
  for (int i = pos; i < pos + n; ++i) {
    v = (v << 1) | ((static_cast<unsigned char>(b[i >> 3]) >> (7 - (i & 7))) & 1u);
  }
  return v;
}

void setBits(QByteArray& b, int pos, int n, unsigned v) {
  for (int i = 0; i < n; ++i) {
    const int bit = pos + i;
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit & 7));
    unsigned char c = static_cast<unsigned char>(b[bit >> 3]);
    c = ((v >> (n - 1 - i)) & 1u) ? (c | mask) : (c & ~mask);
    b[bit >> 3] = static_cast<char>(c);
  }
}

qint64 mod(qint64 a, qint64 m) {
  const qint64 r = a % m;
  return r < 0 ? r + m : r;
}

// One piece of the recording: a frame (with the bytes that follow it up to the next one).
struct Chunk {
  QByteArray bytes;
  int type = 0;
  int frameLen = 0;        // 0: no frame (bytes before the first frame)
  EpochField field = EpochField::None;
  qint64 epochMs = 0;      // the raw epoch field (ms of week, of day, or dow * day + ms)
  qint64 elapsedMs = 0;    // time after the recording's first epoch
};

struct Recording {
  QString mount;
  QList<Chunk> chunks;
  qint64 passMs = 1000;  // one pass, first epoch to one period after the last
  int epochs = 0;
  QList<qint64> epochElapsed;  // elapsed time of each epoch, in order
  int gpsMinusUtc = 0;   // of the recording's date, from a GPS and a GLONASS frame of one epoch
};

int leapNow() {
  const QDate d = QDateTime::currentDateTimeUtc().date();
  return gnumleap(d.year(), d.month(), d.day());
}

qint64 gpsNowMs() {
  const qint64 origin = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
  return QDateTime::currentMSecsSinceEpoch() - origin + leapNow() * 1000LL;
}

bool load(const QString& mount, const QString& path, Recording& rec, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read ") + path;
    return false;
  }
  const QByteArray all = f.readAll();
  rec.mount = mount;
  Chunk pending;
  int pos = 0;
  while (pos < all.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(all.constData()) + pos;
    const int left = all.size() - pos;
    if (p[0] == 0xD3 && left >= 6) {
      const int len = ((p[1] & 3) << 8) | p[2];
      if (left >= len + 6 &&
          CRC24(len + 3, p) == ((p[len + 3] << 16) | (p[len + 4] << 8) | p[len + 5])) {
        if (!pending.bytes.isEmpty()) {
          rec.chunks << pending;
        }
        pending = Chunk();
        pending.bytes = all.mid(pos, len + 6);
        pending.frameLen = len + 6;
        if (len >= 8) {
          const QByteArray payload = pending.bytes.mid(3, len);
          const int type = static_cast<int>(getBits(payload, 0, 12));
          pending.type = type;
          pending.field = epochFieldOf(type);
          if (pending.field == EpochField::WeekMs || pending.field == EpochField::GloDayMs) {
            pending.epochMs = getBits(payload, 24, pending.field == EpochField::WeekMs ? 30 : 27);
          } else if (pending.field == EpochField::GloMsm) {
            pending.epochMs = getBits(payload, 24, 3) * dayMs + getBits(payload, 27, 27);
          }
        }
        pos += len + 6;
        continue;
      }
    }
    pending.bytes.append(all[pos]);
    ++pos;
  }
  if (!pending.bytes.isEmpty()) {
    rec.chunks << pending;
  }

  // The recording's GPS - UTC: a GLONASS frame next to a GPS frame of the same epoch.
  rec.gpsMinusUtc = leapNow();
  for (int i = 0; i + 1 < rec.chunks.size(); ++i) {
    const Chunk& a = rec.chunks[i];
    const Chunk& b = rec.chunks[i + 1];
    const Chunk* gps = a.field == EpochField::WeekMs ? &a : (b.field == EpochField::WeekMs ? &b : nullptr);
    auto isGlonass = [](const Chunk& c) {
      return c.field == EpochField::GloDayMs || c.field == EpochField::GloMsm;
    };
    const Chunk* glo = isGlonass(a) ? &a : (isGlonass(b) ? &b : nullptr);
    if (gps && glo && !(gps->type >= 1121 && gps->type <= 1127)) {
      const qint64 d = mod(gps->epochMs - (mod(glo->epochMs, dayMs) - 3 * 3600000LL), dayMs);
      if (d % 1000 == 0 && d / 1000 >= 0 && d / 1000 <= 60) {
        rec.gpsMinusUtc = static_cast<int>(d / 1000);
        break;
      }
    }
  }

  // Elapsed time of every chunk: GPS time of its epoch after the first epoch, within a day.
  qint64 base = -1;
  qint64 last = 0;
  qint64 period = 0;
  qint64 prevEpoch = -1;
  for (Chunk& c : rec.chunks) {
    qint64 gpsOfDay = -1;
    if (c.field == EpochField::WeekMs) {
      // BeiDou time runs 14 s behind GPS time.
      gpsOfDay = mod(c.epochMs + (c.type >= 1121 && c.type <= 1127 ? 14000 : 0), dayMs);
    } else if (c.field == EpochField::GloDayMs || c.field == EpochField::GloMsm) {
      gpsOfDay = mod(mod(c.epochMs, dayMs) - 3 * 3600000LL + rec.gpsMinusUtc * 1000LL, dayMs);
    }
    if (gpsOfDay >= 0) {
      if (base < 0) {
        base = gpsOfDay;
      }
      qint64 e = mod(gpsOfDay - base, dayMs);
      if (e < last && last - e < dayMs / 2) {
        e = last;  // a frame out of order is sent with its neighbours
      }
      if (e != prevEpoch) {
        if (prevEpoch >= 0 && (period == 0 || e - prevEpoch < period) && e > prevEpoch) {
          period = e - prevEpoch;
        }
        ++rec.epochs;
        rec.epochElapsed << e;
        prevEpoch = e;
      }
      last = e;
    }
    c.elapsedMs = last;
  }
  rec.passMs = last + (period > 0 ? period : 1000);
  if (base < 0) {
    error = path + QStringLiteral(": no RTCM 3 observation frame");
    return false;
  }
  return true;
}

// The frame of chunk c moved by shiftMs of GPS time (GLONASS also by the leap seconds
// between the recording's date and today).
QByteArray retimed(const Chunk& c, qint64 shiftMs, int leapShift) {
  if (c.field == EpochField::None) {
    return c.bytes;
  }
  QByteArray out = c.bytes;
  QByteArray payload = out.mid(3, c.frameLen - 6);
  if (c.field == EpochField::WeekMs) {
    setBits(payload, 24, 30, static_cast<unsigned>(mod(c.epochMs + shiftMs, weekMs)));
  } else {
    const qint64 gloShift = shiftMs - leapShift * 1000LL;
    if (c.field == EpochField::GloDayMs) {
      setBits(payload, 24, 27, static_cast<unsigned>(mod(c.epochMs + gloShift, dayMs)));
    } else {
      const qint64 t = mod(c.epochMs + gloShift, 7 * dayMs);
      setBits(payload, 24, 3, static_cast<unsigned>(t / dayMs));
      setBits(payload, 27, 27, static_cast<unsigned>(t % dayMs));
    }
  }
  out.replace(3, payload.size(), payload);
  const int crc = CRC24(payload.size() + 3, reinterpret_cast<const unsigned char*>(out.constData()));
  const int at = 3 + static_cast<int>(payload.size());
  out[at] = static_cast<char>((crc >> 16) & 0xFF);
  out[at + 1] = static_cast<char>((crc >> 8) & 0xFF);
  out[at + 2] = static_cast<char>(crc & 0xFF);
  return out;
}

// With --sent: per GPS second, when its last frame went out (us), until written.
std::map<qint64, qint64> sentUs;
QFile* sentFile = nullptr;

void noteSent(qint64 gpsSecond) {
  const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  qint64& at = sentUs[gpsSecond];
  at = std::max(at, now);
  while (sentUs.size() > 1 && sentUs.begin()->first < sentUs.rbegin()->first - 3) {
    sentFile->write(QByteArray::number(sentUs.begin()->first) + ' ' + QByteArray::number(sentUs.begin()->second) +
                    '\n');
    sentFile->flush();
    sentUs.erase(sentUs.begin());
  }
}

struct Options {
  QHostAddress host = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 2101;
  bool once = false;
  bool step = false;
  double rate = 1.0;
  QString tee;
  QString sent;
};

// One client: its request, then the paced stream.
class Session;
// With --step: the lines read so far, the start every connection is re-timed from (0: none
// yet), and the connections to pump at each line.
int stepsGiven = 0;
qint64 stepStartGpsMs = 0;
QList<QPointer<Session>> steppedSessions;

class Session : public QObject {
public:
  Session(QTcpSocket* s, const QHash<QString, std::shared_ptr<Recording>>& recs,
          const QByteArray& table, const Options& o, QFile* teeFile)
      : socket(s), recordings(recs), sourceTable(table), opts(o), tee(teeFile) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this] { onRead(); });
    connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    connect(&timer, &QTimer::timeout, this, [this] { pump(); });
  }

private:
  void onRead() {
    if (rec) {
      socket->readAll();  // a GGA line or anything else: ignored
      return;
    }
    request += socket->readAll();
    if (request.size() > 65536) {
      socket->disconnectFromHost();
      return;
    }
    if (!request.contains("\r\n\r\n")) {
      return;
    }
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    QByteArray path = words.size() >= 2 ? words[1] : QByteArray("/");
    const int scheme = path.indexOf("://");
    if (scheme >= 0) {
      const int slash = path.indexOf('/', scheme + 3);
      path = slash >= 0 ? path.mid(slash) : QByteArray("/");
    }
    const QString mount = QString::fromUtf8(path.mid(1));
    if (!recordings.contains(mount)) {
      socket->write(sourceTable);
      socket->disconnectFromHost();
      return;
    }
    rec = recordings.value(mount);
    socket->write("ICY 200 OK\r\n");
    // Epochs start on the next whole GPS second.
    startGpsMs = (gpsNowMs() / 1000 + 1) * 1000;
    if (opts.step) {
      if (stepStartGpsMs == 0) {
        stepStartGpsMs = startGpsMs;
      }
      startGpsMs = stepStartGpsMs;
      steppedSessions << QPointer<Session>(this);
    }
    startWallMs = QDateTime::currentMSecsSinceEpoch() + (startGpsMs - gpsNowMs());
    firstEpochMs = firstEpoch();
    leapShift = leapNow() - rec->gpsMinusUtc;
    // Each chunk is sent when its time has come, to the millisecond: a precise single-shot
    // timer for the next one rather than a coarse poll.
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    pump();
  }

  qint64 firstEpoch() const {
    // Any GPS-time frame tells the first epoch's time of week, also where a GLONASS frame
    // comes first.
    for (const Chunk& c : rec->chunks) {
      if (c.field == EpochField::WeekMs && !(c.type >= 1121 && c.type <= 1127)) {
        return c.epochMs - c.elapsedMs;
      }
    }
    for (const Chunk& c : rec->chunks) {
      if (c.field != EpochField::None) {
        // GLONASS only: its epoch in GPS time of day stands for the start.
        return mod(mod(c.epochMs, dayMs) - 3 * 3600000LL + rec->gpsMinusUtc * 1000LL, dayMs) -
               c.elapsedMs;
      }
    }
    return 0;
  }

public:
  void pump() {
    if (!rec) {
      return;
    }
    double playedMs = (QDateTime::currentMSecsSinceEpoch() - startWallMs) * opts.rate;
    if (opts.step) {
      // Up to the epoch of the last line read, and the bytes behind its frames.
      const int n = static_cast<int>(rec->epochElapsed.size());
      const int k = stepsGiven - 1;
      playedMs = k < 0 ? -1.0 : static_cast<double>((k / n) * rec->passMs + rec->epochElapsed[k % n]);
    }
    // What is due goes to the kernel now, not at the next turn of the event loop: with
    // thousands of clients due at the same second the first bytes would otherwise wait
    // until every client's timer has been handled.
    struct FlushAtEnd {
      QTcpSocket* socket;
      qint64 wroteSecond = -1;  // GPS second of the last observation frame written
      ~FlushAtEnd() {
        socket->flush();
        if (sentFile && wroteSecond >= 0) {
          noteSent(wroteSecond);
        }
      }
    } flushAtEnd{socket};
    while (socket->state() == QAbstractSocket::ConnectedState) {
      if (next >= rec->chunks.size()) {
        if (opts.once) {
          timer.stop();
          return;
        }
        next = 0;
        ++pass;
      }
      const Chunk& c = rec->chunks[next];
      const qint64 at = pass * rec->passMs + c.elapsedMs;
      if (at > playedMs) {
        if (!opts.step) {
          timer.start(static_cast<int>(std::ceil((at - playedMs) / opts.rate)));
        }
        return;
      }
      if (socket->bytesToWrite() > (1 << 20)) {
        timer.start(20);  // a client that does not read makes nothing pile up here
        return;
      }
      // Shift that moves the recording's first epoch to startGpsMs, plus the passes so far.
      const qint64 shift = mod(startGpsMs - firstEpochMs, weekMs) + pass * rec->passMs;
      const QByteArray bytes = retimed(c, shift, leapShift);
      if (tee) {
        tee->write(bytes);
        tee->flush();  // complete as soon as the client may have the bytes
      }
      socket->write(bytes);
      if (c.field != EpochField::None) {
        flushAtEnd.wroteSecond = (startGpsMs + at + 500) / 1000;
      }
      ++next;
    }
  }

private:
  QTcpSocket* socket;
  const QHash<QString, std::shared_ptr<Recording>>& recordings;
  QByteArray sourceTable;
  Options opts;
  QFile* tee;
  QByteArray request;
  std::shared_ptr<Recording> rec;
  QTimer timer;
  qint64 startGpsMs = 0;
  qint64 startWallMs = 0;
  qint64 firstEpochMs = 0;
  int leapShift = 0;
  int next = 0;
  qint64 pass = 0;
};

QByteArray makeSourceTable(const QList<std::shared_ptr<Recording>>& recs) {
  QByteArray body;
  for (const auto& r : recs) {
    body += "STR;" + r->mount.toUtf8() + ";" + r->mount.toUtf8() +
            ";RTCM 3.0;1004(1),1012(1);2;GPS+GLO;KVT;XXX;0.00;0.00;0;0;kvt-replay;none;N;N;0;recorded\r\n";
  }
  body += "ENDSOURCETABLE\r\n";
  return "SOURCETABLE 200 OK\r\nServer: kvt-replay\r\nContent-Type: text/plain\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

int usage() {
  std::fputs("usage: kvt-replay [--host A] [--port N] [--once] [--rate X] [--step] [--tee OUT] [--sent OUT] "
             "MOUNT=FILE [MOUNT=FILE ...]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Options opts;
  QHash<QString, std::shared_ptr<Recording>> recordings;
  QList<std::shared_ptr<Recording>> ordered;
  const QStringList args = app.arguments().mid(1);
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    bool ok = true;
    if (a == QLatin1String("--host") && i + 1 < args.size()) {
      opts.host = QHostAddress(args[++i]);
      ok = opts.host.isLoopback() && opts.host.protocol() == QAbstractSocket::IPv4Protocol;
    } else if (a == QLatin1String("--port") && i + 1 < args.size()) {
      const uint p = args[++i].toUInt(&ok);
      ok = ok && p <= 65535;
      opts.port = static_cast<quint16>(p);
    } else if (a == QLatin1String("--rate") && i + 1 < args.size()) {
      opts.rate = args[++i].toDouble(&ok);
      ok = ok && opts.rate > 0;
    } else if (a == QLatin1String("--tee") && i + 1 < args.size()) {
      opts.tee = args[++i];
      ok = !opts.tee.isEmpty();
    } else if (a == QLatin1String("--sent") && i + 1 < args.size()) {
      opts.sent = args[++i];
      ok = !opts.sent.isEmpty();
    } else if (a == QLatin1String("--once")) {
      opts.once = true;
    } else if (a == QLatin1String("--step")) {
      opts.step = true;
    } else if (a.contains('=') && !a.startsWith(QLatin1String("--"))) {
      const QString mount = a.section('=', 0, 0);
      auto rec = std::make_shared<Recording>();
      QString error;
      if (mount.isEmpty() || mount.contains('/') || !load(mount, a.section('=', 1), *rec, error)) {
        std::fprintf(stderr, "kvt-replay: %s\n", qPrintable(error.isEmpty() ? a : error));
        return 1;
      }
      recordings.insert(mount, rec);
      ordered << rec;
    } else {
      ok = false;
    }
    if (!ok) {
      return usage();
    }
  }
  if (ordered.isEmpty()) {
    return usage();
  }
  const QByteArray table = makeSourceTable(ordered);
  QFile teeFile(opts.tee);
  if (!opts.tee.isEmpty() && !teeFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    std::fprintf(stderr, "kvt-replay: cannot write %s\n", qPrintable(opts.tee));
    return 1;
  }
  QFile sentOut(opts.sent);
  if (!opts.sent.isEmpty()) {
    if (!sentOut.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      std::fprintf(stderr, "kvt-replay: cannot write %s\n", qPrintable(opts.sent));
      return 1;
    }
    sentFile = &sentOut;
  }
  QTcpServer server;
  if (!server.listen(opts.host, opts.port)) {
    std::fprintf(stderr, "kvt-replay: cannot listen on %s:%u: %s\n", qPrintable(opts.host.toString()), opts.port,
                 qPrintable(server.errorString()));
    return 1;
  }
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = server.nextPendingConnection()) {
      new Session(s, recordings, table, opts, opts.tee.isEmpty() ? nullptr : &teeFile);
    }
  });
  QSocketNotifier input(0, QSocketNotifier::Read);
  input.setEnabled(opts.step);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);  // standard input closed: no more steps
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      stepsGiven += buf[i] == '\n' ? 1 : 0;
    }
    for (const QPointer<Session>& session : std::as_const(steppedSessions)) {
      if (session) {
        session->pump();
      }
    }
  });
  for (const auto& r : ordered) {
    std::printf("kvt-replay: %s: %d epochs, %lld s per pass\n", qPrintable(r->mount), r->epochs,
                static_cast<long long>(r->passMs / 1000));
  }
  std::printf("kvt-replay: listening on %s:%u\n", qPrintable(opts.host.toString()), server.serverPort());
  std::fflush(stdout);
  return app.exec();
}
