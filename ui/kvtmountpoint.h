#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// One stream as the window and the source-table dialog handle it, and its "mountPoints"
// entry: "//account@host:port/mountpoint format latitude longitude nmea [protocol]", fields
// at single blanks; the URL may start with "http:" or "https:" (TLS), and the optional sixth
// field "ntrip2" selects NTRIP 2. The account (user, ":" and password) stays percent-encoded exactly as it stands
// in the entry; nothing here decodes it, so an entry read and written back is unchanged.
struct kvtMountPoint {
  QString account;   // user info of the URL, still percent-encoded; may be empty
  QString hostPath;  // host ":" port, then the URL path ("caster:2101/MOUNT")
  QString format;
  QString latitude;
  QString longitude;
  QString nmea;
  QString scheme;    // "https" for TLS, "http", or empty as most entries have it
  QString protocol;  // the sixth field as it stands: "ntrip2", or empty for NTRIP 1
  QStringList backups;  // the URLs of the "backup=URL" fields behind, as they stand

  // Reads an entry; false for one with fewer than five fields.
  static bool fromEntry(const QString& entry, kvtMountPoint& mountPoint);
  // The entry; an empty account gives a URL without user part.
  QString entry() const;
  // The URL the retrieval thread is given (account still encoded).
  QUrl url() const;
  // The URL's text form: "//account@hostPath", or "//hostPath" without an account; behind
  // "scheme:" when the entry has a scheme.
  QString urlText() const;
  bool nmeaRequested() const { return nmea == QLatin1String("yes"); }
  bool tls() const { return scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0; }
  int ntripVersion() const { return protocol == QLatin1String("ntrip2") ? 2 : 1; }
  // The backup casters the retrieval thread is given, in entry order.
  QList<QUrl> backupUrls() const;

  // The stream of a source-table record shown in the dialog. cells: the record's fields
  // from the mountpoint on (the dialog's columns, nmea already "yes" or "no"). User and
  // password are percent-encoded here (every byte but letters, digits, "-", ".", "_", "~");
  // blanks in the format become "_" so that the entry still splits into five fields.
  // tls and ntripVersion: how the caster was reached, and its streams are to be.
  static kvtMountPoint fromSourceTable(const QStringList& cells, const QString& user,
                                       const QString& password, const QString& host, int port,
                                       bool tls = false, int ntripVersion = 1);
};
