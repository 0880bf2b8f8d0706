// Incremental irradiance-map merges over a layout that makes a careless tree slow, beside the
// 64-mixed-ids case of the same size, in one run: fresh render ids coming in x order into a small
// region. The light-cache layouts sit with the viewer's benchmarks, which run its merge.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "store/defirradiancemap.h"
#include "store/irradsample.h"

namespace {

// An irradiance map of n samples of 64 mixed render ids on a plane; layout 0 merges n more of
// them, layout 1 m fresh ids in x order into a small region.
QUtils::IrradSample mapSample(float x, float y, std::int32_t id) {
  QUtils::IrradSample s;
  std::memset(&s, 0, sizeof s);
  s.position[0] = x;
  s.position[1] = y;
  s.normal[2] = 1.0f;
  s.radiusSq = 1.0f;
  s.renderId = id;
  s.packedNormal = QUtils::packDirection(0.0f, 0.0f, 1.0f);
  const float pixel = 0.0005f;
  std::memcpy(&s.packedDir, &pixel, sizeof pixel);
  s.neighbourDist = 0.003f;
  return s;
}

std::unique_ptr<QUtils::DefIrradianceMap> mapOf(const std::vector<QUtils::IrradSample>& samples) {
  auto map = std::make_unique<QUtils::DefIrradianceMap>();
  QUtils::IrradianceMapParams p;
  QUtils::initIrradianceMapParams(p);
  p.renderIds = 2;
  map->init(0, p, 1);
  for (const QUtils::IrradSample& s : samples) map->tree.appendSample(0, s);
  return map;
}

void BM_MapLayout(benchmark::State& state) {
  const int sorted = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<QUtils::IrradSample> stored, merged;
  // The 64 ids spread over [0, 2^22), the fresh ones among them: their range passes nothing by.
  auto mixedId = [&rng] { return static_cast<std::int32_t>(rng() % 64) << 16; };
  for (int i = 0; i < n; ++i) stored.push_back(mapSample(u(rng), u(rng), mixedId()));
  for (int i = 0; i < m; ++i)
    merged.push_back(sorted ? mapSample(0.5f + 0.01f * static_cast<float>(i) / static_cast<float>(m), 0.5f,
                                        1 + 7 * i + (7 * i + 1) / 65535)
                            : mapSample(u(rng), u(rng), mixedId()));
  auto source = mapOf(merged);
  int count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = mapOf(stored);
    target->build(0);
    state.ResumeTiming();
    target->addSamples(source.get(), nullptr, 1);
    count = target->tree.count();
  }
  state.counters["samples"] = count;
}

double smallest(const std::vector<double>& v) {
  double m = v.empty() ? 0.0 : v[0];
  for (double x : v) m = std::min(m, x);
  return m;
}

}  // namespace

BENCHMARK(BM_MapLayout)
    ->ArgsProduct({{0, 1}, {200000}, {4000, 8000, 16000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", smallest);
