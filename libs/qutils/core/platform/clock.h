// The monotonic clock behind the timers, in 1 ns ticks.
#pragma once

#include <cstdint>

namespace QUtils::platform {

constexpr std::int64_t kClockTicksPerSecond = 1000000000;

// Reads the monotonic clock in nanoseconds; false when the clock cannot be read.
bool readMonotonicClock(std::int64_t* ticks);

}  // namespace QUtils::platform
