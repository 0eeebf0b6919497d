#pragma once

#include <QByteArray>

#include <functional>

class QSslSocket;
class QTcpSocket;

// Waits of the calling thread on a socket or on time alone. They run the thread's own
// event dispatcher instead of blocking in the socket, so a stop request
// (QThread::requestInterruption followed by a wake-up of the thread's dispatcher) ends
// any of them at once. Every wait returns false when it ends without its condition:
// time-out, closed connection or stop request.
namespace kvtSocketWait {

// Has the calling thread been asked to stop?
bool stopRequested();

bool connected(QTcpSocket* socket, int timeoutMs);
// The TLS handshake has completed; false as well when it failed: the socket closed or
// *failed became true.
bool encrypted(QSslSocket* socket, int timeoutMs, const bool* failed);
bool bytesWritten(QTcpSocket* socket, int timeoutMs);
// Some bytes are available to read.
bool readable(QTcpSocket* socket, int timeoutMs);

// Waits until condition() holds; false when it does not at the end (time-out, closed
// connection, stop request). Checked for a stop request first, also when the condition
// holds already: a thread asked to stop never goes on reading.
bool until(QTcpSocket* socket, int timeoutMs, const std::function<bool()>& condition);

// Sleeps for ms milliseconds unless the thread is asked to stop; false when stopped.
bool pause(int ms);

}  // namespace kvtSocketWait
