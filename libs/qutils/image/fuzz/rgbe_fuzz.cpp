// Radiance header and pixels read from memory into a small float image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qutils/bufstream.h"
#include "qutils/image/rgbe.h"
#include "qutils/interfaces/imgbuffer.h"

namespace {

class CappedImage : public ImgBuffer {
 public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  bool allocate() override {
    if (width < 0 || height < 0 || static_cast<int64_t>(width) * height > (1 << 18)) return false;
    pixels.assign(static_cast<size_t>(width) * height * 4, 0.0f);
    return true;
  }
  void release() override { pixels.clear(); }
  void setPixelRGB(int, int, unsigned) override { __builtin_trap(); }
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override {
    if (x < 0 || y < 0 || x >= width || y >= height) __builtin_trap();
    float* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }

 private:
  int width = 0, height = 0;
  std::vector<float> pixels;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  PBufStream stream;
  stream.setBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  int width = 0, height = 0;
  RGBEHeaderInfo info;
  if (readRGBEHeader(&stream, width, height, &info) != 0) return 0;
  CappedImage image;
  image.setSize(width, height);
  if (!image.allocate()) return 0;
  readRGBEImage(&stream, &image, width, height);
  return 0;
}
