#pragma once

#include "decoders/RTCM2.h"
#include "decoders/gpsdecoder.h"

#include <string>

// Decoder for RTCM 2.x streams: messages 18 and 19 of GPS and GLONASS become one
// Observation per satellite and epoch, with the full GPS time taken from the modified
// Z-count and the clock, and the carrier phases resolved against the pseudoranges.
// Every other message type is skipped.
class RTCM2Decoder : public GPSDecoder {
public:
  RTCM2Decoder();
  ~RTCM2Decoder() override;
  void Decode(char* buffer, int bufLen) override;

private:
  std::string byteBuf;  // received bytes not yet consumed
  rtcm2::RTCM2_Obs obsBlock;
  rtcm2::RTCM2packet packet;
};
