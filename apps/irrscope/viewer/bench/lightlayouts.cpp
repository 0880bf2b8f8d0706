// Incremental light-cache merges over layouts that make a careless tree slow, each beside the
// 64-mixed-groups case of the same size, in one run: a group of an eighth of the samples and one
// in a corner while its merged samples lie elsewhere, two or three such groups in stripes,
// coordinates of 1e30 beside 1e-30 or of +-3e38 beside samples on a plane. The merge is the
// viewer's own (both caches in memory, the target's tree built; no files).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "store/lightmap.h"
#include "viewer/lightmerge.h"
#include "viewer/viewerstate.h"

namespace {

using QUtils::LightMap;
using QUtils::LightMapSample;

enum Layout { kMixed, kDenseCorner, kStripes2, kStripes3, kHugeSpread, kHugeEdges, kPlane };

LightMapSample lightSample(const float* p, const float* n, std::int32_t group) {
  LightMapSample s{};
  std::copy(p, p + 3, s.position);
  std::copy(n, n + 3, s.normal);
  std::copy(n, n + 3, s.direction);
  s.size = 1.0f;
  s.count = 1;
  s.groupId = group;
  return s;
}

// Samples on a floor of side 100 (normal up) unless the layout says otherwise; which 0 is the
// stored cache, 1 the merged one.
std::vector<LightMapSample> lightSamples(Layout layout, int n, int which) {
  std::mt19937 rng(static_cast<unsigned>(11 + which));
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const float up[3] = {0.0f, 0.0f, 1.0f};
  std::vector<LightMapSample> out;
  out.reserve(static_cast<std::size_t>(n));
  const int dense = n / 8 + 1;
  for (int i = 0; i < n; ++i) {
    float p[3] = {100.0f * u(rng), 100.0f * u(rng), 0.0f};
    std::int32_t group = static_cast<std::int32_t>(rng() % 64);
    switch (layout) {
      case kMixed:
      case kPlane: break;
      case kDenseCorner:
        // Stored: group 7 in a corner, the other 63 groups everywhere; merged: group 7 everywhere.
        if (which == 1) {
          group = 7;
        } else if (i < dense) {
          group = 7;
          p[0] = 5.0f * u(rng);
          p[1] = 5.0f * u(rng);
        } else if (group == 7) {
          group = 64;
        }
        break;
      case kStripes2:
      case kStripes3: {
        // Each dense group in a stripe across the floor.
        const int groups = layout == kStripes2 ? 2 : 3;
        if (which == 1) {
          group = 7 + i % groups;
        } else if (i < groups * dense) {
          group = 7 + i % groups;
          p[0] = 100.0f * (static_cast<float>(i % groups) + 0.1f * u(rng)) / static_cast<float>(groups);
        } else if (group >= 7 && group < 7 + groups) {
          group = 64 + group;
        }
        break;
      }
      case kHugeSpread: {
        const float s = i % 2 ? 1e28f : 1e-32f;
        p[0] *= s;
        p[1] *= s;
        break;
      }
      case kHugeEdges: {
        p[0] = (p[0] / 50.0f - 1.0f) * 3e38f;
        p[1] = (p[1] / 50.0f - 1.0f) * 3e38f;
        break;
      }
    }
    out.push_back(lightSample(p, up, group));
  }
  return out;
}

// Arguments: layout, samples in each cache. Counters: the samples after the merge.
void BM_LightLayout(benchmark::State& state) {
  const Layout layout = static_cast<Layout>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const std::vector<LightMapSample> stored = lightSamples(layout, n, 0), merged = lightSamples(layout, n, 1);
  int count = 0;
  std::uint64_t hash = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto* target = new LightMap;
    for (const LightMapSample& s : stored) target->addSample(0, s);
    target->tree.rebuildTree(0, 0, 1);
    auto* source = new LightMap;
    for (const LightMapSample& s : merged) source->addSample(0, s);
    viewerState.lightCache = target;
    state.ResumeTiming();
    mergeLightMaps(source, 1);
    count = target->tree.count();
    // What the merge made, in store order: the same on both sides of a change that keeps it.
    hash = 1469598103934665603ull;
    for (auto* b = target->tree.samples.firstBlock; b; b = b->next)
      for (int i = 0; i < b->used; ++i) {
        const LightMapSample& s = b->elements[i];
        unsigned char bytes[4 * 8];
        std::memcpy(bytes, s.position, 12);
        std::memcpy(bytes + 12, &s.size, 4);
        std::memcpy(bytes + 16, &s.count, 4);
        std::memcpy(bytes + 20, &s.groupId, 4);
        for (int k = 0; k < 24; ++k) hash = (hash ^ bytes[k]) * 1099511628211ull;
      }
    QUtils::deleteLightMap(target);
    viewerState.lightCache = nullptr;
  }
  state.counters["samples"] = count;
  state.counters["hash"] = static_cast<double>(hash >> 12);
}

double smallest(const std::vector<double>& v) {
  double m = v.empty() ? 0.0 : v[0];
  for (double x : v) m = std::min(m, x);
  return m;
}

}  // namespace

BENCHMARK(BM_LightLayout)
    ->ArgsProduct({{kMixed, kDenseCorner}, {40000, 80000, 160000, 320000}})
    ->ArgsProduct({{kStripes2, kStripes3}, {80000}})
    ->ArgsProduct({{kPlane, kHugeSpread, kHugeEdges}, {50000, 100000, 200000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", smallest);
