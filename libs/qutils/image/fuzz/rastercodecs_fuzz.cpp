// Feeds bytes to the Targa, BMP, SGI and PIC readers through a temporary file: the first byte
// picks the reader, the rest is the file. Any result code is fine; crashes, out-of-range pixels
// and leaks are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzzfiles.h"
#include "qutils/image/bmp.h"
#include "qutils/image/pic.h"
#include "qutils/image/sgi.h"
#include "qutils/image/tga.h"

namespace {

// Claimed sizes beyond this are refused by the sink instead of being decoded.
constexpr int64_t kMaxFuzzPixels = 1 << 22;

class CheckingSink : public ImgBuffer {
 public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  bool allocate() override {
    allocated = width > 0 && height > 0 && int64_t(width) * height <= kMaxFuzzPixels;
    return allocated;
  }
  void release() override {}
  void setPixelRGB(int x, int y, unsigned) override { check(x, y); }
  void setPixelFloat(int x, int y, float, float, float, float) override { check(x, y); }

 private:
  void check(int x, int y) const {
    if (!allocated || x < 0 || y < 0 || x >= width || y >= height) std::abort();
  }
  int width = 0, height = 0;
  bool allocated = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string name = Fuzz::scratchName("raster_fuzz");
  if (!Fuzz::writeScratch(name, data + 1, size - 1)) return 0;
  CheckingSink sink;
  IMGINFO info{};
  switch (data[0] % 4) {
    case 0:
      LoadTGAFile(name.c_str(), &sink, &info);
      LoadTGAHeader(name.c_str(), &info);
      break;
    case 1: {
      LoadBMPFile(name.c_str(), &sink, &info);
      LoadBMPHeader(name.c_str(), &info);
      IMGINFO ex{};
      if (LoadBMPFile(name.c_str(), nullptr, &ex).getErrorCode() != 1 && ex.width > 0 && ex.height > 0 &&
          int64_t(ex.width) * ex.height <= kMaxFuzzPixels) {
        std::vector<uint32_t> pixels(size_t(ex.width) * size_t(ex.height));
        LoadBMPFileEx(name.c_str(), pixels.data(), &ex);
      }
      break;
    }
    case 2:
      LoadSGIFile(name.c_str(), &sink, &info);
      LoadSGIHeader(name.c_str(), &info);
      break;
    default:
      LoadPICFile(name.c_str(), &sink, &info);
      LoadPICHeader(name.c_str(), &info);
      break;
  }
  std::remove(name.c_str());
  return 0;
}
