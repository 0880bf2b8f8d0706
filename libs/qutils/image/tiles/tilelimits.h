// Largest tile buffer a tile loader allocates; a texture whose tiles need more is refused
// with code 4 before anything is allocated.
#pragma once

#include <cstdint>

namespace QUtils::tiles {

constexpr uint64_t kMaxTileBufferBytes = uint64_t(1) << 30;

// Bytes of width x height elements of elementBytes each, or 0 when a size is not positive
// or the product passes kMaxTileBufferBytes.
inline uint64_t tileBufferBytes(int64_t width, int64_t height, int64_t elementBytes) {
  if (width <= 0 || height <= 0 || elementBytes <= 0) return 0;
  const uint64_t pixels = uint64_t(width) * uint64_t(height);  // both below 2^31: no wrap
  if (pixels > kMaxTileBufferBytes / uint64_t(elementBytes)) return 0;
  return pixels * uint64_t(elementBytes);
}

}  // namespace QUtils::tiles
