// DDS files read from a memory C stream into a small float image.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qutils/image/dds.h"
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
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!file) return 0;
  CappedImage image;
  IMGINFO info{};
  readDDS(file, &image, &info);
  std::fclose(file);
  return 0;
}
