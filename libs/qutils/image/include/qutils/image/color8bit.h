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

  // Filters of the manual edge analysis (color8bitfilters.cpp). Rows are worked on all
  // processors, each call on a thread manager of its own.
  // The destination gets this image's size and (r + g + b) / 3 in all three channels.
  bool toGrey(ImgBuffer& destination) const;
  // Takes the other image's size and a copy of its bytes (the old array is freed first).
  bool copyFrom(const Color8Bit& other);
  // Every byte becomes sqrt(a^2 + b^2) of its own and the other's byte, truncated and capped
  // at 255. False, and nothing changed, when the sizes differ.
  bool magnitude(const Color8Bit& other);
  // 0xRRGGBB of the pixel, x and y clamped into the image; 0 when there are no pixels.
  unsigned getPixelPacked(int x, int y) const;
  // Nearest-neighbour resize in place: pixel (x, y) of the result is the source pixel
  // (int(x / (newWidth / width)), int(y / (newHeight / height))).
  bool resize(int newWidth, int newHeight);
  // The destination gets this image's size, cleared to 0; every pixel at least kernelWidth / 2
  // columns and kernelHeight / 2 rows inside the border becomes |sum of kernel x blue byte|
  // (a row-major kernelWidth x kernelHeight kernel, an int running sum), capped at 255, in all
  // three channels. Kernels wider or higher than 255 are refused.
  bool convolve(ImgBuffer& destination, const float* kernel, int kernelWidth, int kernelHeight) const;

  uint8_t* data = nullptr;  // width x height x 3 bytes, row-major
  int32_t width = 0;
  int32_t height = 0;

 private:
  size_t allocated_ = 0;  // bytes of data
};
