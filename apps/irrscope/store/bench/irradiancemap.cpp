// Merging and building irradiance maps against plain peers: a plain add against copying the
// records into a std::vector, an incremental add and the mode 2 / mode 3 build against nanoflann
// k-nearest queries on the same points. One thread, lock off. The maps are synthetic: samples
// scattered over four planes of one scene, with a smooth colour and a fixed pixel size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <nanoflann.hpp>
#include <random>
#include <vector>

#include "store/defirradiancemap.h"

namespace {

using QUtils::DefIrradianceMap;
using QUtils::IrradSample;

constexpr int kHalfMillion = 500000;
constexpr int kMillion = 1000000;
constexpr float kPixel = 0.0005f;

// n samples of the scene; seed picks one of its samplings.
std::vector<IrradSample> sceneSamples(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<IrradSample> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    IrradSample& s = out[static_cast<std::size_t>(i)];
    std::memset(&s, 0, sizeof s);
    float p[3] = {u(rng), u(rng), u(rng)}, nrm[3] = {0.0f, 0.0f, 0.0f};
    switch (i % 4) {
      case 0: p[2] = 0.0f, nrm[2] = 1.0f; break;
      case 1: p[0] = 0.25f, nrm[0] = 1.0f; break;
      case 2: p[1] = 0.75f, nrm[1] = -1.0f; break;
      default: {
        p[2] = p[0] * 0.5f + 0.2f;
        const float r = 1.0f / std::sqrt(1.25f);
        nrm[0] = -0.5f * r, nrm[2] = r;
        break;
      }
    }
    std::memcpy(s.position, p, sizeof p);
    std::memcpy(s.normal, nrm, sizeof nrm);
    s.radiusSq = 1.0f;
    const float g = 0.5f + 0.3f * std::sin(6.0f * p[0]) * std::cos(5.0f * p[1]) + 0.1f * p[2];
    s.color = QUtils::encodeColor(g, 0.9f * g, 0.8f * g);
    s.color2 = QUtils::encodeColor(g / 2, g / 2, g / 2);
    s.packedNormal = QUtils::packDirection(nrm[0], nrm[1], nrm[2]);
    std::memcpy(&s.packedDir, &kPixel, sizeof kPixel);
    s.neighbourDist = 0.003f;  // about the spacing of half a million samples on these planes
  }
  return out;
}

// A map in its working form (default parameters, the given search mode) holding the samples.
std::unique_ptr<DefIrradianceMap> mapOf(const std::vector<IrradSample>& samples, int searchMode) {
  auto map = std::make_unique<DefIrradianceMap>();
  QUtils::IrradianceMapParams p;
  QUtils::initIrradianceMapParams(p);
  map->init(0, p, 1);
  map->header.searchMode = searchMode;
  for (const IrradSample& s : samples) map->tree.appendSample(0, s);
  return map;
}

const std::vector<IrradSample>& scene(int which) {
  static const std::vector<IrradSample> maps[3] = {sceneSamples(kHalfMillion, 1), sceneSamples(kHalfMillion, 2),
                                                   sceneSamples(kMillion, 3)};
  return maps[which];
}

struct Cloud {
  std::vector<float> xyz;
  explicit Cloud(const std::vector<IrradSample>& samples) {
    xyz.reserve(3 * samples.size());
    for (const IrradSample& s : samples) xyz.insert(xyz.end(), s.position, s.position + 3);
  }
  std::size_t kdtree_get_point_count() const { return xyz.size() / 3; }
  float kdtree_get_pt(std::size_t i, std::size_t d) const { return xyz[3 * i + d]; }
  template <class B>
  bool kdtree_get_bbox(B&) const {
    return false;
  }
};

using Peer = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, unsigned>;

// The index over the cloud and one k-nearest query (k = 15) at each of `queries`' points.
void nanoflannQueries(benchmark::State& state, const Cloud& points, const Cloud& queries) {
  constexpr unsigned k = 15;
  std::vector<unsigned> index(k);
  std::vector<float> dist(k);
  for (auto _ : state) {
    Peer peer(3, points, nanoflann::KDTreeSingleIndexAdaptorParams(8));
    peer.buildIndex();
    long long found = 0;
    for (std::size_t i = 0; i < queries.kdtree_get_point_count(); ++i)
      found += peer.knnSearch(&queries.xyz[3 * i], k, index.data(), dist.data());
    benchmark::DoNotOptimize(found);
  }
}

void BM_AddPlain(benchmark::State& state) {
  auto source = mapOf(scene(0), 0);
  for (auto _ : state) {
    DefIrradianceMap target;
    target.addSamples(source.get(), nullptr, 0);
    benchmark::DoNotOptimize(target.tree.samples.firstBlock);
  }
  state.SetItemsProcessed(state.iterations() * kHalfMillion);
}

// The peer of the plain add: the source map's records, block by block, into a fresh vector
// (argument 0), or into one kept from the previous iteration, whose pages are warm (argument 1).
void BM_AddPlain_VectorCopy(benchmark::State& state) {
  auto source = mapOf(scene(0), 0);
  std::vector<IrradSample> kept;
  for (auto _ : state) {
    std::vector<IrradSample> fresh;
    std::vector<IrradSample>& target = state.range(0) ? kept : fresh;
    target.clear();
    target.reserve(static_cast<std::size_t>(source->tree.count()));
    for (auto* b = source->tree.samples.firstBlock; b; b = b->next)
      target.insert(target.end(), b->elements, b->elements + b->used);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetItemsProcessed(state.iterations() * kHalfMillion);
}

// Into a target built with flags 0, as the callers do; the copied count and the tree rebuilds
// the insertions made are reported.
void BM_AddIncremental(benchmark::State& state) {
  auto source = mapOf(scene(1), 0);
  double copied = 0, rebuilds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = mapOf(scene(0), 0);
    target->build(0);
    const int before = target->tree.count();
    const int threshold = target->tree.rebuildThreshold;
    state.ResumeTiming();
    target->addSamples(source.get(), nullptr, 1);
    state.PauseTiming();
    copied = target->tree.count() - before;
    rebuilds = std::log2(static_cast<double>(target->tree.rebuildThreshold) / threshold);
    target.reset();
    state.ResumeTiming();
  }
  state.counters["copied"] = copied;
  state.counters["rebuilds"] = rebuilds;
}

// 5e5 queries of the source's points on the target's points.
void BM_AddIncremental_Nanoflann(benchmark::State& state) {
  static const Cloud target(scene(0)), source(scene(1));
  nanoflannQueries(state, target, source);
}

// build(0x7fff) in search mode 2 or 3 of a million samples: the tree, then one search per sample,
// then the tree again with bounds.
void BM_BuildRadii(benchmark::State& state) {
  auto map = mapOf(scene(2), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    map->build(0x7fff);
    benchmark::DoNotOptimize(map->tree.root);
  }
}

// The index and one query per sample, k = 15 (the default calcPassInterpSamples).
void BM_BuildRadii_Nanoflann(benchmark::State& state) {
  static const Cloud points(scene(2));
  nanoflannQueries(state, points, points);
}

}  // namespace

BENCHMARK(BM_AddPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddPlain_VectorCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddIncremental)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddIncremental_Nanoflann)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildRadii)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildRadii_Nanoflann)->Unit(benchmark::kMillisecond)->Iterations(1);
