// 8-bit grey image: the sink of the photo analysis. Colour input is stored as the mean of R, G, B.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qutils/interfaces/imgbuffer.h"

class Gray8bit : public ImgBuffer {
 public:
  Gray8bit() = default;
  Gray8bit(const Gray8bit& other);
  Gray8bit& operator=(const Gray8bit&) = delete;
  ~Gray8bit() override;

  void setSize(int width, int height) override;
  // Replaces the pixels by an uncleared array for the recorded size; false when it cannot be had.
  bool allocate() override;
  void release() override;
  // (R + G + B) / 3 of the packed 0xAARRGGBB pixel.
  void setPixelRGB(int x, int y, unsigned packed) override;
  // The clamped mean of R, G, B times 255, truncated.
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override;

  // Every byte equal to from becomes to.
  void replaceValue(uint8_t from, uint8_t to);

  uint8_t* data = nullptr;  // width x height bytes, row-major
  int32_t width = 0;
  int32_t height = 0;

 private:
  size_t allocated_ = 0;  // bytes of data
};
