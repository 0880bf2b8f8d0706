// The software rasterizer at 800 × 800: 10^5 discs per frame at quality 6 and 16, the fill rate of
// large triangles, beginFrame beside a memset of the same bytes, and mergeWorkers of 8 targets
// beside a memcpy of their bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../src/raster/tests/discscene.h"

#include "viewer/rasterizersw.h"

namespace {

using QUtils::RasterizerSW;

constexpr int W = 800, H = 800;

struct Setup {
  QUtils::PinholeCamera cam = discscene::camera(W, H);
  RasterizerSW r;
  explicit Setup(int workers = 0) {
    r.setCamera(&cam);
    r.farDistance = 100.0f;
    r.resize(W, H, 1);
    r.setWorkerCount(workers);
    r.beginFrame();
  }
};

void drawDiscs(RasterizerSW& r, const std::vector<discscene::Disc>& discs, size_t first, size_t last, int quality) {
  float v[32][3];
  for (size_t i = first; i < last; ++i) {
    discscene::corners(discs[i], quality, v);
    r.drawQuads(v, unsigned(quality), discs[i].color);
  }
}

const std::vector<discscene::Disc>& discs() {
  static const auto scene = discscene::scene(100000, 1, 3.0f, 30.0f, 0.03f, 0.15f);
  return scene;
}

void BM_Discs(benchmark::State& state) {
  Setup s;
  s.r.setBackfaceCulling(true);
  const int quality = int(state.range(0));
  for (auto _ : state) {
    s.r.beginFrame();
    drawDiscs(s.r, discs(), 0, discs().size(), quality);
    benchmark::DoNotOptimize(s.r.colorBuffer);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(discs().size()));
}
BENCHMARK(BM_Discs)->Arg(6)->Arg(16)->Unit(benchmark::kMillisecond);

// 16 triangles of half the frame each, every one nearer than the last: every pixel is written.
void BM_LargeTriangles(benchmark::State& state) {
  Setup s;
  const float white[3] = {1, 1, 1};
  int64_t pixels = 0;
  for (auto _ : state) {
    s.r.beginFrame();
    for (int k = 0; k < 16; ++k) {
      float d = 20.0f - float(k);
      float e = d * 0.41421356f;  // tan(22.5°): the frame's edge at depth d
      const float a[3] = {-e, d, e}, b[3] = {-e, d, -e}, c[3] = {e, d, -e};
      s.r.drawTriangle(a, b, c, white);
    }
    pixels += 16 * int64_t(W) * H / 2;
    benchmark::DoNotOptimize(s.r.colorBuffer);
  }
  state.SetItemsProcessed(pixels);
}
BENCHMARK(BM_LargeTriangles)->Unit(benchmark::kMillisecond);

void BM_BeginFrame(benchmark::State& state) {
  Setup s;
  const float c[3] = {0.2f, 0.3f, 0.4f};
  s.r.setClearColor(c);
  for (auto _ : state) {
    s.r.beginFrame();
    benchmark::DoNotOptimize(s.r.colorBuffer);
    benchmark::DoNotOptimize(s.r.depthBuffer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 8);
}
BENCHMARK(BM_BeginFrame);

void BM_MemsetFrameBytes(benchmark::State& state) {
  std::vector<uint32_t> color(W * H);
  std::vector<float> depth(W * H);
  for (auto _ : state) {
    std::memset(color.data(), 0x33, color.size() * 4);
    std::memset(depth.data(), 0x55, depth.size() * 4);
    benchmark::DoNotOptimize(color.data());
    benchmark::DoNotOptimize(depth.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 8);
}
BENCHMARK(BM_MemsetFrameBytes);

// Eight targets holding slices of the disc scene; the frame is cleared outside the timing.
struct MergeSetup : Setup {
  MergeSetup() : Setup(8) {
    size_t per = discs().size() / 8;
    for (int t = 0; t < 8; ++t) {
      r.bindWorker(t);
      drawDiscs(r, discs(), size_t(t) * per, size_t(t + 1) * per, 6);
    }
    RasterizerSW::unbindWorker();
  }
  void clearFrame() {
    std::fill_n(r.colorBuffer, W * H, 0u);
    std::fill_n(r.depthBuffer, W * H, -1e30f);
  }
};

void BM_MergeWorkers(benchmark::State& state) {
  MergeSetup s;
  for (auto _ : state) {
    state.PauseTiming();
    s.clearFrame();
    state.ResumeTiming();
    s.r.mergeWorkers();
    benchmark::DoNotOptimize(s.r.colorBuffer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 8 * W * H * 8);
}
BENCHMARK(BM_MergeWorkers)->Unit(benchmark::kMillisecond);

// The peer: each target's colour and depth copied over the frame's.
void BM_MemcpyWorkerBytes(benchmark::State& state) {
  MergeSetup s;
  std::vector<uint32_t> colors(size_t(8) * W * H, 7u);
  std::vector<float> depths(size_t(8) * W * H, 1.0f);
  for (auto _ : state) {
    state.PauseTiming();
    s.clearFrame();
    state.ResumeTiming();
    for (int t = 0; t < 8; ++t) {
      std::memcpy(s.r.colorBuffer, colors.data() + size_t(t) * W * H, W * H * 4);
      std::memcpy(s.r.depthBuffer, depths.data() + size_t(t) * W * H, W * H * 4);
    }
    benchmark::DoNotOptimize(s.r.colorBuffer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 8 * W * H * 8);
}
BENCHMARK(BM_MemcpyWorkerBytes)->Unit(benchmark::kMillisecond);

}  // namespace
