// Test-side writer of small Photoshop documents: header, colour data, resources,
// layer records (masks, tagged blocks, groups) with raw, PackBits or zip channels,
// and the merged image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/codecs/psd/psdlayer.h"

using Bytes = std::vector<uint8_t>;

struct PsdBuilderChannel {
  int16_t id = 0;
  Bytes samples;  // the channel's samples as stored: depth / 8 bytes each, big-endian
  bool verbatim = false;  // samples are written as they are after the compression field
};

struct PsdBuilderLayer {
  PsdRect rect;
  std::vector<PsdBuilderChannel> channels;
  std::string name;  // written as "luni" when not empty
  std::string blendKey = "norm";
  uint8_t opacity = 255;
  uint8_t clipping = 0;
  bool visible = true;
  int fillOpacity = -1;  // "iOpa" when 0..255
  int sectionType = -1;  // "lsct" type when >= 0 (1 open folder, 3 divider)
  std::string sectionBlendKey;  // with a section type: the 12-byte form with this key
  uint16_t compression = 1;
  bool hasMask = false;
  PsdRect maskRect;
  uint8_t maskDefault = 0;
  uint8_t maskFlags = 0;
  uint32_t maskBlockSize = 20;  // 20 or 36 make a mask; other sizes write that many filler bytes
};

struct PsdBuilderResource {
  uint16_t id = 0;
  std::string name;
  Bytes data;
};

class PsdBuilder {
public:
  uint16_t version = 1;
  uint16_t channels = 3;
  uint32_t width = 1;
  uint32_t height = 1;
  uint16_t depth = 8;
  uint16_t colorMode = 3;
  Bytes colorData;
  std::vector<PsdBuilderResource> resources;
  std::vector<PsdBuilderLayer> layers;  // bottom-most first
  bool negativeLayerCount = false;
  bool layersInLr16 = false;  // 16/32-bit style: an empty layer info and the layers in "Lr16"
  std::vector<Bytes> merged;  // per channel, as stored; a missing channel is written as zeros
  uint16_t mergedCompression = 1;

  Bytes build() const;
  // Writes build() to the path; false on failure.
  bool write(const std::string &path) const;
};

// Channel helpers.
Bytes filled(size_t n, uint8_t value);
// Samples of a 16-bit channel, big-endian.
Bytes samples16(const std::vector<uint16_t> &values);
// Samples of a 32-bit float channel, big-endian.
Bytes samplesFloat(const std::vector<float> &values);
// Resource 1045 data for the alpha names.
Bytes alphaNamesResource(const std::vector<std::string> &names);
// Zlib-compressed bytes, optionally after row-wise prediction of samples of `depth` bits.
Bytes zipBytes(const Bytes &data, size_t rowBytes = 0, int predictDepth = 0);
// A unique path in the test temporary folder.
std::string tempPsdPath(const std::string &stem);
