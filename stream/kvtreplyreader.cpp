/*
 * Takes lines, header blocks or raw data from a socket while counting the bytes taken against one
 * ceiling. The reads use what the socket has buffered and call waitForMore() only when that is not
 * enough. Their outcome goes through finish(), and failed() and problem() interpret that stored
 * status until the next read replaces it. The deadline and the byte count run on across calls, so
 * one reader serves one reply.
 */
#include "stream/kvtreplyreader.h"

#include "core/kvtclock.h"
#include "stream/kvtsocketwait.h"

#include <QTcpSocket>

#include <algorithm>

// QDeadlineTimer takes -1 as never expiring, so a negative time is raised to 0, which expires at
// once.
kvtReplyReader::kvtReplyReader(QTcpSocket* socket, const Limits& limits)
    : socket(socket), limits(limits), deadline(qMax(kvtClock::timeoutMs(limits.deadlineMs), 0)) {}

kvtReplyReader::Status kvtReplyReader::finish(Status s) {
  last = s;
  return s;
}

bool kvtReplyReader::failed() const {
  return last == Status::TooLong || last == Status::TooLarge || last == Status::Timeout;
}

QByteArray kvtReplyReader::problem() const {
  switch (last) {
    case Status::TooLong:
      return "a line longer than " + QByteArray::number(limits.maxLine) + " bytes";
    case Status::TooLarge:
      if (lineCountExceeded) {
        return "a header block of too many lines";
      }
      return "a reply larger than " + QByteArray::number(limits.maxBytes) + " bytes";
    case Status::Timeout:
      if (deadlinePassed) {
        return "no complete reply within " + QByteArray::number(limits.deadlineMs / 1000) + " s";
      }
      return "no data for " + QByteArray::number(limits.waitMs / 1000) + " s";
    case Status::Ok:
    case Status::Closed:
    case Status::Stopped:
      break;
  }
  return QByteArray();
}

kvtReplyReader::Status kvtReplyReader::waitForMore(qint64 have, bool forLine) {
  if (kvtSocketWait::stopRequested()) {
    return Status::Stopped;
  }
  if (deadline.hasExpired()) {
    deadlinePassed = true;
    return Status::Timeout;
  }
  const qint64 left = deadline.remainingTime();
  // If a wait may last 10000 ms but the deadline is 4000 ms away, it lasts at most 4000 ms.
  const int waitMs = static_cast<int>(std::min<qint64>(qMax(kvtClock::timeoutMs(limits.waitMs), 0), left));
  QTcpSocket* s = socket;
  // The caller has already seen the first have bytes, so only growth counts; accepting any
  // buffered byte would make readLine() spin on an unfinished line.
  const bool more = kvtSocketWait::until(s, waitMs, [s, have, forLine] {
    return s->bytesAvailable() > have || (forLine && s->canReadLine());
  });
  if (kvtSocketWait::stopRequested()) {
    return Status::Stopped;
  }
  if (more) {
    return Status::Ok;
  }
  if (s->state() == QAbstractSocket::UnconnectedState) {
    return Status::Closed;
  }
  deadlinePassed = deadline.hasExpired();
  return Status::Timeout;
}

kvtReplyReader::Status kvtReplyReader::readLine(QByteArray& line) {
  line.clear();
  for (;;) {
    if (kvtSocketWait::stopRequested()) {
      return finish(Status::Stopped);
    }
    // With maxLine 65536 and 1000 bytes left under maxBytes, the budget is 1000, and filling it
    // without a line end gives TooLarge; with more than 65536 left, the line limit applies and
    // gives TooLong.
    const qint64 budget = std::min(limits.maxLine, limits.maxBytes - consumed);
    const qint64 available = socket->bytesAvailable();
    if (socket->canReadLine()) {
      // Peeking takes nothing, so a line that ends beyond the budget stays in the socket and falls
      // through to the size check.
      const QByteArray head = socket->peek(std::min(available, budget));
      const int end = head.indexOf('\n');
      if (end >= 0) {
        line = socket->read(end + 1);
        consumed += line.size();
        return finish(Status::Ok);
      }
    }
    if (available >= budget) {
      return finish(budget < limits.maxLine ? Status::TooLarge : Status::TooLong);
    }
    const Status waited = waitForMore(available, true);
    if (waited == Status::Closed) {
      if (socket->canReadLine()) {
        continue;
      }
      line = socket->read(budget);
      consumed += line.size();
      return finish(Status::Closed);
    }
    if (waited != Status::Ok) {
      return finish(waited);
    }
  }
}

kvtReplyReader::Status kvtReplyReader::readHeaderBlock(QList<QByteArray>& lines, int maxLines) {
  for (int n = 0;; ++n) {
    // The blank line counts too: with maxLines 100, a block whose blank line would be the 101st
    // ends here, that line unread.
    if (n >= maxLines) {
      lineCountExceeded = true;
      return finish(Status::TooLarge);
    }
    QByteArray line;
    const Status got = readLine(line);
    if (got != Status::Ok) {
      if (!line.isEmpty()) {
        lines.append(line);
      }
      return got;
    }
    lines.append(line);
    if (line.trimmed().isEmpty()) {
      return got;
    }
  }
}

kvtReplyReader::Status kvtReplyReader::read(QByteArray& data, qint64 max) {
  data.clear();
  const qint64 budget = std::min(max, limits.maxBytes - consumed);
  // A max of 0 or less also ends as TooLarge, so a caller at the end of its body must stop before
  // asking.
  if (budget <= 0) {
    return finish(Status::TooLarge);
  }
  if (socket->bytesAvailable() == 0) {
    const Status waited = waitForMore(0, false);
    if (waited != Status::Ok) {
      return finish(waited);
    }
  } else if (kvtSocketWait::stopRequested()) {
    return finish(Status::Stopped);
  }
  data = socket->read(budget);
  consumed += data.size();
  return finish(Status::Ok);
}
