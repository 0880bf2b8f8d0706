// Abstract image buffer that the image loaders fill: they set its size, allocate it
// and store pixels from packed 0xAARRGGBB words or from four floats. x counts from 0
// at the left, y from 0 at the top.
#pragma once

class ImgBuffer {
public:
  virtual ~ImgBuffer() = default;

  // Records the size only.
  virtual void setSize(int width, int height) = 0;
  // Allocates the pixels for the recorded size; false when the memory cannot be had.
  virtual bool allocate() = 0;
  // Frees the pixels.
  virtual void release() = 0;
  virtual void setPixelRGB(int x, int y, unsigned packed) = 0;
  virtual void setPixelFloat(int x, int y, float red, float green, float blue, float alpha) = 0;
};
