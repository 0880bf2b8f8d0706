// One row of the CPU filter (processIndex) on a 1920-wide noisy image with every guide, radius
// 5, 10 and 15, one and three frames: a quick check of the filter's inner loop; and the rows of
// a pass with marked pixels (one NaN pixel in the row's frame). Flush-to-zero is on, as in the
// program.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "app/fpmode.h"
#include "denoise/denoisefilter.h"

namespace {

// Row 20 of the 40 is the one filtered, so a radius of 15 spans rows 5 to 35 and stays inside the
// image.
constexpr int kWidth = 1920, kHeight = 40;

// Repeatable noise: the same pixel, channel and frame give the same value in every run, so timings
// compare like with like. The unsigned products wrap by definition. The low 16 bits divided by
// 65536 keep the result from 0 to just below 1.
float hashNoise(int x, int y, int c, int k) {
  uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c) * 83492791u ^ uint32_t(k) * 2654435761u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return float(v & 0xffff) / 65536.0f;
}

// The caller passes 1 or 3 floats per pixel, and the fill loop relies on the allocated format
// having that many. Passing k to f lets each frame carry its own noise.
std::unique_ptr<DenoiseImage> image(int floats, float (*f)(int, int, int, int), int k) {
  auto out = std::make_unique<DenoiseImage>();
  out->allocate(kWidth, kHeight, floats == 1 ? 1 : 2);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < floats; ++c) out->rowPtr(y)[floats * x + c] = f(x, y, c, k);
  return out;
}

void filterRow(benchmark::State& state) {
  setFlushDenormalsToZero();
  const float radius = float(state.range(0));
  const int frames = int(state.range(1));
  const bool marked = state.range(2) != 0;
  // Owns every guide and colour image while job holds bare pointers. Growing the vector moves the
  // unique_ptrs, not the images, so pointers handed out earlier stay valid.
  std::vector<std::unique_ptr<DenoiseImage>> keep;
  DenoiseFrame records[kMaxDenoiseFrames];
  DenoiseImage* colours[kMaxDenoiseFrames] = {};
  DenoiseMultithreaded job;
  job.frameCount = frames;
  for (int k = 0; k < frames; ++k) {
    records[k].offset = float(k);
    auto add = [&](int floats, float (*f)(int, int, int, int)) {
      keep.push_back(image(floats, f, k));
      return keep.back().get();
    };
    // Stripes 50 pixels wide give the filter edges to keep: x = 49 has base 0.4 and x = 50 has
    // 0.5, with noise below 0.05 on top.
    colours[k] = add(3, [](int x, int y, int c, int k) { return 0.4f + 0.1f * float((x / 50) % 2) + 0.05f * hashNoise(x, y, c, k); });
    job.normals[k] = add(3, [](int x, int, int c, int) { return c == 2 ? 1.0f : (c == 0 ? 0.1f * float((x / 80) % 2) : 0.0f); });
    job.positions[k] = add(3, [](int x, int y, int c, int) { return c == 0 ? float(x) : (c == 1 ? float(y) : 5.0f); });
    job.noiseLevels[k] = add(1, [](int x, int y, int, int k) { return 0.01f + 0.01f * hashNoise(x, y, 7, k); });
    job.diffuseFilters[k] = add(3, [](int x, int, int, int) { return 0.5f + 0.3f * float((x / 50) % 2); });
    job.reflectionFilters[k] = add(3, [](int, int, int, int) { return 0.1f; });
    job.refractionFilters[k] = add(3, [](int, int, int, int) { return 0.0f; });
    job.defocusAmounts[k] = add(1, [](int, int, int, int) { return 0.0f; });
  }
  if (marked) {
    // Pixel 700 of the filtered row, at float 2100, so the NaN lies in the row being timed.
    float* p = colours[0]->rowPtr(kHeight / 2) + 3 * 700;
    p[0] = p[1] = p[2] = std::nanf("");
    colours[0]->markedPixels = true;
    job.leaveOutMarked = true;
  }
  auto output = image(3, [](int, int, int, int) { return 0.0f; }, 0);
  DenoiseParams params;
  params.radius = radius;
  job.colourImages = colours;
  job.outputImage = output.get();
  job.frames = records;
  job.params = &params;
  for (auto _ : state) {
    job.processIndex(kHeight / 2, nullptr, 0, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
}

}  // namespace

// The arguments are radius, frame count and marked: {10, 3, 1} is radius 10 over three frames with
// the NaN in frame 0.
BENCHMARK(filterRow)
    ->Args({5, 1, 0})
    ->Args({10, 1, 0})
    ->Args({15, 1, 0})
    ->Args({10, 3, 0})
    ->Args({10, 1, 1})
    ->Args({10, 3, 1})
    ->Unit(benchmark::kMillisecond);
