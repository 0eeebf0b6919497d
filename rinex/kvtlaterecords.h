#pragma once

#include "core/kvtclock.h"
#include "rinex/kvtrinexfiles.h"

#include <QByteArray>

#include <limits>

// Records too late for their epoch record (written already, or a later one begun): a
// RINEX file holds each epoch once and in time order, so they are left out, counted, and
// the count said in the log at most once a minute (and at the end).
class kvtLateRecords {
public:
  // what: the writer's name in the log ("WXYZ0: RINEX").
  explicit kvtLateRecords(const QByteArray& what) : prefix(what) {}
  ~kvtLateRecords() { flush(); }
  kvtLateRecords(const kvtLateRecords&) = delete;
  kvtLateRecords& operator=(const kvtLateRecords&) = delete;

  void leftOut() {
    ++unsaid;
    const qint64 now = kvtClock::currentMSecsSinceEpoch();
    if (saidMs == std::numeric_limits<qint64>::min() || now - saidMs >= 60000 || now < saidMs) {
      saidMs = now;
      flush();
    }
  }
  // Says the count not said yet.
  void flush() {
    if (unsaid == 0) return;
    total += unsaid;
    kvtRinexFiles::logMessage(prefix + ": " + QByteArray::number(unsaid) +
                              (unsaid == 1 ? " record too late for its epoch left out ("
                                           : " records too late for their epochs left out (") +
                              QByteArray::number(total) + " in all)");
    unsaid = 0;
  }
  qint64 count() const { return total + unsaid; }

private:
  QByteArray prefix;
  qint64 unsaid = 0;
  qint64 total = 0;
  qint64 saidMs = std::numeric_limits<qint64>::min();
};
