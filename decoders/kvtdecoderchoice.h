#pragma once

#include <QByteArray>

class GPSDecoder;

// The decoder of a stream, chosen once by its format string: RTCM 2, RTCM 3, RTIGS, or the
// raw pass-through for SP3 and ZERO streams. Null for a format no decoder reads. said is
// the line that names the choice ("Get Data in RTCM 3.0 format", "Unknown data format F").
GPSDecoder* kvtDecoderFor(const QByteArray& format, const QByteArray& staID, QByteArray& said);

// The format is passed through raw (SP3, ZERO): no decoder reads it.
bool kvtIsPassThrough(const QByteArray& format);
