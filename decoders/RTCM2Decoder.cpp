#include "decoders/RTCM2Decoder.h"

#include "core/kvtutils.h"

RTCM2Decoder::RTCM2Decoder() = default;
RTCM2Decoder::~RTCM2Decoder() = default;

namespace {
// Drops the consumed front of the buffer once per call, also when a bit-access error
// leaves the call, so that a broken packet is never read twice.
struct ConsumeOnExit {
  std::string& buf;
  const size_t& pos;
  ~ConsumeOnExit() { buf.erase(0, pos); }
};
}  // namespace

void RTCM2Decoder::Decode(char* buffer, int bufLen) {
  if (buffer != nullptr && bufLen > 0) byteBuf.append(buffer, static_cast<size_t>(bufLen));

  // One reference time for every epoch completed in this call.
  int refWeek = 0;
  double refSecs = 0.0;
  currentGPSWeeks(refWeek, refSecs);

  size_t pos = 0;
  ConsumeOnExit consume{byteBuf, pos};
  for (;;) {
    packet.getPacket(byteBuf, pos);
    if (!packet.valid()) {
      // Out of bytes: wait for the next block. A parity error has consumed the broken
      // packet; the packets behind it are complete and are taken now.
      if (packet.fail()) break;
      continue;
    }
    if (packet.msgType() != 18 && packet.msgType() != 19) continue;
    obsBlock.extract(packet);
    if (!obsBlock.valid()) continue;

    int epochWeek = 0;
    double epochSecs = 0.0;
    obsBlock.resolveEpoch(refWeek, refSecs, epochWeek, epochSecs);
    for (int i = 0; i < obsBlock.numSat; ++i) {
      const int sat = obsBlock.satList[static_cast<size_t>(i)];
      auto* obs = new Observation;
      if (sat <= 100) {
        obs->satSys = 'G';
        obs->satNum = sat;
      } else {
        obs->satSys = 'R';
        obs->satNum = sat % 100;
      }
      obs->GPSWeek = epochWeek;
      obs->GPSWeeks = epochSecs;
      obs->C1 = obsBlock.rangeC1[static_cast<size_t>(i)];
      obs->P1 = obsBlock.rangeP1[static_cast<size_t>(i)];
      obs->P2 = obsBlock.rangeP2[static_cast<size_t>(i)];
      obs->L1 = obsBlock.resolvedPhase_L1(i);
      obs->L2 = obsBlock.resolvedPhase_L2(i);
      appendObservation(obs);
      if (fullObservations) {
        // The phases' loss-of-continuity counts, for the RINEX writers' loss of lock.
        kvtSatObs* f = satObsList.last();
        for (int j = 0; j < f->numSignals; ++j) {
          kvtSignal& s = f->sig[j];
          if (s.hasPhase && (s.rnxType[0] == '1' || s.rnxType[0] == '2')) {
            s.hasLossCount = true;
            s.lossCount = (s.rnxType[0] == '1' ? obsBlock.lossL1 : obsBlock.lossL2)[static_cast<size_t>(i)];
          }
        }
      }
    }
    obsBlock.clear();
  }
}
