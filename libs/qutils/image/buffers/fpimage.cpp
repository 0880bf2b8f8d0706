/*
 * Keeps an image as one heap block of float RGBA pixels, four floats each, and converts it to the
 * sample formats that image writers request. Setting a size only records it; allocate or resize
 * must follow before pixels are written. The block's own row count and width are kept apart from
 * the image size, so a repeated allocation can tell whether the old block still fits. Readers go
 * through getChannelPixels, which checks the rectangle and then clamps, scales or reorders the
 * samples.
 */
#include "qutils/image/fpimage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/platform/pages.h"
#include "qutils/image/loaders.h"

namespace {

constexpr float kByteScale = 1.0f / 255.0f;

float clamp01(float v) {
  // The negated test matters: NaN fails every comparison, so v < 0 would let it through to an
  // integer conversion with an undefined result.
  if (!(v >= 0.0f)) return 0.0f;  // also NaN
  return v > 1.0f ? 1.0f : v;
}

// Stores one component of the pixel format's type at a component index of the output.
template <typename T>
void store(void* out, size_t index, T value) {
  // The index counts components, not bytes. Copying bytes avoids any alignment demand on the
  // caller's buffer.
  std::memcpy(static_cast<unsigned char*>(out) + size_t(index) * sizeof(T), &value, sizeof(T));
}

// Colour rows as 8-bit samples (R, G, B, then A when four), reversed to B, G, R: the values of
// the general loop below, in a loop of its own.
template <int Components>
void colourBytes(const float* row, std::size_t pixels, bool reverse, uint8_t* out) {
  // Only red and blue trade places; green and alpha keep theirs, so four components reversed come
  // out as B, G, R, A.
  const int first = reverse ? 2 : 0, third = reverse ? 0 : 2;
  for (std::size_t j = 0; j < pixels; ++j, row += 4, out += Components) {
    // Truncates rather than rounds: 0.5 gives 127.5 and is stored as 127, and only values of 1 or
    // more reach 255.
    out[0] = uint8_t(int(clamp01(row[first]) * 255.0f));
    out[1] = uint8_t(int(clamp01(row[1]) * 255.0f));
    out[2] = uint8_t(int(clamp01(row[third]) * 255.0f));
    if (Components == 4) out[3] = uint8_t(int(clamp01(row[3]) * 255.0f));
  }
}

}  // namespace

FPImage::FPImage(const FPImage& other) { copyFrom(other); }

FPImage& FPImage::operator=(const FPImage& other) {
  // Without this test, self-assignment would free the pixels it is about to copy.
  if (this != &other) {
    release();
    copyFrom(other);
  }
  return *this;
}

FPImage::~FPImage() { release(); }

void FPImage::copyFrom(const FPImage& other) {
  // The size is set first because allocate works from it. A source without pixels passes on its
  // size alone.
  width_ = other.width_;
  height_ = other.height_;
  if (!other.pixels_ || !allocate()) return;
  for (int y = 0; y < height_; ++y) std::memcpy(row(y), other.row(y), size_t(width_) * 4 * sizeof(float));
}

void FPImage::setSize(int width, int height) {
  // An existing block stays as it is until allocate compares it with the new size.
  width_ = width;
  height_ = height;
}

void FPImage::freeRows() {
  std::free(pixels_);
  pixels_ = nullptr;
  rowCount_ = 0;
  rowWidth_ = 0;
}

// All rows in one block; false, with no rows, when the size does not fit or memory is short.
bool FPImage::allocateBlock(bool zeroed) {
  // Freeing first keeps two blocks from existing at once, and means that every failure below
  // leaves the image without rows.
  freeRows();
  // A released image has size -1, so it ends here until setSize is called.
  if (width_ < 0 || height_ < 0) return false;
  const size_t pixelBytes = 4 * sizeof(float);
  // Dividing the limit avoids the overflow that multiplying could cause; the width test keeps zero
  // out of the divisor.
  if (width_ > 0 && size_t(height_) > SIZE_MAX / pixelBytes / size_t(width_)) return false;
  size_t bytes = size_t(width_) * size_t(height_) * pixelBytes;
  if (bytes == 0) bytes = 1;  // an empty image still has its (empty) rows
  // Both calls pair with std::free in freeRows.
  void* block = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (!block) return false;
  QUtils::platform::adviseHugePages(block, bytes);
  pixels_ = static_cast<float*>(block);
  rowCount_ = height_;
  rowWidth_ = width_;
  return true;
}

// Row width and count must both match: after 6000 x 4000, a 4000 x 6000 image gets a new block
// although the byte count is equal.
bool FPImage::allocate() {
  // Rows of the same size are kept: their values are undefined after allocate anyway.
  if (pixels_ && rowCount_ == height_ && rowWidth_ == width_) return true;
  return allocateBlock(false);
}

void FPImage::release() {
  freeRows();
  // -1 means no size, unlike 0, which allocates as a valid empty image.
  width_ = -1;
  height_ = -1;
}

bool FPImage::resize(int width, int height) {
  release();
  setSize(width, height);
  // Always a new zeroed block, even at the same size, so addPixel can accumulate into it straight
  // away.
  return allocateBlock(true);
}

