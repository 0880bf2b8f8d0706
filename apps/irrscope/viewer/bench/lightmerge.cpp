// Sizing every sample of a light cache and merging two light caches, plainly and incrementally,
// beside as many 15-nearest queries of nanoflann over the same points (its tree built outside
// the timing).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "../../store/bench/nanoflannpeer.h"

#include "store/lightmap.h"
#include "viewer/lightmerge.h"
#include "viewer/viewerstate.h"

namespace {

using QUtils::LightMap;
using QUtils::LightMapSample;

using irrbench::Peer;
using irrbench::Points;

// Samples on a floor, a wall and a sphere, as a light cache holds them.
Points surfacePoints(int n, unsigned seed) {
  // The seed alone fixes the points, so a benchmark and its nanoflann peer that pass the same size
  // and seed work on identical input.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Points pts;
  for (int i = 0; i < n; ++i) {
    // Both numbers are drawn before the surface is chosen, so a point uses two draws whichever
    // case it takes.
    const float a = u(rng), b = u(rng);
    float p[3];
    // cacheOf repeats this i % 3 to choose normals and groups, so the order of the surfaces must
    // stay the same in both.
    switch (i % 3) {
      case 0: p[0] = 100 * a; p[1] = 100 * b; p[2] = 0; break;
      case 1: p[0] = 100 * a; p[1] = 100; p[2] = 60 * b; break;
      default: {
        // Uniform z with a uniform angle spreads points evenly over the sphere's area. For a = 0.5
        // and b = 0, z is 0 and r is 1, which gives the point (65, 50, 20). The fmax keeps the
        // root's argument from going negative.
        const float z = 2 * a - 1, phi = 6.2831853f * b, r = std::sqrt(std::fmax(0.0f, 1 - z * z));
        p[0] = 50 + 15 * r * std::cos(phi);
        p[1] = 50 + 15 * r * std::sin(phi);
        p[2] = 20 + 15 * z;
      }
    }
    pts.xyz.insert(pts.xyz.end(), p, p + 3);
  }
  return pts;
}

// Turns the points into a cache with its tree built; the caller owns the result.
LightMap* cacheOf(const Points& pts) {
  auto* cache = new LightMap;
  for (std::size_t i = 0; i < pts.kdtree_get_point_count(); ++i) {
    LightMapSample s{};
    for (int a = 0; a < 3; ++a) s.position[a] = pts.xyz[3 * i + a];
    // Wall samples get (0, -1, 0), facing back over the floor; floor and sphere samples both get
    // (0, 0, 1), so the sphere's normals do not follow its curve.
    s.normal[i % 3 == 1 ? 1 : 2] = i % 3 == 1 ? -1.0f : 1.0f;
    for (int a = 0; a < 3; ++a) s.direction[a] = s.normal[a];
    s.count = 1;
    s.size = 1.0f;
    s.groupId = static_cast<int>(i % 3);
    cache->addSample(0, s);
  }
  cache->rebuildTree(0, 0, 1);
  return cache;
}

void peerQueries(benchmark::State& state, const Points& tree, const Points& queries) {
  Peer peer(3, tree, nanoflann::KDTreeSingleIndexAdaptorParams(8));
  peer.buildIndex();
  unsigned index[15];
  float dist[15];
  for (auto _ : state) {
    // The summed result counts are handed to DoNotOptimize so that the compiler cannot drop the
    // searches.
    long long found = 0;
    for (std::size_t i = 0; i < queries.kdtree_get_point_count(); ++i)
      found += peer.knnSearch(&queries.xyz[3 * i], 15, index, dist);
    benchmark::DoNotOptimize(found);
  }
}

// The cache is built once, outside the timing, and stays in place for all iterations, so later
// ones size samples that already went through the first.
void BM_FilterLightMapSamples(benchmark::State& state) {
  const Points pts = surfacePoints(1000000, 1);
  viewerState.lightCache = cacheOf(pts);
  for (auto _ : state) filterLightMapSamples();
  QUtils::deleteLightMap(viewerState.lightCache);
  // Cleared because BM_Merge begins by deleting whatever this pointer holds; a stale value would
  // be freed twice.
  viewerState.lightCache = nullptr;
  resetSampleBits(0);
}

void BM_FilterPeer_Nanoflann(benchmark::State& state) {
  const Points pts = surfacePoints(1000000, 1);
  peerQueries(state, pts, pts);
}

void BM_Merge(benchmark::State& state) {
  const Points a = surfacePoints(500000, 2), b = surfacePoints(500000, 3);
  for (auto _ : state) {
    // A merge alters the target, so each iteration needs two fresh caches; deleting the previous
    // result and building the trees stay out of the timing.
    state.PauseTiming();
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = cacheOf(a);
    LightMap* loaded = cacheOf(b);
    state.ResumeTiming();
    mergeLightMaps(loaded, static_cast<int>(state.range(0)));
  }
  QUtils::deleteLightMap(viewerState.lightCache);
  viewerState.lightCache = nullptr;
}

// An incremental merge whose samples all belong to a group that only 20 stored samples share,
// among range(0) stored samples of other groups.
void BM_MergeFewOfAGroup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Points a = surfacePoints(n, 2), b = surfacePoints(n, 3);
  // Puts samples into group 7, which cacheOf does not use (it gives 0 to 2). Without all, it takes
  // every (count / 20)-th sample: 20000 samples give a step of 1000 and so 20 hits. A cache of
  // fewer than 20 samples would make the step 0 and divide by zero.
  auto regroup = [](LightMap* cache, bool all) {
    int i = 0;
    for (auto* blk = cache->tree.samples.firstBlock; blk; blk = blk->next)
      for (int j = 0; j < blk->used; ++j, ++i)
        if (all || i % (cache->tree.count() / 20) == 0) blk->elements[j].groupId = 7;
    // The loop wrote group ids straight into the blocks of a tree that was already built, so the
    // tree is told before a merge searches it.
    cache->tree.idsChanged();
  };
  for (auto _ : state) {
    state.PauseTiming();
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = cacheOf(a);
    regroup(viewerState.lightCache, false);
    LightMap* loaded = cacheOf(b);
    regroup(loaded, true);
    state.ResumeTiming();
    mergeLightMaps(loaded, 1);
  }
  QUtils::deleteLightMap(viewerState.lightCache);
  viewerState.lightCache = nullptr;
}

// Searches the stored points once for each merged point, with the sizes and seeds of BM_Merge but
// no regard to normals or groups.
void BM_MergePeer_Nanoflann(benchmark::State& state) {
  const Points a = surfacePoints(500000, 2), b = surfacePoints(500000, 3);
  peerQueries(state, a, b);
}

}  // namespace

BENCHMARK(BM_FilterLightMapSamples)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilterPeer_Nanoflann)->Unit(benchmark::kMillisecond)->Iterations(3);
// Argument: 0 plain, 1 incremental.
BENCHMARK(BM_Merge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
// Takes no argument, as the same queries stand beside both the plain and the incremental merge.
BENCHMARK(BM_MergePeer_Nanoflann)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MergeFewOfAGroup)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);
