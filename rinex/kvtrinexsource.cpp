/*
 * Keeps one process-wide source pointer in an atomic, so threads share it without a lock.
 */
#include "rinex/kvtrinexsource.h"

#include <atomic>

namespace {
std::atomic<kvtRinexSource*> installedSource{nullptr};
}

void kvtRinexSource::install(kvtRinexSource* source) {
  installedSource.store(source);
}

kvtRinexSource* kvtRinexSource::installed() {
  return installedSource.load();
}
