#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

// When each stream created may make its first connection. The streams of one first hop
// (the caster's host, or the proxy every connection goes through) start spacingMs apart,
// the first at once, so that no caster or proxy meets a burst of connects; streams of
// different hops do not wait for each other. A creation more than a second after the one
// before of its hop begins a new sequence (streams started anew after a stop or a reload
// do not wait behind the turns of those stopped). Times in ms of the caller's clock;
// not locked: its one user serializes the calls (nextStartSlotMs in kvtgetthread.cpp).
class kvtStartSlots {
public:
  // The first hop of a stream: "proxy host:port" when a proxy is set, else the caster's
  // host, compared without case.
  static QString hop(const QString& casterHost, const QString& proxyHost, int proxyPort);

  // The time at which a stream of that hop created at nowMs may start.
  qint64 take(const QString& hop, qint64 nowMs, int spacingMs);

private:
  struct Sequence {
    qint64 nextSlot = 0;
    qint64 lastCreation = -1;
  };
  QHash<QString, Sequence> sequences;
};
