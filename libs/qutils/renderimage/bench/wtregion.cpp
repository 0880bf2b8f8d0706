// Writing a 3840 x 2160 region of 20 float channels of render-like data with RIFile::WTRegion
// against a plain loop of zlib compress2 over the same channel bytes and one file write each,
// both into the same tmpfs file.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "renderimage/RIFile.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160, kChannels = 20;
constexpr size_t kChannelBytes = size_t(kWidth) * kHeight * 4;


QUtils::QLRegionData* sharedRegion() {
  static std::unique_ptr<QUtils::QLRegionData> region = [] {
    std::unique_ptr<QUtils::QLRegionData> r(new QUtils::QLRegionData);
    QUtils::ImageRect rect;
    rect.set(0, 0, kWidth, kHeight);
    r->setRegion(rect);
    r->setNumChannels(kChannels);
    for (int c = 0; c < kChannels; ++c) r->setChannelInfo(c, 1, 1000, ("channel " + std::to_string(c)).c_str());
    r->allocateBuffers();
    uint32_t seed = 7;
    for (int c = 0; c < kChannels; ++c)
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          float v;
          if (x < kWidth / 4 && y < kHeight / 4) {
            v = 0.5f;  // flat area
          } else {
            v = float(x) / kWidth + float(y) / kHeight * 0.3f + 0.05f * std::sin(float(x + c) * 0.01f);
            if (x > kWidth / 2) {
              seed = seed * 1664525u + 1013904223u;
              v += float(seed >> 20) / 4096.0f * 0.02f;  // noise
            }
          }
          std::memcpy(r->channels[c].buffer->element(y * kWidth + x), &v, 4);
        }
    return r;
  }();
  return region.get();
}

void report(benchmark::State& state, int64_t fileSize) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChannelBytes) * kChannels);
  state.counters["file_MB"] = double(fileSize) / 1e6;
}

void rifileWTRegion(benchmark::State& state) {
  QUtils::QLRegionData* region = sharedRegion();
  const std::string path = "/dev/shm/qutils_wtregion_bench.qlimg";
  int64_t size = 0;
  for (auto _ : state) {
    RIFile file;
    if (file.Create(path.c_str(), nullptr).isError() || file.WriteHeader(0).isError() ||
        file.WTRegion(region, -1, 0, 0).isError()) {
      state.SkipWithError("write failed");
      break;
    }
    file.Close();
  }
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::fclose(f);
  }
  std::remove(path.c_str());
  report(state, size);
}

void plainCompressLoop(benchmark::State& state) {
  QUtils::QLRegionData* region = sharedRegion();
  const std::string path = "/dev/shm/qutils_wtregion_bench.raw";
  std::vector<unsigned char> raw(kChannelBytes), packed(compressBound(uLong(kChannelBytes)));
  int64_t size = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    size = 0;
    for (int c = 0; c < kChannels; ++c) {
      const QUtils::ChunkedBuffer* b = region->channels[c].buffer;
      for (size_t done = 0; done < size_t(kWidth) * kHeight;) {
        size_t n = std::min<size_t>(size_t(kWidth) * kHeight - done, size_t(b->pixelsPerBlock));
        std::memcpy(raw.data() + done * 4, b->element(int(done)), n * 4);
        done += n;
      }
      uLongf len = uLongf(packed.size());
      compress2(packed.data(), &len, raw.data(), uLong(raw.size()), -1);
      std::fwrite(packed.data(), 1, len, f);
      size += int64_t(len);
    }
    std::fclose(f);
  }
  std::remove(path.c_str());
  report(state, size);
}

BENCHMARK(rifileWTRegion)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(plainCompressLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

