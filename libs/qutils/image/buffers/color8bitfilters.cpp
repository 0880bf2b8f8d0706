// Resize, grey conversion, convolution and gradient magnitude on 24-bit images; the rows of a
// resize or convolution are handed out to the processors as a parallel-for job.
#include <algorithm>
#include <cmath>
#include <cstring>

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

  int processIndex(int r, std::atomic<int>*, int, int) override {
    const int y = halfHeight + r;
    const uint8_t* src = source->data;
    const size_t stride = size_t(imageWidth) * 3;
    for (int x = halfWidth; x < imageWidth - halfWidth; ++x) {
      int sum = 0;
      for (int i = 0; i < kernelHeight; ++i) {
        const uint8_t* row = src + size_t(r + i) * stride + size_t(x - halfWidth) * 3 + 2;
        const float* k = kernel + i * kernelWidth;
        for (int j = 0; j < kernelWidth; ++j) sum = int(float(sum) + k[j] * float(row[j * 3]));
      }
      const unsigned v = unsigned(std::min(std::abs(sum), 255));
      destination->setPixelRGB(x, y, v * 0x010101u);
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

}  // namespace

bool Color8Bit::toGrey(ImgBuffer& destination) const {
  destination.release();
  destination.setSize(width, height);
  if (!destination.allocate()) return false;
  if (!hasPixels(*this)) return true;
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* p = data + (size_t(y) * size_t(width) + size_t(x)) * 3;
      const unsigned g = (unsigned(p[0]) + p[1] + p[2]) / 3;
      destination.setPixelRGB(x, y, g * 0x010101u);
    }
  }
  return true;
}

bool Color8Bit::copyFrom(const Color8Bit& other) {
  if (&other == this) return true;
  release();
  setSize(other.width, other.height);
  if (!allocate()) return false;
  if (hasPixels(other)) std::memcpy(data, other.data, size_t(width) * 3 * size_t(height));
  return true;
}

bool Color8Bit::magnitude(const Color8Bit& other) {
  if (other.width != width || other.height != height) return false;
  if (!hasPixels(*this) || !other.data) return true;
  const size_t n = size_t(width) * 3 * size_t(height);
  for (size_t i = 0; i < n; ++i) {
    const int a = data[i], b = other.data[i];
    data[i] = uint8_t(std::min(int(std::sqrt(double(a * a + b * b))), 255));
  }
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
  destination.release();
  destination.setSize(width, height);
  if (!destination.allocate()) return false;
  if (auto* colour = dynamic_cast<Color8Bit*>(&destination)) {
    colour->clear();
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
  return runRows(job, height - kernelHeight + 1);
}
