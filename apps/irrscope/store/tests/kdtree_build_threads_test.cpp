// ctest-labels: threads
// test-optimize: 1
// Builds over copied positions, on one thread or several, against the record-by-record build:
// the same records in the same pool places, the same splits, bounds and depth, the same store
// order after reordering.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kdfixtures.h"
#include "store/kdtree.h"

namespace {

using namespace kdtest;
using QUtils::KDNode;
using Leaf = Tree::Leaf;

bool sameBits(const float* a, const float* b, int n) { return std::memcmp(a, b, sizeof(float) * n) == 0; }

template <class X>
std::map<const void*, int> poolPlaces(QUtils::Sequence<X>& pool) {
  std::map<const void*, int> at;
  int k = 0;
  for (auto* b = pool.firstBlock; b; b = b->next)
    for (int i = 0; i < b->used; ++i) at[&b->elements[i]] = k++;
  return at;
}

// Both trees record for record, depth first, with their pool places.
void expectSameTree(Tree& want, Tree& got) {
  ASSERT_EQ(want.root == nullptr, got.root == nullptr);
  EXPECT_EQ(want.depth, got.depth);
  EXPECT_EQ(want.nodes.count(), got.nodes.count());
  EXPECT_EQ(want.leaves.count(), got.leaves.count());
  if (!want.root) return;
  ASSERT_EQ(want.rootKind, got.rootKind);
  const auto wantNodes = poolPlaces(want.nodes), gotNodes = poolPlaces(got.nodes);
  const auto wantLeaves = poolPlaces(want.leaves), gotLeaves = poolPlaces(got.leaves);
  std::vector<std::pair<void*, void*>> stack{{want.root, got.root}};
  std::vector<int> kinds{want.rootKind};
  while (!stack.empty()) {
    auto [w, g] = stack.back();
    const int kind = kinds.back();
    stack.pop_back();
    kinds.pop_back();
    if (kind == 2) {
      auto* a = static_cast<Leaf*>(w);
      auto* b = static_cast<Leaf*>(g);
      ASSERT_EQ(wantLeaves.at(a), gotLeaves.at(b));
      ASSERT_EQ(a->count, b->count);
      ASSERT_TRUE(sameBits(a->boxMin, b->boxMin, 3) && sameBits(a->boxMax, b->boxMax, 3));
      for (int i = 0; i < a->count; ++i) {
        ASSERT_EQ(a->samples[i]->renderId, b->samples[i]->renderId);
        ASSERT_TRUE(sameBits(a->positions[i], b->positions[i], 3));
      }
      continue;
    }
    auto* a = static_cast<KDNode*>(w);
    auto* b = static_cast<KDNode*>(g);
    ASSERT_EQ(wantNodes.at(a), gotNodes.at(b));
    ASSERT_EQ(a->flags, b->flags);
    ASSERT_TRUE(sameBits(&a->split, &b->split, 1));
    ASSERT_TRUE(sameBits(&a->invSizeBound, &b->invSizeBound, 1));
    ASSERT_TRUE(sameBits(a->boxMin, b->boxMin, 3) && sameBits(a->boxMax, b->boxMax, 3));
    stack.push_back({a->right, b->right});
    kinds.push_back((a->flags & 0x40) ? 2 : 0);
    stack.push_back({a->left, b->left});
    kinds.push_back((a->flags & 0x80) ? 2 : 0);
  }
}

std::vector<int> storeIds(Tree& tree) {
  std::vector<int> ids;
  for (Sample* s : storeOrder(tree)) ids.push_back(s->renderId);
  return ids;
}

// Record by record, whatever the count.
void recordByRecord(Tree& t) { t.buildSettings.largeBuild = INT_MAX; }

// Copied positions on one thread, or on four in pieces of `grain`.
void copied(Tree& t, int threads, int grain) {
  t.buildSettings.largeBuild = 9;
  t.buildSettings.parallelBuild = threads > 1 ? 2 : INT_MAX;
  t.buildSettings.threads = threads;
  t.buildSettings.grain = grain;
}

struct Case {
  std::string name;
  std::vector<Point> pts;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  for (Cloud kind : {Cloud::Uniform, Cloud::Planes, Cloud::Duplicates})
    for (int n : {9, 300, 5000}) c.push_back({std::string(cloudName(kind)) + " " + std::to_string(n), makeCloud(kind, n, 7, true)});
  c.push_back({"all equal", std::vector<Point>(2000, Point{0.5f, 0.25f, 0.0f, 1.0f})});
  // Signed zeros and equal coordinates: which one a box keeps depends on the order of the pass.
  std::vector<Point> zeros = makeCloud(Cloud::Planes, 25000, 3);
  for (std::size_t i = 0; i < zeros.size(); i += 3) zeros[i].z = (i % 2) ? -0.0f : 0.0f;
  for (std::size_t i = 1; i < zeros.size(); i += 7) zeros[i].x = (i % 2) ? -0.0f : 0.0f;
  c.push_back({"signed zeros", zeros});
  // Damaged positions and sizes as files can bring them.
  std::vector<Point> damaged = makeCloud(Cloud::Uniform, 3000, 4, true);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  damaged[10].x = nan;
  damaged[20].y = inf;
  damaged[30].z = -inf;
  damaged[40].s = 0.0f;
  damaged[50].s = inf;
  damaged[60].s = nan;
  c.push_back({"damaged", damaged});
  return c;
}

TEST(KDTreeLargeBuild, MatchesTheRecordByRecordBuild) {
  struct Way {
    int threads, grain;
  };
  const Way ways[] = {{1, 0}, {4, 0}, {4, 12}, {3, 100}};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Tree want;
    recordByRecord(want);
    fill(want, c.pts);
    Tree got[4];
    for (int w = 0; w < 4; ++w) {
      copied(got[w], ways[w].threads, ways[w].grain);
      fill(got[w], c.pts);
    }
    // Without reordering the store keeps its order from one rebuild to the next.
    for (int median : {0, 1})
      for (int boundType : {0, 1, 2}) {
        SCOPED_TRACE("median " + std::to_string(median) + ", bound type " + std::to_string(boundType));
        want.rebuildTree(median, boundType, 0);
        for (int w = 0; w < 4; ++w) {
          SCOPED_TRACE("threads " + std::to_string(ways[w].threads) + ", grain " + std::to_string(ways[w].grain));
          got[w].rebuildTree(median, boundType, 0);
          expectSameTree(want, got[w]);
        }
      }
  }
}

