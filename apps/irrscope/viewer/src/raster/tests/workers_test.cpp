// ctest-labels: threads
// Drawing slices of a scene from several threads into per-worker targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "discscene.h"
#include "viewer/rasterizersw.h"

using QUtils::PinholeCamera;
using QUtils::RasterizerSW;

namespace {

constexpr int W = 96, H = 72;

struct Disc {
  float v[8][3];
  uint32_t id;
};

std::vector<Disc> scene(int n) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<Disc> discs;
  for (int i = 0; i < n; ++i) {
    Disc d;
    float cx = u(rng) * 2, cy = 4 + u(rng), cz = u(rng) * 1.5f, rad = 0.1f + 0.2f * std::fabs(u(rng));
    for (int k = 0; k < 8; ++k) {
      float a = -6.2831853f * float(k) / 8.0f;
      d.v[k][0] = cx + rad * std::cos(a);
      d.v[k][1] = cy + 0.05f * std::sin(a);
      d.v[k][2] = cz + rad * std::sin(a);
    }
    d.id = uint32_t(i + 1);
    discs.push_back(d);
  }
  return discs;
}

PinholeCamera camera() { return discscene::camera(W, H); }

std::vector<uint32_t> drawThreaded(const std::vector<Disc>& discs, int threads) {
  PinholeCamera cam = camera();
  RasterizerSW r;
  r.setCamera(&cam);
  r.farDistance = 100;
  r.resize(W, H, 1);
  r.setWorkerCount(threads);
  r.beginFrame();
  std::vector<std::thread> pool;
  size_t per = (discs.size() + size_t(threads) - 1) / size_t(threads);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      r.bindWorker(t);
      for (size_t i = size_t(t) * per; i < std::min(discs.size(), size_t(t + 1) * per); ++i)
        r.drawPickPolygon(discs[i].v, 8, discs[i].id);
      RasterizerSW::unbindWorker();
    });
  for (auto& th : pool) th.join();
  r.mergeWorkers();
  return std::vector<uint32_t>(r.colorBuffer, r.colorBuffer + W * H);
}

// Whether a fragment (value, w) arriving over a stored one replaces it: fillSpan's depth rule.
bool replaces(uint32_t value, float w, uint32_t storedValue, float stored) {
  float d = w - stored;
  return d > 0.004f * w || (d > -0.004f * w && storedValue < value);
}

struct Fragment {
  uint32_t value;
  float w;
};

// Per pixel, the fragments of every disc drawn alone, in drawing order.
std::vector<std::vector<Fragment>> fragments(const std::vector<Disc>& discs) {
  PinholeCamera cam = camera();
  RasterizerSW r;
  r.setCamera(&cam);
  r.farDistance = 100;
  r.resize(W, H, 1);
  std::vector<std::vector<Fragment>> out(W * H);
  for (const Disc& d : discs) {
    r.beginFrame();
    r.drawPickPolygon(d.v, 8, d.id);
    for (int i = 0; i < W * H; ++i)
      if (r.depthBuffer[i] != -1e30f) out[size_t(i)].push_back({r.colorBuffer[i], r.depthBuffer[i]});
  }
  return out;
}

// The fragment that replaces and is not replaced by every other one, or -1 when some pair ties
// or the pairwise winners form a cycle, so that the outcome depends on the order.
int orderFreeWinner(const std::vector<Fragment>& f) {
  int best = -1;
  for (size_t i = 0; i < f.size(); ++i) {
    int wins = 0;
    for (size_t j = 0; j < f.size(); ++j) {
      if (i == j) continue;
      bool ij = replaces(f[i].value, f[i].w, f[j].value, f[j].w), ji = replaces(f[j].value, f[j].w, f[i].value, f[i].w);
      if (ij == ji) return -1;
      wins += ij;
    }
    if (wins == int(f.size()) - 1) best = int(i);
  }
  return best;  // a tournament without a winner over all holds a cycle
}

