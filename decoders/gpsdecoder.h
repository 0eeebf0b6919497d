#pragma once

#include "core/kvtconst.h"
#include "core/kvtephemeris.h"
#include "core/kvtsatobs.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cmath>

// Which whole-second epochs (GPSWeek * 604800 + floor(GPSWeeks + 0.5), the synchronizer's
// key) a stream has delivered whole, from the epochs its decoder has seen end (the last
// message of an epoch as the stream marks it, or a newer epoch begun). Pure arithmetic, no
// clock. A whole second is done once the next epoch the stream can send (its smallest step
// so far) lies in a later second; a 5 Hz stream's epochs at x.6 .. (x+1).4 form one second.
//
// A stream earns that only after three epochs in a row that each ended once, in time
// order: one that ends an epoch twice (two messages of one epoch both marked its last, as
// some receivers send) is taken, from then on, as done with an epoch only when its next
// epoch ends; one whose epochs go back in time starts to earn it afresh. Until then, and
// for such streams, every second before that of the latest epoch ended is done.
class kvtEpochCompletion {
public:
  // The epoch at week, second of week has ended: every record of it has been delivered.
  void ended(int week, double seconds) {
    const double t = static_cast<double>(week) * 604800.0 + seconds;
    if (!std::isfinite(t)) {
      return;  // before the second is made of it: a cast of a non-finite value is undefined
    }
    const long second = static_cast<long>(week) * 604800L + static_cast<long>(std::floor(seconds + 0.5));
    if (endedAny && std::fabs(t - lastEnded) < sameEpoch) {
      endsTwice = true;  // the stream ends an epoch more than once: its marks come early
      return;
    }
    if (endedAny && t < lastEnded) {
      inOrder = 0;  // back in time (another recording, a receiver restarted)
      smallestStep = 0.0;
    } else if (endedAny) {
      const double step = t - lastEnded;
      smallestStep = smallestStep == 0.0 ? step : std::min(smallestStep, step);
      ++inOrder;
    }
    endedAny = true;
    lastEnded = t;
    through = second - 1;
    if (!endsTwice && inOrder >= trustAfter && smallestStep > 0.0) {
      // The earliest next epoch: its second and every one before it that this stream can
      // still send records of.
      const long next = static_cast<long>(week) * 604800L +
                        static_cast<long>(std::floor(seconds + smallestStep + 0.5 + sameEpoch));
      through = next - 1;
    }
  }
  // The newest whole-second epoch delivered whole; 0 while none is known.
  long completeThrough() const { return through; }

private:
  static constexpr double sameEpoch = 0.0005;  // epochs are whole milliseconds
  static constexpr int trustAfter = 2;         // steps in order: three epochs
  bool endedAny = false;
  bool endsTwice = false;
  int inOrder = 0;
  double lastEnded = 0.0;
  double smallestStep = 0.0;
  long through = 0;
};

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
  // Broadcast ephemerides decoded, in the order received (every repetition too); whoever
  // drains obsList takes and clears these.
  QList<kvtEphemeris> ephemerides;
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
  // The newest whole-second epoch of which every record is in obsList or was taken from it
  // before: the synchronizer need not wait for more of this stream up to there. 0 while
  // the stream has told none (RTCM 2 tells no end of an epoch).
  long completeThrough() const { return completion.completeThrough(); }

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

  // Called after the records of an epoch have been appended, when the stream says the
  // epoch has ended.
  void epochEnded(int week, double seconds) { completion.ended(week, seconds); }
  // A full observation to fill: every field is set by whoever fills it.
  kvtSatObs* newSatObs() {
    if (spareSatObs.isEmpty()) {
      return new kvtSatObs;
    }
    return spareSatObs.takeLast();
  }

  bool fullObservations = false;

private:
  kvtEpochCompletion completion;
  static constexpr qsizetype maxSpareSatObs = 512;
  QList<kvtSatObs*> spareSatObs;
};
