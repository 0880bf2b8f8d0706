// ctest-labels: threads
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "lookupfixtures.h"

namespace {

using namespace lookupfix;

// Inserting calculation-pass lookups on four threads at once, each with its own lock slot.
TEST(IrradianceLookupThreads, ConcurrentInsertingLookups) {
  auto map = std::make_unique<DefIrradianceMap>();
  QUtils::IrradianceMapParams p;
  QUtils::initIrradianceMapParams(p);
  p.searchMode = 0;
  // The nonzero first argument gives the tree its lock, which the inserting lookups below depend
  // on.
  map->init(3, p, 1);
  ASSERT_EQ(map->tree.lockFlag, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Seeded by thread index, so the threads look up different points, the same ones in each
      // run.
      std::mt19937 rng(t);
      std::uniform_real_distribution<float> u(0.0f, 1.0f);
      for (int i = 0; i < 300; ++i) {
        Lookup l(u(rng), u(rng), 0, 3, 0.01f);
        l.thread.threadIndex = t;
        float c[3];
        l.run(*map, c);
      }
    });
  for (auto& th : threads) th.join();
  // How many lookups insert depends on how the threads interleave, so only a lower bound can be
  // checked.
  const int n = map->tree.count();
  EXPECT_GT(n, 0);
  for (auto& s : samplesOf(*map)) EXPECT_LE(s.neighbourDist, 1e18f);
}

}  // namespace
