#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

class QTcpSocket;

// Reads a peer's reply (a caster's answer and header block, a proxy's header block, a
// source table, a skeleton file) within fixed limits: a ceiling on all bytes read, a
// longest line, a deadline for the whole reply and a limit on every wait for more data.
// Every wait goes through kvtSocketWait, so a stop request of the calling thread ends it
// at once. Bytes the reader has not taken stay in the socket for the next reader (the
// stream behind a caster's answer, a body behind its header block).
//
//   kvtReplyReader reader(socket, kvtReplyReader::Limits{16 << 20, 64 << 10, 60000, 10000});
//   QByteArray line;
//   while (reader.readLine(line) == kvtReplyReader::Status::Ok) { ... }
//   if (reader.failed()) log(name + ": " + reader.problem());
class kvtReplyReader {
public:
  struct Limits {
    qint64 maxBytes;  // all bytes this reader may take from the socket
    qint64 maxLine;   // longest line, line end included
    int deadlineMs;   // for the whole reply, from the reader's construction
    int waitMs;       // for every wait for more data
  };

  enum class Status {
    Ok,        // a line (or data) was read
    Closed,    // the connection ended; a last line without line end may have been read
    TooLong,   // a line longer than maxLine (nothing of it is read)
    TooLarge,  // the reply exceeds maxBytes (or the header block its line count)
    Timeout,   // no data within waitMs, or the reply not complete before the deadline
    Stopped,   // the thread was asked to stop
  };

  // Deadlines pass through kvtClock::timeoutMs, so tests may shorten them.
  kvtReplyReader(QTcpSocket* socket, const Limits& limits);

  // Reads one line with its line end. Closed: the connection ended, and line holds what
  // came after the last line end (possibly nothing).
  Status readLine(QByteArray& line);
  // Reads header lines up to and including the first one that is empty after trimming
  // (appended to lines with their line ends); at most maxLines lines.
  Status readHeaderBlock(QList<QByteArray>& lines, int maxLines);
  // Waits for data and reads what is there, at most max bytes (and what the ceiling
  // still allows). Closed: the connection ended with nothing left to read.
  Status read(QByteArray& data, qint64 max);

  qint64 bytesRead() const { return consumed; }
  Status status() const { return last; }
  // The last call ended in a fault of the peer or of time (not Ok, Closed or Stopped).
  bool failed() const;
  // What went wrong, for a log line ("no data for 10 s", "a line longer than 65536 bytes",
  // ...); empty while nothing did.
  QByteArray problem() const;

private:
  Status finish(Status s);
  // Waits until the socket holds more than `have` bytes or a whole line (when forLine).
  Status waitForMore(qint64 have, bool forLine);

  QTcpSocket* socket;
  Limits limits;
  QDeadlineTimer deadline;
  qint64 consumed = 0;
  Status last = Status::Ok;
  bool deadlinePassed = false;
  bool lineCountExceeded = false;
};
