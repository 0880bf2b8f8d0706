// The image header record that header readers and loaders fill.
#pragma once

#include <cstdint>

struct IMGINFO {
  int32_t width;
  int32_t height;
  int32_t bits;           // bits per pixel as the format reader reports them
  int32_t channels;       // channel count (Targa and BMP: bytes per pixel)
  int32_t bytesPerPixel;  // 0 where a reader leaves it
  int32_t dataX, dataY, dataWidth, dataHeight;              // OpenEXR data window
  int32_t displayX, displayY, displayWidth, displayHeight;  // OpenEXR display window
  int32_t sampleFormat;   // TIFF: 0 unsigned, 1 signed integer, 2 floating-point samples

  // Sets all fourteen fields to 0.
  void clear() { *this = IMGINFO{}; }
};
