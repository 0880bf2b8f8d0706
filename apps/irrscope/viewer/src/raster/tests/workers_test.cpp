// ctest-labels: threads
// Drawing slices of a scene from several threads into per-worker targets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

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

PinholeCamera camera() {
  PinholeCamera c;
  c.width = W;
  c.height = H;
  c.scaleX = 2.0f * std::tan(c.fov / 2.0f) / W;
  c.scaleY = -c.scaleX;
  const float eye[3] = {0, 0, 0}, target[3] = {0, 1, 0}, up[3] = {0, 0, 1};
  c.setView(eye, target, up);
  return c;
}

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
  int drawn = 0;
  for (uint32_t p : ref) drawn += p != 0;
  ASSERT_GT(drawn, W * H / 4);

  for (int threads : {1, 2, 3, 4, 8}) {
    std::vector<uint32_t> first = drawThreaded(discs, threads);
    for (int run = 0; run < 50; ++run) ASSERT_EQ(drawThreaded(discs, threads), first) << threads;
    // Equal to single-threaded drawing except where tie-break cycles can form.
    int differ = 0;
    for (int i = 0; i < W * H; ++i) differ += first[i] != ref[i];
    EXPECT_LE(differ, W * H / 100) << threads;
  }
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
