#include "rinex/kvtrinex.h"

kvtRinex::kvtRinex(const QByteArray&, const QUrl&, const QByteArray&, const QByteArray&,
                   const QByteArray&, const QByteArray&) {}
kvtRinex::~kvtRinex() = default;
void kvtRinex::deepCopy(const Observation*) {}
void kvtRinex::dumpEpoch(long) {}
void kvtRinex::setReconnectFlag(bool) {}
