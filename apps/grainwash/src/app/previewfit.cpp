/*
 * Works out how large a preview may be within the given room and shrinks a frame to that size by
 * averaging boxes of pixels. Both functions use integer arithmetic, widened to 64 bits where
 * products could overflow.
 */
#include "app/previewfit.h"

#include <algorithm>
#include <cstddef>

void fitPreviewSize(int width, int height, int roomWidth, int roomHeight, int& fitWidth, int& fitHeight) {
  fitWidth = std::max(width, 1);
  fitHeight = std::max(height, 1);
  roomWidth = std::max(roomWidth, 1);
  roomHeight = std::max(roomHeight, 1);
  if (fitWidth <= roomWidth && fitHeight <= roomHeight) return;
  // The smaller of the two scales, in integers: w / W against h / H.
  const long long w = fitWidth, h = fitHeight;
  // 1920 x 1080 in 1000 x 1000 compares 1080000 with 1920000, so the width is the tighter side and
  // the height becomes 1080 * 1000 / 1920 = 562.
  if (static_cast<long long>(roomWidth) * h <= static_cast<long long>(roomHeight) * w) {
    fitHeight = static_cast<int>(std::max(1LL, h * roomWidth / w));
    fitWidth = roomWidth;
  } else {
    fitWidth = static_cast<int>(std::max(1LL, w * roomHeight / h));
    fitHeight = roomHeight;
  }
}

void scalePreviewDown(const uint32_t* source, int sw, int sh, uint32_t* target, int dw, int dh) {
  if (source == nullptr || target == nullptr || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || dw > sw || dh > sh) return;
  for (int y = 0; y < dh; ++y) {
    // Each box ends where the next begins, so no source row is missed or counted twice: 5 rows
    // into 2 give rows 0-1 and 2-4. With dh <= sh each box holds at least one row, and likewise
    // for columns, so n is never 0.
    const int y0 = static_cast<int>(static_cast<long long>(y) * sh / dh);
    const int y1 = static_cast<int>(static_cast<long long>(y + 1) * sh / dh);
    for (int x = 0; x < dw; ++x) {
      const int x0 = static_cast<int>(static_cast<long long>(x) * sw / dw);
      const int x1 = static_cast<int>(static_cast<long long>(x + 1) * sw / dw);
      uint64_t r = 0, g = 0, b = 0;
      for (int sy = y0; sy < y1; ++sy) {
        const uint32_t* row = source + static_cast<size_t>(sy) * static_cast<size_t>(sw);
        for (int sx = x0; sx < x1; ++sx) {
          r += (row[sx] >> 16) & 0xFF;
          g += (row[sx] >> 8) & 0xFF;
          b += row[sx] & 0xFF;
        }
      }
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(x1 - x0);
      target[static_cast<size_t>(y) * static_cast<size_t>(dw) + static_cast<size_t>(x)] =
          static_cast<uint32_t>((r / n) << 16 | (g / n) << 8 | (b / n));
    }
  }
}
