// Small xorshift random generator with a multiplied output; names temporary files.
#pragma once

#include <cstdint>

namespace QUtils {

// Initialises the state from the seed.
void seedRandom(uint64_t& state, uint64_t seed);

// Steps the state and returns the next value.
uint64_t nextRandom(uint64_t& state);

}  // namespace QUtils
