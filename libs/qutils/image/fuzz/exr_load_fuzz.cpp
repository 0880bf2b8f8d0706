// Fuzzes the OpenEXR loaders with arbitrary file contents: header, pixels into an image
// buffer, and packed 8-bit pixels. Any result code is fine; a crash, hang or leak is not.
// OpenEXR allocates what a header claims before it reads it (an attribute of 2 GB, a
// line-offset table for a data window of 2^31 rows); the loaders then fail cleanly, but
// under the sanitizers such inputs take many seconds, so image sizes are capped through
// OpenEXR's own limit and inputs whose first attribute sizes exceed the input are skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfTileDescription.h>

#include "qutils/image/exrload.h"

namespace {

const int64_t MAX_PIXELS = 1 << 18;

// Refuses images above MAX_PIXELS, as a real buffer refuses what it cannot hold.
class BoundedImage : public ImgBuffer {
public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  bool allocate() override {
    if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > MAX_PIXELS) return false;
    pixels.assign(static_cast<size_t>(width) * height * 4, 0.0f);
    return true;
  }
  void release() override { pixels.clear(); }
  void setPixelRGB(int, int, unsigned) override { std::abort(); }
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override {
    if (x < 0 || x >= width || y < 0 || y >= height) std::abort();
    float *p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  }

  int width = 0, height = 0;
  std::vector<float> pixels;
};

// False when an attribute of the first header claims more bytes than the input holds.
bool attributeSizesFit(const uint8_t *data, size_t size) {
  size_t pos = 8;  // magic number and version
  while (pos < size) {
    const void *nameEnd = std::memchr(data + pos, 0, size - pos);
    if (!nameEnd) return true;
    if (nameEnd == data + pos) return true;  // end of the header
    pos = static_cast<const uint8_t *>(nameEnd) - data + 1;
    const void *typeEnd = pos < size ? std::memchr(data + pos, 0, size - pos) : nullptr;
    if (!typeEnd) return true;
    pos = static_cast<const uint8_t *>(typeEnd) - data + 1;
    if (size - pos < 4) return true;
    int32_t length;
    std::memcpy(&length, data + pos, 4);
    pos += 4;
    if (length < 0) return true;
    if (static_cast<size_t>(length) > size - pos) return false;
    pos += static_cast<size_t>(length);
  }
  return true;
}

const std::string &scratchFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("exr_load_fuzz_" + std::to_string(getpid()) + ".exr")).string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool limited = [] {
    Imf::Header::setMaxImageSize(4096, 4096);
    Imf::Header::setMaxTileSize(1024, 1024);
    return true;
  }();
  (void)limited;
  if (!attributeSizesFit(data, size)) return 0;
  const std::string &path = scratchFile();
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  IMGINFO info;
  const bool headerOk = !LoadEXRHeader(path.c_str(), &info).isError();
  BoundedImage image;
  LoadEXRFile(path.c_str(), &image, nullptr);
  if (headerOk && info.width > 0 && info.height > 0 &&
      static_cast<int64_t>(info.width) * info.height <= MAX_PIXELS) {
    std::vector<uint32_t> words(static_cast<size_t>(info.width) * info.height);
    LoadEXRFileEx(path.c_str(), words.data(), nullptr);
  }
  return 0;
}
