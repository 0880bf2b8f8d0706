/*
 * Each draw advances the calling thread's own 32-bit state; seeding replaces it.
 */
#include "app/lensfun/crtrand.h"

namespace {

thread_local uint32_t state = 1;

}  // namespace

int crtRand() {
  // Unsigned wraparound is the modulus: state 1 becomes 2745024, whose bits 16 to 30 give 41.
  state = state * 214013u + 2531011u;
  return int((state >> 16) & 0x7fffu);
}

void crtSeed(uint32_t value) { state = value; }
