#include "nats/kvtnats.h"

#include "core/kvtclock.h"
#include "core/kvtformat2.h"
#include "core/kvtsettings.h"
#include "core/kvtutils.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QRandomGenerator>
#include <QVector>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <signal.h>
#include <unistd.h>

namespace {

int boundedInt(const kvtSettings& settings, const char* key, int fallback, int low, int high,
               QStringList* messages) {
  const QString text = settings.value(QLatin1String(key)).toString().trimmed();
  if (text.isEmpty()) {
    return fallback;
  }
  bool ok = false;
  const long long value = text.toLongLong(&ok);
  if (ok && value >= low && value <= high) {
    return static_cast<int>(value);
  }
  const int used = !ok ? fallback : (value < low ? low : high);
  if (messages) {
    messages->append(QStringLiteral("NATS: \"%1\" %2 is not within %3..%4, using %5")
                         .arg(QLatin1String(key), QString::fromUtf8(kvtSettingText(text)))
                         .arg(low)
                         .arg(high)
                         .arg(used));
  }
  return used;
}

}  // namespace

bool kvtNatsPlain(const char* text, size_t length) {
  return std::none_of(text, text + length, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

QByteArray kvtNatsEscaped(const QByteArray& text) {
  // The general rule keeps a line end at the very end; here nothing is kept.
  return kvtPrintable(text + '.').chopped(1);
}

kvtNatsOptions kvtNatsOptions::fromSettings(QStringList* messages) {
  kvtSettings settings;
  kvtNatsOptions o;
  // The INI form reads an unquoted list with commas as a list of strings already.
  const QString servers = settings.value(QStringLiteral("natsServers")).toStringList().join(QLatin1Char(','));
  for (const QString& s : servers.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    if (!s.trimmed().isEmpty()) {
      o.servers.append(s.trimmed());
    }
  }
  if (o.servers.isEmpty()) {
    o.servers.append(QStringLiteral("nats://127.0.0.1:4222"));
  }
  // A name goes into log lines and file names: one with a control character is not used.
  const auto name = [&settings, messages](const char* key, const QByteArray& fallback) {
    const QByteArray text = settings.value(QLatin1String(key)).toString().trimmed().toLatin1();
    if (text.isEmpty()) {
      return fallback;
    }
    if (!kvtNatsPlain(text.constData(), static_cast<size_t>(text.size()))) {
      if (messages) {
        messages->append(QStringLiteral("NATS: \"%1\" %2 holds a control character, using %3")
                             .arg(QLatin1String(key), QString::fromLatin1(kvtNatsEscaped(text)),
                                  QString::fromLatin1(fallback)));
      }
      return fallback;
    }
    return text;
  };
  o.stream = name("natsStream", "KVT");
  o.durable = name("natsDurable", "kvt-merger");
  o.replicas = boundedInt(settings, "natsReplicas", 1, 1, 5, messages);
  const int waitTime = settings.waitSeconds();
  o.holdSeconds = boundedInt(settings, "natsHold", 5, 0, 600, messages);
  // Long enough for a record to be written out before it would be delivered again.
  o.ackWaitSeconds = boundedInt(settings, "natsAckWait", waitTime + o.holdSeconds + 2, waitTime + 2, 3600, messages);
  o.bufferRecords = boundedInt(settings, "natsBuffer", 500000, 1000, 50000000, messages);
  o.duplicateWindowSeconds = boundedInt(settings, "natsDuplicateWindow", 120, 10, 86400, messages);
  o.consumerReplicas = boundedInt(settings, "natsConsumerReplicas", 0, 0, 5, messages);
  o.maxAckPending = boundedInt(settings, "natsMaxAckPending", 1000000, 1000, 10000000, messages);
  return o;
}

QByteArray kvtNatsSubject(const QByteArray& station) {
  QByteArray subject("kvt.obs.");
  subject.reserve(subject.size() + station.size());
  for (const char c : station) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    subject.append(safe ? c : '_');
  }
  if (station.isEmpty()) {
    subject.append('_');
  }
  return subject;
}

namespace {

// Decimal digits of v at out, returns the number written.
int putDecimal(char* out, long long v) {
  char digits[24];
  int n = 0;
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int w = 0;
  if (v < 0) {
    out[w++] = '-';
  }
  while (n > 0) {
    out[w++] = digits[--n];
  }
  return w;
}

}  // namespace

namespace {

// A 64-bit hash in the manner of FNV-1a over size bytes taken eight at a time (the rest
// byte by byte), each step folded by a shift so that every bit of a word reaches the low bits.
uint64_t payloadHash(const char* bytes, size_t size) {
  uint64_t hash = 14695981039346656037ULL;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    hash = (hash ^ w) * 1099511628211ULL;
    hash ^= hash >> 29;
  }
  for (; i < size; ++i) {
    hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
    hash ^= hash >> 29;
  }
  return hash;
}

int putHex(char* out, uint64_t hash) {
  static const char hex[] = "0123456789abcdef";
  int n = 0;
  for (int shift = 60; shift >= 0; shift -= 4) {
    out[n++] = hex[(hash >> shift) & 0xf];
  }
  return n;
}

}  // namespace

