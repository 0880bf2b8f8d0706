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

  // Photo preparation (gray8bitprepare.cpp).
  // Evens out the lighting in place: the image is cut into 20 x 20 tiles and every pixel is
  // multiplied by the tile gains (mean of the tile means / tile mean), blended between tile centres.
  void flattenIllumination();
  // The grey level (0 to 256) below which about the given fraction of the pixels lie: one more than
  // the level whose cumulative share is nearest the fraction where it is crossed; 0 for a fraction <= 0.
  int percentileLevel(float fraction) const;
  // Otsu's threshold: the level that maximises the between-class variance of levels up to it and
  // above it (the lowest on ties); 0 when no level splits the pixels.
  int otsuThreshold() const;
  // Pixels above the threshold become 255, the rest 0.
  void binarize(int threshold);
  // Size and centre of the pixels holding the value: width and height are the medians of the
  // row runs (first to last such pixel) and column runs, the centre the middle of the occupied
  // rows and columns. All 0 when no pixel holds the value.
  void regionExtents(uint8_t value, int& width, int& height, int& centreX, int& centreY) const;

  uint8_t* data = nullptr;  // width x height bytes, row-major
  int32_t width = 0;
  int32_t height = 0;

 private:
  size_t allocated_ = 0;  // bytes of data
};
