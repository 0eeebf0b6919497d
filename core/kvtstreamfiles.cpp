#include "core/kvtstreamfiles.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
// Both made on first use: a factory may be installed while statics are still being made.
QMutex& factoryMutex() {
  static QMutex mutex;
  return mutex;
}
kvtStreamFiles::Factory& installedFactory() {
  static kvtStreamFiles::Factory factory;
  return factory;
}
}  // namespace

void kvtStreamFiles::setFactory(Factory factory) {
  QMutexLocker lock(&factoryMutex());
  installedFactory() = std::move(factory);
}

std::unique_ptr<kvtStreamFiles> kvtStreamFiles::make(const Stream& stream) {
  Factory factory;
  {
    QMutexLocker lock(&factoryMutex());
    factory = installedFactory();
  }
  return factory ? factory(stream) : nullptr;
}
