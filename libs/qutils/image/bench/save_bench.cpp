// Save time of a 12-megapixel (4000 x 3000) image through the 8-bit savers (PNG, TIFF, OpenEXR)
// on tmpfs, each over an existing file. The program uses only the savers' entry points, so the
// same source built on an earlier library gives the time before a change of the savers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qutils/image/savers.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

std::string scratch(const std::string& name) {
  std::filesystem::path folder = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                    : std::filesystem::temp_directory_path();
  return (folder / ("qutils_save_bench_" + name)).string();
}

const std::vector<uint32_t>& pixels() {
  static const std::vector<uint32_t> image = [] {
    std::vector<uint32_t> p(size_t(kWidth) * kHeight);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        uint32_t r = uint32_t(x / 16 + (seed >> 29)) & 0xFF, g = uint32_t(y / 12 + (seed >> 30)) & 0xFF;
        uint32_t b = uint32_t((x + y) / 28) & 0xFF;
        p[size_t(y) * kWidth + size_t(x)] = 0xFF000000u | r << 16 | g << 8 | b;
      }
    return p;
  }();
  return image;
}

void save(benchmark::State& state, const char* extension) {
  const std::string path = scratch(std::string("image.") + extension);
  IMGINFO info{};
  info.width = kWidth;
  info.height = kHeight;
  info.bits = 32;
  info.bytesPerPixel = 4;
  const std::vector<uint32_t>& image = pixels();
  SaveByteImageFile(path.c_str(), &info, image.data());  // the file to replace exists
  for (auto _ : state) {
    if (SaveByteImageFile(path.c_str(), &info, image.data()).getErrorCode(0) != 0) state.SkipWithError("save failed");
  }
  std::filesystem::remove(path);
}

void BM_SavePNG(benchmark::State& state) { save(state, "png"); }
void BM_SaveTIFF(benchmark::State& state) { save(state, "tif"); }
void BM_SaveEXR(benchmark::State& state) { save(state, "exr"); }

BENCHMARK(BM_SavePNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTIFF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveEXR)->Unit(benchmark::kMillisecond);

}  // namespace
