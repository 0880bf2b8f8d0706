// Incremental merges over layouts that make a careless tree slow, each beside the 64-mixed-groups
// (or ids) case of the same size, in one run: a light cache whose group of an eighth of the
// samples and one lies in a corner while its merged samples lie elsewhere, two or three such
// groups in stripes, coordinates of 1e30 beside 1e-30 or of +-3e38 beside samples on a plane; an
// irradiance map into whose small region fresh render ids come in x order. The light-cache
// merge is done as the viewer does it with the store alone: per merged sample the 15-nearest
// neighbour search, the nearest stored sample of its group, then a fold or an insertion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "store/defirradiancemap.h"
#include "store/irradsample.h"
#include "store/lightmap.h"

namespace {

using QUtils::KDNode;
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

float maxNorm(const float* a, const float* b) {
  return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
}

LightMapSample* nearestStored(LightMap& cache, const LightMapSample& sample) {
  auto& tree = cache.tree;
  QUtils::LightMapFilter_store filter;
  filter.position = sample.position;
  filter.normal = sample.normal;
  filter.direction = sample.direction;
  filter.groupId = sample.groupId;
  const float* p = sample.position;
  float r = 1e18f;
  LightMapSample* best = nullptr;
  auto examine = [&](QUtils::KDLeaf<LightMapSample>* leaf) {
    for (int i = 0; i < leaf->count; ++i) {
      LightMapSample* c = leaf->samples[i];
      const float d = maxNorm(p, c->position);
      if (d <= r && filter.accept(c)) {
        best = c;
        r = d;
      }
    }
  };
  if (tree.root && tree.rootKind == QUtils::kd::kLeafKind) {
    examine(static_cast<QUtils::KDLeaf<LightMapSample>*>(tree.root));
  } else if (tree.root) {
    const QUtils::kd::IdTest group = tree.idTestFor(sample.groupId);
    if (!group.none)
      QUtils::kd::withIds(group, [&](const auto& ids) {
        tree.nearFirstWalk(
            ids,
            [&](const KDNode* node) {
              for (int a = 0; a < 3; ++a)
                if (p[a] + r < node->boxMin[a] || p[a] - r > node->boxMax[a]) return true;
              return false;
            },
            [&](const KDNode* node) { return !(p[node->flags & 3] <= node->split); }, examine,
            [&] { return best && r == 0.0f; });
      });
  }
  return best;
}

void neighbours(LightMap& cache, LightMapSample& sample) {
  QUtils::LightMapSampleFilter filter;
  std::copy(sample.normal, sample.normal + 3, filter.direction);
  QUtils::KDCandidate pairs[15];
  QUtils::IrradianceQuery q{};
  std::copy(sample.position, sample.position + 3, q.position);
  std::copy(sample.normal, sample.normal + 3, q.normal);
  q.k = 15;
  q.metricFactor = 1.0f;
  q.radiusSq = 1e18f;
  q.candidates = pairs;
  q.filter = &filter;
  for (int a = 0; a < 3; ++a) {
    q.box[a] = -QUtils::kd::kUnbounded;
    q.box[3 + a] = QUtils::kd::kUnbounded;
  }
  auto& tree = cache.tree;
  if (tree.root) {
    if (tree.rootKind == QUtils::kd::kLeafKind)
      tree.scanLeaf(q, static_cast<QUtils::KDLeaf<LightMapSample>*>(tree.root));
    else
      tree.nearestFromNode(q, static_cast<KDNode*>(tree.root));
  }
  if (q.count > 0) sample.size = static_cast<float>(q.count) * std::sqrt(pairs[0].distSq / static_cast<float>(q.count));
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
    auto target = std::make_unique<LightMap>();
    for (const LightMapSample& s : stored) target->addSample(0, s);
    target->tree.rebuildTree(0, 0, 1);
    state.ResumeTiming();
    for (LightMapSample n : merged) {
      neighbours(*target, n);
      if (LightMapSample* s = nearestStored(*target, n)) {
        s->count += n.count;
        continue;
      }
      target->tree.insertSample(0, &n, 0, 1);
    }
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
  }
  state.counters["samples"] = count;
  state.counters["hash"] = static_cast<double>(hash >> 12);
}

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

BENCHMARK(BM_LightLayout)
    ->ArgsProduct({{kMixed, kDenseCorner}, {40000, 80000, 160000, 320000}})
    ->ArgsProduct({{kStripes2, kStripes3}, {80000}})
    ->ArgsProduct({{kPlane, kHugeSpread, kHugeEdges}, {50000, 100000, 200000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", smallest);
BENCHMARK(BM_MapLayout)
    ->ArgsProduct({{0, 1}, {200000}, {4000, 8000, 16000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", smallest);
