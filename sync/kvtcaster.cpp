#include "sync/kvtcaster.h"

#include "app/kvtsettings.h"
#include "app/kvtutils.h"
#include "net/kvtgetthread.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// A client's queue is handed to the kernel once an epoch is complete or once this much
// waits, so that the backlog measured against the bound is what the client has not read.
constexpr qint64 clientFlushThreshold = 64 * 1024;

// floor(sec + 0.5) for the late-epoch message; a non-finite second of week reads as 0.
long long roundedSecond(double sec) {
  const double r = std::floor(sec + 0.5);
  return std::isfinite(r) ? static_cast<long long>(r) : 0;
}

}  // namespace

kvtCaster::kvtCaster(const QString& outFileName, int port) : binaryPort(port), lastDumpedSecond(0) {
  qRegisterMetaType<Observation*>("Observation*");
  kvtSettings settings;

  if (!outFileName.isEmpty()) {
    QString path = outFileName;
    expandEnvVar(path);
    asciiFile = std::make_unique<QFile>(path);
    if (!asciiFile->open(settings.outputFileMode())) {
      asciiFile.reset();  // nothing reported, nothing written
    }
  }

  if (binaryPort != 0) {
    tcpServer = new QTcpServer(this);
    connect(tcpServer, &QTcpServer::newConnection, this, &kvtCaster::slotNewConnection);
    // A port outside 1..65535 would be cut to some other port: such a server never listens.
    if (binaryPort > 0 && binaryPort <= 65535) {
      tcpServer->listen(QHostAddress::AnyIPv4, static_cast<quint16>(binaryPort));
    }
  }

  samplingInterval = settings.value(QStringLiteral("rnxSampl")).toInt();
  waitSeconds = settings.value(QStringLiteral("waitTime")).toInt();
  if (waitSeconds <= 0) {
    waitSeconds = 1;
  }
}

kvtCaster::~kvtCaster() {
  // Ask every thread first, so that they wind down together, then collect them in order.
  for (kvtGetThread* getThread : std::as_const(getThreads)) {
    getThread->stop();
  }
  for (kvtGetThread* getThread : std::as_const(getThreads)) {
    getThread->wait();
    delete getThread;
  }
  getThreads.clear();

  // Records that the threads emitted before they ended still wait in the event queue;
  // deliver them now so that they are deleted rather than lost with the queue.
  closing = true;
  if (QThread::currentThread() == thread()) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  }

  asciiFile.reset();

  if (tcpServer) {
    for (QTcpSocket* socket : std::as_const(clientSockets)) {
      disconnect(socket, nullptr, this, nullptr);
    }
    clientSockets.clear();
    tcpServer->close();
    delete tcpServer;  // with every client connection
    tcpServer = nullptr;
  }

  for (auto& entry : epochMap) {
    delete entry.second;
  }
  epochMap.clear();
}

void kvtCaster::addGetThread(kvtGetThread* getThread) {
  connect(getThread, &kvtGetThread::newObs, this, &kvtCaster::newObs);
  connect(getThread, &kvtGetThread::error, this, &kvtCaster::slotGetThreadError);
  stationIDs.append(getThread->staID());
  getThreads.append(getThread);
}

int kvtCaster::numStations() const {
  return static_cast<int>(stationIDs.size());
}

void kvtCaster::newObs(QByteArray staID, bool firstObs, Observation* obs) {
  if (!obs) {
    return;
  }
  QMutexLocker lock(&mutex);
  if (closing) {
    delete obs;
    return;
  }

  const long epoch = obs->wholeSecondEpoch();

  // The station ID as a terminated name of at most 20 characters, zeros behind it.
  const size_t idLength = qstrnlen(staID.constData(), qMin<size_t>(staID.size(), 21));
  std::memset(obs->StatID, 0, sizeof(obs->StatID));
  std::memcpy(obs->StatID, staID.constData(), idLength);
  obs->StatID[20] = '\0';

  if (lastDumpedSecond == 0) {
    lastDumpedSecond = epoch - 1;
  }

  if (epoch > lastDumpedSecond) {
    epochMap.emplace(epoch, obs);
    if (epoch - waitSeconds > lastDumpedSecond) {
      dumpEpochs(lastDumpedSecond + 1, epoch - waitSeconds);
      lastDumpedSecond = epoch - waitSeconds;
    }
    return;
  }

  // The epoch was released already: too late for the outputs.
  if (firstObs) {
    kvtSettings settings;
    if (!settings.value(QStringLiteral("outFile")).toString().isEmpty() ||
        !settings.value(QStringLiteral("outPort")).toString().isEmpty()) {
      emit newMessage("Station " + staID + ": old epoch " +
                      QByteArray::number(roundedSecond(obs->GPSWeeks)) + " thrown away");
    }
  }
  delete obs;
}

