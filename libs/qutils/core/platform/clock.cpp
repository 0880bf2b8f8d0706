/*
 * Folds the seconds and nanoseconds of CLOCK_MONOTONIC into one count: 2 s and 5 ns give
 * 2000000005.
 */
#include "core/platform/clock.h"

#include <ctime>

namespace QUtils::platform {

bool readMonotonicClock(std::int64_t* ticks) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *ticks = static_cast<std::int64_t>(ts.tv_sec) * kClockTicksPerSecond + ts.tv_nsec;
  return true;
}

}  // namespace QUtils::platform
