/*
 * Matches a stream's format string by substring and creates its decoder, which then belongs to the
 * caller. The order of the tests decides when several names occur: RTCM_2 wins over RTCM_3, then
 * RTIGS, then the pass-through.
 */
#include "decoders/kvtdecoderchoice.h"

#include "core/kvtutils.h"
#include "decoders/RTCM2Decoder.h"
#include "decoders/RTCM3Decoder.h"
#include "decoders/RTIGSDecoder.h"
#include "decoders/kvtzerodecoder.h"

GPSDecoder* kvtDecoderFor(const QByteArray& format, const QByteArray& staID, QByteArray& said) {
  if (format.contains("RTCM_2")) {
    said = "Get Data in RTCM 2.x format";
    return new RTCM2Decoder();
  }
  if (format.contains("RTCM_3")) {
    said = "Get Data in RTCM 3.0 format";
    return new RTCM3Decoder();
  }
  if (format.contains("RTIGS")) {
    said = "Get Data in RTIGS format";
    return new RTIGSDecoder();
  }
  if (kvtIsPassThrough(format)) {
    said = "Get Data in original format";
    return new kvtZeroDecoder(QString::fromLatin1(staID));
  }
  said = "Unknown data format " + kvtPrintable(format);
  return nullptr;
}

// The excluded names keep this answer in step with kvtDecoderFor when asked alone: RTCM_3 together
// with ZERO gives false.
bool kvtIsPassThrough(const QByteArray& format) {
  return !format.contains("RTCM_2") && !format.contains("RTCM_3") && !format.contains("RTIGS") &&
         (format.contains("SP3") || format.contains("ZERO"));
}
