// Describes the bytes (as a temporary file) with LoadTIFHeaderEx or LoadEXRHeaderEx, chosen by
// the first byte, and asks the loader for every tile of every level, a few hundred requests at
// most. Any result code is fine; crashes, overruns and leaks are not. OpenEXR allocates what
// a header claims before reading it, so image and tile sizes are capped through its own limits
// and OpenEXR inputs whose header attributes claim more bytes than the input holds are skipped.
#include <OpenEXR/ImfHeader.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "qutils/image/exrtileloader.h"
#include "qutils/image/tiftileloader.h"

namespace {

constexpr int kMaxRequests = 300;
constexpr int64_t kMaxTilePixels = 1 << 18;

// Takes any pixel; counts those outside the level it was asked for.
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

void requestAll(MipMapTileLoaderParams &loader) {
  if (int64_t(loader.tileWidth) * loader.tileHeight > kMaxTilePixels) return;
  CountingSink sink;
  int requests = 0;
  for (int l = 0; l < loader.levelCount; ++l) {
    const MipMapLevel &level = loader.getLevel(l);
    sink.width = level.width;
    sink.height = level.height;
    for (int ty = 0; ty < level.tilesY; ++ty) {
      for (int tx = 0; tx < level.tilesX; ++tx) {
        if (++requests > kMaxRequests) return;
        (void)loader.loadTile(tx, ty, l, &sink);
      }
    }
  }
}

// False when an attribute of the first OpenEXR header claims more bytes than are left.
bool attributesFit(const uint8_t *data, size_t size) {
  size_t pos = 8;  // magic number and version
  for (int field = 0; pos < size; ++field) {
    const void *end = std::memchr(data + pos, 0, size - pos);
    if (!end || (field % 2 == 0 && end == data + pos)) return true;  // no more attributes
    pos = size_t(static_cast<const uint8_t *>(end) - data) + 1;
    if (field % 2 == 0) continue;  // the name; the type follows
    if (size - pos < 4) return true;
    int32_t length;
    std::memcpy(&length, data + pos, 4);
    pos += 4;
    if (length < 0) return true;
    if (size_t(length) > size - pos) return false;
    pos += size_t(length);
  }
  return true;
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
  if ((data[0] & 1) && !attributesFit(data + 1, size - 1)) return 0;
  static const std::string name =
      (std::filesystem::temp_directory_path() / ("qutils_tile_fuzz_" + std::to_string(getpid()))).string();
  FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  if (data[0] & 1) {
    EXRTileLoaderParams loader(nullptr, name.c_str());
    if (!LoadEXRHeaderEx(name.c_str(), &loader).isError()) requestAll(loader);
  } else {
    TIFTileLoaderParams loader(nullptr, name.c_str());
    if (!LoadTIFHeaderEx(name.c_str(), &loader).isError()) requestAll(loader);
  }
  std::remove(name.c_str());
  return 0;
}
