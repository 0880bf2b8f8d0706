// Image buffers for the fuzz targets: a float image that refuses large sizes, a sink that
// grants every size without storing pixels, and a bounded FPImage. All trap on a pixel outside
// their size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/platform/system.h"
#include "image/codecs/codecsupport.h"
#include "qutils/image/fpimage.h"
#include "qutils/interfaces/imgbuffer.h"

namespace Fuzz {

// Budget mode (QUTILS_FUZZ_BUDGET set and not "0", as `scripts/fuzz --budget` runs the targets):
// the sinks allocate and fill what a loader asks, the library's pixel limit being the only cap,
// and no input is skipped for the size it claims, so that libFuzzer's memory and time limits
// catch a load that costs more than its bytes can feed.
inline bool budgetMode() {
  static const bool on = [] {
    const char* value = QUtils::platform::envGet("QUTILS_FUZZ_BUDGET");
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  return on;
}

// Stores nothing, so headers of any size up to the loaders' own cap run through their checks
// and decoders (a header that promises pixels without pixel data then shows as a timeout); in
// budget mode it takes the memory of a packed image of the size asked for.
// Traps on a request for an image without pixels and on a pixel outside the size.
class CheckingSink : public ImgBuffer {
 public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  bool allocate() override {
    if (width <= 0 || height <= 0) __builtin_trap();
    allocated = static_cast<int64_t>(width) * height <= QUtils::codec::kMaxImagePixels;
    if (allocated && budgetMode()) held.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0u);
    return allocated;
  }
  void release() override {}
  void setPixelRGB(int x, int y, unsigned) override { check(x, y); }
  void setPixelFloat(int x, int y, float, float, float, float) override { check(x, y); }

 private:
  void check(int x, int y) const {
    if (!allocated || x < 0 || y < 0 || x >= width || y >= height) __builtin_trap();
  }
  int width = 0, height = 0;
  bool allocated = false;
  std::vector<uint32_t> held;
};

// A float image of at most 2^18 pixels; in budget mode, of at most the pixel limit.
class CappedImage : public ImgBuffer {
 public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  bool allocate() override {
    int64_t cap = int64_t(1) << 18;
    if (budgetMode()) cap = QUtils::maxImagePixels() > 0 ? QUtils::maxImagePixels() : QUtils::codec::kMaxImagePixels;
    if (width < 0 || height < 0 || static_cast<int64_t>(width) * height > cap) return false;
    pixels.assign(static_cast<size_t>(width) * height * 4, 0.0f);
    return true;
  }
  void release() override { pixels.clear(); }
  void setPixelRGB(int, int, unsigned) override { __builtin_trap(); }
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override {
    if (x < 0 || y < 0 || x >= width || y >= height) __builtin_trap();
    float* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }

 private:
  int width = 0, height = 0;
  std::vector<float> pixels;
};

// An FPImage that refuses to allocate more than maxPixels pixels, outside budget mode.
template <int64_t maxPixels>
class BoundedFloat : public FPImage {
 public:
  void setSize(int w, int h) override {
    tooLarge = static_cast<int64_t>(w) * h > maxPixels;
    FPImage::setSize(w, h);
  }
  bool allocate() override { return (budgetMode() || !tooLarge) && FPImage::allocate(); }

 private:
  bool tooLarge = false;
};

}  // namespace Fuzz
