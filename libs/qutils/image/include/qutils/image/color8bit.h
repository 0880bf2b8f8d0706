// 24-bit colour image, three bytes per pixel in the order red, green, blue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qutils/interfaces/imgbuffer.h"

class Color8Bit : public ImgBuffer {
 public:
  Color8Bit() = default;
  Color8Bit(const Color8Bit&) = delete;
  Color8Bit& operator=(const Color8Bit&) = delete;
  ~Color8Bit() override;

  void setSize(int width, int height) override;
  bool allocate() override;
  void release() override;
  void setPixelRGB(int x, int y, unsigned packed) override;
  // Each channel clamped to [0, 1] (NaN to 0) times 255, truncated.
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override;
  // Sets every byte to 0 when pixels exist.
  virtual void clear();

  uint8_t* data = nullptr;  // width x height x 3 bytes, row-major
  int32_t width = 0;
  int32_t height = 0;

 private:
  size_t allocated_ = 0;  // bytes of data
};
