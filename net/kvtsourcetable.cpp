#include "net/kvtsourcetable.h"

#include "app/kvtclock.h"
#include "net/kvtgetthread.h"
#include "net/kvtsocketwait.h"

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QUrl>

#include <memory>

namespace {

constexpr int tableTimeOut = 10000;

QMutex& tableMutex() {
  static QMutex mutex;
  return mutex;
}

QMap<QString, QStringList>& allTables() {
  static QMap<QString, QStringList> tables;
  return tables;
}

}  // namespace

int kvtSourceTable::getFullTable(const QString& host, int port, QStringList& lines,
                                 bool alwaysRead) {
  QMutexLocker lock(&tableMutex());

  if (!alwaysRead) {
    const auto cached = allTables().constFind(host);
    if (cached != allTables().constEnd()) {
      lines = *cached;
      return 0;
    }
  }

  lines.clear();
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(host);
  url.setPort(port);
  QByteArray latitude;
  QByteArray longitude;
  QByteArray nmea;
  QString msg;
  std::unique_ptr<QTcpSocket> socket(
      kvtGetThread::request(url, latitude, longitude, nmea, tableTimeOut, msg));
  if (!socket) {
    return -1;
  }

  bool skipping = false;
  bool first = true;
  for (;;) {
    QByteArray raw;
    const kvtSocketWait::Line got =
        kvtSocketWait::readLine(socket.get(), kvtClock::timeoutMs(tableTimeOut), raw);
    if (got == kvtSocketWait::Line::TooLong) {
      break;  // no source-table line is that long: a broken peer
    }
    if (got == kvtSocketWait::Line::None) {
      // Time-out or closed connection: a last line without its line end still counts.
      if (socket->bytesAvailable() == 0) {
        break;
      }
      raw = socket->readAll();
    }
    const bool lastLine = got == kvtSocketWait::Line::None;
    const QString line = QString::fromUtf8(raw);
    if (!line.contains(QLatin1String("SOURCETABLE 200 OK")) && line.contains(QLatin1String("200 OK"))) {
      skipping = true;  // the status line of a proxy in front of the caster
    }
    if (skipping) {
      if (line.trimmed().isEmpty()) {
        skipping = false;
      }
    } else {
      lines.append(line);
      if (first) {
        first = false;
        if (!line.startsWith(QLatin1String("SOURCETABLE 200 OK"))) {
          break;
        }
      } else if (line.startsWith(QLatin1String("ENDSOURCETABLE"))) {
        break;
      }
    }
    if (lastLine) {
      break;
    }
  }

  socket.reset();
  allTables().insert(host, lines);
  return 0;
}
