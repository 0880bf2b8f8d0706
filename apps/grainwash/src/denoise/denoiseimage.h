// The engine's images: up to three floats per pixel in 32 MiB blocks of whole rows, of their own
// or borrowed from a region channel; the frames of one call; the preview window's pixel buffer;
// and the colour transform applied around the filter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "qutils/charstring.h"
#include "qutils/table.h"

namespace QUtils {
class ChunkedBuffer;
class QLRegionData;
class ThreadManager;
}  // namespace QUtils

// The transform constant of the compression T (also handed to the OpenCL kernel).
inline constexpr float kTransformConstant = 0.45f;

// T(x) = y (0.45 y + 1) / (y + 1), y = max(0, x)^0.625.
float toFilterValue(float x);
// The inverse of T; negative inputs count as 0.
float fromFilterValue(float z);

// The preview window's buffer of width x height 0x00RRGGBB words, rows top to bottom.
struct PreviewTarget {
  std::atomic<uint32_t>* buffer = nullptr;
  int width = 0;
  int height = 0;
  void* window = nullptr;
  // Installed by the preview window: invalidates and posts a paint message; may run on any thread.
  void (*wakeUp)(void* window) = nullptr;

  bool usable() const { return buffer != nullptr; }
  // Stores one word (relaxed: the window reads without a lock).
  void store(int index, uint32_t word) { buffer[index].store(word, std::memory_order_relaxed); }
  void refresh() {
    if (window && wakeUp) wakeUp(window);
  }
};

class DenoiseImage {
 public:
  static constexpr int BLOCK_BYTES = 33554432;

  DenoiseImage() = default;
  ~DenoiseImage() { release(); }
  DenoiseImage(const DenoiseImage&) = delete;
  DenoiseImage& operator=(const DenoiseImage&) = delete;

  // Borrows the channel's storage; size from the region, id, type and name from the record.
  void wrapChannel(QUtils::QLRegionData* region, int channel);
  // Sets the size and type; unless the storage is borrowed, makes zero-filled storage (left
  // undefined without clear, for a caller that writes every pixel). False when it cannot be had.
  bool allocate(int width, int height, int type, bool clear = true);
  // Without storage, takes size, type, id and name from the source and allocates; then copies
  // three floats per pixel. The pixel operations below take an optional thread manager that
  // shares their rows out (the result is the same).
  bool copyFrom(const DenoiseImage& source, QUtils::ThreadManager* manager = nullptr);
  // First pixel of row y, null without storage.
  float* rowPtr(int y) const;
  void getPixel(int x, int y, float rgb[3]) const;
  void setPixel(int x, int y, const float rgb[3]);
  // Zero in every byte of the storage; with a manager its blocks are cleared at once.
  void clear(QUtils::ThreadManager* manager = nullptr);
  void clearRect(int x, int y, int w, int h);
  // Frees the storage unless it is borrowed.
  void release();
  bool hasStorage() const;
  bool isBorrowed() const { return ownerRegion != nullptr; }
  // Floats per pixel of the storage (0 without).
  int floatsPerPixel() const;

  void subtractPositive(const DenoiseImage& other, QUtils::ThreadManager* manager = nullptr);
  void add(const DenoiseImage& other, QUtils::ThreadManager* manager = nullptr);
  void divideByGuide(const DenoiseImage& guide, QUtils::ThreadManager* manager = nullptr);
  void shareOf(const DenoiseImage& other, QUtils::ThreadManager* manager = nullptr);
  void toFilterSpace(QUtils::ThreadManager* manager = nullptr);
  bool isBlack(QUtils::ThreadManager* manager = nullptr) const;
  void writePreview(PreviewTarget& target) const;

  int width = 0, height = 0;
  int channelIndex = -1;
  int id = -1;
  QUtils::CharString name;
  int type = 2;
  QUtils::ChunkedBuffer* storage = nullptr;
  QUtils::QLRegionData* ownerRegion = nullptr;
  // Some pixels hold NaN to be left out of the pass (a pass's own copy only).
  bool markedPixels = false;

 private:
  template <class Op>
  void eachPixel(const DenoiseImage* other, Op op, QUtils::ThreadManager* manager);
};

// The images of one loaded frame with its frame offset.
struct DenoiseFrame {
  DenoiseFrame() = default;
  ~DenoiseFrame() { releaseImages(); }
  DenoiseFrame(const DenoiseFrame&) = delete;
  DenoiseFrame& operator=(const DenoiseFrame&) = delete;

  void releaseImages();
  // The first image with that id, or null.
  DenoiseImage* findImage(int id) const;
  // The first image whose name equals one of the names ignoring ASCII case, or null.
  DenoiseImage* findByName(const char* name) const;
  DenoiseImage* findWorldPositions() const;
  DenoiseImage* findWorldNormals() const;

  int width = 0, height = 0;
  QUtils::Table<DenoiseImage*> images;
  float offset = 0.0f;
  // The region the frame was built from.
  QUtils::QLRegionData* region = nullptr;
};

// Calls band(first, end) for bands of rows 0 .. rows - 1 that together cover each row once: on the
// manager's workers, or on the calling thread without one or for a few rows.
void forRowBands(QUtils::ThreadManager* manager, int rows, int width, const std::function<void(int, int)>& band);

// Equal ignoring ASCII letter case; false when either is null.
bool equalsIgnoringAsciiCase(const char* a, const char* b);

// sRGB of a linear value times 256, clamped to 0..255 and rounded down; 0 for NaN.
int previewByte(float linear);
