// Describes the bytes (as a temporary file) with LoadTIFHeaderEx or LoadEXRHeaderEx, chosen by
// the first byte, and asks the loader for every tile of every level, a few hundred requests at
// most. Any result code is fine; crashes, overruns and leaks are not. OpenEXR allocates what
// a header claims before reading it, so image and tile sizes are capped through its own limits
// and OpenEXR inputs whose header attributes claim more bytes than the input holds are skipped.
// A TIFF tile that loads where libtiff's own strict read of it reports damage is a fault too
// (checked for the first tiles of an input).
#include <OpenEXR/ImfHeader.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzfiles.h"
#include "qutils/image/exrtileloader.h"
#include "qutils/image/tiftileloader.h"
#include "image/tests/strictreads.h"
#include "image/tiles/tiffiledata.h"

namespace {

constexpr int kMaxRequests = 300;
constexpr int kMaxCheckedTiles = 16;
constexpr int64_t kMaxTilePixels = 1 << 18;

// Takes any pixel; counts those outside the level it was asked for.
// The tile loader reads SGILog samples as floats.
void sgiLogAsFloat(TIFF *tif) {
  uint16_t compression = 0;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24)
    TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
}

class CountingSink : public ImgBuffer {
public:
  void setSize(int, int) override {}
  bool allocate() override { return true; }
  void release() override {}
  void setPixelRGB(int, int, unsigned) override {}
  void setPixelFloat(int x, int y, float, float, float, float) override {
    if (x < 0 || y < 0 || x >= width || y >= height) __builtin_trap();
  }
  int width = 0, height = 0;
};

void requestAll(MipMapTileLoaderParams &loader, const TIFFileData *tiff = nullptr) {
  if (int64_t(loader.tileWidth) * loader.tileHeight > kMaxTilePixels) return;
  CountingSink sink;
  int requests = 0, checked = 0;
  for (int l = 0; l < loader.levelCount; ++l) {
    const MipMapLevel &level = loader.getLevel(l);
    sink.width = level.width;
    sink.height = level.height;
    for (int ty = 0; ty < level.tilesY; ++ty) {
      for (int tx = 0; tx < level.tilesX; ++tx) {
        if (++requests > kMaxRequests) return;
        const bool loaded = !loader.loadTile(tx, ty, l, &sink).isError();
        if (tiff && loaded && checked++ < kMaxCheckedTiles &&
            strictread::readTiffTileStrictly(loader.fileName, l, uint32_t(tx) * uint32_t(loader.tileWidth),
                                             uint32_t(ty) * uint32_t(loader.tileHeight), !tiff->direct, sgiLogAsFloat)
                .damaged)
          __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const bool limited = [] {
    Imf::Header::setMaxImageSize(4096, 4096);
    Imf::Header::setMaxTileSize(512, 512);
    return true;
  }();
  (void)limited;
  if ((data[0] & 1) && !Fuzz::exrAttributeSizesFit(data + 1, size - 1)) return 0;
  static const std::string name = Fuzz::scratchName("tile_fuzz");
  if (!Fuzz::writeScratch(name, data + 1, size - 1)) return 0;
  if (data[0] & 1) {
    EXRTileLoaderParams loader(nullptr, name.c_str());
    if (!LoadEXRHeaderEx(name.c_str(), &loader).isError()) requestAll(loader);
  } else {
    TIFTileLoaderParams loader(nullptr, name.c_str());
    if (!LoadTIFHeaderEx(name.c_str(), &loader).isError()) requestAll(loader, loader.state);
  }
  std::remove(name.c_str());
  return 0;
}