int kvtNatsMessageId(const char* bytes, int count, char* out, int size, const char* full, int fullSize) {
  // The same records give the same id on every collector (the records' padding bytes are
  // zero; a record is 15 words).
  static_assert(sizeof(Observation) % 8 == 0, "records are whole 64-bit words");
  const uint64_t hash = payloadHash(bytes, static_cast<size_t>(qMax(count, 0)) * sizeof(Observation));
  const char* station;
  int week;
  double sow;
  Observation first;
  if (count > 0 || full == nullptr || fullSize < kvtFormat2::headerLength) {
    std::memcpy(static_cast<void*>(&first), bytes, sizeof(Observation));
    station = first.StatID;
    week = first.GPSWeek;
    sow = first.GPSWeeks;
  } else {
    station = full + kvtFormat2::stationOffset;
    week = kvtFormat2::readI32(full + 12);
    sow = kvtFormat2::readF64(full + 16);
  }
  const double micro = std::isfinite(sow) && std::fabs(sow) < 1e12 ? std::floor(sow * 1e6 + 0.5) : 0.0;
  // station/week/microsecond/count/hash, without the formatted-output machinery: this
  // runs for every message.
  char id[kvtNatsMessageIdSize];
  int n = static_cast<int>(qstrnlen(station, 20));
  std::memcpy(id, station, static_cast<size_t>(n));
  id[n++] = '/';
  n += putDecimal(id + n, week);
  id[n++] = '/';
  n += putDecimal(id + n, static_cast<long long>(micro));
  id[n++] = '/';
  n += putDecimal(id + n, count);
  id[n++] = '/';
  n += putHex(id + n, hash);
  if (full != nullptr && fullSize > 0) {
    id[n++] = '+';
    n += putHex(id + n, payloadHash(full, static_cast<size_t>(fullSize)));
  }
  n = qMin(n, size - 1);
  std::memcpy(out, id, static_cast<size_t>(n));
  out[n] = '\0';
  return n;
}

kvtNatsPayload kvtNatsPayloadOf(const char* data, int length, const char* header) {
  constexpr int recordSize = static_cast<int>(sizeof(Observation));
  kvtNatsPayload p;
  if (header == nullptr) {
    if (length > 0 && length % recordSize == 0 && length / recordSize <= kvtNatsMaxRecordsPerMessage) {
      p.records = length / recordSize;
      p.fullOffset = length;
      p.valid = true;
    }
    return p;
  }
  long records = -1, full = -1;
  char tail = 0;
  if (std::sscanf(header, "%ld %ld%c", &records, &full, &tail) != 2 || records < 0 || full < 0 ||
      records > kvtNatsMaxRecordsPerMessage || full > kvtNatsMaxRecordsPerMessage || records + full == 0 ||
      records * recordSize > length) {
    return p;
  }
  const int offset = static_cast<int>(records) * recordSize;
  // The format 2 records, then a zero byte where the payload would otherwise be a whole
  // number of 120-byte records (so that an earlier merger drops it rather than misreading).
  int at = offset;
  for (int n = 0; n < full; ++n) {
    if (length - at < kvtFormat2::headerLength) {
      return p;
    }
    const int size = kvtFormat2::length(data + at);
    if (size < kvtFormat2::headerLength || size > length - at) {
      return p;
    }
    at += size;
  }
  const int rest = length - at;
  if (rest > 1 || (rest == 1 && (data[at] != 0 || length % recordSize != 1))) {
    return p;
  }
  if (full > 0 && !kvtFormat2::validRecords(data + offset, at - offset)) {
    return p;
  }
  p.records = static_cast<int>(records);
  p.full = static_cast<int>(full);
  p.fullOffset = offset;
  p.valid = true;
  return p;
}

