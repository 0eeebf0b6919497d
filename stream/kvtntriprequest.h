#pragma once

#include "stream/kvtreplyreader.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

class QTcpSocket;

// One NTRIP (or plain HTTP) request: the connection, directly or through the configured
// proxy ("proxyHost", "proxyPort"; a CONNECT tunnel for TLS), the TLS handshake with a
// verified certificate ("tlsCaFile" beside the system's store), and the request in the
// NTRIP 1 or the NTRIP 2 form with the credentials of the URL and, where the stream asks
// for it, the client's position as a GGA sentence. Every wait ends at the time-out or at a
// stop request of the calling thread. Used for streams, source tables and skeleton files.
namespace kvtNtripRequest {

// Connects and sends one request. Returns the connected socket, owned by the caller, or
// null with the reasons in msg (one line each). ntripVersion 2 sends the HTTP/1.1 form of
// NTRIP 2 (never for skeleton files). A URL of scheme https is reached over TLS; a failed
// verification fails the request with "TLS failed: " and the reasons.
QTcpSocket* open(const QUrl& mountPoint, QByteArray& latitude, QByteArray& longitude, QByteArray& nmea,
                 int timeOut, QString& msg, int ntripVersion = 1);

// "$GPGGA,...*cs" for the position, with the current UTC time of day.
QByteArray ggaSentence(const QByteArray& latitude, const QByteArray& longitude);

// The stream is reached over TLS (URL scheme https).
bool usesTls(const QUrl& url);

// A caster's answer with a proxy's header block in front: far below these from any sound
// peer; within the request's time-out as a whole.
constexpr int maxAnswerHeaderLines = 100;
kvtReplyReader::Limits answerLimits(int timeOut);

}  // namespace kvtNtripRequest
