/*
 * Scans images of one size in row bands for infinities and NaNs and hands each pixel found to a
 * callback. One caller turns such pixels of a pass colour into NaN and can flag them in a byte
 * map, the other just flags. Bands may run on different threads, so a callback touches only its
 * own pixel's data or an atomic.
 */
#include "denoise/nonfinite.h"

#include <atomic>
#include <cstring>
#include <limits>

namespace {

// Exponent bits all ones: infinite or NaN.
inline bool notFinite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  // 1.0f is 0x3f800000 and counts as finite; infinity is 0x7f800000, and a NaN has the same
  // exponent with mantissa bits set. An integer test also holds where the compiler may assume
  // finite floats.
  return (bits & 0x7f800000u) == 0x7f800000u;
}

bool rowPixelNotFinite(const float* row, int floats, int x) {
  for (int c = 0; c < floats; ++c)
    if (notFinite(row[int64_t(x) * floats + c])) return true;
  return false;
}

// Calls bad(x, y) for every pixel where one of the images holds a value that is not finite.
template <class Bad>
void eachNonFinitePixel(int width, int height, const DenoiseImage* const* images, int count,
                        QUtils::ThreadManager* manager, Bad bad) {
  forRowBands(manager, height, width, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const float* rows[16];
      int floats[16], used = 0;
      for (int i = 0; i < count && used < 16; ++i) {
        const DenoiseImage* image = images[i];
        // An image of another size is passed over, since x and y would not name the same pixel in
        // it.
        if (!image || image->width != width || image->height != height) continue;
        const float* row = image->rowPtr(y);
        if (!row) continue;
        rows[used] = row;
        floats[used++] = image->floatsPerPixel();
      }
      for (int x = 0; x < width; ++x)
        for (int i = 0; i < used; ++i)
          if (rowPixelNotFinite(rows[i], floats[i], x)) {
            bad(x, y);
            break;
          }
    }
  });
}

}  // namespace

bool markNonFinitePixels(DenoiseImage& copy, const DenoiseImage* const* inputs, int inputCount,
                         std::vector<uint8_t>* seen, QUtils::ThreadManager* manager) {
  if (!copy.hasStorage() || copy.floatsPerPixel() < 3) return false;
  const DenoiseImage* images[16];
  int count = 0;
  images[count++] = &copy;
  for (int i = 0; i < inputCount && count < 16; ++i)
    if (inputs[i]) images[count++] = inputs[i];
  const int W = copy.width, H = copy.height;
  const bool flag = seen && seen->size() == size_t(W) * size_t(H);
  const int floats = copy.floatsPerPixel();
  std::atomic<bool> any{false};
  eachNonFinitePixel(W, H, images, count, manager, [&](int x, int y) {
    float* p = copy.rowPtr(y) + int64_t(x) * floats;
    // Written after this pixel's test, and no other pixel's test reads it, so marking cannot
    // spread during the scan.
    p[0] = p[1] = p[2] = std::numeric_limits<float>::quiet_NaN();
    if (flag) (*seen)[size_t(y) * size_t(W) + size_t(x)] = 1;
    any.store(true, std::memory_order_relaxed);
  });
  // Set but not cleared here, so marks from an earlier call stay known.
  if (any.load()) copy.markedPixels = true;
  return any.load();
}

void flagNonFinitePixels(const DenoiseImage& image, std::vector<uint8_t>& seen, QUtils::ThreadManager* manager) {
  const int W = image.width, H = image.height;
  if (seen.size() != size_t(W) * size_t(H)) return;
  const DenoiseImage* images[1] = {&image};
  eachNonFinitePixel(W, H, images, 1, manager,
                     [&](int x, int y) { seen[size_t(y) * size_t(W) + size_t(x)] = 1; });
}
