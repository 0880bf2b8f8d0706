#include "qutils/image/gray8bit.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/platform/pages.h"

Gray8bit::Gray8bit(const Gray8bit& other) : width(other.width), height(other.height) {
  if (other.data && allocate()) std::memcpy(data, other.data, size_t(width) * size_t(height));
}

Gray8bit::~Gray8bit() { release(); }

void Gray8bit::setSize(int w, int h) {
  width = w;
  height = h;
}

bool Gray8bit::allocate() {
  if (width < 0 || height < 0) {
    release();
    return false;
  }
  size_t bytes = size_t(width) * size_t(height);
  // The array of an earlier allocation is reused when it has the size, else freed here, so a
  // buffer that loaders fill again and again neither leaks nor faults in fresh pages each time.
  if (data && bytes == allocated_) return true;
  release();
  data = new (std::nothrow) uint8_t[bytes];
  allocated_ = data ? bytes : 0;
  QUtils::platform::adviseHugePages(data, bytes);
  return data != nullptr;
}

void Gray8bit::release() {
  delete[] data;
  data = nullptr;
  allocated_ = 0;
}

void Gray8bit::setPixelRGB(int x, int y, unsigned v) {
  data[size_t(y) * size_t(width) + size_t(x)] = uint8_t(((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF)) / 3);
}

void Gray8bit::setPixelFloat(int x, int y, float r, float g, float b, float) {
  float m = (r + g + b) * 0.33333334f;
  if (!(m >= 0.0f)) m = 0.0f;  // also NaN
  if (m > 1.0f) m = 1.0f;
  data[size_t(y) * size_t(width) + size_t(x)] = uint8_t(m * 255.0f);
}

void Gray8bit::replaceValue(uint8_t from, uint8_t to) {
  if (data) std::replace(data, data + size_t(width) * size_t(height), from, to);
}
