// KD tree build and k-nearest search against nanoflann, on the same points: a uniform cloud and
// points on a few planes, as cache samples lie. One thread, lock off.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lightcachescene.h"
#include "nanoflannpeer.h"

#include "store/irradsample.h"
#include "store/kdtree.h"
#include "store/lightmap.h"

namespace {

using Tree = QUtils::KDTree<QUtils::IrradSample>;

using irrbench::Peer;
using irrbench::Points;

// The points are made at the first request and kept for the whole process, so our tree and
// nanoflann run on identical data and generating it costs only once. The fixed seeds, 1 for the
// uniform cloud and 2 for the planes, repeat the same points in each run.
const Points& cloud(int planes, int n) {
  static std::unique_ptr<Points> cache[2][2];
  auto& slot = cache[planes][n == 1000000];
  if (!slot) {
    slot = std::make_unique<Points>();
    std::mt19937 rng(planes + 1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
      float p[3] = {u(rng), u(rng), u(rng)};
      if (planes) {
        // Each plane gets every fourth point, with one coordinate overwritten. The default case is
        // a slanted plane: x = 0.4 gives z = 0.4 * 0.5 + 0.2 = 0.4.
        switch (i % 4) {
          case 0: p[2] = 0.0f; break;
          case 1: p[0] = 0.25f; break;
          case 2: p[1] = 0.75f; break;
          default: p[2] = p[0] * 0.5f + 0.2f; break;
        }
      }
      slot->xyz.insert(slot->xyz.end(), p, p + 3);
    }
  }
  return *slot;
}

// Only appends the samples in cloud order; the caller must call rebuildTree before searching. With
// a generator each sample gets its own radiusSq between 0.5 and 2, without one all get 1.
void fill(Tree& tree, const Points& pts, std::mt19937* sizes = nullptr) {
  std::uniform_real_distribution<float> s(0.5f, 2.0f);
  for (std::size_t i = 0; i < pts.kdtree_get_point_count(); ++i) {
    QUtils::IrradSample* x = tree.samples.newElement();
    std::memset(x, 0, sizeof *x);
    std::memcpy(x->position, &pts.xyz[3 * i], 12);
    x->normal[2] = 1.0f;
    x->radiusSq = sizes ? s(*sizes) : 1.0f;
  }
}

void BM_Build_Ours(benchmark::State& state) {
  const Points& pts = cloud(static_cast<int>(state.range(0)), 1000000);
  Tree tree;
  // Filled once before the loop, so the time covers the rebuilds alone and not the copying of a
  // million samples.
  fill(tree, pts);
  for (auto _ : state) {
    tree.rebuildTree(0, 0, 0);
    benchmark::DoNotOptimize(tree.root);
  }
}

void BM_Build_Nanoflann(benchmark::State& state) {
  const Points& pts = cloud(static_cast<int>(state.range(0)), 1000000);
  for (auto _ : state) {
    // The index is made anew in each iteration, so its construction and release count in the time;
    // 8 is the largest number of points in a leaf.
    Peer peer(3, pts, nanoflann::KDTreeSingleIndexAdaptorParams(8));
    peer.buildIndex();
    benchmark::DoNotOptimize(peer.root_node);
  }
}

// Queries per iteration: a reported 50 ms means 500 ns for one query.
constexpr int kQueries = 100000;

// kind: 0 findNearest, 1 findNearestScaled, 2 findNearestQuadrants.
void searchOurs(benchmark::State& state, int kind) {
  const Points& pts = cloud(static_cast<int>(state.range(0)), 1000000);
  const int k = static_cast<int>(state.range(1));
  Tree tree;
  std::mt19937 rng(9);
  fill(tree, pts, kind == 1 ? &rng : nullptr);
  // The second argument is 2 only for the scaled search, the one kind whose samples differ in
  // radiusSq.
  tree.rebuildTree(0, kind == 1 ? 2 : 0, 0);
  std::vector<QUtils::KDCandidate> out(static_cast<std::size_t>(k + 3));
  for (auto _ : state) {
    long long found = 0;
    for (int i = 0; i < kQueries; ++i) {
      QUtils::IrradianceQuery q;
      std::memset(&q, 0, sizeof q);
      // A stride of 7 spreads the queries over the cloud: the last index is 99999 * 7 = 699993,
      // below a million, so no point is asked twice. On the planes cloud, points 0, 7, 14 and 21
      // lie on four different planes.
      std::memcpy(q.position, &pts.xyz[3 * (static_cast<std::size_t>(i) * 7 % (pts.xyz.size() / 3))], 12);
      q.normal[2] = 1.0f;
      q.k = k;
      q.metricFactor = 1.0f;
      // Far beyond any distance in the unit cube, so k limits the result and not the radius.
      q.radiusSq = 1e18f;
      q.candidates = out.data();
      if (kind == 0)
        tree.findNearest(0, q, nullptr, nullptr);
      else if (kind == 1)
        tree.findNearestScaled(0, q, nullptr, nullptr);
      else
        tree.findNearestQuadrants(0, q, nullptr);
      // The search leaves its result count in the query, which is set up afresh for each point.
      found += q.count;
    }
    benchmark::DoNotOptimize(found);
  }
}

void BM_FindNearest_Ours(benchmark::State& state) { searchOurs(state, 0); }
void BM_FindNearestScaled_Ours(benchmark::State& state) { searchOurs(state, 1); }
void BM_FindNearestQuadrants_Ours(benchmark::State& state) { searchOurs(state, 2); }

void BM_FindNearest_Nanoflann(benchmark::State& state) {
  const Points& pts = cloud(static_cast<int>(state.range(0)), 1000000);
  const unsigned k = static_cast<unsigned>(state.range(1));
  Peer peer(3, pts, nanoflann::KDTreeSingleIndexAdaptorParams(8));
  // Built before the loop, as our tree is, so only the queries are timed.
  peer.buildIndex();
  std::vector<unsigned> index(k);
  std::vector<float> dist(k);
  for (auto _ : state) {
    long long found = 0;
    for (int i = 0; i < kQueries; ++i)
      found += peer.knnSearch(&pts.xyz[3 * (static_cast<std::size_t>(i) * 7 % (pts.xyz.size() / 3))], k,
                              index.data(), dist.data());
    benchmark::DoNotOptimize(found);
  }
}

// The light cache's tree over a scene of range(0) samples, as a load builds it (mean split,
// point bounds), without the reordering; QUILON_NUM_THREADS sets the threads.
void BM_Build_LightCache(benchmark::State& state) {
  auto map = std::make_unique<QUtils::LightMap>();
  // The scene is filled once; each iteration rebuilds the tree over the same map.
  irrbench::fillScene(*map, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    map->rebuildTree(0, 0, 0);
    benchmark::DoNotOptimize(map->tree.root);
  }
}

}  // namespace

BENCHMARK(BM_Build_LightCache)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);

// Argument 0: uniform cloud, 1: points on planes; second argument k.
BENCHMARK(BM_Build_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_Nanoflann)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Four runs, each cloud with each k; the same pairs as nanoflann's, so rows with equal arguments
// compare directly.
BENCHMARK(BM_FindNearest_Ours)->ArgsProduct({{0, 1}, {15, 20}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindNearest_Nanoflann)->ArgsProduct({{0, 1}, {15, 20}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindNearestScaled_Ours)->ArgsProduct({{0, 1}, {15, 20}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindNearestQuadrants_Ours)->ArgsProduct({{0, 1}, {15, 20}})->Unit(benchmark::kMillisecond);