kvtNatsPayload kvtNatsPayloadOf(natsMsg* msg) {
  const char* header = nullptr;
  if (natsMsgHeader_Get(msg, kvtNatsRecordsHeader, &header) != NATS_OK) {
    header = nullptr;
  }
  return kvtNatsPayloadOf(natsMsg_GetData(msg), natsMsg_GetDataLength(msg), header);
}

int kvtNatsMessageId(const Observation* records, int count, char* out, int size) {
  return kvtNatsMessageId(reinterpret_cast<const char*>(records), count, out, size);
}

QByteArray kvtNatsTickSubject(const QByteArray& stream) {
  return "kvt.tick." + stream;
}

int kvtNatsTick(long epoch, uint64_t seq, char* out) {
  return std::snprintf(out, kvtNatsTickSize, "%ld %llu", epoch, static_cast<unsigned long long>(seq));
}

bool kvtNatsParseTick(const char* data, int length, long& epoch, uint64_t& seq) {
  // At most 19 digits each: neither overflows.
  const auto number = [data, length](int& i, unsigned long long& value) {
    const int from = i;
    value = 0;
    while (i < length && i - from < 19 && data[i] >= '0' && data[i] <= '9') {
      value = value * 10 + static_cast<unsigned long long>(data[i] - '0');
      ++i;
    }
    return i > from && value > 0;
  };
  if (!data || length <= 0) {
    return false;
  }
  int i = 0;
  unsigned long long e = 0;
  unsigned long long s = 0;
  if (!number(i, e) || i >= length || data[i] != ' ') {
    return false;
  }
  ++i;
  if (!number(i, s) || i != length || e > static_cast<unsigned long long>(LONG_MAX)) {
    return false;
  }
  epoch = static_cast<long>(e);
  seq = s;
  return true;
}

int kvtNatsSubject(const char* station, char* out) {
  std::memcpy(out, "kvt.obs.", 8);
  int n = 8;
  for (int i = 0; i < 20 && station[i] != '\0'; ++i) {
    const char c = station[i];
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out[n++] = safe ? c : '_';
  }
  if (n == 8) {
    out[n++] = '_';
  }
  out[n] = '\0';
  return n;
}

QByteArray kvtNatsMessageId(const Observation* records, int count) {
  char id[kvtNatsMessageIdSize];
  const int n = kvtNatsMessageId(records, count, id, sizeof id);
  return QByteArray(id, n);
}

kvtNatsLink::kvtNatsLink(const kvtNatsOptions& opts, Reporter reporter)
    : options(opts), report(std::move(reporter)) {}

kvtNatsLink::~kvtNatsLink() {
  if (js) {
    jsCtx_Destroy(js);
  }
  if (nc) {
    // The library calls back from a thread of its own: the closed callback is the last
    // one, so this object may go only once it has run.
    natsConnection_Close(nc);
    std::unique_lock<std::mutex> lock(closeMutex);
    closedCondition.wait_for(lock, std::chrono::seconds(5), [this] { return closed; });
    lock.unlock();
    natsConnection_Destroy(nc);
  }
}

void kvtNatsLink::onClosed(natsConnection*, void* closure) {
  auto* self = static_cast<kvtNatsLink*>(closure);
  std::lock_guard<std::mutex> lock(self->closeMutex);
  self->closed = true;
  self->closedCondition.notify_all();
}

bool kvtNatsLink::open(int maxPendingPublishes, jsPubAckHandler pubAck, void* closure) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) {
    report("NATS: cannot create connection options");
    return false;
  }
  QVector<QByteArray> urls;
  QVector<const char*> urlPointers;
  for (const QString& s : std::as_const(options.servers)) {
    urls.append(s.toUtf8());
  }
  // Processes started together would all pick the same first server: each begins at
  // another one, so that the cluster shares the work of the clients.
  if (urls.size() > 1) {
    std::rotate(urls.begin(), urls.begin() + static_cast<int>(QCoreApplication::applicationPid() % urls.size()),
                urls.end());
  }
  for (const QByteArray& u : std::as_const(urls)) {
    urlPointers.append(u.constData());
  }
  natsStatus s = natsOptions_SetServers(opts, urlPointers.data(), static_cast<int>(urlPointers.size()));
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &kvtNatsLink::onDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &kvtNatsLink::onReconnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &kvtNatsLink::onClosed, this);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, &kvtNatsLink::onConnected, this);
  if (s != NATS_OK) {
    report(QByteArray("NATS: servers \"") + kvtSettingText(options.servers.join(QLatin1Char(','))) +
           "\" cannot be used: " + natsStatus_GetText(s));
    natsOptions_Destroy(opts);
    return false;
  }
  s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    report(QByteArray("NATS: cannot connect: ") + natsStatus_GetText(s));
    return false;
  }
  if (s == NATS_OK) {
    wasConnected = true;
    report("NATS: connected to " + connectedUrl(nc));
  } else {
    report("NATS: no server reachable yet, retrying");
  }

  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = 3000;
  if (maxPendingPublishes > 0) {
    jsOpts.PublishAsync.MaxPending = maxPendingPublishes;
    jsOpts.PublishAsync.StallWait = 200;
  }
  jsOpts.PublishAsync.AckHandler = pubAck;
  jsOpts.PublishAsync.AckHandlerClosure = closure;
  s = natsConnection_JetStream(&js, nc, &jsOpts);
  if (s != NATS_OK) {
    report(QByteArray("NATS: no JetStream context: ") + natsStatus_GetText(s));
    return false;
  }
  return true;
}

