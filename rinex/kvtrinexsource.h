#pragma once

#include <QByteArray>
#include <QStringList>
#include <QUrl>

#include <functional>

// What the RINEX files need from the network: a caster's source table (the address of the
// station's skeleton, its country) and the lines of a skeleton file. The RINEX files reach
// no socket themselves: whoever builds the chain installs the source that reaches casters,
// and without one no skeleton is looked up.
class kvtRinexSource {
public:
  virtual ~kvtRinexSource() = default;

  // The table of the stream's caster when it is held already, without any network.
  virtual bool cachedTable(const QUrl& mountPoint, QStringList& table) = 0;
  // The table of the stream's caster, read from the caster when it is not held; problem
  // says why there is none.
  virtual bool fullTable(const QUrl& mountPoint, QStringList& table, QByteArray& problem) = 0;

  enum class Fetch { NoConnection, Stopped, Read };
  // Requests url and hands every line of the reply (its own header first, line end
  // included) to onLine until it returns false or the reply ends; a reply that ends
  // inside a line hands that part as its last line. problem says why reading failed.
  // Every wait ends at a stop request of the calling thread (Stopped, if before any line).
  virtual Fetch fetchLines(const QUrl& url, const std::function<bool(const QByteArray&)>& onLine,
                           QByteArray& problem) = 0;

  // The source of the process; not owned, nullptr for none. Installed before any stream
  // starts and kept while streams run.
  static void install(kvtRinexSource* source);
  static kvtRinexSource* installed();
};
