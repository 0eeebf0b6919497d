/*
 * Copies records as whole byte images, so zeroed padding stays zero, and numbers their epochs by
 * second.
 */
#include "core/kvtconst.h"

#include <cmath>
#include <cstring>

Observation::Observation(const Observation& other) {
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
}

Observation& Observation::operator=(const Observation& other) {
  if (this != &other) {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
  }
  return *this;
}

// Rounding may cross the week: week 2200, second 604799.6 equals week 2201, second 0.
long Observation::wholeSecondEpoch() const {
  return static_cast<long>(GPSWeek) * 604800L + static_cast<long>(std::floor(GPSWeeks + 0.5));
}
