// ctest-labels: threads
#include "store/kdtree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kdfixtures.h"

namespace {

using namespace kdtest;

// Accepts the samples of one render id, and says so.
class OneId final : public QUtils::KDFilter {
 public:
  explicit OneId(int wanted) : id(wanted) {}
  bool accept(void* p) override { return static_cast<Sample*>(p)->renderId == id; }
  bool requiredId(int& out) override {
    out = id;
    return true;
  }
  int id;
};

TEST(KDTreeThreads, SearchesBesideInsertions) {
  Tree tree;
  EXPECT_EQ(tree.setupThreads(4, 1), 4);
  EXPECT_EQ(tree.lockFlag, 1);
  auto seed = makeCloud(Cloud::Uniform, 2000, 1);
  fill(tree, seed);
  tree.rebuildTree(0, 0, 0);

  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> readers;
  for (int slot = 1; slot <= 3; ++slot)
    readers.emplace_back([&, slot] {
      std::mt19937 rng(slot);
      std::uniform_real_distribution<float> u(0.0f, 1.0f);
      std::vector<QUtils::KDCandidate> out(16);
      while (!done.load()) {
        float q[3] = {u(rng), u(rng), u(rng)};
        QUtils::IrradianceQuery query = makeQuery(q, 15, 1e18f, out.data());
        // Searches for one id make the nodes' ids after each rebuild, side by side.
        OneId one(static_cast<int>(rng() % 9000));
        const int kind = searches.fetch_add(1) % 6;
        QUtils::KDFilter* filter = kind >= 3 ? &one : nullptr;
        switch (kind % 3) {
          case 0: tree.findNearest(slot, query, filter, nullptr); break;
          case 1: tree.findNearestScaled(slot, query, filter, nullptr); break;
          default: tree.findNearestQuadrants(slot, query, filter); break;
        }
        for (int i = 0; i < query.count; ++i) {
          auto* s = static_cast<Sample*>(query.candidates[i].sample);
          ASSERT_GE(s->renderId, 0);  // reading the found sample is safe under the read lock
          if (filter) {
            ASSERT_EQ(s->renderId, one.id);
          }
        }
        // The writer waits for a moment with no search in a slot: with more threads than cores,
        // a reader that never lets go of its core keeps that moment from coming.
        std::this_thread::yield();
      }
    });
  // 2000 loaded plus 7000 inserted: the periodic rebuilds (2001, 3001, 4001, 8001) run under the
  // write lock while the readers search.
  auto more = makeCloud(Cloud::Uniform, 7000, 2);
  for (int i = 0; i < 7000; ++i) {
    Sample s = makeSample(more[i], 2000 + i);
    tree.insertSample(0, &s, 0, 1);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(tree.count(), 9000);
}

TEST(KDTreeThreads, LockFlagFollowsTheSlots) {
  Tree tree;
  EXPECT_EQ(tree.lockFlag, 0);
  EXPECT_EQ(tree.setupThreads(1, 0), 1);
  EXPECT_EQ(tree.lockFlag, 0);
  EXPECT_EQ(tree.setupThreads(2, 0), 2);
  EXPECT_EQ(tree.lockFlag, 1);
  EXPECT_EQ(tree.setupThreads(0, 0), 0);
  EXPECT_EQ(tree.lockFlag, 0);

  // Thread set-up may clear first.
  fill(tree, makeCloud(Cloud::Uniform, 20, 3));
  tree.rebuildTree(0, 0, 0);
  tree.setupThreads(3, 0);
  EXPECT_EQ(tree.count(), 20);
  tree.setupThreads(3, 1);
  EXPECT_EQ(tree.count(), 0);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.lockFlag, 1);
}

}  // namespace
