// Hands decoded 8-bit rows to an image buffer. The library's own buffers get whole rows written
// directly, with the same values their per-pixel operations store; any other buffer gets one
// setPixelRGB call per pixel.
#pragma once

#include <cstdint>

#include "qutils/interfaces/imgbuffer.h"

class Color8Bit;
class FPImage;
class Gray8bit;

namespace QUtils::codec {

class RowSink {
 public:
  explicit RowSink(ImgBuffer* target);

  // Samples of one row from the left: grey, R G B, or C M Y K (inverted, as Adobe writes it).
  void putGrey(int y, const uint8_t* samples, int width);
  void putRGB(int y, const uint8_t* samples, int width);
  void putCMYK(int y, const uint8_t* samples, int width);

  // Row y of the library's float image as width x 4 floats R, G, B, A to write directly; null
  // for any other buffer. The rows of an allocated float image follow each other in one block.
  float* floatRow(int y);

 private:
  void putRGBSpan(int y, int x0, const uint8_t* samples, int width);

  ImgBuffer* target_;
  Gray8bit* grey_ = nullptr;
  Color8Bit* colour_ = nullptr;
  FPImage* float_ = nullptr;
};

}  // namespace QUtils::codec
