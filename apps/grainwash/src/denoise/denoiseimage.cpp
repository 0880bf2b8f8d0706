/*
 * Stores the denoiser's pixel rows, in buffers of its own or borrowed from a region channel, and
 * does the arithmetic around the filter. The in-place operations go through eachPixel, which walks
 * the overlap of two images and leaves the sharing of rows to forRowBands; that runs bands on the
 * workers through RowBands, or all rows on the calling thread. Bands touch separate rows, so they
 * need no locks. ownerRegion decides whether release() frees the storage, and a frame owns the
 * images in its table.
 */
#include "denoise/denoiseimage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/parallelfor.h"

using QUtils::ChunkedBuffer;

namespace {

// Bands of rows as the indices of a parallel-for.
class RowBands final : public QUtils::MultiThreadedFor {
 public:
  // Keeps just a reference to band, so the function object has to outlive the run; a lambda passed
  // directly would be a temporary that is gone by then.
  RowBands(int rows, int bandRows, const std::function<void(int, int)>& band)
      : rows(rows), bandRows(bandRows), band(band) {}
  int processIndex(int index, std::atomic<int>*, int, int) override {
    const int first = index * bandRows;
    band(first, std::min(rows, first + bandRows));
    return 0;
  }

 private:
  int rows, bandRows;
  const std::function<void(int, int)>& band;
};

}  // namespace

float toFilterValue(float x) {
  // For NaN the comparison in std::max fails and 0 comes back, so NaN does not survive the
  // transform. An input of 1 gives y = 1 and then 1.45 / 2 = 0.725.
  const float y = std::pow(std::max(0.0f, x), 0.625f);
  return y * (kTransformConstant * y + 1.0f) / (y + 1.0f);
}

float fromFilterValue(float z) {
  const float m = std::max(0.0f, z);
  // The positive root of 0.45 y * y + (1 - m) y - m = 0, which is T solved for y. For m = 0.725 it
  // is (-0.275 + 1.175) / 0.9 = 1.
  const float y = ((m - 1.0f) + std::sqrt((m - 1.0f) * (m - 1.0f) + 1.8f * m)) / 0.9f;
  return std::pow(y, 1.6f);
}

int previewByte(float c) {
  float v = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 0.41666666f) - 0.055f;
  v *= 256.0f;
  if (!(v > 0.0f)) return 0;  // also NaN
  // Clamped before the conversion, since turning a float beyond the range of int into an int is
  // undefined. A linear 0.5 reaches about 188.3 and gives 188.
  if (v > 255.0f) return 255;
  return int(v);
}

void DenoiseImage::wrapChannel(QUtils::QLRegionData* region, int channel) {
  // Has to come before ownerRegion is set: release() deletes only storage that is not borrowed, so
  // an owned buffer would otherwise leak.
  release();
  const QUtils::ChannelRecord& r = region->channels[channel];
  width = region->getWidth();
  height = region->getHeight();
  channelIndex = channel;
  id = r.id;
  type = r.type;
  name = r.name;
  storage = r.buffer;
  ownerRegion = region;
}

bool DenoiseImage::allocate(int w, int h, int t, bool clear) {
  width = w;
  height = h;
  type = t;
  if (ownerRegion) return storage != nullptr;
  release();
  const int bytes = QUtils::bytesPerChannelType(t);
  // The product is taken in 64 bits and limited so that w * h below fits an int: 65536 x 32768 is
  // one pixel too many and is refused.
  if (w <= 0 || h <= 0 || bytes == 0 || int64_t(w) * h > 0x7fffffff) return false;
  ChunkedBuffer* b = new (std::nothrow) ChunkedBuffer(bytes, BLOCK_BYTES);
  if (!b) return false;
  if (!b->allocate(w * h, bytes, BLOCK_BYTES, w)) {
    delete b;
    return false;
  }
  if (clear) b->fill(0);
  storage = b;
  return true;
}