bool kvtNatsLink::connected() const {
  return nc && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
}

bool kvtNatsLink::ensureStream(bool answered) {
  if (!connected()) {
    return false;
  }
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, options.stream.constData(), nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  if (answered && code != JSStreamNotFoundErr) {
    // There, but without a leader yet (a cluster coming back): asked again later.
    return false;
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {"kvt.obs.>"};
  cfg.Name = options.stream.constData();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = options.replicas;
  cfg.Duplicates = static_cast<int64_t>(options.duplicateWindowSeconds) * 1000000000LL;
  // Records older than a day are of no use to a real-time merger.
  cfg.MaxAge = 86400LL * 1000000000LL;
  s = js_AddStream(&info, js, &cfg, nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    report("NATS: stream " + options.stream + " created with " + QByteArray::number(options.replicas) +
           " replica(s)");
    return true;
  }
  if (!streamReported) {
    streamReported = true;
    report("NATS: stream " + options.stream + " not available: " + natsStatus_GetText(s) + " (" +
           QByteArray(nats_GetLastError(nullptr) ? nats_GetLastError(nullptr) : "") + "), retrying");
  }
  return false;
}

QByteArray kvtNatsLink::connectedUrl(natsConnection* conn) {
  char url[256] = {0};
  if (conn && natsConnection_GetConnectedUrl(conn, url, sizeof url) == NATS_OK) {
    return QByteArray(url);
  }
  return QByteArray("?");
}

void kvtNatsLink::onDisconnected(natsConnection* conn, void* closure) {
  auto* self = static_cast<kvtNatsLink*>(closure);
  if (natsConnection_IsClosed(conn)) {
    return;  // our own close
  }
  self->report("NATS: disconnected, reconnecting");
}

void kvtNatsLink::onReconnected(natsConnection* conn, void* closure) {
  auto* self = static_cast<kvtNatsLink*>(closure);
  ++self->reconnectCount;
  self->report("NATS: reconnected to " + connectedUrl(conn));
}

void kvtNatsLink::onConnected(natsConnection* conn, void* closure) {
  auto* self = static_cast<kvtNatsLink*>(closure);
  self->wasConnected = true;
  self->report("NATS: connected to " + connectedUrl(conn));
}

namespace {

QByteArray keyPart(const QByteArray& name) {
  QByteArray out;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_';
    out.append(plain ? c : '_');
  }
  return out.isEmpty() ? QByteArray("_") : out;
}

constexpr const char* leaseBucket = "KVT_MERGERS";

}  // namespace

kvtNatsLease::kvtNatsLease(const kvtNatsOptions& options, kvtNatsLink::Reporter reporter)
    : key(keyPart(options.stream) + '.' + keyPart(options.durable)),
      replicas(options.replicas),
      report(std::move(reporter)) {
  token = machine() + '/' + QByteArray::number(QCoreApplication::applicationPid()) + '/' +
          QByteArray::number(QRandomGenerator::system()->generate64(), 16);
  clock.start();
}

QByteArray kvtNatsLease::machine() {
  // The host's name, this boot of its kernel and the process numbering in use: two
  // processes alike in all three see each other's process numbers.
  QFile boot(QStringLiteral("/proc/sys/kernel/random/boot_id"));
  const QByteArray bootId = boot.open(QIODevice::ReadOnly) ? boot.read(64).trimmed() : QByteArray("-");
  char ns[64] = {0};
  const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  return QHostInfo::localHostName().toUtf8() + ':' + bootId + ':' + QByteArray(ns, n > 0 ? static_cast<int>(n) : 0);
}

