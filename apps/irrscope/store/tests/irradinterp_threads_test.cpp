// ctest-labels: threads
#include "store/irradinterp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using QUtils::IrradSample;

// Lookups on several threads at once, past the fixed scratch arrays: each thread's own storage,
// and every thread gets the single-thread answers.
TEST(InterpolationThreads, ConcurrentLookupsAgreeWithOneThread) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Sized once and never grown, so the pointers collected in base stay valid.
  std::vector<IrradSample> samples(300);
  std::vector<QUtils::KDCandidate> base;
  for (IrradSample& s : samples) {
    std::memset(&s, 0, sizeof s);
    s.position[0] = u(rng);
    s.position[1] = u(rng);
    s.normal[2] = 1.0f;
    s.packedNormal = QUtils::packDirection(0, 0, 1);
    s.color = QUtils::encodeColor(0.5f + 0.2f * u(rng), 0.5f, 0.5f + 0.1f * u(rng));
    base.push_back({&s, s.position[0] * s.position[0] + s.position[1] * s.position[1]});
  }
  const float up[3] = {0, 0, 1};
  QUtils::InterpolationInput in{};
  in.viewDir = in.frameNormal = in.lookupNormal = in.secondNormal = up;
  in.normalBase = 0.5f;
  // Each call works on its own copy of the candidate list, because the triangle routine can remove
  // entries from it. It runs last for the same reason. The samples and the input are shared by all
  // threads and only read.
  auto run = [&](float out[4][3]) {
    std::vector<QUtils::KDCandidate> cands = base;
    QUtils::IrradianceQuery q{};
    // The samples are at most 2 in squared distance from the origin, so all 300 lie inside the
    // radius.
    q.radiusSq = 2.5f;
    q.normal[2] = 1.0f;
    q.candidates = cands.data();
    q.count = static_cast<int>(cands.size());
    QUtils::interpolateWeightedAverage(q, in, out[0]);
    QUtils::interpolatePlane(q, in, false, out[1]);
    QUtils::interpolatePlane(q, in, true, out[2]);
    QUtils::interpolateTriangle(q, in, out[3]);
  };
  float want[4][3];
  // The reference is computed before any thread starts.
  run(want);
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same counter; the slots are read after the
  // joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 5; ++rep) {
        float got[4][3];
        run(got);
        // Compares bytes, so even a difference in the last bit counts.
        if (std::memcmp(got, want, sizeof got) != 0) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  for (std::thread& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
