// Resize, grey conversion, convolution and gradient magnitude on 24-bit images; the rows of a
// resize or convolution are handed out to the processors as a parallel-for job.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "qutils/image/color8bit.h"
#include "qutils/parallelfor.h"
#include "qutils/threadmanager.h"

namespace {

// Runs the job over count indices on a thread manager made for this call; a count below 1 runs nothing.
bool runRows(QUtils::MultiThreadedFor& job, int count) {
  if (count < 1) return true;
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  if (!manager) return false;
  job.run(manager, count, 0, nullptr, 0);
  QUtils::deleteThreadManager(manager);
  return true;
}

class ApplyConvolutionMatrixFor final : public QUtils::MultiThreadedFor {
 public:
  int halfWidth = 0, halfHeight = 0;
  int imageWidth = 0;
  int kernelWidth = 0, kernelHeight = 0;
  const Color8Bit* source = nullptr;
  ImgBuffer* destination = nullptr;
  const float* kernel = nullptr;
  Color8Bit* colourDestination = nullptr;  // destination when it is a Color8Bit: written directly

  // Each pixel adds its products in kernel order to an int running sum; the pixels of a row are
  // independent, so the row is worked one kernel tap at a time over all its pixels.
  int processIndex(int r, std::atomic<int>*, int, int) override {
    const int y = halfHeight + r;
    const int first = halfWidth, last = imageWidth - halfWidth;  // output columns [first, last)
    if (last <= first) return 0;
    const int n = last - first;
    std::vector<float> blue(static_cast<size_t>(imageWidth));
    std::vector<int> sum(size_t(n), 0);
    const size_t stride = size_t(imageWidth) * 3;
    for (int i = 0; i < kernelHeight; ++i) {
      const uint8_t* row = source->data + size_t(r + i) * stride + 2;
      for (int x = 0; x < imageWidth; ++x) blue[size_t(x)] = float(row[size_t(x) * 3]);
      for (int j = 0; j < kernelWidth; ++j) {
        const float k = kernel[i * kernelWidth + j];
        const float* b = blue.data() + j;  // column x - halfWidth + j for output column x
        int* acc = sum.data();
        for (int x = 0; x < n; ++x) acc[x] = int(float(acc[x]) + k * b[x]);
      }
    }
    if (colourDestination) {
      uint8_t* out = colourDestination->data + (size_t(y) * size_t(imageWidth) + size_t(first)) * 3;
      for (int x = 0; x < n; ++x) {
        const uint8_t v = uint8_t(std::min(std::abs(sum[size_t(x)]), 255));
        out[0] = out[1] = out[2] = v;
        out += 3;
      }
    } else {
      for (int x = 0; x < n; ++x) {
        const unsigned v = unsigned(std::min(std::abs(sum[size_t(x)]), 255));
        destination->setPixelRGB(first + x, y, v * 0x010101u);
      }
    }
    return 0;
  }
};

class ResizeFor final : public QUtils::MultiThreadedFor {
 public:
  int newWidth = 0;
  double scaleX = 1.0, scaleY = 1.0;
  Color8Bit* destination = nullptr;
  const Color8Bit* source = nullptr;

  int processIndex(int y, std::atomic<int>*, int, int) override {
    const int sy = std::min(int(y / scaleY), source->height - 1);
    for (int x = 0; x < newWidth; ++x) {
      const int sx = std::min(int(x / scaleX), source->width - 1);
      const uint8_t* p = source->data + (size_t(sy) * size_t(source->width) + size_t(sx)) * 3;
      destination->setPixelRGB(x, y, unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]);
    }
    return 0;
  }
};

bool hasPixels(const Color8Bit& image) { return image.data && image.width > 0 && image.height > 0; }

// Releases and sizes the destination like the source and allocates it; a colour destination of
// that size keeps its array (the result is the same, without fresh pages for every filter pass).
bool prepareDestination(ImgBuffer& destination, int width, int height) {
  auto* colour = dynamic_cast<Color8Bit*>(&destination);
  if (!(colour && colour->data && colour->width == width && colour->height == height)) destination.release();
  destination.setSize(width, height);
  return destination.allocate();
}

}  // namespace

