// Fetches rows of a pixel buffer for the pixel-buffer savers, through the second pixel-buffer
// interface when the source's carrier offers it (applying colour corrections per the flag word).
#pragma once

#include "qutils/interfaces/pixelbuffer.h"

namespace QUtils {

class PixelRowReader {
 public:
  // flags: the writer's flag word; bit 0x200 asks for colour corrections.
  PixelRowReader(PixelBufferInterface* source, int colourChannel, int alphaChannel, int flags);

  int width() const { return width_; }
  int height() const { return height_; }

  // Writes row y, all columns, in the pixel format (order 1: B, G, R, then A) into buffer, which
  // holds width x getPixelFormatSize(pixelFormat) bytes. False when the source refused.
  bool fetchRow(int y, int pixelFormat, void* buffer, int order);

 private:
  PixelBufferInterface* source_;
  PixelBufferInterface2* converter_;
  int colourChannel_;
  int alphaChannel_;
  int conversionOptions_;
  int width_;
  int height_;
};

}  // namespace QUtils
