// Float RGBA image for the codec tests: records its size, can refuse to
// allocate, counts the pixels set and marks pixels never set with NaN.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "qutils/interfaces/imgbuffer.h"

class TestImage : public ImgBuffer {
 public:
  struct Pixel {
    float r, g, b, a;
  };

  int width = -1;
  int height = -1;
  bool refuse = false;          // allocate fails
  int64_t maxPixels = 1 << 24;  // allocate fails above this
  std::vector<Pixel> pixels;
  int64_t setCount = 0;
  int64_t outside = 0;  // sets outside the allocated size
  int rgbCalls = 0;

  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  bool allocate() override {
    if (refuse || width < 0 || height < 0) return false;
    int64_t count = static_cast<int64_t>(width) * height;
    if (count > maxPixels) return false;
    pixels.assign(static_cast<size_t>(count), Pixel{NAN, NAN, NAN, NAN});
    return true;
  }
  void release() override { pixels.clear(); }
  void setPixelRGB(int, int, unsigned) override { ++rgbCalls; }
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override {
    if (x < 0 || y < 0 || x >= width || y >= height || pixels.empty()) {
      ++outside;
      return;
    }
    pixels[static_cast<size_t>(y) * width + x] = {r, g, b, a};
    ++setCount;
  }
  const Pixel& at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool isSet(int x, int y) const { return !std::isnan(at(x, y).a); }
};
