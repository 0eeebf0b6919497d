#pragma once

#include <QByteArray>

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
bool bytesWritten(QTcpSocket* socket, int timeoutMs);
// Some bytes are available to read.
bool readable(QTcpSocket* socket, int timeoutMs);

// Longest line the readers accept; a peer that sends more without a line end is broken.
constexpr qint64 maxLineLength = 64 * 1024;

enum class Line { Ready, TooLong, None };
// Waits until a whole line can be read and reads it (with its line end) into line. TooLong:
// maxLineLength bytes came without a line end (nothing is read). None: the wait ended
// without a line.
Line readLine(QTcpSocket* socket, int timeoutMs, QByteArray& line);

// Sleeps for ms milliseconds unless the thread is asked to stop; false when stopped.
bool pause(int ms);

}  // namespace kvtSocketWait
