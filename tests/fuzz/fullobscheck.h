// Checks shared by the fuzz targets of the decoders that derive full observations from
// their records.
#pragma once

#include "decoders/gpsdecoder.h"

// Full observations come one per record, of its satellite and time, with at most the four
// signals a record can fill. Deletes them.
inline void checkFullObservations(GPSDecoder& dec) {
  if (dec.satObsList.size() != dec.obsList.size()) __builtin_trap();
  for (qsizetype i = 0; i < dec.satObsList.size(); ++i) {
    const kvtSatObs* full = dec.satObsList[i];
    const Observation* obs = dec.obsList[i];
    if (full->satSys != obs->satSys || full->satNum != obs->satNum || full->GPSWeeks != obs->GPSWeeks) __builtin_trap();
    if (full->numSignals < 0 || full->numSignals > 4) __builtin_trap();
    delete full;
  }
  dec.satObsList.clear();
}
