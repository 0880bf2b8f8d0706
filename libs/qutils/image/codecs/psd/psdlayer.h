// Records of a PSD document: rectangles, channels (with their decoded samples),
// layer masks and layers, including the merged-image and canvas pseudo-layers.
#pragma once

#include <cstdint>
#include <vector>

#include "image/codecs/psd/psdstring.h"

struct PsdRect {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;

  int64_t height() const { return int64_t(bottom) - top; }
  int64_t width() const { return int64_t(right) - left; }
  int64_t area() const { return height() * width(); }
  bool empty() const { return height() <= 0 || width() <= 0; }
  bool contains(int64_t row, int64_t col) const { return top <= row && row < bottom && left <= col && col < right; }
  int64_t index(int64_t row, int64_t col) const { return width() * (row - top) + col - left; }
  // Common part of both rectangles; empty (all zero) when they do not meet.
  PsdRect intersect(const PsdRect &other) const;
  // Smallest rectangle holding both; an empty side is ignored.
  PsdRect unite(const PsdRect &other) const;
};

// One channel: where its data lies in the file and, once decoded, its samples
// row-major over `rect`. Samples past the decoded size read as 0.
struct PsdChannel {
  int16_t id = 0;
  PsdRect rect;
  uint16_t compression = 0;
  uint32_t size = 0;
  uint8_t *data = nullptr;  // malloc'ed, owned
  int64_t filePos = 0;

  PsdChannel() = default;
  PsdChannel(const PsdChannel &) = delete;
  PsdChannel &operator=(const PsdChannel &) = delete;
  PsdChannel(PsdChannel &&other) noexcept;
  PsdChannel &operator=(PsdChannel &&other) noexcept;
  ~PsdChannel();

  // Replaces the data by n zero bytes; false when the memory cannot be had.
  bool allocate(uint64_t n);
  void freeData();
  // 8-bit sample at a document place; 0 outside the rectangle or the decoded data.
  uint8_t sample(int64_t row, int64_t col) const {
    if (!data || !rect.contains(row, col)) return 0;
    uint64_t i = uint64_t(rect.index(row, col));
    return i < size ? data[i] : 0;
  }
};

struct PsdMask {
  PsdRect rect;
  uint8_t defaultColor = 0;
  bool disabled = false;
  bool invert = false;
  int channel = -1;  // index of the layer's -2 channel, -1 for none
};

struct PsdLayer {
  std::vector<PsdChannel> channels;
  PsdRect rect;
  PsdRect bounds;
  char blendKey[4] = {'n', 'o', 'r', 'm'};
  uint8_t opacity = 255;
  bool visible = true;
  uint8_t clipping = 0;
  PsdString name;
  uint16_t layerId = 0;
  int sectionType = 0;  // 0 layer, 1 group, 2 end of a group
  PsdLayer *parent = nullptr;
  std::vector<PsdLayer *> children;
  PsdMask *mask = nullptr;

  PsdLayer() = default;
  PsdLayer(const PsdLayer &) = delete;
  PsdLayer &operator=(const PsdLayer &) = delete;
  PsdLayer(PsdLayer &&other) noexcept;
  PsdLayer &operator=(PsdLayer &&other) noexcept;
  ~PsdLayer();

  int channelCount() const { return int(channels.size()); }
  // First channel with the id, or null.
  PsdChannel *findChannel(int id);
  bool hasBlendKey(const char *key) const;
  void setBlendKey(const char *key);
  void removeMask();
  // Widens the bounds by a rectangle: empty bounds become it, an empty rectangle changes nothing.
  void unionBounds(const PsdRect &r);
  void freeChannelData();
  // A mask that is enabled and has its channel.
  bool hasUsableMask() const { return mask && !mask->disabled && mask->channel >= 0 && mask->channel < channelCount(); }
  // 1 without a usable mask; else the mask sample (or default colour outside its rectangle) / 255,
  // inverted when the mask says so.
  float maskValue(int64_t row, int64_t col) const;
};
