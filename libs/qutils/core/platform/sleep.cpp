/*
 * Reads CLOCK_MONOTONIC as whole milliseconds and sleeps with nanosleep, going on with the
 * remaining time after a signal and keeping the caller's errno.
 */
#include "core/platform/sleep.h"

#include <cerrno>
#include <ctime>

namespace QUtils::platform {

uint64_t monotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void sleepMilliseconds(unsigned ms) {
  timespec left{time_t(ms / 1000u), long(ms % 1000u) * 1000000L};
  int saved = errno;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

}  // namespace QUtils::platform
