// Monotonic millisecond ticks and a blocking sleep, for the retry waits of the file openers.
#pragma once

#include <cstdint>

namespace QUtils::platform {

// Milliseconds of a monotonic clock; only differences and residues carry meaning.
uint64_t monotonicMilliseconds();

// Blocks the calling thread for at least ms milliseconds (signals do not cut the wait short).
void sleepMilliseconds(unsigned ms);

}  // namespace QUtils::platform
