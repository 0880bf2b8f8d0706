// xorshift with shifts 20, 41, 5 and a multiplied output.
#include "qutils/randomgen.h"

namespace QUtils {

namespace {

// Produces pseudo-random numbers from a state the caller owns, and spells such a number as
// characters for temporary names. Seed the state once, then draw from it.
const uint64_t multiplier = 0x6A5D39EAE116586DULL;
const uint64_t seedMask = 0x38ECAC5FB3251675ULL;

uint64_t step(uint64_t s) {
  s ^= s >> 20;
  s ^= s << 41;
  s ^= s >> 5;
  return s;
}

}  // namespace

void seedRandom(uint64_t& state, uint64_t seed) { state = step(seed ^ seedMask) * multiplier; }

uint64_t nextRandom(uint64_t& state) {
  state = step(state);
  return state * multiplier;
}

void appendTempNameCharacters(std::string& name, uint64_t value) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int k = 0; k < 7; ++k) {
    // Lowest base-36 digit first: 37 appends "bbaaaaa".
    name += alphabet[value % 36];
    value /= 36;
  }
}

}  // namespace QUtils
