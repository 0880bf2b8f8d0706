// The library's one hash function: Bob Jenkins' lookup3 (hashlittle) with initial value 0.
#pragma once

#include <cstdint>

namespace QUtils {

// lookup3 hashlittle over length bytes; the same value at every alignment of the bytes.
uint32_t hashBytes(const void *bytes, uint32_t length);

// hashBytes over the text without its terminator; 0 for a null pointer.
uint32_t hashString(const char *text);

// hashBytes over the 8 bytes of a 64-bit key as they lie in memory.
uint32_t hashInt64(const void *key);

} // namespace QUtils
