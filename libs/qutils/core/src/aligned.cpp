/*
 * Hands out blocks aligned to 128 bytes and keeps malloc's own pointer in the 8 bytes before each,
 * where alignedFree finds it.
 */
#include "qutils/aligned.h"

#include <cstdlib>
#include <cstring>

namespace QUtils {

void* alignedAlloc(std::uint64_t size) {
  if (size > UINT64_MAX - 256) return nullptr;
  void* raw = std::malloc(static_cast<std::size_t>(size + 256));
  if (!raw) return nullptr;
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t r = address % 128;
  // With r at 120 the next boundary leaves just 8 bytes for the pointer; beyond that the one after
  // is taken.
  std::uintptr_t block = address - r + (r <= 120 ? 128 : 256);
  std::memcpy(reinterpret_cast<void*>(block - 8), &raw, sizeof raw);
  return reinterpret_cast<void*>(block);
}

void alignedFree(void* block) {
  if (!block) return;
  void* raw;
  std::memcpy(&raw, static_cast<char*>(block) - 8, sizeof raw);
  std::free(raw);
}

}  // namespace QUtils