bool DenoiseImage::copyFrom(const DenoiseImage& source, QUtils::ThreadManager* manager) {
  if (!hasStorage()) {
    id = source.id;
    name = source.name;
    // Every byte of a copy of as many floats as its type has is written below.
    const bool whole = QUtils::bytesPerChannelType(source.type) / 4 <= std::min(source.floatsPerPixel(), 3);
    // At most three floats per pixel are copied, so storage of a four-float type is zero-filled to
    // keep the fourth defined.
    if (!allocate(source.width, source.height, source.type, !whole)) return false;
  }
  const int fpp = floatsPerPixel(), sfpp = source.floatsPerPixel();
  const int n = std::min(std::min(fpp, 3), std::min(sfpp, 3));
  const int rows = std::min(height, source.height), cols = std::min(width, source.width);
  if (rows > 0 && (!source.hasStorage() || !hasStorage())) return false;
  forRowBands(manager, rows, cols, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      float* to = rowPtr(y);
      const float* from = source.rowPtr(y);
      for (int x = 0; x < cols; ++x)
        for (int c = 0; c < n; ++c) to[x * fpp + c] = from[x * sfpp + c];
    }
  });
  return true;
}

bool DenoiseImage::hasStorage() const { return storage && !storage->isEmpty(); }

int DenoiseImage::floatsPerPixel() const { return hasStorage() ? storage->bytesPerPixel / 4 : 0; }

float* DenoiseImage::rowPtr(int y) const {
  if (!hasStorage() || y < 0 || y >= height) return nullptr;
  // Only the pixels of one row are sure to be contiguous; the next row can start in another block,
  // so callers ask for each row anew.
  return reinterpret_cast<float*>(storage->element(y * width));
}

void DenoiseImage::getPixel(int x, int y, float rgb[3]) const {
  // Steps three floats per pixel without a check: the image needs storage of that layout and (x,
  // y) has to lie inside it.
  const float* p = rowPtr(y) + 3 * x;
  rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
}

void DenoiseImage::setPixel(int x, int y, const float rgb[3]) {
  float* p = rowPtr(y) + 3 * x;
  p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2];
}

void DenoiseImage::clear(QUtils::ThreadManager* manager) {
  if (!hasStorage()) return;
  if (!manager || storage->blocks.count < 2) {
    storage->fill(0);
    return;
  }
  const std::function<void(int, int)> blocks = [&](int first, int end) {
    for (int b = first; b < end; ++b) std::memset(storage->blocks[b], 0, size_t(storage->blockBytes));
  };
  RowBands job(storage->blocks.count, 1, blocks);
  job.run(manager, storage->blocks.count, 0, nullptr, 0);
}

void DenoiseImage::clearRect(int x, int y, int w, int h) {
  const int x0 = std::max(0, x), x1 = std::min(width, x + w);
  const int y0 = std::max(0, y), y1 = std::min(height, y + h);
  const int fpp = floatsPerPixel();
  for (int row = y0; row < y1 && x0 < x1; ++row) std::memset(rowPtr(row) + x0 * fpp, 0, size_t(x1 - x0) * fpp * 4);
}

void DenoiseImage::release() {
  if (!ownerRegion) delete storage;
  storage = nullptr;
  ownerRegion = nullptr;
}

// Calls op(this pixel, other pixel) for every pixel of the three-float images.
template <class Op>
void DenoiseImage::eachPixel(const DenoiseImage* other, Op op, QUtils::ThreadManager* manager) {
  if (floatsPerPixel() < 3 || (other && other->floatsPerPixel() < 3)) return;
  const int rows = other ? std::min(height, other->height) : height;
  const int cols = other ? std::min(width, other->width) : width;
  const int fpp = floatsPerPixel(), ofpp = other ? other->floatsPerPixel() : 0;
  forRowBands(manager, rows, cols, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      float* p = rowPtr(y);
      const float* q = other ? other->rowPtr(y) : nullptr;
      for (int x = 0; x < cols; ++x) op(p + x * fpp, q ? q + x * ofpp : nullptr);
    }
  });
}


void forRowBands(QUtils::ThreadManager* manager, int rows, int width, const std::function<void(int, int)>& band) {
  if (rows <= 0) return;
  // Bands of about 64 K pixels; an image of a few bands stays on this thread.
  const int bandRows = std::max(1, int(65536 / std::max(width, 1)));
  // Rounded up. At width 1920 a band has 34 rows, so 1080 rows make 32 bands, the last with 26
  // rows; 100 rows make 3 and stay on the calling thread.
  const int bands = (rows + bandRows - 1) / bandRows;
  if (!manager || bands < 4) {
    band(0, rows);
    return;
  }
  RowBands job(rows, bandRows, band);
  job.run(manager, bands, 0, nullptr, 0);
}

