// Test support for the tile loaders: a sink that checks where a loader writes, and the
// comparison of the tiles of a level with the level loaded whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qutils/image/fpimage.h"
#include "qutils/image/mipmaptileloader.h"
#include "qutils/interfaces/imgbuffer.h"

namespace tiletest {

// Collects the pixels of one level; counts how often each pixel is set and every write
// outside the level.
class LevelSink : public ImgBuffer {
public:
  LevelSink(int width, int height)
      : width(width), height(height), pixels(size_t(width) * height * 4, 0.0f), writes(size_t(width) * height, 0) {}

  void setSize(int, int) override {}
  bool allocate() override { return true; }
  void release() override {}
  void setPixelRGB(int, int, unsigned) override { ++rgbCalls; }
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override;

  const float *at(int x, int y) const { return &pixels[(size_t(y) * width + x) * 4]; }
  int writesAt(int x, int y) const { return writes[size_t(y) * width + x]; }

  int width, height;
  std::vector<float> pixels;
  std::vector<int> writes;
  int outside = 0, rgbCalls = 0, calls = 0;
};

// Requests every tile of `level` into a sink of the level's size; each request's result
// is checked. Returns the sink.
LevelSink loadLevelByTiles(MipMapTileLoaderParams &loader, int level);

// Every pixel of the sink set exactly once and equal to the image (to `tolerance`), nothing
// written outside; failures are reported with `what` as context.
void expectSameLevel(const LevelSink &sink, const FPImage &whole, const std::string &what, float tolerance = 0.0f);

}  // namespace tiletest
