#include "core/kvtstats.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex registryMutex;
QList<std::shared_ptr<kvtStreamCounters>>& registry() {
  static QList<std::shared_ptr<kvtStreamCounters>> list;
  return list;
}
}  // namespace

namespace kvtStats {

std::atomic<qint64> epochsReleased{0};
std::atomic<qint64> epochsLate{0};
std::atomic<qint64> binaryClients{0};
std::atomic<int> natsRole{0};
std::atomic<bool> natsConnected{false};
std::atomic<qint64> natsReconnects{0};
std::atomic<qint64> natsPublished{0};
std::atomic<qint64> natsPublishedMessages{0};
std::atomic<qint64> natsPublishLost{0};
std::atomic<qint64> natsBuffered{0};
std::atomic<qint64> natsBufferedMessages{0};
std::atomic<qint64> natsConsumed{0};
std::atomic<qint64> natsConsumedMessages{0};
std::atomic<qint64> natsAcknowledged{0};
std::atomic<qint64> natsDropped{0};
std::atomic<qint64> natsLate{0};
std::atomic<qint64> natsBacklog{0};

std::shared_ptr<kvtStreamCounters> addStream(const QByteArray& name) {
  auto counters = std::make_shared<kvtStreamCounters>(name);
  QMutexLocker lock(&registryMutex);
  registry().append(counters);
  return counters;
}

void removeStream(const std::shared_ptr<kvtStreamCounters>& counters) {
  QMutexLocker lock(&registryMutex);
  registry().removeAll(counters);
}

QList<std::shared_ptr<kvtStreamCounters>> streams() {
  QMutexLocker lock(&registryMutex);
  return registry();
}

std::shared_ptr<kvtStreamCounters> stream(const QByteArray& name) {
  QMutexLocker lock(&registryMutex);
  for (const auto& counters : registry()) {
    if (counters->name == name) {
      return counters;
    }
  }
  return nullptr;
}

}  // namespace kvtStats
