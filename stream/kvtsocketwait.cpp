#include "stream/kvtsocketwait.h"

#include "stream/kvtthreaddispatcher.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <optional>

namespace {

// Runs the thread's event dispatcher until done() holds, the time is up, the socket (if
// any) has closed or the thread is asked to stop. Returns done().
template <typename Done>
bool waitUntil(QTcpSocket* socket, int timeoutMs, Done done) {
  QThread* self = QThread::currentThread();
  // A stop request wins over data that is already waiting: a peer that keeps the buffer
  // full must not keep the thread from ending.
  if (self->isInterruptionRequested()) {
    return false;
  }
  if (done()) {
    return true;
  }
  QAbstractEventDispatcher* dispatcher = self->eventDispatcher();
  const QDeadlineTimer deadline(qMax(timeoutMs, 0));
  if (dispatcher == nullptr) {
    // A thread without a dispatcher cannot be woken: block in the socket instead.
    while (!done() && !deadline.hasExpired() && socket != nullptr &&
           socket->state() != QAbstractSocket::UnconnectedState) {
      const int left = static_cast<int>(deadline.remainingTime());
      if (socket->state() == QAbstractSocket::ConnectedState) {
        if (socket->bytesToWrite() > 0) {
          socket->waitForBytesWritten(left);
        } else {
          socket->waitForReadyRead(left);
        }
      } else {
        socket->waitForConnected(left);
      }
    }
    if (socket == nullptr && !deadline.hasExpired()) {
      QThread::msleep(static_cast<unsigned long>(deadline.remainingTime()));
    }
    return done();
  }
  // The retrieval threads' own dispatcher takes the deadline itself; any other one gets a
  // timer that makes it return then.
  auto* own = qobject_cast<kvtThreadDispatcher*>(dispatcher);
  std::optional<QTimer> timer;
  QDeadlineTimer outer;
  if (own != nullptr) {
    outer = own->waitDeadlineSet();  // of a wait that this one runs inside, if any
    own->setWaitDeadline(deadline);
  } else {
    timer.emplace();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
  }
  bool result = true;
  while (!done()) {
    if (self->isInterruptionRequested() || deadline.hasExpired()) {
      result = false;
      break;
    }
    if (socket != nullptr && socket->state() == QAbstractSocket::UnconnectedState) {
      result = done();
      break;
    }
    if (timer && !timer->isActive()) {
      timer->start(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 1)));
    }
    dispatcher->processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
  }
  if (own != nullptr) {
    own->setWaitDeadline(outer);
  }
  return result;
}

}  // namespace

namespace kvtSocketWait {

bool stopRequested() {
  return QThread::currentThread()->isInterruptionRequested();
}

bool connected(QTcpSocket* socket, int timeoutMs) {
  return waitUntil(socket, timeoutMs,
                   [socket] { return socket->state() == QAbstractSocket::ConnectedState; });
}

bool encrypted(QSslSocket* socket, int timeoutMs, const bool* failed) {
  waitUntil(socket, timeoutMs, [socket, failed] { return socket->isEncrypted() || *failed; });
  return socket->isEncrypted();
}

bool bytesWritten(QTcpSocket* socket, int timeoutMs) {
  return waitUntil(socket, timeoutMs, [socket] {
    return socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0;
  });
}

bool readable(QTcpSocket* socket, int timeoutMs) {
  return waitUntil(socket, timeoutMs, [socket] { return socket->bytesAvailable() > 0; });
}

bool until(QTcpSocket* socket, int timeoutMs, const std::function<bool()>& condition) {
  return waitUntil(socket, timeoutMs, condition);
}

bool pause(int ms) {
  waitUntil(nullptr, ms, [] { return false; });
  return !stopRequested();
}

}  // namespace kvtSocketWait
