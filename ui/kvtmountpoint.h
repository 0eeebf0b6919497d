#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// One stream as the window and the source-table dialog handle it, and its "mountPoints"
// entry: "//account@host:port/mountpoint format latitude longitude nmea", fields at single
// blanks. The account (user, ":" and password) stays percent-encoded exactly as it stands
// in the entry; nothing here decodes it, so an entry read and written back is unchanged.
struct kvtMountPoint {
  QString account;   // user info of the URL, still percent-encoded; may be empty
  QString hostPath;  // host ":" port, then the URL path ("caster:2101/MOUNT")
  QString format;
  QString latitude;
  QString longitude;
  QString nmea;

  // Reads an entry; false for one with fewer than five fields.
  static bool fromEntry(const QString& entry, kvtMountPoint& mountPoint);
  // The entry; an empty account gives a URL without user part.
  QString entry() const;
  // The URL the retrieval thread is given (account still encoded).
  QUrl url() const;
  // The URL's text form: "//account@hostPath", or "//hostPath" without an account.
  QString urlText() const;
  bool nmeaRequested() const { return nmea == QLatin1String("yes"); }

  // The stream of a source-table record shown in the dialog. cells: the record's fields
  // from the mountpoint on (the dialog's columns, nmea already "yes" or "no"). User and
  // password are percent-encoded here (every byte but letters, digits, "-", ".", "_", "~");
  // blanks in the format become "_" so that the entry still splits into five fields.
  static kvtMountPoint fromSourceTable(const QStringList& cells, const QString& user,
                                       const QString& password, const QString& host, int port);
};
