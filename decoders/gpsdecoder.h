#pragma once

#include "core/kvtconst.h"
#include "core/kvtsatobs.h"

#include <QByteArray>
#include <QList>

// Base of all stream decoders: bytes in, records out. Decode consumes one block of stream
// bytes in arrival order and appends every record it completes to obsList; bytes that do
// not yet complete a message stay inside the decoder for the next call. A record belongs
// to whoever drains the list (the retrieval thread); the decoder never deletes one it has
// appended. Decoders do no I/O of their own (the raw pass-through excepted) and read the
// clock only through kvtClock.
class GPSDecoder {
public:
  virtual void Decode(char* buffer, int bufLen) = 0;
  virtual ~GPSDecoder() { qDeleteAll(spareSatObs); }

  QList<Observation*> obsList;
  // The full observations of the same epochs (every system and signal), for decoders that
  // give them and only while asked to with setFullObservations; owned like obsList.
  QList<kvtSatObs*> satObsList;
  // Lines for the log, without the stream's name, in the order said: what the stream
  // carries that the decoder leaves out. Whoever drains obsList takes and clears these.
  QList<QByteArray> messages;
  void setFullObservations(bool on) { fullObservations = on; }
  // A full observation taken from satObsList that is needed no more, back for the next
  // epochs: a stream whose full observations are only made into records for the outputs
  // allocates none per satellite once its first epochs have passed.
  void giveBack(kvtSatObs* full) {
    if (spareSatObs.size() < maxSpareSatObs) {
      spareSatObs.append(full);
    } else {
      delete full;
    }
  }
  // The station's description as the stream has told it so far; nullptr when the format
  // carries none.
  virtual const kvtStationInfo* stationInfo() const { return nullptr; }

protected:
  // Appends obs to obsList and, while full observations are asked for, its signals as
  // kvtSatObsFromObservation gives them: for formats that carry no more than the record.
  void appendObservation(Observation* obs) {
    obsList.append(obs);
    if (fullObservations) {
      kvtSatObs* full = newSatObs();
      kvtSatObsFromObservation(*obs, *full);
      satObsList.append(full);
    }
  }

  // A full observation to fill: every field is set by whoever fills it.
  kvtSatObs* newSatObs() {
    if (spareSatObs.isEmpty()) {
      return new kvtSatObs;
    }
    return spareSatObs.takeLast();
  }

  bool fullObservations = false;

private:
  static constexpr qsizetype maxSpareSatObs = 512;
  QList<kvtSatObs*> spareSatObs;
};
