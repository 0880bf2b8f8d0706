// Filling a 3840 x 2160 colour channel from a block source in one call, as the render image
// readers do, against memcpy of the same bytes between two flat buffers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160, kBytesPerPixel = 12;
// The channel's 99532800 bytes need three blocks of 33554432, so a fill has to cross block
// boundaries.
constexpr int kBlock = 32 * 1024 * 1024;
constexpr std::size_t kBytes = std::size_t(kWidth) * kHeight * kBytesPerPixel;

// Setup stays outside the timed loop. The source has the same pixel size and count as the channel,
// and filling it first means its memory has been written before timing starts.
void regionFill(benchmark::State& state) {
  std::unique_ptr<QUtils::QLRegionData> region(new QUtils::QLRegionData);
  region->setNumChannels(1);
  region->setChannelInfo(0, 2, 126, "RGB color");
  QUtils::ImageRect rect;
  rect.set(0, 0, kWidth, kHeight);
  region->setRegion(rect);
  region->allocateBuffers();
  QUtils::ChunkedBuffer source(kBytesPerPixel, kBlock);
  source.allocate(kWidth * kHeight, kBytesPerPixel, kBlock, kWidth);
  source.fill(0x3c);
  for (auto _ : state) {
    region->writeChannelPixels(&source, 2, 0, 0, 0, kWidth, kHeight);
    benchmark::DoNotOptimize(region->channels[0].buffer->blocks[0]);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void flatMemcpy(benchmark::State& state) {
  // Both buffers are written when constructed, so first-touch page costs stay out of the timing.
  std::vector<unsigned char> from(kBytes, 0x3c), to(kBytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  // The same byte count as in regionFill, which makes the two throughput figures directly
  // comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

BENCHMARK(regionFill)->Unit(benchmark::kMillisecond);
BENCHMARK(flatMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
