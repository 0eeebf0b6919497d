#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QUrl;

// Fetches a caster's source table and keeps the last table read from every caster (scheme,
// host and port) in a process-wide cache. Callers on any thread (the source-table dialog, retrieval threads,
// RINEX skeleton downloads) may call it at once: no lock is held while the network is
// read, only a short one around the cache.
class kvtSourceTable {
public:
  // Fills lines with the source table of the caster at host and port (each line with its
  // line end): its cached table when alwaysRead is false and there is one, else one read
  // from the caster, which then replaces the cached one. A caller that finds no cached
  // table while another one reads that caster's table takes the other's result. A port of
  // 0 or less is the scheme's default (80, or 443 with tls).
  // Returns 0 when lines holds a table (also a refused or cut-short answer), -1 when no
  // connection could be made or the calling thread was asked to stop (lines empty, cache
  // unchanged). When problem is given, it
  // receives what was wrong with the reply ("a reply larger than ... bytes", "answered
  // with ICY 200 OK, not a source table", ...) and stays empty for a sound one.
  // The table is asked for as the caster's streams are: over TLS when tls is set, in the
  // NTRIP 2 form when ntripVersion is 2. An answer in HTTP form (NTRIP 2, or any
  // "HTTP/1.x 200" with content type gnss/sourcetable) is kept as status line, header
  // lines, blank line and the records, read up to "ENDSOURCETABLE", the end of the body
  // (Content-Length or the final chunk) or the close, whichever comes first.
  static int getFullTable(const QString& host, int port, QStringList& lines, bool alwaysRead,
                          QByteArray* problem = nullptr, bool tls = false, int ntripVersion = 1);

  // Reads the source table of the caster that url names (scheme, host, port and account;
  // its path is not asked for) afresh, without the cache, with the limits and deadlines of
  // getFullTable. Returns 0 when lines holds what the caster answered (a table, also one
  // cut short, or a refusal: judge it with judge()), -1 when no connection could be made.
  // problem: why not, or what was wrong with the reply; empty for a sound one.
  static int fetch(const QUrl& url, QStringList& lines, QByteArray& problem, int ntripVersion = 1);

  // What the answer in lines is: a table, a refusal of the credentials, or something else.
  enum class Answer { Table, Unauthorized, Other };
  static Answer judge(const QStringList& lines);

  // The cached table of the caster, without reading anything or waiting for a fetch in
  // flight; false when there is none.
  static bool cachedTable(const QString& host, int port, bool tls, QStringList& lines);

  // The cache's key of a caster: "http://host:port" or "https://host:port", the host in
  // lower case, the scheme's port in place of one not given.
  static QString cacheKey(const QString& host, int port, bool tls);

  // A table is read up to this size; the largest public casters' tables are a few MB.
  static constexpr qint64 maxTableBytes = 16 * 1024 * 1024;
  // The cache holds tables of this total size at most; older entries give way.
  static constexpr qint64 maxCacheBytes = 32 * 1024 * 1024;

  kvtSourceTable() = delete;
};
