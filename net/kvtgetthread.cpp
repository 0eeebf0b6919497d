#include "net/kvtgetthread.h"

#include <QTcpSocket>

kvtGetThread::kvtGetThread(const QUrl& mountPoint, const QByteArray& format,
                           const QByteArray& latitude, const QByteArray& longitude,
                           const QByteArray& nmea, int iMount) {
  Q_UNUSED(format);
  Q_UNUSED(latitude);
  Q_UNUSED(longitude);
  Q_UNUSED(nmea);
  Q_UNUSED(iMount);
  staID_ = mountPoint.path().mid(1).toLatin1();
}

kvtGetThread::~kvtGetThread() = default;

QTcpSocket* kvtGetThread::request(const QUrl&, QByteArray&, QByteArray&, QByteArray&, int,
                                  QString&) {
  return nullptr;
}

void kvtGetThread::stop() {
  requestInterruption();
}

void kvtGetThread::run() {
  emit error(staID_);
}