bool kvtNatsLease::holderGone(const QByteArray& holder) const {
  // "machine/pid/random": a holder of this machine whose process is no more.
  const QByteArray prefix = machine() + '/';
  if (!holder.startsWith(prefix)) {
    return false;
  }
  const QList<QByteArray> rest = holder.mid(prefix.size()).split('/');
  bool ok = false;
  const qint64 pid = rest.value(0).toLongLong(&ok);
  if (!ok || pid <= 1 || pid > INT_MAX || pid == QCoreApplication::applicationPid()) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

kvtNatsLease::~kvtNatsLease() {
  stopRenewing();
  if (kv) {
    kvStore_Destroy(kv);
  }
}

bool kvtNatsLease::open(kvtNatsLink& link) {
  if (kv) {
    return true;
  }
  if (!link.connected()) {
    return false;
  }
  if (js_KeyValue(&kv, link.jetStream(), leaseBucket) == NATS_OK) {
    return true;
  }
  kv = nullptr;
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = leaseBucket;
  cfg.History = 1;
  cfg.TTL = leaseMs * 1000000LL;
  cfg.StorageType = js_MemoryStorage;
  cfg.Replicas = replicas;
  const natsStatus s = js_CreateKeyValue(&kv, link.jetStream(), &cfg);
  if (s == NATS_OK) {
    return true;
  }
  kv = nullptr;
  if (!reported) {
    reported = true;
    const char* why = nats_GetLastError(nullptr);
    report(QByteArray("NATS: bucket ") + leaseBucket + " for the merger's lease not available: " +
           (why && *why ? why : natsStatus_GetText(s)) + ", retrying");
  }
  return false;
}

void kvtNatsLease::taken(qint64 tried, uint64_t rev) {
  revision = rev;
  held = true;
  heldMs = tried;  // counted from before the request: the entry can only be younger
  reported = false;
}

kvtNatsLease::Hold kvtNatsLease::hold(kvtNatsLink& link) {
  if (!open(link)) {
    return Unknown;
  }
  const qint64 tried = clock.elapsed();
  uint64_t rev = 0;
  if (held && revision != 0 &&
      kvStore_Update(&rev, kv, key.constData(), token.constData(), static_cast<int>(token.size()), revision) ==
          NATS_OK) {
    taken(tried, rev);
    return Held;
  }
  if (renewer.stopRequested()) {
    return Unknown;
  }
  if (kvStore_Create(&rev, kv, key.constData(), token.constData(), static_cast<int>(token.size())) == NATS_OK) {
    taken(tried, rev);
    return Held;
  }
  if (renewer.stopRequested()) {
    return Unknown;
  }
  // Someone's entry is there: this merger's own (a renewal whose answer was lost) or another's.
  kvEntry* entry = nullptr;
  if (kvStore_Get(&entry, kv, key.constData()) != NATS_OK || !entry) {
    // Ran out meanwhile, no answer, or the bucket is gone: a server that restarted alone
    // (no cluster keeping the bucket's definition) lost it with everything it kept in memory.
    // Looked up again, and made again if gone, at the next try.
    kvStore_Destroy(kv);
    kv = nullptr;
    return Unknown;
  }
  const QByteArray holder(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
  const uint64_t entryRevision = kvEntry_Revision(entry);
  kvEntry_Destroy(entry);
  if (holder == token) {
    taken(tried, entryRevision);
    return Held;
  }
  // A merger of this machine that was killed: its successor need not wait for the lease to
  // run out. Taken only from that very entry: one renewed or taken meanwhile stays.
  if (holderGone(holder) &&
      kvStore_Update(&rev, kv, key.constData(), token.constData(), static_cast<int>(token.size()), entryRevision) ==
          NATS_OK) {
    taken(tried, rev);
    report("NATS: consumer lease " + key + " of a merger that is gone (" + holder + ") taken over");
    return Held;
  }
  held = false;
  revision = 0;
  return Other;
}

void kvtNatsWorker::start(std::function<void()> loop) {
  stop();
  thread = std::thread(std::move(loop));
}

void kvtNatsWorker::stop() {
  if (!thread.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
  std::lock_guard<std::mutex> lock(mutex);
  stopping = false;
}

bool kvtNatsWorker::wait(qint64 ms) {
  std::unique_lock<std::mutex> lock(mutex);
  if (ms > 0) {
    wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }
  return !stopping;
}

bool kvtNatsWorker::stopRequested() const {
  std::lock_guard<std::mutex> lock(mutex);
  return stopping;
}

void kvtNatsLease::startRenewing(kvtNatsLink& link) {
  stopRenewing();
  lostToOther = false;
  renewer.start([this, &link] { renewLoop(&link); });
}

void kvtNatsLease::stopRenewing() {
  // hold() called on the consumer's thread afterwards goes all the way again.
  renewer.stop();
}

void kvtNatsLease::renewLoop(kvtNatsLink* link) {
  qint64 lastTry = clock.elapsed();
  for (;;) {
    if (!renewer.wait(lastTry + renewMs - clock.elapsed())) {
      return;
    }
    lastTry = clock.elapsed();
    if (!link->connected()) {
      // Tried again a little later; sure() runs out meanwhile if it stays away.
      lastTry -= renewMs - 200;
      continue;
    }
    if (hold(*link) == Other) {
      lostToOther = true;
      return;
    }
  }
}

bool kvtNatsLease::sure() const {
  return held && sureAfter(clock.elapsed() - heldMs);
}

void kvtNatsLease::release(bool reachable) {
  stopRenewing();
  if (kv && held && reachable) {
    kvEntry* entry = nullptr;
    if (kvStore_Get(&entry, kv, key.constData()) == NATS_OK && entry) {
      const bool mine = QByteArray(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry)) == token;
      kvEntry_Destroy(entry);
      if (mine) {
        kvStore_Delete(kv, key.constData());
      }
    }
  }
  held = false;
  revision = 0;
  if (kv) {
    kvStore_Destroy(kv);
    kv = nullptr;
  }
}

kvtNatsTrimmer::kvtNatsTrimmer(const kvtNatsOptions& options, kvtNatsLink::Reporter reporter)
    : stream(options.stream), report(std::move(reporter)) {}

kvtNatsTrimmer::~kvtNatsTrimmer() {
  stop();
}

void kvtNatsTrimmer::start(kvtNatsLink& link) {
  worker.stop();
  trimmedBelow = 0;  // the stream may be another one by now (deleted and made again)
  worker.start([this, &link] { loop(&link); });
}

void kvtNatsTrimmer::stop() {
  worker.stop();
}

void kvtNatsTrimmer::loop(kvtNatsLink* link) {
  for (;;) {
    int ms = qMax(kvtClock::delayMs(trimMs), 1);
    if (ms >= 1000) {
      // At the middle of a second: records of whole-second epochs reach the stream in a burst
      // just after each second, and a purge holds the stream's writes back while it runs.
      const qint64 at = kvtClock::currentMSecsSinceEpoch() + ms;
      ms += static_cast<int>((1500 - at % 1000) % 1000);
    }
    if (!worker.wait(ms)) {
      return;
    }
    if (link->connected()) {
      trim(*link);
    }
  }
}

void kvtNatsTrimmer::trim(kvtNatsLink& link) {
  jsConsumerInfoList* list = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_Consumers(&list, link.jetStream(), stream.constData(), nullptr, &code);
  uint64_t floor = 0;
  bool any = false;
  if (s == NATS_OK && list) {
    for (int i = 0; i < list->Count; ++i) {
      const uint64_t acked = list->List[i] ? list->List[i]->AckFloor.Stream : 0;
      floor = any ? std::min(floor, acked) : acked;
      any = true;
    }
    jsConsumerInfoList_Destroy(list);
  }
  // Nothing when there is no consumer (nothing is known to be taken), when one of them has
  // taken nothing (a purge "up to 1" is taken by the server as a purge of everything), or when
  // nothing new was taken by all of them.
  // The record at the floor stays: a merger that takes the consumer over reads from it what
  // the one before it handed on.
  if (s == NATS_OK && (!any || floor <= 1 || floor <= trimmedBelow)) {
    return;
  }
  if (s == NATS_OK) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Stream.Purge.Sequence = floor;  // purges up to, not including, this one
    s = js_PurgeStream(link.jetStream(), stream.constData(), &o, &code);
  }
  if (s != NATS_OK) {
    if (!failureReported) {
      failureReported = true;
      const char* why = nats_GetLastError(nullptr);
      report("NATS: trimming stream " + stream + " to what its consumers still need failed: " +
             (why && *why ? why : natsStatus_GetText(s)) + ", retrying");
    }
    return;
  }
  if (failureReported) {
    failureReported = false;
    report("NATS: trimming stream " + stream + " works again");
  }
  trimmedBelow = floor;
}
