#include "chain/kvtstreamrinex.h"

#include "core/kvtconst.h"
#include "core/kvtsatobs.h"
#include "core/kvtsettings.h"
#include "core/kvtstreamfiles.h"
#include "rinex/kvtrinex.h"
#include "rinex/kvtrinex3.h"
#include "rinex/kvtrinexsource.h"
#include "stream/kvtgetthread.h"
#include "stream/kvtreplyreader.h"
#include "stream/kvtsocketwait.h"
#include "stream/kvtsourcetable.h"

#include <QTcpSocket>

#include <memory>

namespace {

// A stream's RINEX 2.11 file: a copy of every sampled record, and every record moves the
// writer's time on, so that an epoch is written once a later one begins.
class Rinex2Files final : public kvtStreamFiles {
public:
  explicit Rinex2Files(const Stream& s)
      : writer(s.staID, s.mountPoint, s.format, s.latitude, s.longitude, s.nmea) {}
  bool wantsFullObservations() const override { return false; }
  void setStation(const kvtStationInfo& info) override { writer.setStation(info); }
  void setReconnectFlag(bool flag) override { writer.setReconnectFlag(flag); }
  void addRecord(const Observation& obs, bool sampled) override {
    if (sampled) {
      writer.deepCopy(&obs);
    }
    writer.dumpEpoch(obs.GPSWeek, obs.GPSWeeks);
  }
  void addFull(kvtSatObs* full) override { delete full; }
  void finish() override { writer.finish(); }

private:
  kvtRinex writer;
};

// A stream's RINEX 3.04 file, written from the full observations alone.
class Rinex3Files final : public kvtStreamFiles {
public:
  explicit Rinex3Files(const Stream& s)
      : writer(s.staID, s.mountPoint, s.format, s.latitude, s.longitude, s.nmea) {}
  bool wantsFullObservations() const override { return true; }
  void setStation(const kvtStationInfo& info) override { writer.setStation(info); }
  void setReconnectFlag(bool flag) override { writer.setReconnectFlag(flag); }
  void addRecord(const Observation&, bool) override {}
  void addFull(kvtSatObs* full) override { writer.add(full); }
  void finish() override { writer.finish(); }

private:
  kvtRinex3 writer;
};

// The casters as the RINEX files see them: the process-wide source-table cache and a
// request of the streams' own kind for skeleton files, with a deadline and size limits.
class CasterSource final : public kvtRinexSource {
public:
  bool cachedTable(const QUrl& mountPoint, QStringList& table) override {
    return kvtSourceTable::cachedTable(mountPoint.host(), table);
  }
  bool fullTable(const QUrl& mountPoint, QStringList& table, QByteArray& problem) override {
    // A table not cached yet is asked for over TLS when the stream is (in the NTRIP 1
    // form, which the files know no better than).
    return kvtSourceTable::getFullTable(mountPoint.host(), mountPoint.port(), table, false, &problem,
                                        kvtGetThread::usesTls(mountPoint)) == 0;
  }
  Fetch fetchLines(const QUrl& url, const std::function<bool(const QByteArray&)>& onLine,
                   QByteArray& problem) override {
    QByteArray noLatitude, noLongitude, noNmea;
    QString msg;
    std::unique_ptr<QTcpSocket> socket(
        kvtGetThread::request(url, noLatitude, noLongitude, noNmea, timeOut, msg));
    if (!socket) {
      return kvtSocketWait::stopRequested() ? Fetch::Stopped : Fetch::NoConnection;
    }
    kvtReplyReader reader(socket.get(), limits);
    for (;;) {
      QByteArray line;
      const kvtReplyReader::Status got = reader.readLine(line);
      if (got != kvtReplyReader::Status::Ok &&
          !(got == kvtReplyReader::Status::Closed && !line.isEmpty())) {
        if (reader.failed()) {
          problem = reader.problem();
        }
        break;
      }
      if (!onLine(line) || got == kvtReplyReader::Status::Closed) {
        break;  // enough, or the connection ended inside what was the last line
      }
    }
    return Fetch::Read;
  }

private:
  static constexpr int timeOut = 10000;   // ms, for the request and for every wait for data
  static constexpr int deadline = 30000;  // ms, the whole reply
  // A RINEX header holds a few hundred lines at most; the reply's own header comes on top.
  const kvtReplyReader::Limits limits{256 * 1024, 16 * 1024, deadline, timeOut};
};

}  // namespace

void kvtConnectStreamsToRinex() {
  static CasterSource casters;
  kvtRinexSource::install(&casters);
  kvtStreamFiles::setFactory([](const kvtStreamFiles::Stream& stream) -> std::unique_ptr<kvtStreamFiles> {
    kvtSettings settings;
    if (settings.expandedPath(QStringLiteral("rnxPath"), "no RINEX or raw files").isEmpty()) {
      return nullptr;
    }
    if (settings.boundedInt(QStringLiteral("rnxVersion"), 2, 2, 3) == 3) {
      return std::make_unique<Rinex3Files>(stream);
    }
    return std::make_unique<Rinex2Files>(stream);
  });
}