TEST(RasterizerWorkers, ThreadedFramesAreStableAndMatchSingleThreaded) {
  auto discs = scene(400);
  PinholeCamera cam = camera();
  RasterizerSW single;
  single.setCamera(&cam);
  single.farDistance = 100;
  single.resize(W, H, 1);
  single.beginFrame();
  for (const Disc& d : discs) single.drawPickPolygon(d.v, 8, d.id);
  std::vector<uint32_t> ref(single.colorBuffer, single.colorBuffer + W * H);

  // The expected pixel wherever the order cannot matter; the scene must hold ties and cycles.
  auto frags = fragments(discs);
  std::vector<int64_t> expected(W * H);
  int covered = 0, ties = 0, orderDependent = 0;
  for (int i = 0; i < W * H; ++i) {
    const auto& f = frags[size_t(i)];
    int win = f.empty() ? -2 : orderFreeWinner(f);
    expected[size_t(i)] = win == -2 ? int64_t(0) : win < 0 ? int64_t(-1) : int64_t(f[size_t(win)].value);
    covered += !f.empty();
    orderDependent += win == -1;
    for (size_t a = 0; a < f.size(); ++a)
      for (size_t b = a + 1; b < f.size(); ++b) ties += std::fabs(f[a].w - f[b].w) <= 0.004f * f[a].w;
  }
  ASSERT_GT(covered, W * H / 4);
  ASSERT_GT(ties, 100);
  EXPECT_LT(orderDependent, W * H / 50);
  for (int i = 0; i < W * H; ++i)
    if (expected[size_t(i)] >= 0) ASSERT_EQ(ref[size_t(i)], uint32_t(expected[size_t(i)])) << i;

  for (int threads : {1, 2, 3, 4, 8}) {
    std::vector<uint32_t> first = drawThreaded(discs, threads);
    for (int run = 0; run < 50; ++run) ASSERT_EQ(drawThreaded(discs, threads), first) << threads;
    for (int i = 0; i < W * H; ++i)
      if (expected[size_t(i)] >= 0) ASSERT_EQ(first[size_t(i)], ref[size_t(i)]) << threads << " threads, pixel " << i;
    if (threads == 1) EXPECT_EQ(first, ref);
  }
}

// Three fragments a > b (larger value), b > c (larger value), c > a (nearer by more than 0.4 %).
TEST(RasterizerWorkers, TieBreakCycleKeepsOneOfItsFragments) {
  const Fragment cycle[3] = {{30, 1.000f}, {20, 1.003f}, {10, 1.006f}};
  ASSERT_EQ(orderFreeWinner({cycle[0], cycle[1], cycle[2]}), -1);
  std::array<int, 3> order = {0, 1, 2};
  std::set<uint32_t> singleResults;
  do {
    RasterizerSW single;
    single.resize(1, 1, 1);
    single.beginFrame();
    for (int k : order) single.fillSpan(0, 1, 0, cycle[k].w, 0, cycle[k].value);
    singleResults.insert(single.colorBuffer[0]);

    // One fragment per worker, bound in this order.
    RasterizerSW r;
    r.resize(1, 1, 1);
    r.setWorkerCount(3);
    r.beginFrame();
    for (int t = 0; t < 3; ++t) {
      std::thread([&, t] {
        r.bindWorker(t);
        r.fillSpan(0, 1, 0, cycle[order[size_t(t)]].w, 0, cycle[order[size_t(t)]].value);
        RasterizerSW::unbindWorker();
      }).join();
    }
    r.mergeWorkers();
    EXPECT_TRUE(r.colorBuffer[0] == 30 || r.colorBuffer[0] == 20 || r.colorBuffer[0] == 10) << r.colorBuffer[0];
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_GT(singleResults.size(), 1u);  // single-threaded drawing depends on the order too
}

TEST(RasterizerWorkers, MergeKeepsNearerAndLargerWithinTolerance) {
  RasterizerSW r;
  r.resize(4, 1, 1);
  r.setWorkerCount(2);
  r.beginFrame();
  r.bindWorker(0);
  r.fillSpan(0, 4, 0, 1.0f, 0.0f, 5);
  r.bindWorker(1);
  r.fillSpan(0, 2, 0, 1.001f, 0.0f, 3);  // within 0.4 %: the larger value 5 stays
  r.fillSpan(2, 3, 0, 2.0f, 0.0f, 2);    // clearly nearer: wins
  RasterizerSW::unbindWorker();
  EXPECT_EQ(r.colorBuffer[0], 0u);  // nothing reached the frame yet
  r.mergeWorkers();
  EXPECT_EQ(r.colorBuffer[0], 5u);
  EXPECT_EQ(r.colorBuffer[2], 2u);
  EXPECT_EQ(r.colorBuffer[3], 5u);
}

}  // namespace
