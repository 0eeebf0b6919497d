#pragma once

#include <QByteArray>
#include <QUrl>

#include <functional>
#include <memory>

class Observation;
class kvtSatObs;
struct kvtStationInfo;
struct kvtEphemeris;

// The files a stream feeds besides the synchronizer (its RINEX files, or the raw file of a
// pass-through stream): the stream hands
// them what passed its checks, on its own thread only. The stream knows nothing of what
// the files are; whoever builds the chain installs the factory that makes them, and a
// stream made without one feeds no files.
class kvtStreamFiles {
public:
  virtual ~kvtStreamFiles() = default;

  // Full observations (every signal) are wanted beside the records.
  virtual bool wantsFullObservations() const = 0;
  // The records are wanted (the files are not written from the full observations alone).
  virtual bool wantsRecords() const { return true; }
  virtual void setStation(const kvtStationInfo& info) = 0;
  // The connection broke: the next epoch written follows a gap.
  virtual void setReconnectFlag(bool flag) = 0;
  // A record that passed the stream's checks; sampled: it lies on the sampling interval
  // ("rnxSampl"), so the files keep a copy of it. Every record moves the files' time on.
  virtual void addRecord(const Observation& obs, bool sampled) = 0;
  // A full observation that passed the stream's checks and the sampling; owned from now on.
  virtual void addFull(kvtSatObs* full) = 0;
  // A block of a raw pass-through stream's bytes, as they came.
  virtual void addRaw(const char* data, qint64 size) {
    (void)data;
    (void)size;
  }
  // A broadcast ephemeris the stream brought (every repetition too): for the navigation files.
  virtual void addEphemeris(const kvtEphemeris& eph) { (void)eph; }
  // The records and full observations of one block of the stream have been handed over
  // (the records first, then the full observations of the same satellites and epochs).
  virtual void blockDone() {}
  // Writes what is held and closes the files whole (the stream's thread has ended).
  virtual void finish() = 0;

  // What the factory knows of the stream.
  struct Stream {
    QByteArray staID;
    QUrl mountPoint;
    QByteArray format;
    QByteArray latitude;
    QByteArray longitude;
    QByteArray nmea;
  };
  using Factory = std::function<std::unique_ptr<kvtStreamFiles>(const Stream&)>;
  // Installed before any stream is made; an empty factory: streams feed no files.
  static void setFactory(Factory factory);
  // The stream's files, or none.
  static std::unique_ptr<kvtStreamFiles> make(const Stream& stream);
};