void DenoiseImage::subtractPositive(const DenoiseImage& other, QUtils::ThreadManager* manager) {
  eachPixel(&other, [](float* p, const float* q) {
    // Negative and NaN values of the other image subtract nothing.
    for (int c = 0; c < 3; ++c) p[c] -= std::max(0.0f, q[c]);
  }, manager);
}

void DenoiseImage::add(const DenoiseImage& other, QUtils::ThreadManager* manager) {
  eachPixel(&other, [](float* p, const float* q) {
    for (int c = 0; c < 3; ++c) p[c] += q[c];
  }, manager);
}

void DenoiseImage::divideByGuide(const DenoiseImage& guide, QUtils::ThreadManager* manager) {
  eachPixel(&guide, [](float* p, const float* g) {
    for (int c = 0; c < 3; ++c)
      if (g[c] > 1e-6f) p[c] /= g[c];
  }, manager);
}

void DenoiseImage::shareOf(const DenoiseImage& other, QUtils::ThreadManager* manager) {
  eachPixel(&other, [](float* p, const float* q) {
    // Taken before the assignment below overwrites the components. A mean of 2 here and 0.5 in the
    // other image gives a share of 0.25; a black pixel gets 0.
    const float mean = (p[0] + p[1] + p[2]) / 3.0f;
    float share = 0.0f;
    if (mean > 1e-12f) share = std::min(std::max((q[0] + q[1] + q[2]) / 3.0f / mean, 0.0f), 1.0f);
    p[0] = p[1] = p[2] = share;
  }, manager);
}

void DenoiseImage::toFilterSpace(QUtils::ThreadManager* manager) {
  eachPixel(nullptr, [](float* p, const float*) {
    for (int c = 0; c < 3; ++c) p[c] = toFilterValue(p[c]);
  }, manager);
}

bool DenoiseImage::isBlack(QUtils::ThreadManager* manager) const {
  if (floatsPerPixel() < 3) return true;
  const int fpp = floatsPerPixel();
  std::atomic<bool> lit{false};
  forRowBands(manager, height, width, [&](int first, int end) {
    // Relaxed order is enough because the flag guards no other data; it just lets the other bands
    // stop early. Negative sums and NaN fail the test below, so such pixels count as black.
    for (int y = first; y < end && !lit.load(std::memory_order_relaxed); ++y) {
      const float* p = rowPtr(y);
      for (int x = 0; x < width; ++x, p += fpp)
        if (p[0] + p[1] + p[2] > 1e-6f) {
          lit.store(true, std::memory_order_relaxed);
          return;
        }
    }
  });
  return !lit.load();
}

void DenoiseImage::writePreview(PreviewTarget& target) const {
  if (!target.usable() || floatsPerPixel() < 3) return;
  const int rows = std::min(height, target.height), cols = std::min(width, target.width);
  for (int y = 0; y < rows; ++y) {
    const float* p = rowPtr(y);
    for (int x = 0; x < cols; ++x, p += floatsPerPixel()) {
      const uint32_t word = uint32_t(previewByte(p[0])) * 65536u + uint32_t(previewByte(p[1])) * 256u +
                            uint32_t(previewByte(p[2]));
      target.store(y * target.width + x, word);
    }
  }
}

void DenoiseFrame::releaseImages() {
  for (int i = 0; i < images.count; ++i) delete images[i];
  images.setCount(0);
}

DenoiseImage* DenoiseFrame::findImage(int wanted) const {
  for (int i = 0; i < images.count; ++i)
    if (images[i]->id == wanted) return images[i];
  return nullptr;
}

bool equalsIgnoringAsciiCase(const char* a, const char* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b) {
    char ca = *a, cb = *b;
    if (ca >= 'A' && ca <= 'Z') ca = char(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = char(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  // True only if both strings ended together: "wpp" against "wpp2" leaves the loop with '2' unread
  // and gives false.
  return *a == *b;
}

DenoiseImage* DenoiseFrame::findByName(const char* wanted) const {
  for (int i = 0; i < images.count; ++i)
    if (equalsIgnoringAsciiCase(images[i]->name.ptr(), wanted)) return images[i];
  return nullptr;
}

DenoiseImage* DenoiseFrame::findWorldPositions() const {
  // The order of the names decides, not the order of the images: wpp is used only when neither of
  // the other names is present.
  for (const char* n : {"worldPositions", "worldPoints", "wpp"})
    if (DenoiseImage* image = findByName(n)) return image;
  return nullptr;
}

DenoiseImage* DenoiseFrame::findWorldNormals() const { return findByName("worldNormals"); }
