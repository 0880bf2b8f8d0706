/*
 * The target's runtime class picks one storage path when the sink is built, and each put call then
 * follows it: a typed pointer for direct writes, or setPixelRGB when all three typed pointers are
 * null. CMYK rows become short RGB pieces that go through the same span writer as RGB rows.
 * Offsets are computed from y and width as given, so callers keep both inside the buffer.
 */
#include "image/codecs/rowsink.h"

#include <cstring>
#include <typeinfo>

#include "qutils/image/color8bit.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"

namespace QUtils::codec {

namespace {

constexpr float kByteScale = 1.0f / 255.0f;

inline uint32_t packGrey(uint8_t g) { return 0xFF000000u | uint32_t(g) * 0x010101u; }
inline uint32_t packRGB(const uint8_t* s) { return 0xFF000000u | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2]; }

}  // namespace

// The target must not be null, since typeid on a dereferenced null pointer throws std::bad_typeid,
// and it must outlive the sink, which holds plain pointers to it.
RowSink::RowSink(ImgBuffer* target) : target_(target) {
  // Only the exact classes: a derived buffer may store pixels its own way.
  const std::type_info& type = typeid(*target);
  if (type == typeid(Gray8bit))
    grey_ = static_cast<Gray8bit*>(target);
  else if (type == typeid(Color8Bit))
    colour_ = static_cast<Color8Bit*>(target);
  else if (type == typeid(FPImage))
    float_ = static_cast<FPImage*>(target);
}

void RowSink::putGrey(int y, const uint8_t* s, int width) {
  if (grey_) {
    // The row stride is the buffer's own width, so a shorter row leaves the pixels to its right
    // untouched.
    std::memcpy(grey_->data + size_t(y) * size_t(grey_->width), s, size_t(width));
  } else if (colour_) {
    uint8_t* out = colour_->data + size_t(y) * size_t(colour_->width) * 3;
    for (int x = 0; x < width; ++x, out += 3) out[0] = out[1] = out[2] = s[x];
  } else if (float_) {
    float* out = float_->row(y);
    for (int x = 0; x < width; ++x, out += 4) {
      out[0] = out[1] = out[2] = float(s[x]) * kByteScale;
      out[3] = 255.0f * kByteScale;
    }
  } else {
    for (int x = 0; x < width; ++x) target_->setPixelRGB(x, y, packGrey(s[x]));
  }
}

float* RowSink::floatRow(int y) { return float_ ? float_->row(y) : nullptr; }

void RowSink::putRGB(int y, const uint8_t* s, int width) { putRGBSpan(y, 0, s, width); }

void RowSink::putRGBSpan(int y, int x0, const uint8_t* s, int width) {
  if (grey_) {
    uint8_t* out = grey_->data + size_t(y) * size_t(grey_->width) + size_t(x0);
    // Equal weights, rounded down: 10, 20, 31 sum to 61 and store 20.
    for (int x = 0; x < width; ++x, s += 3) out[x] = uint8_t((unsigned(s[0]) + s[1] + s[2]) / 3);
  } else if (colour_) {
    std::memcpy(colour_->data + (size_t(y) * size_t(colour_->width) + size_t(x0)) * 3, s, size_t(width) * 3);
  } else if (float_) {
    float* out = float_->row(y) + 4 * size_t(x0);
    for (int x = 0; x < width; ++x, out += 4, s += 3) {
      out[0] = float(s[0]) * kByteScale;
      out[1] = float(s[1]) * kByteScale;
      out[2] = float(s[2]) * kByteScale;
      out[3] = 255.0f * kByteScale;
    }
  } else {
    for (int x = 0; x < width; ++x, s += 3) target_->setPixelRGB(x0 + x, y, packRGB(s));
  }
}

void RowSink::putCMYK(int y, const uint8_t* s, int width) {
  // Each colour is C x K / 255, then stored as an opaque RGB row.
  uint8_t rgb[3 * 256];
  // Pieces of 256 pixels keep the RGB copy in a fixed stack array: width 600 goes out as 256, 256
  // and 88. K of 255 leaves a colour unchanged and K of 0 makes it black.
  for (int start = 0; start < width; start += 256) {
    int n = width - start < 256 ? width - start : 256;
    const uint8_t* p = s + size_t(start) * 4;
    for (int i = 0; i < n; ++i, p += 4) {
      unsigned k = p[3];
      rgb[3 * i] = uint8_t(p[0] * k / 255);
      rgb[3 * i + 1] = uint8_t(p[1] * k / 255);
      rgb[3 * i + 2] = uint8_t(p[2] * k / 255);
    }
    putRGBSpan(y, start, rgb, n);
  }
}

}  // namespace QUtils::codec
