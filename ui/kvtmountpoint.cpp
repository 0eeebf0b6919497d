/*
 * Takes one stream's entry apart into text fields, puts such fields together again, and also fills
 * them from a source-table record. An entry comes in through fromEntry and goes out through
 * urlText and entry, so the order of the fields and the single blanks must agree on both sides.
 * Percent-encoding happens only in fromSourceTable, where user and password arrive as plain text;
 * the other methods pass the account on as it stands.
 */
#include "ui/kvtmountpoint.h"

#include "core/kvtutils.h"

namespace {

QString cell(const QStringList& cells, int i) {
  return i < cells.size() ? cells.at(i) : QString();
}

QString encoded(const QString& text) {
  return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

}  // namespace

bool kvtMountPoint::fromEntry(const QString& entry, kvtMountPoint& mountPoint) {
  const QStringList fields = entry.split(QLatin1Char(' '));
  // Returns before anything is assigned, so the caller's mountPoint keeps its old contents.
  if (fields.size() < 5) {
    return false;
  }
  // The URL is taken apart as text: a parser would normalize the encoded account.
  QString url = fields.at(0);
  mountPoint.scheme.clear();
  for (const char* scheme : {"https", "http"}) {
    const QString prefix = QLatin1String(scheme) + QLatin1String("://");
    if (url.startsWith(prefix, Qt::CaseInsensitive)) {
      mountPoint.scheme = url.left(prefix.size() - 3);
      url.remove(0, prefix.size() - 2);
      break;
    }
  }
  if (url.startsWith(QLatin1String("//"))) {
    url.remove(0, 2);
  }
  const qsizetype slash = url.indexOf(QLatin1Char('/'));
  const QString authority = slash < 0 ? url : url.left(slash);
  const QString path = slash < 0 ? QString() : url.mid(slash);
  // The last "@" divides, so one inside the account stays there; without any, at is -1 and mid(0)
  // below takes the whole authority.
  const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
  mountPoint.account = at < 0 ? QString() : authority.left(at);
  mountPoint.hostPath = authority.mid(at + 1) + path;
  mountPoint.format = fields.at(1);
  mountPoint.latitude = fields.at(2);
  mountPoint.longitude = fields.at(3);
  mountPoint.nmea = fields.at(4);
  static const QLatin1String backupKey("backup=");
  mountPoint.protocol.clear();
  mountPoint.backups.clear();
  for (qsizetype i = 5; i < fields.size(); ++i) {
    // Tested first because a backup may stand at index 5 when the entry names no protocol.
    if (fields.at(i).startsWith(backupKey)) {
      mountPoint.backups.append(fields.at(i).mid(backupKey.size()));
    } else if (i == 5) {
      mountPoint.protocol = fields.at(i);
    }
  }
  return true;
}

QString kvtMountPoint::urlText() const {
  const QString start = scheme.isEmpty() ? QStringLiteral("//") : scheme + QStringLiteral("://");
  if (account.isEmpty()) {
    return start + hostPath;
  }
  return start + account + QLatin1Char('@') + hostPath;
}

QString kvtMountPoint::entry() const {
  return urlText() + QLatin1Char(' ') + format + QLatin1Char(' ') + latitude + QLatin1Char(' ') +
         longitude + QLatin1Char(' ') + nmea + (protocol.isEmpty() ? QString() : QLatin1Char(' ') + protocol) +
         (backups.isEmpty() ? QString() : QStringLiteral(" backup=") + backups.join(QStringLiteral(" backup=")));
}

QList<QUrl> kvtMountPoint::backupUrls() const {
  // Five empty fields hold the places of the URL to nmea, so the backups start at index 5 as in a
  // split entry.
  QStringList fields(5);
  for (const QString& backup : backups) {
    fields.append(QStringLiteral("backup=") + backup);
  }
  return entryBackups(fields);
}

QUrl kvtMountPoint::url() const {
  return QUrl(urlText());
}

kvtMountPoint kvtMountPoint::fromSourceTable(const QStringList& cells, const QString& user,
                                             const QString& password, const QString& host,
                                             int port, bool tls, int ntripVersion) {
  kvtMountPoint mountPoint;
  mountPoint.scheme = tls ? QStringLiteral("https") : QString();
  mountPoint.protocol = ntripVersion == 2 ? QStringLiteral("ntrip2") : QString();
  if (!user.isEmpty() || !password.isEmpty()) {
    // An encoded user has no ":", "@", "/" or blank left that could be taken for a separator.
    mountPoint.account = encoded(user);
    if (!password.isEmpty()) {
      mountPoint.account += QLatin1Char(':') + encoded(password);
    }
  }
  mountPoint.hostPath = host + QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + cell(cells, 0);
  mountPoint.format = cell(cells, 2).replace(QLatin1Char(' '), QLatin1Char('_'));
  mountPoint.latitude = cell(cells, 8);
  mountPoint.longitude = cell(cells, 9);
  mountPoint.nmea = cell(cells, 10);
  return mountPoint;
}
