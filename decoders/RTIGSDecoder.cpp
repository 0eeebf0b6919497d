#include "decoders/RTIGSDecoder.h"

#include <cmath>

namespace {
// Signal-to-noise in dB-Hz mapped to the integer scale of the outputs.
int snrIndex(double snr) {
  return static_cast<int>(std::ceil(snr / 60 * 9));
}
}  // namespace

RTIGSDecoder::RTIGSDecoder() = default;
RTIGSDecoder::~RTIGSDecoder() = default;

void RTIGSDecoder::Decode(char* buffer, int bufLen) {
  if (buffer && bufLen > 0) rtigsBuf.append(buffer, bufLen);

  const int size = static_cast<int>(rtigsBuf.size());
  unsigned char* data = reinterpret_cast<unsigned char*>(rtigsBuf.data());
  int pos = 0;  // bytes before pos are consumed
  for (;;) {
    // Record type 200, big-endian, at any byte position.
    int start = pos;
    while (start + 1 < size && !(data[start] == 0x00 && data[start + 1] == 0xC8)) ++start;
    if (start + 1 >= size) {
      // No record start left; a final 0x00 may be the first byte of one.
      pos = (start < size && data[start] == 0x00) ? start : size;
      break;
    }
    pos = start;
    if (size - pos < CGPS_Transform::kHeaderBytes) break;

    unsigned char* rec = data + pos;
    const int recBytes = transform.GetRTIGSHdrRecBytes(rec);
    const int numObs = CGPS_Transform::GetRTIGSHdrNumObs(rec);
    if (recBytes < CGPS_Transform::kHeaderBytes ||
        recBytes > CGPS_Transform::kHeaderBytes + numObs * CGPS_Transform::kSatBlockBytes) {
      // Not a record this header could describe: a false start, search on behind it.
      ++pos;
      continue;
    }
    if (size - pos < recBytes) break;

    rtigs_obs hdr;
    if (transform.Decode_RTIGS_Obs(rec, static_cast<unsigned short>(recBytes), hdr) > 0) {
      appendObservations();
      // One record is one epoch of the station: it has ended with it.
      epochEnded(static_cast<int>(hdr.gpsTime / 604800), static_cast<double>(hdr.gpsTime % 604800));
    }
    pos += recBytes;
  }
  rtigsBuf.remove(0, pos);
}

void RTIGSDecoder::appendObservations() {
  for (int j = 0; j < transform.numMeasurements(); ++j) {
    const CMEAS& m = transform.measurement(j);
    Observation* obs = new Observation();
    obs->satSys = 'G';
    obs->satNum = m.prn;
    obs->GPSWeek = static_cast<int32_t>(m.gpsTime / 604800);
    obs->GPSWeeks = m.gpsTime % 604800;
    obs->C1 = m.caRange;
    obs->P1 = m.p1Range;
    obs->P2 = m.p2Range;
    obs->L1 = m.l1Phase;
    obs->L2 = m.l2Phase;
    obs->S1 = m.caSnr;
    obs->S2 = m.p2Snr;
    obs->SNR1 = snrIndex(obs->S1);
    obs->SNR2 = snrIndex(obs->S2);
    appendObservation(obs);
  }
}
