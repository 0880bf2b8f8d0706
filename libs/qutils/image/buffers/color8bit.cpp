#include "qutils/image/color8bit.h"

#include <cstring>
#include <new>

#include "core/platform/pages.h"

namespace {

// v clamped to [0, 1] (NaN to 0) times 255, truncated toward zero.
uint8_t clampedByte(float v) {
  if (!(v >= 0.0f)) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return uint8_t(v * 255.0f);
}

}  // namespace

Color8Bit::~Color8Bit() { release(); }

void Color8Bit::setSize(int w, int h) {
  width = w;
  height = h;
}

bool Color8Bit::allocate() {
  if (width < 0 || height < 0) {
    release();
    return false;
  }
  size_t bytes = size_t(width) * 3 * size_t(height);
  // The array of an earlier allocation is reused when it has the size, else freed here, so a
  // buffer that loaders fill again and again neither leaks nor faults in fresh pages each time.
  if (data && bytes == allocated_) return true;
  release();
  data = new (std::nothrow) uint8_t[bytes];
  allocated_ = data ? bytes : 0;
  QUtils::platform::adviseHugePages(data, bytes);
  return data != nullptr;
}

void Color8Bit::release() {
  delete[] data;
  data = nullptr;
  allocated_ = 0;
}

void Color8Bit::setPixelRGB(int x, int y, unsigned v) {
  uint8_t* p = data + (size_t(y) * size_t(width) + size_t(x)) * 3;
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}

void Color8Bit::setPixelFloat(int x, int y, float r, float g, float b, float) {
  uint8_t* p = data + (size_t(y) * size_t(width) + size_t(x)) * 3;
  p[0] = clampedByte(r);
  p[1] = clampedByte(g);
  p[2] = clampedByte(b);
}

void Color8Bit::clear() {
  if (data) std::memset(data, 0, size_t(width) * 3 * size_t(height));
}