bool Color8Bit::toGrey(ImgBuffer& destination) const {
  if (!prepareDestination(destination, width, height)) return false;
  if (!hasPixels(*this)) return true;
  // Every pixel is independent: rows are walked in memory order.
  auto* colour = dynamic_cast<Color8Bit*>(&destination);
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = data + size_t(y) * size_t(width) * 3;
    uint8_t* out = colour ? colour->data + size_t(y) * size_t(width) * 3 : nullptr;
    for (int x = 0; x < width; ++x, p += 3) {
      const unsigned g = (unsigned(p[0]) + p[1] + p[2]) / 3;
      if (out) {
        out[0] = out[1] = out[2] = uint8_t(g);
        out += 3;
      } else {
        destination.setPixelRGB(x, y, g * 0x010101u);
      }
    }
  }
  return true;
}

bool Color8Bit::copyFrom(const Color8Bit& other) {
  if (&other == this) return true;
  if (!(data && width == other.width && height == other.height)) release();
  setSize(other.width, other.height);
  if (!allocate()) return false;
  if (hasPixels(other)) std::memcpy(data, other.data, size_t(width) * 3 * size_t(height));
  return true;
}

bool Color8Bit::magnitude(const Color8Bit& other) {
  if (other.width != width || other.height != height) return false;
  if (!hasPixels(*this) || !other.data) return true;
  // (int)sqrt(a^2 + b^2) capped at 255 for every pair of bytes, worked out once.
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(256 * 256);
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) t[size_t(a) * 256 + b] = uint8_t(std::min(int(std::sqrt(double(a * a + b * b))), 255));
    return t;
  }();
  const size_t n = size_t(width) * 3 * size_t(height);
  for (size_t i = 0; i < n; ++i) data[i] = table[size_t(data[i]) * 256 + other.data[i]];
  return true;
}

unsigned Color8Bit::getPixelPacked(int x, int y) const {
  if (!hasPixels(*this)) return 0;
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  const uint8_t* p = data + (size_t(y) * size_t(width) + size_t(x)) * 3;
  return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
}

bool Color8Bit::resize(int newWidth, int newHeight) {
  if (newWidth < 0 || newHeight < 0) return false;
  Color8Bit scaled;
  scaled.setSize(newWidth, newHeight);
  if (!scaled.allocate()) return false;
  if (hasPixels(*this) && newWidth > 0) {
    ResizeFor job;
    job.newWidth = newWidth;
    job.scaleX = double(newWidth) / double(width);
    job.scaleY = double(newHeight) / double(height);
    job.destination = &scaled;
    job.source = this;
    if (!runRows(job, newHeight)) return false;
  } else {
    scaled.clear();
  }
  return copyFrom(scaled);
}

bool Color8Bit::convolve(ImgBuffer& destination, const float* kernel, int kernelWidth, int kernelHeight) const {
  if (kernelWidth < 1 || kernelHeight < 1 || kernelWidth > 255 || kernelHeight > 255 || !kernel) return false;
  if (!prepareDestination(destination, width, height)) return false;
  const int hw = kernelWidth / 2, hh = kernelHeight / 2;
  auto inside = [&](int x, int y) {
    return y >= hh && y <= height - kernelHeight + hh && x >= hw && x < width - hw;
  };
  if (auto* colour = dynamic_cast<Color8Bit*>(&destination)) {
    // The jobs write every inner pixel: only the margins are cleared here.
    const size_t stride = size_t(width) * 3;
    for (int y = 0; y < height; ++y) {
      uint8_t* row = colour->data + size_t(y) * stride;
      if (!inside(hw, y) || width - hw <= hw) {
        std::memset(row, 0, stride);
      } else {
        std::memset(row, 0, size_t(hw) * 3);
        std::memset(row + size_t(width - hw) * 3, 0, size_t(hw) * 3);
      }
    }
  } else {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) destination.setPixelRGB(x, y, 0);
  }
  if (!hasPixels(*this)) return true;
  ApplyConvolutionMatrixFor job;
  job.halfWidth = kernelWidth / 2;
  job.halfHeight = kernelHeight / 2;
  job.imageWidth = width;
  job.kernelWidth = kernelWidth;
  job.kernelHeight = kernelHeight;
  job.source = this;
  job.destination = &destination;
  job.kernel = kernel;
  job.colourDestination = dynamic_cast<Color8Bit*>(&destination);
  return runRows(job, height - kernelHeight + 1);
}
