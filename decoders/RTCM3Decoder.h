#pragma once

#include "decoders/gpsdecoder.h"
#include "decoders/rtcm3parser.h"

#include <cstdio>

// Decoder for RTCM 3 messages 1002, 1004 (GPS), 1010, 1012 (GLONASS) and the MSM of GPS,
// GLONASS, Galileo, SBAS, QZSS and BeiDou, and the broadcast ephemerides 1019, 1020, 1042,
// 1044, 1045 and 1046 (into ephemerides); every other message type is skipped. One record
// per GPS, GLONASS and SBAS satellite of every completed epoch, and with full observations
// one for every satellite of any system.
class RTCM3Decoder : public GPSDecoder {
public:
  RTCM3Decoder();
  // The parser hands its lines to this decoder's messages: not to be copied.
  RTCM3Decoder(const RTCM3Decoder&) = delete;
  RTCM3Decoder& operator=(const RTCM3Decoder&) = delete;
  ~RTCM3Decoder() override;
  void Decode(char* buffer, int bufLen) override;
  const kvtStationInfo* stationInfo() const override { return &parser.station; }

  // Where the line for an epoch without any ambiguity goes: standard error unless a
  // harness that decodes noise at full speed (fuzzer, benchmark) silences it with null.
  static void setWarningOutput(FILE* out);

private:
  void convertEpoch(const RTCM3EpochData& epoch);

  RTCM3ParserData parser;
};
