/*
 * Turns CLOCK_MONOTONIC into whole milliseconds, rounding down: 2 s and 1999999 ns give 2001.
 */
#include "core/platform/tickcount.h"

#include <ctime>

namespace QUtils::platform {

uint64_t tickCountMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace QUtils::platform
