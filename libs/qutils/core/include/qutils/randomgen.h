// Small xorshift random generator with a multiplied output; names temporary files.
#pragma once

#include <cstdint>
#include <string>

namespace QUtils {

// Initialises the state from the seed.
void seedRandom(uint64_t& state, uint64_t seed);

// Steps the state and returns the next value.
uint64_t nextRandom(uint64_t& state);

// Appends the seven characters of a temporary file name drawn from one random value
// (alphabet a-z, 0-9, the lowest digits base 36 first).
void appendTempNameCharacters(std::string& name, uint64_t value);

}  // namespace QUtils
