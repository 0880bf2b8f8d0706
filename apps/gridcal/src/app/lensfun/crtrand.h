// The C runtime's rand as the lens databases' sample points expect it: a per-thread linear
// congruential generator (state x 214013 + 2531011, value = bits 16 to 30), starting at 1.
#pragma once

#include <cstdint>

// The next value, 0 to 32767, of the calling thread's generator.
int crtRand();
// Sets the calling thread's state (1 is the state of a thread that has not drawn yet).
void crtSeed(uint32_t state);
