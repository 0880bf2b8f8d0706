// convertPixels of a 3840 x 2160 Float channel to Gray8 and of a Color channel to RGBA8,
// against the per-pixel path of the same rules over the same rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/pixelconvert.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/imagestatus.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160;

using QUtils::PixelFormat;
using QUtils::pixelconvert::SourceKind;

// The type and the rectangle are set before allocateBuffers, because the storage needed depends on
// both. The fixed seed gives every benchmark run the same pixels.
std::unique_ptr<QUtils::QLRegionData> makeRegion(int type) {
  std::unique_ptr<QUtils::QLRegionData> region(new QUtils::QLRegionData);
  region->setNumChannels(1);
  region->setChannelInfo(0, type, 126, "c");
  QUtils::ImageRect rect;
  rect.set(0, 0, kWidth, kHeight);
  region->setRegion(rect);
  region->allocateBuffers();
  std::mt19937 rng(3);
  // About two in seven values fall outside 0 to 1, so the conversion also meets input beyond the
  // displayable range.
  std::uniform_real_distribution<float> uni(-0.2f, 1.2f);
  auto* b = region->channels[0].buffer;
  for (int p = 0; p < kWidth * kHeight; ++p) {
    float* v = reinterpret_cast<float*>(b->element(p));
    // One float per pixel for a Float channel, three for Color.
    for (int k = 0; k < b->bytesPerPixel / 4; ++k) v[k] = uni(rng);
  }
  return region;
}

// Region and output are made before the timed loop, so only the conversion is measured, and both
// paths work on equal data.
void run(benchmark::State& state, int type, PixelFormat format, bool vectorPath) {
  auto region = makeRegion(type);
  const int size = QUtils::getPixelFormatSize(static_cast<int>(format)) * kWidth * kHeight;
  std::vector<unsigned char> out(size);
  QUtils::ImageRect rect;
  rect.set(0, 0, kWidth, kHeight);
  const auto* b = region->channels[0].buffer;
  // Any type other than 1 counts as Color, so callers may pass only 1 or 2.
  const SourceKind kind = type == 1 ? SourceKind::Float : SourceKind::Color;
  for (auto _ : state) {
    if (vectorPath) {
      region->convertPixels(0, -1, rect, static_cast<int>(format), size, out.data(), 0, 0, nullptr, 1);
    } else {
      // y * kWidth is both the source pixel and the output position. Each run reads a whole row
      // from one element pointer, so the row has to be contiguous in memory.
      for (int y = 0; y < kHeight; ++y)
        QUtils::pixelconvert::convertRun(kind, b->element(y * kWidth), nullptr, out.data(), static_cast<int>(format),
                                         y * kWidth, kWidth, false, false);
    }
    // Together these two calls keep the compiler from dropping writes that nothing reads.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts pixels, not bytes, so rates compare across formats.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

void floatGray8Vector(benchmark::State& s) { run(s, 1, PixelFormat::Gray8, true); }
void floatGray8Scalar(benchmark::State& s) { run(s, 1, PixelFormat::Gray8, false); }
void colorRGBA8Vector(benchmark::State& s) { run(s, 2, PixelFormat::RGBA8, true); }
void colorRGBA8Scalar(benchmark::State& s) { run(s, 2, PixelFormat::RGBA8, false); }

}  // namespace

BENCHMARK(floatGray8Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(floatGray8Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(colorRGBA8Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(colorRGBA8Scalar)->Unit(benchmark::kMillisecond);
