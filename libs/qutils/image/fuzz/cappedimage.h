// Float image for the fuzz targets: refuses large sizes and traps on a pixel outside its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qutils/image/fpimage.h"
#include "qutils/interfaces/imgbuffer.h"

namespace Fuzz {

class CappedImage : public ImgBuffer {
 public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  bool allocate() override {
    if (width < 0 || height < 0 || static_cast<int64_t>(width) * height > (1 << 18)) return false;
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

// An FPImage that refuses to allocate more than maxPixels pixels.
template <int64_t maxPixels>
class BoundedFloat : public FPImage {
 public:
  void setSize(int w, int h) override {
    tooLarge = static_cast<int64_t>(w) * h > maxPixels;
    FPImage::setSize(w, h);
  }
  bool allocate() override { return !tooLarge && FPImage::allocate(); }

 private:
  bool tooLarge = false;
};

}  // namespace Fuzz
