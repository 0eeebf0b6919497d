#pragma once

#include <QString>
#include <QStringList>

// Fetches a caster's source table and keeps the last table read from every caster host in
// a process-wide cache. One lock serializes every fetch and every cache access, so callers
// on any thread (the source-table dialog, retrieval threads, RINEX writers) may call it.
class kvtSourceTable {
public:
  // Fills lines with the source table of host (each line with its line end): the cached
  // table of the host when alwaysRead is false and there is one (whatever the port), else
  // one read from the caster, which then replaces the cached one. Returns 0 when lines holds
  // a table (also a refused or cut-short answer), -1 when no connection could be made
  // (lines empty, cache unchanged).
  static int getFullTable(const QString& host, int port, QStringList& lines, bool alwaysRead);

  kvtSourceTable() = delete;
};