TEST(KDTreeLargeBuild, ReordersAsTheRecordByRecordBuild) {
  std::vector<Case> all = cases();
  // More leaves and nodes than a pool block holds, more samples than a store block.
  all.push_back({"uniform 150000", makeCloud(Cloud::Uniform, 150000, 11)});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    Tree want, got;
    recordByRecord(want);
    copied(got, 4, 16);
    fill(want, c.pts);
    fill(got, c.pts);
    want.rebuildTree(0, 0, 1);
    got.rebuildTree(0, 0, 1);
    expectSameTree(want, got);
    ASSERT_EQ(storeIds(want), storeIds(got));
    EXPECT_EQ(want.samples.memory, got.samples.memory);
    // Leaves point at the reordered store.
    const auto places = poolPlaces(got.samples);
    for (auto* b = got.leaves.firstBlock; b; b = b->next)
      for (int i = 0; i < b->used; ++i)
        for (int j = 0; j < b->elements[i].count; ++j) ASSERT_EQ(places.count(b->elements[i].samples[j]), 1u);
  }
}

TEST(KDTreeLargeBuild, FewSamplesAndReusedStores) {
  // 0 and 1 samples build nothing; 2 to 8 make a root leaf.
  for (int n : {0, 1, 2, 8}) {
    SCOPED_TRACE(n);
    Tree want, got;
    recordByRecord(want);
    copied(got, 4, 1);
    fill(want, makeCloud(Cloud::Uniform, n, 2));
    fill(got, makeCloud(Cloud::Uniform, n, 2));
    want.rebuildTree(0, 0, 1);
    got.rebuildTree(0, 0, 1);
    expectSameTree(want, got);
    EXPECT_EQ(got.root == nullptr, n < 2);
  }
  // A store emptied for reuse keeps blocks that are no longer full, and a second rebuild reuses
  // the pools of the first.
  Tree want, got;
  recordByRecord(want);
  copied(got, 4, 50);
  for (Tree* t : {&want, &got}) {
    fill(*t, makeCloud(Cloud::Uniform, 50000, 5));
    t->rebuildTree(0, 0, 0);
    t->samples.reset();
    fill(*t, makeCloud(Cloud::Planes, 25000, 6));
    auto more = makeCloud(Cloud::Duplicates, 100, 8);
    for (std::size_t i = 0; i < more.size(); ++i) {
      Sample s = makeSample(more[i], 100000 + static_cast<int>(i));
      t->insertSample(0, &s, 0, 1);
    }
    t->rebuildTree(1, 0, 1);
  }
  expectSameTree(want, got);
  EXPECT_EQ(storeIds(want), storeIds(got));
}

TEST(KDTreeLargeBuild, BuildTreeReordersTheCallersArray) {
  auto pts = makeCloud(Cloud::Uniform, 6000, 9);
  Tree want, got;
  recordByRecord(want);
  copied(got, 4, 64);
  std::vector<Sample*> a[2];
  Tree* trees[2] = {&want, &got};
  for (int k = 0; k < 2; ++k) {
    fill(*trees[k], pts);
    a[k] = storeOrder(*trees[k]);
    float b[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    for (Sample* s : a[k]) QUtils::kd::growBounds(b, s->position[0], s->position[1], s->position[2]);
    trees[k]->buildTree(a[k].data(), static_cast<int>(a[k].size()), &trees[k]->root, &trees[k]->rootKind, 0, 0, 3, b);
  }
  expectSameTree(want, got);
  ASSERT_EQ(a[0].size(), a[1].size());
  for (std::size_t i = 0; i < a[0].size(); ++i) ASSERT_EQ(a[0][i]->renderId, a[1][i]->renderId) << i;
}

}  // namespace