void FPImage::setPixelRGB(int x, int y, unsigned v) {
  // The packed order is alpha, red, green, blue from the top byte: 0x80FF0000 gives red 1 and
  // alpha 128/255, about 0.5. A value with only 24 bits set gets alpha 0.
  float* p = row(y) + 4 * size_t(x);
  p[0] = float((v >> 16) & 255) * kByteScale;
  p[1] = float((v >> 8) & 255) * kByteScale;
  p[2] = float(v & 255) * kByteScale;
  p[3] = float(v >> 24) * kByteScale;
}

void FPImage::setPixelFloat(int x, int y, float r, float g, float b, float a) { setPixel(x, y, r, g, b, a); }

void FPImage::setPixel(int x, int y, float r, float g, float b, float a) {
  float* p = row(y) + 4 * size_t(x);
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

void FPImage::addPixel(int x, int y, float r, float g, float b, float a) {
  float* p = row(y) + 4 * size_t(x);
  p[0] += r;
  p[1] += g;
  p[2] += b;
  p[3] += a;
}

PluginBase* FPImage::getPlugin() { return this; }

int FPImage::getChannelInfo(int index, ChannelInfo& info) {
  if (index == 0) {
    info.type = 2;
    info.name = "color";
    info.id = 1;
    return 1;
  }
  if (index == 1) {
    info.type = 1;
    info.name = "alpha";
    info.id = 2;
    return 1;
  }
  return 0;
}

// Maps the ids given out by getChannelInfo back to its indexes; -1 for an unknown id is refused by
// getChannelPixels.
int FPImage::findChannel(int id) { return id == 1 ? 0 : id == 2 ? 1 : -1; }

int FPImage::getChannelPixels(int channel, int, const QUtils::ImageRect& rect, int pixelFormat, int, void* buffer,
                              int order, int, PixelCorrector**) {
  if (channel < 0 || channel > 1) return 0;
  if (pixelFormat == 103 || pixelFormat == 202 || pixelFormat == 302) {
    std::printf("FPImage::getChannelPixels(): Not implemented\n");
    return 0;
  }
  int components;
  bool clamp = true;
  // The hundreds select 1, 3 or 4 components. Clearing clamp also marks the float formats, whose
  // samples are stored unscaled with values outside 0 to 1 intact.
  switch (pixelFormat) {
    case 100: case 101: case 102: components = 1; break;
    case 104: components = 1; clamp = false; break;
    case 200: case 201: components = 3; break;
    case 203: components = 3; clamp = false; break;
    case 300: case 301: components = 4; break;
    case 303: components = 4; clamp = false; break;
    default: return 0;
  }
  // The savers ask only for rows inside the image; anything else is refused rather than read.
  if (!pixels_ || rect.width < 0 || rect.height < 0 || rect.x0 < 0 || rect.y0 < 0 ||
      int64_t(rect.x0) + rect.width > width_ || int64_t(rect.y0) + rect.height > height_)
    return 0;
  int type = pixelFormat % 100;
  if (channel == 0 && (pixelFormat == 200 || pixelFormat == 300)) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (int i = 0; i < rect.height; ++i, bytes += size_t(rect.width) * size_t(components)) {
      const float* row = this->row(rect.y0 + i) + 4 * size_t(rect.x0);
      if (components == 3)
        colourBytes<3>(row, size_t(rect.width), order != 0, bytes);
      else
        colourBytes<4>(row, size_t(rect.width), order != 0, bytes);
    }
    return 1;
  }
  // Runs on across rows without a reset, so the output is packed with no row padding.
  size_t out = 0;
  for (int i = 0; i < rect.height; ++i) {
    const float* row = this->row(rect.y0 + i) + 4 * size_t(rect.x0);
    for (int j = 0; j < rect.width; ++j, row += 4) {
      float v[4];
      if (channel == 1) {
        // Alpha is repeated in as many components as the format has.
        v[0] = v[1] = v[2] = v[3] = row[3];
      } else if (components == 1) {
        // A plain mean, taken before clamping: (3, 0, 0) gives 1, not 1/3.
        v[0] = (row[0] + row[1] + row[2]) / 3.0f;
      } else {
        bool reverse = order != 0;
        v[0] = row[reverse ? 2 : 0];
        v[1] = row[1];
        v[2] = row[reverse ? 0 : 2];
        v[3] = row[3];
      }
      for (int c = 0; c < components; ++c, ++out) {
        float s = clamp ? clamp01(v[c]) : v[c];
        // Integer samples are truncated: 0.5 becomes 127, 32767 or 2147483647. The 32-bit case
        // needs double, since float would round 4294967295 up to 2^32 and 1.0 would then overflow.
        if (!clamp)
          store<float>(buffer, out, s);
        else if (type == 0)
          store<uint8_t>(buffer, out, uint8_t(int(s * 255.0f)));
        else if (type == 1)
          store<uint16_t>(buffer, out, uint16_t(int(s * 65535.0f)));
        else
          store<uint32_t>(buffer, out, uint32_t(double(s) * 4294967295.0));
      }
    }
  }
  return 1;
}

// The caller owns the returned image and must delete it. On failure the result is null, and error
// holds the reason in either case.
FPImage* loadFPImage(const char* name, QUtils::ErrorChain& error) {
  FPImage* image = new FPImage();
  error = LoadImageFileSimple(name, image, nullptr);
  if (error.getErrorCode(0) != 0) {
    delete image;
    return nullptr;
  }
  return image;
}