void kvtCaster::dumpEpochs(long minSecond, long maxSecond) {
  // Only seconds that hold records produce output, so the walk goes from key to key.
  auto it = epochMap.lower_bound(minSecond);
  while (it != epochMap.end() && it->first <= maxSecond) {
    const long second = it->first;
    const auto end = epochMap.upper_bound(second);
    const bool sampled = samplingInterval == 0 || second % samplingInterval == 0;
    // The newest record of the epoch goes first.
    const auto newest = std::prev(end);
    for (auto rec = end; rec != it;) {
      --rec;
      if (sampled) {
        writeRecord(*rec->second, rec == newest, rec == it);
      }
      delete rec->second;
    }
    it = epochMap.erase(it, end);
  }
}

void kvtCaster::writeRecord(const Observation& obs, bool firstOfEpoch, bool lastOfEpoch) {
  if (asciiFile) {
    writeAscii(obs, firstOfEpoch, lastOfEpoch);
  }
  if (tcpServer) {
    writeBinary(obs, firstOfEpoch, lastOfEpoch);
  }
}

void kvtCaster::writeAscii(const Observation& obs, bool firstOfEpoch, bool lastOfEpoch) {
  // Widest possible line: 20 name characters, 9 reals of at most 309 integer digits each,
  // four integers and the markers stay far below this.
  char line[4096];
  int n = 0;
  if (firstOfEpoch) {
    line[n++] = 'A';
    line[n++] = '\n';
  }
  const int written = std::snprintf(
      line + n, sizeof(line) - n,
      "%.*s %c%02d %4d %14.7f %14.3f %14.3f %14.3f %14.3f %14.3f %14.3f %14.3f %14.3f %d %d\n",
      static_cast<int>(qstrnlen(obs.StatID, sizeof(obs.StatID))), obs.StatID, obs.satSys,
      static_cast<int>(obs.satNum), static_cast<int>(obs.GPSWeek), obs.GPSWeeks, obs.C1, obs.C2,
      obs.P1, obs.P2, obs.L1, obs.L2, obs.S1, obs.S2, static_cast<int>(obs.SNR1),
      static_cast<int>(obs.SNR2));
  if (written < 0 || static_cast<size_t>(written) >= sizeof(line) - n - 2) {
    return;  // cannot happen for any double; never write a cut line
  }
  n += written;
  if (lastOfEpoch) {
    line[n++] = 'C';
    line[n++] = '\n';
  }
  asciiFile->write(line, n);
  asciiFile->flush();
}

void kvtCaster::writeBinary(const Observation& obs, bool firstOfEpoch, bool lastOfEpoch) {
  char frame[1 + 1 + sizeof(Observation) + 1];
  int n = 0;
  if (firstOfEpoch) {
    frame[n++] = 'A';
  }
  frame[n++] = 'B';
  std::memcpy(frame + n, static_cast<const void*>(&obs), sizeof(Observation));
  n += static_cast<int>(sizeof(Observation));
  if (lastOfEpoch) {
    frame[n++] = 'C';
  }

  // A client may be dropped during the walk (cut off, or its write fails); the list is
  // walked as it stood at the start of the record.
  const QList<QTcpSocket*> clients = clientSockets;
  for (QTcpSocket* socket : clients) {
    if (socket->state() != QAbstractSocket::ConnectedState) {
      continue;
    }
    socket->write(frame, n);
    if (lastOfEpoch || socket->bytesToWrite() >= clientFlushThreshold) {
      socket->flush();
    }
    if (socket->state() == QAbstractSocket::ConnectedState &&
        socket->bytesToWrite() > maxClientBacklog) {
      dropClient(socket);
    }
  }
}

void kvtCaster::slotGetThreadError(QByteArray staID) {
  QMutexLocker lock(&mutex);
  if (closing) {
    return;
  }
  stationIDs.removeAll(staID);
  emit newMessage("Mountpoint size " + QByteArray::number(stationIDs.size()));
  if (stationIDs.isEmpty()) {
    emit newMessage("kvtCaster:: last get thread terminated");
    emit getThreadErrors();
  }
}

void kvtCaster::slotNewConnection() {
  while (QTcpSocket* socket = tcpServer->nextPendingConnection()) {
    if (socket->state() != QAbstractSocket::ConnectedState) {
      socket->deleteLater();  // gone before it was taken
      continue;
    }
    // Clients only read; whatever they send is discarded so that it cannot pile up.
    connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { dropClient(socket); });
    clientSockets.append(socket);
  }
}

void kvtCaster::dropClient(QTcpSocket* socket) {
  if (!clientSockets.removeOne(socket)) {
    return;
  }
  disconnect(socket, nullptr, this, nullptr);
  socket->abort();
  socket->deleteLater();  // the release walk may still hold the pointer
}
