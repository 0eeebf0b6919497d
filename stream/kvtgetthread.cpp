#include "stream/kvtgetthread.h"

#include "core/kvtwait.h"

#include "core/kvtclock.h"
#include "core/kvtsettings.h"
#include "core/kvtstats.h"
#include "core/kvtformat2.h"
#include "core/kvtstreamfiles.h"
#include "core/kvtutils.h"
#include "decoders/gpsdecoder.h"
#include "decoders/kvtdecoderchoice.h"
#include "decoders/kvtzerodecoder.h"
#include "stream/kvtcasteranswer.h"
#include "stream/kvthttp.h"
#include "stream/kvtntriprequest.h"
#include "stream/kvtreconnect.h"
#include "stream/kvtreplyreader.h"
#include "stream/kvtsocketwait.h"
#include "stream/kvtsourcetable.h"
#include "stream/kvtstartslots.h"
#include "stream/kvtthreaddispatcher.h"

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

// host:port of a caster, as the stream's state shows the one in use.
QByteArray sourceAddress(const QUrl& url) {
  return (url.host() + QLatin1Char(':') + QString::number(url.port(kvtNtripRequest::usesTls(url) ? 443 : 80)))
      .toLatin1();
}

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

// The time on that clock at which the next stream created of that first hop may start
// (kvtStartSlots).
qint64 nextStartSlotMs(const QString& hop, int spacingMs) {
  static QMutex slotMutex;
  static kvtStartSlots startSlots;
  QMutexLocker lock(&slotMutex);
  return startSlots.take(hop, startClockMs(), spacingMs);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Retrieval thread

kvtGetThread::kvtGetThread(const QUrl& mountPoint, const QByteArray& format,
                           const QByteArray& latitude, const QByteArray& longitude,
                           const QByteArray& nmea, int iMount, int ntripVersion,
                           const QList<QUrl>& backups)
    : mountPoint(mountPoint),
      format(format),
      latitude(latitude),
      longitude(longitude),
      nmea(nmea),
      iMount(iMount),
      ntripVersion(ntripVersion == 2 ? 2 : 1) {
  qRegisterMetaType<Observation*>("Observation*");
  qRegisterMetaType<QList<Observation*>>("QList<Observation*>");

  // A bit each in failedThisRound.
  sources.append(mountPoint);
  sources.append(backups.mid(0, 63));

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
  fullOutput = settings.fullRecordsWanted();
  ggaInterval = settings.boundedInt(QStringLiteral("ggaInterval"), 0, 0, 86400);

  files = kvtStreamFiles::make({staID_, mountPoint, format, latitude, longitude, nmea});

  // Streams of one caster host (or of one proxy) created one after another start at least
  // 100 ms apart; those of other hosts start alongside. The thread waits for its turn
  // itself, so that the creator (the main thread, whose event loop releases the epochs)
  // never sleeps.
  const QString hop = kvtStartSlots::hop(mountPoint.host(), settings.value(QStringLiteral("proxyHost")).toString(),
                                         settings.boundedInt(QStringLiteral("proxyPort"), 0, 0, 65535));
  startAtMs = nextStartSlotMs(hop, qMax(kvtClock::delayMs(100), 0));

  // A stream's thread waits, connects and hands its bytes to the readers: a small stack
  // does (thousands of streams would otherwise reserve 8 MiB of address space each).
  setStackSize(streamStackBytes);

  // A dispatcher without a descriptor of its own (see kvtThreadDispatcher). The thread
  // deletes it when it finishes; one that never ran leaves it to the destructor.
  ownDispatcher = new kvtThreadDispatcher;
  setEventDispatcher(ownDispatcher);

  counters = kvtStats::addStream(staID_);
  counters->setSource(sourceAddress(mountPoint));
  counters->stateSinceMs.store(nowMs(), std::memory_order_relaxed);
  state = std::make_unique<kvtStreamState>(*counters);
}

kvtGetThread::~kvtGetThread() {
  kvtStats::removeStream(counters);
  stop();
  wait();
  kvtThreadJoined(this);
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
}

void kvtGetThread::stop() {
  stopping.store(true);
  requestInterruption();
  QMutexLocker lock(&wakeMutex);
  if (dispatcher != nullptr) {
    dispatcher->wakeUp();
  }
}

bool kvtGetThread::connected() const {
  return counters->up.load(std::memory_order_relaxed);
}

void kvtGetThread::finishOutputs() {
  if (isRunning()) {
    return;  // the writer belongs to the running thread
  }
  if (files) {
    files->finish();
  }
}

int kvtGetThread::initRun() {
  reconnect.attemptStarted(nowMs());
  QString msg;
  chunked = false;
  chunks.reset();
  socket = kvtNtripRequest::open(sourceUrl(), latitude, longitude, nmea, timeOut, msg, ntripVersion);
  if (socket == nullptr) {
    if (msg.startsWith(QLatin1String("No socket: "))) {
      const QByteArray line = msg.section(QLatin1Char('\n'), 0, 0).toLatin1();
      state->attemptFailed(line);
      emit newMessage(staID_ + ": " + line);
    } else if (!kvtSocketWait::stopRequested()) {
      // A certificate refused or a proxy tunnel refused: say why.
      const int tlsAt = msg.indexOf(QLatin1String("TLS"));
      const int at = tlsAt >= 0 ? tlsAt : msg.indexOf(QLatin1String("Proxy"));
      if (at >= 0) {
        const QByteArray why = kvtPrintable(msg.mid(at).trimmed().toLatin1());
        state->attemptFailed(why);
        emit newMessage(staID_ + ": " + why);
      } else {
        // Why, and to where: the caster, or the proxy in between.
        QString target = sourceUrl().host() + QLatin1Char(':') + QString::number(sourceUrl().port(80));
        const kvtSettings settings;
        const QString proxyHost = settings.value(QStringLiteral("proxyHost")).toString();
        if (!proxyHost.isEmpty()) {
          target = QStringLiteral("proxy ") + proxyHost + QLatin1Char(':') +
                   settings.value(QStringLiteral("proxyPort")).toString();
        }
        QByteArray why;
        for (const QString& line : msg.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
          const QByteArray said = kvtPrintable(line.toLatin1()) + " (" + kvtPrintable(target.toLatin1()) + ")";
          why = why.isEmpty() ? said : why;
          emit newMessage(staID_ + ": " + said);
        }
        // "Connect failed: Connection refused (host:port)" -> "connection refused (host:port)"
        if (why.toLower().startsWith("connect failed: ")) {
          why = why.mid(16);
        }
        if (!why.isEmpty()) {
          why[0] = char(QChar::toLower(uint(uchar(why.at(0)))));
        }
        state->attemptFailed(why.isEmpty() ? QByteArray("cannot connect (") + kvtPrintable(target.toLatin1()) + ")"
                                            : why);
      }
    }
    return -1;
  }
  ggaClock.start();
  ++connectionNo;

  // The answer line and the header blocks: a few hundred bytes from a sound peer.
  kvtReplyReader reader(socket, kvtNtripRequest::answerLimits(timeOut));
  const kvtCasterAnswer answer = kvtCasterAnswer::read(reader, ntripVersion);
  switch (answer.got) {
    case kvtReplyReader::Status::Ok:
      break;
    case kvtReplyReader::Status::Stopped:
      return -1;
    case kvtReplyReader::Status::TooLong:
    case kvtReplyReader::Status::TooLarge:
      state->attemptFailed("wrong caster response: " + reader.problem());
      emit newMessage(staID_ + ": Wrong Caster Response: " + reader.problem() + ":\n" +
                      kvtPrintable(socket->read(80)));
      return -1;
    case kvtReplyReader::Status::Timeout:
      state->attemptFailed("no answer within " + QByteArray::number(timeOut / 1000) + " s");
      emit newMessage(staID_ + ": Response Timeout");
      return -1;
    case kvtReplyReader::Status::Closed:
      state->attemptFailed("caster closed the connection without an answer");
      emit newMessage(staID_ + ": Caster closed the connection without an answer");
      return -1;
  }

  switch (answer.kind()) {
    case kvtCasterAnswer::Kind::Stream:
      break;
    case kvtCasterAnswer::Kind::Unauthorized:
      state->attemptFailed(kvtStreamState::answerReason(answer.line));
      sayUnauthorized(answer.line);
      return 1;
    case kvtCasterAnswer::Kind::NoSuchMountpoint:
      state->attemptFailed("mountpoint not in the caster's source table");
      emit newMessage(staID_ + ": Wrong Caster Response: mountpoint not in the caster's source table");
      return -1;
    case kvtCasterAnswer::Kind::Wrong:
      state->attemptFailed("wrong caster response: " + kvtStreamState::answerReason(answer.line));
      emit newMessage(staID_ + ": Wrong Caster Response:\n" + kvtPrintable(answer.line));
      return -1;
    case kvtCasterAnswer::Kind::Unreadable:
      // No decoder could make anything of compressed bytes: refused, not taken as a stream.
      state->attemptFailed("the stream comes in " + kvtPrintable(answer.unreadable) + ", which KVT cannot read");
      emit newMessage(staID_ + ": Wrong Caster Response: the stream comes in " + answer.unreadable +
                      ", which KVT cannot read");
      return -1;
  }
  chunked = answer.chunked;

  if (decoder == nullptr) {
    QByteArray said;
    decoder = kvtDecoderFor(format, staID_, said);
    emit newMessage(staID_ + ": " + said);
    if (decoder == nullptr) {
      formatUnknown = true;  // no later connection can change that: the stream ends
      state->connectionEnded("unknown data format " + kvtPrintable(format), false);
      return 1;
    }
    decoder->setFullObservations(wantsFullObservations());
    passThrough = dynamic_cast<kvtZeroDecoder*>(decoder) != nullptr;
  }
  acceptedMs = nowMs();
  lastDataMs = -1;
  counters->up.store(true, std::memory_order_relaxed);
  state->accepted(acceptedMs);
  return 0;
}

// The credentials were refused: says so, with where to register when the caster's table
// names a place.
void kvtGetThread::sayUnauthorized(const QByteArray& answer) {
  QStringList lines;
  QByteArray problem;
  const QUrl& url = sourceUrl();
  const bool tls = kvtNtripRequest::usesTls(url);
  // The cached table will do (each refused attempt would read it again otherwise).
  kvtSourceTable::getFullTable(url.host(), url.port(tls ? 443 : 80), lines, false, &problem, tls, ntripVersion);
  if (!problem.isEmpty()) {
    emit newMessage(staID_ + ": Source table: " + problem);
  }
  // The stream's network (STR field 7), then that network's registration address (NET
  // field 7).
  const QByteArray network = sourceTableField7(lines, "STR", source == 0 ? staIDOrig : url.path().mid(1).toLatin1());
  const QByteArray web = sourceTableField7(lines, "NET", network);
  // One line: where to register, when the caster's table names a place.
  QByteArray advice = " - Adjust User-ID and Password";
  if (!web.trimmed().isEmpty()) {
    advice += ", register at " + kvtPrintable(web.trimmed());
  }
  emit newMessage(staID_ + ": Caster Response: " + kvtPrintable(answer.trimmed()) + advice);
}

bool kvtGetThread::sendsGga() const {
  return nmea == "yes" && sourceUrl().path().length() >= 3;
}

bool kvtGetThread::decodeBlock(const char* data, qint64 size) {
  if (!chunked) {
    decoder->Decode(const_cast<char*>(data), static_cast<int>(size));
    if (passThrough) {
      passOn(data, size);
    }
    return true;
  }
  payload.resize(0);
  const kvtChunkDecoder::Status status = chunks.feed(data, size, payload);
  if (!payload.isEmpty()) {
    decoder->Decode(payload.data(), static_cast<int>(payload.size()));
    if (passThrough) {
      passOn(payload.constData(), payload.size());
    }
  }
  if (status == kvtChunkDecoder::Status::Error) {
    state->connectionEnded(QByteArray("broken chunked transfer coding (") + chunks.errorText() + ")", false);
    emit newMessage(staID_ + ": Broken chunked transfer coding (" + chunks.errorText() + "), reconnecting");
    return false;
  }
  if (status == kvtChunkDecoder::Status::Done) {
    // The final chunk ends the stream as a closed connection does.
    state->connectionEnded("the caster ended the stream", false);
    emit newMessage(staID_ + ": Socket not connected, reconnecting");
    return false;
  }
  return true;
}

void kvtGetThread::passOn(const char* data, qint64 size) {
  decodedUnits += size;
  if (files) {
    files->addRaw(data, size);
    files->blockDone();
  }
}

void kvtGetThread::tryReconnect() {
  counters->up.store(false, std::memory_order_relaxed);
  counters->reconnects.fetch_add(1, std::memory_order_relaxed);
  if (downSinceMs < 0 && delivered()) {
    downSinceMs = nowMs();  // it delivered before: its return is said
  }
  if (files) {
    files->setReconnectFlag(true);
  }
  reconnect.connectionEnded(acceptedMs, lastDataMs);
  acceptedMs = -1;
  // The source in use has failed: the others are tried at once, in entry order (the
  // primary first); the pause comes only when every one has failed, and the round after
  // it begins with the primary again.
  failedThisRound |= quint64(1) << source;
  for (;;) {
    delete socket;
    socket = nullptr;
    const int next = untriedSource();
    if (next >= 0) {
      useSource(next, sourceName(source) + " failed, switching to " + sourceName(next));
    } else {
      const int pauseSeconds = reconnect.pauseSeconds(nowMs());
      state->waiting(nowMs(), nowMs() + pauseSeconds * 1000LL);
      if (!kvtSocketWait::pause(kvtClock::pauseMs(pauseSeconds))) {
        return;
      }
      failedThisRound = 0;
      if (source != 0) {
        useSource(0, "every source failed, switching from " + sourceName(source) + " to " + sourceName(0));
      }
    }
    const int r = initRun();
    if (formatUnknown || kvtSocketWait::stopRequested()) {
      return;
    }
    if (r != 0) {
      failedThisRound |= quint64(1) << source;
    }
    // The pauses grow by rounds: with one source, by attempts.
    if (r == 0 || untriedSource() < 0) {
      reconnect.attemptMade();
    }
    if (r == 0) {
      break;
    }
  }
  failedThisRound = 0;
}

int kvtGetThread::untriedSource() const {
  for (int i = 0; i < sources.size(); ++i) {
    if ((failedThisRound & (quint64(1) << i)) == 0) {
      return i;
    }
  }
  return -1;
}

QByteArray kvtGetThread::sourceName(int i) const {
  if (i < 0 || i >= sources.size()) {
    return QByteArray();
  }
  const QUrl& url = sources.at(i);
  const bool tls = kvtNtripRequest::usesTls(url);
  return kvtPrintable((tls ? QByteArray("https://") : QByteArray()) + url.host().toLatin1() + ':' +
                      QByteArray::number(url.port(tls ? 443 : 80)) + url.path().toLatin1());
}

bool kvtGetThread::wantsFullObservations() const {
  return fullOutput || (files && files->wantsFullObservations());
}

void kvtGetThread::useSource(int next, const QByteArray& line) {
  if (next == source) {
    return;
  }
  emit newMessage(staID_ + ": " + line);
  endProbe();
  source = next;
  currentSource.store(next, std::memory_order_relaxed);
  counters->setSource(sourceAddress(sourceUrl()));  // the state says which caster is in use
  // What the old caster's bytes left half-read means nothing before the new one's: a
  // decoder of its own for them. Records the old one completed go on first.
  if (decoder != nullptr) {
    handleObservations();
    QByteArray said;
    GPSDecoder* fresh = kvtDecoderFor(format, staID_, said);
    if (fresh != nullptr) {
      fresh->setFullObservations(wantsFullObservations());
      qDeleteAll(decoder->obsList);
      qDeleteAll(decoder->satObsList);
      delete decoder;
      decoder = fresh;
    }
  }
  // The new caster may be behind the old one: what it gives again is left out.
  skipThroughMs = handedThroughMs;
  primaryAnswered.store(false);
  probeRequested.store(false);
  changeOverNow = false;
  probeDueMs = next == 0 ? -1 : nowMs() + kvtClock::timeoutMs(probeIntervalMs);
}

bool kvtGetThread::primaryAnswers() {
  // Copies: the reader pool may be forming a GGA line from these meanwhile.
  QByteArray lat = latitude;
  QByteArray lon = longitude;
  QByteArray withNmea = nmea;
  QString msg;
  std::unique_ptr<QTcpSocket> request(kvtNtripRequest::open(sources.at(0), lat, lon, withNmea, timeOut, msg, ntripVersion));
  if (request == nullptr) {
    return false;
  }
  kvtReplyReader reader(request.get(), kvtNtripRequest::answerLimits(timeOut));
  const kvtCasterAnswer answer = kvtCasterAnswer::read(reader, ntripVersion);
  request->abort();  // answered is all it is asked: not left open
  return answer.got == kvtReplyReader::Status::Ok && answer.kind() == kvtCasterAnswer::Kind::Stream;
}

void kvtPrimaryProbe::run() {
  answered.store(ask());
  over.store(true);
  done();
}

kvtPrimaryProbe::~kvtPrimaryProbe() {
  requestInterruption();
  if (QAbstractEventDispatcher* d = eventDispatcher()) {
    d->wakeUp();
  }
  wait();
}

void kvtGetThread::probeIfDue() {
  collectProbe();
  if (source == 0 || probeDueMs < 0 || probe || primaryAnswered.load() || nowMs() < probeDueMs) {
    return;
  }
  probeDueMs = nowMs() + kvtClock::timeoutMs(probeIntervalMs);
  startProbe();
}

void kvtGetThread::startProbe() {
  if (probe || primaryAnswered.load()) {
    return;
  }
  // Its end wakes this thread where it waits for the reader pool.
  probe = std::make_unique<kvtPrimaryProbe>([this] { return primaryAnswers(); },
                                            [this] {
                                              QMutexLocker lock(&wakeMutex);
                                              if (dispatcher != nullptr) {
                                                dispatcher->wakeUp();
                                              }
                                            });
  probe->start();
}

void kvtGetThread::collectProbe() {
  if (probe && probe->over.load()) {
    if (probe->answered.load()) {
      primaryAnswered.store(true);
    }
    probe.reset();
  }
}

void kvtGetThread::endProbe() {
  probe.reset();  // stops it and waits for its end
}

void kvtGetThread::switchBack() {
  const int from = source;
  delete socket;
  socket = nullptr;
  reconnect.connectionEnded(acceptedMs, lastDataMs);
  acceptedMs = -1;
  useSource(0, sourceName(0) + " answers again, switching back from " + sourceName(from));
  failedThisRound = 0;
  const int r = initRun();
  if (r == 0 || formatUnknown || kvtSocketWait::stopRequested()) {
    return;
  }
  tryReconnect();  // the primary failed after all: the backups at once
}

bool kvtGetThread::afterChangeOver(int week, double weeks) const {
  return qint64(week) * 604800000LL + std::llround(weeks * 1000.0) > skipThroughMs;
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
  state->connectionEnded("no decodable data for " + QByteArray::number(timeOut / 1000) + " s", true);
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
  if (!decoder->ephemerides.isEmpty()) {
    // Ephemerides are what a stream of them alone delivers: decoded data, no silence, and
    // the stream is streaming.
    decodedUnits += decoder->ephemerides.size();
    state->delivered(nowMs());
    if (files) {
      for (const kvtEphemeris& eph : std::as_const(decoder->ephemerides)) {
        files->addEphemeris(eph);
      }
      if (decoder->obsList.isEmpty() && decoder->satObsList.isEmpty()) {
        files->blockDone();
      }
    }
    decoder->ephemerides.clear();
  }
  const long complete = decoder->completeThrough();
  if (decoder->obsList.isEmpty() && decoder->satObsList.isEmpty()) {
    if (complete != completeSent) {
      completeSent = complete;
      emit newObs(staID_, QList<Observation*>(), complete, QByteArray());
    }
    return;
  }
  // Records that fail the checks below were decoded all the same: the stream is no noise,
  // and what is wrong with them is said.
  decodedUnits += decoder->obsList.size() + decoder->satObsList.size();
  if (decoder->stationInfo() != nullptr) {
    if (files) files->setStation(*decoder->stationInfo());
  }
  const bool withRecords = !decoder->obsList.isEmpty();
  // The records of one block travel together: one signal, one queued event.
  QList<Observation*> passed;
  passed.reserve(decoder->obsList.size());
  int week = 0;
  double sec = 0.0;
  currentGPSWeeks(week, sec);
  for (Observation* obs : std::as_const(decoder->obsList)) {
    if (!afterChangeOver(obs->GPSWeek, obs->GPSWeeks)) {
      delete obs;  // handed on from the source before
      continue;
    }
    if (!epochIsPlausible(obs, week, sec)) {
      state->recordOutOfTime(double(obs->GPSWeek - week) * 604800.0 + obs->GPSWeeks - sec > 0.0, nowMs());
      emit newMessage(staID_ + ": Wrong observation epoch");
      delete obs;
      continue;
    }
    if (!withinEpochLimit(obs)) {
      delete obs;
      continue;
    }
    if (files) {
      const long iSec = static_cast<long>(std::floor(obs->GPSWeeks + 0.5));
      files->addRecord(*obs, samplingRate == 0 || iSec % samplingRate == 0);
    }
    passed.append(obs);
  }
  decoder->obsList.clear();
  // Full observations pass the checks of the records: the RINEX 3 file holds the epochs the
  // 2.11 file would. The records of the same epochs have said what is left out; a stream of
  // full observations only (systems the records do not hold) says it here. With format 2
  // they also go on to the synchronizer, as records of that format, sampled as it samples
  // (so that a loss of lock between two sampled epochs shows in the second).
  const bool filesWantFull = files && files->wantsFullObservations();
  bool saidWrongEpoch = withRecords;
  for (kvtSatObs* full : std::as_const(decoder->satObsList)) {
    const long iSec = static_cast<long>(std::floor(full->GPSWeeks + 0.5));
    const long epoch = long(full->GPSWeek) * 604800L + iSec;
    const bool fresh = afterChangeOver(full->GPSWeek, full->GPSWeeks);  // not from the source before
    const bool toFiles = fresh && filesWantFull && (samplingRate == 0 || iSec % samplingRate == 0);
    const bool toOutput = fresh && fullOutput && (samplingRate == 0 || epoch % samplingRate == 0);
    if (!toFiles && !toOutput) {
      decoder->giveBack(full);
      continue;
    }
    if (!epochIsPlausible(full->GPSWeek, full->GPSWeeks, week, sec)) {
      if (!saidWrongEpoch) emit newMessage(staID_ + ": Wrong observation epoch");
      saidWrongEpoch = true;
      delete full;
      continue;
    }
    const bool recordsSaid = recordsPerEpoch.value(epoch) > maxRecordsPerEpoch;
    if (!withinEpochLimit(fullPerEpoch, epoch, !recordsSaid)) {
      delete full;
      continue;
    }
    if (toOutput) {
      appendFullRecord(*full);
    }
    if (toFiles) {
      files->addFull(full);
    } else {
      decoder->giveBack(full);
    }
  }
  decoder->satObsList.clear();
  if (files) {
    files->blockDone();
  }
  if (!passed.isEmpty()) {
    // Back once records go on again: bytes alone, or records that all fail their checks,
    // are no return.
    sayBack();
    const qint64 arrivalMs = nowMs();
    state->delivered(arrivalMs);
    state->recordsPassed(passed, arrivalMs);
    const Observation* last = passed.constLast();
    handedRecords = true;
    for (const Observation* obs : std::as_const(passed)) {
      handedThroughMs = qMax(handedThroughMs, qint64(obs->GPSWeek) * 604800000LL + std::llround(obs->GPSWeeks * 1000.0));
    }
    counters->records.fetch_add(passed.size(), std::memory_order_relaxed);
    counters->lastEpoch.store(double(last->GPSWeek) * 604800.0 + last->GPSWeeks, std::memory_order_relaxed);
    counters->lastRecordMs.store(nowMs(), std::memory_order_relaxed);
    if (bytesWatched.load(std::memory_order_relaxed)) {
      emit newBytes(staID_, 120.0 * static_cast<double>(passed.size()));
    }
  }
  // Records that all failed their checks: the end of their epoch still counts.
  if (!passed.isEmpty() || !fullRecords.isEmpty() || complete != completeSent) {
    completeSent = complete;
    // The block's buffer goes with the signal; the next block starts a buffer of its own.
    QByteArray block;
    block.swap(fullRecords);
    emit newObs(staID_, passed, complete, block);
  }
}

void kvtGetThread::appendFullRecord(const kvtSatObs& full) {
  if (fullRecords.capacity() == 0) {
    fullRecords.reserve(decoder->satObsList.size() * (kvtFormat2::headerLength + 8 * kvtFormat2::entryLength));
  }
  fullRecordMaker.append(full, fullRecords);
}

void kvtGetThread::connectNotify(const QMetaMethod& signal) {
  if (signal == QMetaMethod::fromSignal(&kvtGetThread::newBytes)) {
    bytesWatched.store(true, std::memory_order_relaxed);  // stays: an emission too many is harmless
  }
  kvtStreamThread::connectNotify(signal);
}

bool kvtGetThread::received(const char* data, qint64 size) {
  counters->bytes.fetch_add(size, std::memory_order_relaxed);
  const qint64 decodedBefore = decodedUnits;
  handedRecords = false;
  const bool going = decodeBlock(data, size);
  if (passThrough && decodedUnits != decodedBefore) {
    sayBack();  // raw bytes are what such a stream delivers
    state->delivered(nowMs());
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
  // A probe of the primary while on a backup: the pool says when, this thread asks.
  poolProbeDueMs = LLONG_MAX;
  if (source != 0 && probeDueMs >= 0) {
    poolProbeDueMs = now + qMax<qint64>(probeDueMs - nowMs(), 0);
  }
  probeRequested.store(false);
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
    collectProbe();
    if (probeRequested.exchange(false)) {
      startProbe();
    }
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
    state->connectionEnded(QByteArray(text).trimmed(), false);
    emit newMessage(staID_ + text);
    return false;
  }
  if (decodedUnits != poolDecodedSeen) {
    poolDecodedSeen = decodedUnits;
    poolDecodeDueMs = now + poolTimeoutMs;
  }
  if (going && handedRecords && primaryAnswered.load()) {
    changeOverNow = true;  // an epoch went on whole: the backup is left here
    return false;
  }
  return going;
}

void kvtGetThread::poolClosed() {
  state->connectionEnded("connection lost", false);
  emit newMessage(staID_ + ": Socket not connected, reconnecting");
}

bool kvtGetThread::poolDue(qint64 now) {
  if (poolProbeDueMs <= now) {
    poolProbeDueMs = now + kvtClock::timeoutMs(probeIntervalMs);
    QMutexLocker lock(&wakeMutex);
    probeRequested.store(true);
    if (dispatcher != nullptr) {
      dispatcher->wakeUp();
    }
  }
  if (poolGgaDueMs <= now) {
    sendGgaInPool();
    poolGgaDueMs = now + ggaInterval * 1000LL;
  }
  if (poolDataDueMs <= now) {
    state->connectionEnded("no data for " + QByteArray::number(timeOut / 1000) + " s", true);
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
  return qMin(qMin(qMin(poolDataDueMs, poolDecodeDueMs), poolGgaDueMs), poolProbeDueMs);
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
    ggaUnsent += kvtNtripRequest::ggaSentence(latitude, longitude) + "\r\n";
  }
  const qint64 sent = kvtReaderPool::sendNow(pooledFd, ggaUnsent.constData(), ggaUnsent.size());
  ggaUnsent.remove(0, sent);
}

void kvtGetThread::run() {
  const kvtRunEnds ends(this);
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

  // The first attempt goes to every source in turn until one gives its stream; the stream
  // has failed for good only when none can (every one refused the account).
  int r = initRun();
  bool retryUseful = r == -1;
  while (r != 0 && !formatUnknown && !kvtSocketWait::stopRequested() && untriedSource() >= 0) {
    failedThisRound |= quint64(1) << source;
    const int next = untriedSource();
    if (next < 0) {
      break;
    }
    delete socket;
    socket = nullptr;
    useSource(next, sourceName(source) + " failed, switching to " + sourceName(next));
    r = initRun();
    retryUseful = retryUseful || r == -1;
  }
  if (r != 0 && !formatUnknown) {
    r = retryUseful ? -1 : 1;
    failedThisRound = ~quint64(0);  // the round is over: the next attempt follows a pause
  }
  if (r == 0) {
    failedThisRound = 0;
  }
  if (r == 1) {
    state->failed(nowMs());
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
          state->connectionEnded("connection lost", false);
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
            if (kvtSocketWait::stopRequested()) {
              continue;
            }
            if (changeOverNow) {
              switchBack();
            } else {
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
        if (source != 0 && probeDueMs >= 0 && !primaryAnswered.load()) {
          waitMs = qMin(waitMs, qMax<qint64>(probeDueMs - nowMs(), 0));
        }
        if (probe) {
          waitMs = qMin<qint64>(waitMs, 200);  // its answer is looked at soon
        }
        if (!kvtSocketWait::readable(socket, static_cast<int>(waitMs))) {
          if (kvtSocketWait::stopRequested()) {
            break;
          }
          probeIfDue();
          if (socket->state() != QAbstractSocket::ConnectedState) {
            state->connectionEnded("connection lost", false);
            emit newMessage(staID_ + ": Socket not connected, reconnecting");
            tryReconnect();
            continue;
          }
          if (repeatGga && ggaClock.elapsed() >= ggaInterval * 1000LL) {
            socket->write(kvtNtripRequest::ggaSentence(latitude, longitude) + "\r\n");
            ggaClock.start();
          }
          if (dataDeadline.hasExpired()) {
            state->connectionEnded("no data for " + QByteArray::number(timeOut / 1000) + " s", true);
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
          socket->write(kvtNtripRequest::ggaSentence(latitude, longitude) + "\r\n");
          ggaClock.start();
        }
        if (decodedUnits != decodedSeen) {
          decodedSeen = decodedUnits;
          decodeDeadline.setRemainingTime(kvtClock::timeoutMs(timeOut));
        }
        probeIfDue();
        if (going && handedRecords && primaryAnswered.load()) {
          switchBack();  // at the boundary of an epoch handed on whole
        } else if (!going) {
          tryReconnect();
        } else if (decodeDeadline.hasExpired()) {
          sayUndecodable();
          tryReconnect();
        }
      } catch (const char* text) {
        state->connectionEnded(QByteArray(text).trimmed(), false);
        emit newMessage(staID_ + text);
        tryReconnect();
      }
    }
    if (formatUnknown) {
      state->failed(nowMs());
      emit error(staID_);  // after a failed first attempt, as on a first attempt that connects
    }
  }

  endProbe();
  delete socket;
  socket = nullptr;
  QMutexLocker lock(&wakeMutex);
  dispatcher = nullptr;
}
