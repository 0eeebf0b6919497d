#pragma once

#include "decoders/cgps_transform.h"
#include "decoders/gpsdecoder.h"

#include <QByteArray>

// Decoder for RTIGS streams: finds observation records (type 200) at any byte position,
// decodes each complete one into one Observation per GPS satellite, and passes over the
// station, ephemeris and meteorological records. Between calls the buffer holds at most
// one incomplete record (at most 12 + 255 * 21 bytes), or a single 0x00 that may start one.
class RTIGSDecoder : public GPSDecoder {
public:
  RTIGSDecoder();
  ~RTIGSDecoder() override;
  void Decode(char* buffer, int bufLen) override;

  // Bytes kept for the next call.
  int bufferedBytes() const { return static_cast<int>(rtigsBuf.size()); }

private:
  void appendObservations();

  CGPS_Transform transform;
  QByteArray rtigsBuf;
};
