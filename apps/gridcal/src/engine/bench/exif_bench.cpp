// Exif reading of camera-sized JPEG files against a plain read of the same file in 64 KiB blocks:
// a 10 MB file with its Exif block at the start and entropy-coded data up to the end-of-image
// marker, as cameras write them; the page cache is warm after the first run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lensengine/exifreader.h"

namespace {

constexpr size_t kFileSize = 10u << 20;

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// A big-endian Exif payload: IFD0 with a make, the Exif IFD with the focal-length tags.
std::vector<uint8_t> exifPayload() {
  std::vector<uint8_t> t = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
  put32(t, 8);
  // IFD0 at 8: 2 entries; Exif IFD at 38: 4 entries; values from 92.
  put16(t, 2);
  put16(t, 271), put16(t, 2), put32(t, 4), t.insert(t.end(), {'C', 'a', 'm', 0});
  put16(t, 34665), put16(t, 4), put32(t, 1), put32(t, 38);
  put32(t, 0);
  put16(t, 4);
  put16(t, 37386), put16(t, 5), put32(t, 1), put32(t, 92);
  put16(t, 40962), put16(t, 4), put32(t, 1), put32(t, 6000);
  put16(t, 41486), put16(t, 5), put32(t, 1), put32(t, 100);
  put16(t, 41488), put16(t, 3), put32(t, 1), put32(t, 3u << 16);
  put32(t, 0);
  put32(t, 35), put32(t, 1);
  put32(t, 600000), put32(t, 236);
  return t;
}

const std::string& cameraJpeg() {
  static const std::string path = [] {
    std::string name = (std::filesystem::temp_directory_path() / "lensengine_bench_camera.jpg").string();
    std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE1};
    std::vector<uint8_t> exif = exifPayload();
    put16(b, uint32_t(exif.size() + 2));
    b.insert(b.end(), exif.begin(), exif.end());
    // Quantisation, frame, Huffman and scan headers with filler contents.
    for (uint8_t marker : {0xDB, 0xC0, 0xC4, 0xDA}) {
      b.push_back(0xFF);
      b.push_back(marker);
      put16(b, 67);
      b.insert(b.end(), 65, 1);
    }
    // Entropy-coded data: every 0xFF stuffed, a restart marker every 4 KiB.
    std::mt19937 random(7);
    size_t sinceRestart = 0;
    int restart = 0;
    while (b.size() < kFileSize - 2) {
      uint8_t v = uint8_t(random());
      b.push_back(v);
      if (v == 0xFF) b.push_back(0);
      if (++sinceRestart == 4096) {
        b.push_back(0xFF);
        b.push_back(uint8_t(0xD0 + (restart++ & 7)));
        sinceRestart = 0;
      }
    }
    b.push_back(0xFF);
    b.push_back(0xD9);
    FILE* file = std::fopen(name.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), file);
    std::fclose(file);
    return name;
  }();
  return path;
}

void BM_ExifReadFile(benchmark::State& state) {
  const std::string& path = cameraJpeg();
  for (auto _ : state) {
    ExifReader reader;
    bool ok = reader.readFile(path.c_str());
    float focal = 0, focal35 = 0, equivalent = 0;
    int flags = reader.getFocalLength(focal, focal35, equivalent);
    if (!ok || flags != 5) state.SkipWithError("the camera file did not read");
    benchmark::DoNotOptimize(equivalent);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}

void BM_Fread64KiB(benchmark::State& state) {
  const std::string& path = cameraJpeg();
  std::vector<uint8_t> block(65536);
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    size_t total = 0, n;
    while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) total += n;
    std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}

}  // namespace

BENCHMARK(BM_Fread64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExifReadFile)->Unit(benchmark::kMillisecond);
