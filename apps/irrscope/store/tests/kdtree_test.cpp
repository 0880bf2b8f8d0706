// test-optimize: 1
#include "store/kdtree.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "kdfixtures.h"

namespace {

using namespace kdtest;
using QUtils::IrradianceQuery;
using QUtils::KDCandidate;
using QUtils::KDFilter;
using QUtils::KDNode;
using Leaf = Tree::Leaf;

// Boxes as minimum x, y, z and then maximum x, y, z. Both hold every sample of the ordinary
// clouds, so searches with either one are expected to find the same samples.
const float kUnboundedBox[6] = {-1e20f, -1e20f, -1e20f, 1e20f, 1e20f, 1e20f};
const float kWideBox[6] = {-1e19f, -1e19f, -1e19f, 1e19f, 1e19f, 1e19f};

// The casts check nothing. rootNode needs rootKind 0; leftLeaf needs flag 0x80 and rightLeaf flag
// 0x40 on the node, since a child pointer may also lead to another node.
KDNode* rootNode(Tree& t) { return static_cast<KDNode*>(t.root); }
Leaf* leftLeaf(KDNode* n) { return static_cast<Leaf*>(n->left); }
Leaf* rightLeaf(KDNode* n) { return static_cast<Leaf*>(n->right); }

// Every sample of the store in exactly one leaf of the tree.
void expectEachSampleInOneLeaf(Tree& tree) {
  // Counts how often each sample address turns up in a leaf. An empty tree passes if the store is
  // empty too, as both sizes are then 0.
  std::map<Sample*, int> seen;
  std::vector<std::pair<void*, int>> stack;
  // Each entry pairs a pointer with its kind, 2 for a leaf and 0 for an inner node, because the
  // untyped pointer alone does not tell them apart.
  if (tree.root) stack.push_back({tree.root, tree.rootKind});
  while (!stack.empty()) {
    auto [p, kind] = stack.back();
    stack.pop_back();
    if (kind == 2) {
      auto* leaf = static_cast<Leaf*>(p);
      ASSERT_GE(leaf->count, 1);
      ASSERT_LE(leaf->count, 8);
      for (int i = 0; i < leaf->count; ++i) ++seen[leaf->samples[i]];
    } else {
      auto* n = static_cast<KDNode*>(p);
      // Flag 0x80 says that the left child is a leaf, and 0x40 says the same of the right child.
      stack.push_back({n->left, (n->flags & 0x80) ? 2 : 0});
      stack.push_back({n->right, (n->flags & 0x40) ? 2 : 0});
    }
  }
  auto all = storeOrder(tree);
  // Equal sizes rule out lost and foreign addresses together with the loop below, which looks up
  // each stored sample and also catches one that sits in two leaves.
  ASSERT_EQ(seen.size(), all.size());
  for (Sample* s : all) ASSERT_EQ(seen[s], 1);
}

TEST(KDTreeShape, Builds) {
  // One row of the table: the points, the two build settings, and a check of the finished tree's
  // shape. The check that each sample is in one leaf runs for every row.
  struct Case {
    std::string name;
    std::vector<Point> pts;
    int median, boundType;
    std::function<void(Tree&)> check;
  };
  auto line = [](int n) {
    std::vector<Point> p;
    // Point i lies at (i, i / 2, 0), so x has the widest extent and z has none.
    for (int i = 0; i < n; ++i) p.push_back({static_cast<float>(i), 0.5f * i, 0.0f, 0.01f});
    return p;
  };
  std::vector<Point> equal9(9, Point{1, 2, 3, 1});
  std::vector<Point> distinct9;
  // The values 0 to 8 out of order, so a median split has to rank them rather than cut the list as
  // it comes.
  for (float v : {5.0f, 1.0f, 8.0f, 3.0f, 7.0f, 0.0f, 6.0f, 2.0f, 4.0f}) distinct9.push_back({v, 0.0f, 0.0f, 1});
  std::vector<Point> tieXY = line(9), tieYZ = line(9), oversized = line(12);
  for (int i = 0; i < 9; ++i) {
    tieXY[i] = {static_cast<float>(i % 3), static_cast<float>(i / 3), 0.1f * (i % 2), 1};  // x, y extents 2
    tieYZ[i] = {0.1f * (i % 2), static_cast<float>(i % 3), static_cast<float>(i / 3), 1};  // y, z extents 2
  }
  // A sphere spans twice its radius, so only an unbounded one reaches 0.999 of the box.
  oversized[7].s = std::numeric_limits<float>::infinity();

  std::vector<Case> cases;
  for (int n = 2; n <= 8; ++n)
    cases.push_back({"leaf of " + std::to_string(n), line(n), 0, 0, [n](Tree& t) {
                       // Up to eight samples make the root itself a leaf, with no inner node above
                       // it.
                       ASSERT_EQ(t.rootKind, 2);
                       EXPECT_EQ(static_cast<Leaf*>(t.root)->count, n);
                     }});
  cases.push_back({"nine", line(9), 0, 0, [](Tree& t) {
                     ASSERT_EQ(t.rootKind, 0);
                     // Nine samples are one too many for a leaf, so one split has to give two
                     // leaves directly below the root.
                     EXPECT_EQ(rootNode(t)->flags & 0xc0u, 0xc0u);
                     EXPECT_EQ(leftLeaf(rootNode(t))->count + rightLeaf(rootNode(t))->count, 9);
                   }});
  // Equal positions are halved by place, not peeled off one by one.
  for (int median : {0, 1})
    cases.push_back({"split of equal positions, median " + std::to_string(median), equal9, median, 0, [](Tree& t) {
                       ASSERT_EQ(t.rootKind, 0);
                       KDNode* n = rootNode(t);
                       ASSERT_EQ(n->flags & 0xc0u, 0xc0u);
                       // Nine equal positions give 5 on the left and 4 on the right, and the split
                       // is their shared x of 1. A split by comparing coordinates would leave one
                       // side empty.
                       EXPECT_EQ(leftLeaf(n)->count, 5);
                       EXPECT_EQ(rightLeaf(n)->count, 4);
                       EXPECT_EQ(n->split, 1.0f);
                     }});
  // Points on a flat box are never oversized spheres.
  std::vector<Point> flatPoints = line(12);
  // A radius of 0 on a box whose z extent is also 0: a test of radius against box size must not
  // take 0 against 0 as oversized.
  for (Point& p : flatPoints) p.s = 0.0f;
  cases.push_back({"points of a flat box", flatPoints, 0, 1, [](Tree& t) {
                     KDNode* n = rootNode(t);
                     // The value -1e18 is the split that the oversized case below expects, so here
                     // it would mean that a point was set apart.
                     EXPECT_NE(n->split, -1e18f);
                     EXPECT_EQ(leftLeaf(n)->count + rightLeaf(n)->count, 12);
                   }});
  cases.push_back({"median split", distinct9, 1, 0, [](Tree& t) {
                     KDNode* n = rootNode(t);
                     EXPECT_EQ(n->flags & 3u, 0u);
                     EXPECT_EQ(leftLeaf(n)->count, 5);
                     EXPECT_EQ(rightLeaf(n)->count, 4);
                     // The five lowest values, 0 to 4, go left, and the split is the lowest value
                     // on the right, 5. That is why each left position has to be strictly below
                     // it.
                     EXPECT_EQ(n->split, 5.0f);
                     for (int i = 0; i < 5; ++i) EXPECT_LT(leftLeaf(n)->positions[i][0], 5.0f);
                   }});
  // The low two flag bits hold the split axis. When two extents tie, the lower axis has to win: x
  // gives 0 here, and y gives 1 in the next case.
  cases.push_back({"x over y", tieXY, 0, 0, [](Tree& t) { EXPECT_EQ(rootNode(t)->flags & 3u, 0u); }});
  cases.push_back({"y over z", tieYZ, 0, 0, [](Tree& t) { EXPECT_EQ(rootNode(t)->flags & 3u, 1u); }});
  cases.push_back({"oversized sphere", oversized, 0, 1, [](Tree& t) {
                     KDNode* n = rootNode(t);
                     // The infinite sphere is set apart alone in the left leaf. A split of -1e18
                     // lies below any ordinary query coordinate, so the walk takes the right side,
                     // with all the other samples, first.
                     EXPECT_EQ(n->split, -1e18f);
                     EXPECT_EQ(n->flags & 3u, 0u);
                     ASSERT_TRUE(n->flags & 0x80u);
                     ASSERT_EQ(leftLeaf(n)->count, 1);
                     EXPECT_EQ(leftLeaf(n)->samples[0]->renderId, 7);
                     EXPECT_EQ(n->boxMin[0], -std::numeric_limits<float>::infinity());  // sphere bounds
                     // With bound type 1 the inverse size bound stays at 1e18; the next case uses
                     // type 2 and gets a real inverse.
                     EXPECT_EQ(n->invSizeBound, 1e18f);
                   }});
  cases.push_back({"inverse size bound", line(20), 0, 2, [](Tree& t) {
                     // All twenty samples have size 0.01. The expected value is written as the
                     // same float division, so exact equality can be asked for.
                     EXPECT_EQ(rootNode(t)->invSizeBound, 1.0f / 0.01f);
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    fill(tree, c.pts);
    auto all = storeOrder(tree);
    // The bounds start inside out, so the first position replaces all six numbers.
    float b[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    for (Sample* s : all) QUtils::kd::growBounds(b, s->position[0], s->position[1], s->position[2]);
    // The build is given the bounds of the positions and writes the root and its kind through the
    // two pointers. Starting at depth 1 matches a tree that is built from its root.
    tree.buildTree(all.data(), static_cast<int>(all.size()), &tree.root, &tree.rootKind, c.median, c.boundType, 1, b);
    // A failed ASSERT in a check returns from that lambda alone, so the leaf check below and the
    // remaining cases still run.
    c.check(tree);
    expectEachSampleInOneLeaf(tree);
  }
}

TEST(KDTreeShape, InsertionsAndRebuilds) {
  Tree tree;
  tree.rebuildTree(0, 0, 0);  // nothing stored: stays empty
  EXPECT_EQ(tree.root, nullptr);

  // A ninth sample in a full leaf makes a mean-split subtree.
  auto pts = makeCloud(Cloud::Uniform, 9, 1);
  for (int i = 0; i < 9; ++i) {
    Sample s = makeSample(pts[i], i);
    tree.insertSample(0, &s, 0, 1);
    // Samples 0 to 7 fill the root leaf; the ninth turns the root into an inner node.
    EXPECT_EQ(tree.rootKind, i < 8 ? 2 : 0) << i;
  }
  EXPECT_EQ(tree.depth, 3);  // the subtree replacing the root leaf starts at depth 2
  EXPECT_EQ(tree.leaves.count(), 3);  // the replaced leaf stays in the pool
  expectEachSampleInOneLeaf(tree);

  // Periodic rebuilds, seen as the leaf pool dropping its leftovers.
  Tree grown;
  auto many = makeCloud(Cloud::Uniform, 8001, 2);
  std::vector<int> rebuilds;
  for (int i = 0; i < 8001; ++i) {
    Sample s = makeSample(many[i], i);
    // An insertion by itself can only add leaves to the pool, so a lower count afterwards shows
    // that this insertion set off a rebuild.
    int before = grown.leaves.count();
    grown.insertSample(0, &s, 0, 1);
    if (grown.leaves.count() < before) rebuilds.push_back(i + 1);
    // The first insertion already doubles the threshold from its starting 500, so no small rebuild
    // shows up in the list below.
    if (i == 0) EXPECT_EQ(grown.rebuildThreshold, 1000);
    if (i == 1000) EXPECT_EQ(grown.rebuildThreshold, 2000);
  }
  // A rebuild comes when the count passes the threshold, which then doubles: sample 1001 passes
  // 1000 and sets 2000, 2001 sets 4000, 4001 sets 8000, and 8001 sets 16000. The loop ends on the
  // last of these.
  EXPECT_EQ(rebuilds, (std::vector<int>{1001, 2001, 4001, 8001}));
  EXPECT_EQ(grown.rebuildThreshold, 16000);
  expectEachSampleInOneLeaf(grown);

  grown.clear();
  EXPECT_EQ(grown.root, nullptr);
  EXPECT_EQ(grown.count(), 0);
  // Clearing also resets the threshold and the depth; with 16000 kept, a reused tree would grow
  // for a long time without a rebuild.
  EXPECT_EQ(grown.rebuildThreshold, 500);
  EXPECT_EQ(grown.depth, 1);
}

// Insertions at a coordinate that a halved node's samples share take both sides in turn, so a
// cluster grown sample by sample stays shallow between the periodic rebuilds.
TEST(KDTreeShape, InsertedClusterStaysShallow) {
  // The first pass puts every sample at one point; the second spreads them over five x values, so
  // that each value is still shared by hundreds of samples.
  for (int spread : {0, 1}) {
    SCOPED_TRACE(spread ? "on a line" : "one position");
    Tree tree;
    for (int i = 0; i < 3500; ++i) {
      Sample s = makeSample({spread ? static_cast<float>(i % 5) : 0.5f, 0.5f, 0.5f, 1}, i);
      tree.insertSample(0, &s, 0, 1);
    }
    // The last rebuild comes at sample 2001, so 1499 samples go in after it. If each split peeled
    // off a single sample, the depth would run into the hundreds instead of staying within 24.
    EXPECT_LE(tree.depth, 24);
    expectEachSampleInOneLeaf(tree);
  }
}

TEST(KDTreeShape, ReorderKeepsEachSampleOnceAndLeavesAdjacent) {
  for (Cloud c : {Cloud::Uniform, Cloud::Duplicates}) {
    Tree tree;
    fill(tree, makeCloud(c, 45000, 5));  // more than one store block
    // The arguments are the median setting, the bound type and the reorder setting. The last one
    // moves samples within the store, so sample addresses taken before this call would be stale.
    tree.rebuildTree(0, 0, 1);
    auto all = storeOrder(tree);
    ASSERT_EQ(all.size(), 45000u);
    // Moving samples could overwrite one with another. The count would stay at 45000, but the
    // number of distinct ids would drop.
    std::set<int> ids;
    for (Sample* s : all) ids.insert(s->renderId);
    EXPECT_EQ(ids.size(), 45000u) << cloudName(c);
    // Maps each address to its place in store order. Neighbours across a block border are not
    // adjacent in memory, so adjacency has to be checked by place and not by address.
    std::map<Sample*, std::size_t> index;
    for (std::size_t i = 0; i < all.size(); ++i) index[all[i]] = i;
    // Goes through the leaf pool rather than the tree. This works right after a rebuild, when the
    // pool holds no replaced leaves.
    for (auto* b = tree.leaves.firstBlock; b; b = b->next)
      for (int i = 0; i < b->used; ++i) {
        Leaf& leaf = b->elements[i];
        for (int j = 1; j < leaf.count; ++j) ASSERT_EQ(index.at(leaf.samples[j]), index.at(leaf.samples[0]) + j);
        // A leaf keeps its own copy of the positions beside the sample pointers, and both have to
        // describe the same sample after the move.
        for (int j = 0; j < leaf.count; ++j) ASSERT_EQ(leaf.samples[j]->position[0], leaf.positions[j][0]);
      }
    expectEachSampleInOneLeaf(tree);
  }
}

// ---- k-nearest searches against brute force ----

struct Expected {
  // Squared distances in ascending order, cut to at most k, while accepted counts every match
  // before the cut.
  std::vector<float> dists;
  int accepted;
};

Expected bruteNearest(Tree& tree, const float* q, int k, float radiusSq, int mode, bool rejectOdd) {
  std::vector<float> d;
  for (Sample* s : storeOrder(tree)) {
    // Has to reject the same samples as the filter handed to the tree, or the two results differ
    // for no fault of the search.
    if (rejectOdd && s->renderId % 2) continue;
    float v = metricDist(*s, q, mode);
    // The comparison is strict: a sample at exactly the starting radius is outside, as in the
    // tree's search.
    if (v < radiusSq) d.push_back(v);
  }
  std::sort(d.begin(), d.end());
  Expected e{d, static_cast<int>(d.size())};
  if (static_cast<int>(e.dists.size()) > k) e.dists.resize(static_cast<std::size_t>(k));
  return e;
}

TEST(KDTreeSearch, NearestMatchesBruteForce) {
  const int kCount = 3000;
  for (Cloud cloud : {Cloud::Uniform, Cloud::Planes, Cloud::Duplicates, Cloud::Coincident, Cloud::Collinear})
    for (int scaled : {0, 1})
      for (int median : {0, 1}) {
        // The median setting is tried only on the clouds whose samples share positions or lie on a
        // line, to keep the number of combinations down.
        if (median && cloud != Cloud::Coincident && cloud != Cloud::Collinear) continue;
        Tree tree;
        fill(tree, makeCloud(cloud, kCount, 11, scaled));
        // Bound type 2 belongs to the scaled search, which runs with metric mode 2 below; plain
        // searches use 0 for both.
        tree.rebuildTree(median, scaled ? 2 : 0, 0);
        // 3000 samples at 8 to a leaf need at least 375 leaves, which takes nine halvings. The
        // limit of 16 leaves room for uneven splits.
        ASSERT_LE(tree.depth, 16) << cloudName(cloud);
        auto all = storeOrder(tree);
        std::mt19937 rng(19);
        std::uniform_real_distribution<float> u(-0.1f, 1.1f);
        for (int k : {1, 5, 15, 20, 40})
          for (int small : {0, 1})
            for (int filtered : {0, 1})
              for (int qi = 0; qi < 12; ++qi) {
                float q[3];
                queryPoint(qi, all, rng, u, q);
                const int mode = scaled ? 2 : 0;
                float start = 1e18f;
                if (small) {
                  // Exactly the distance of some sample: that one is outside.
                  std::vector<float> d;
                  for (Sample* s : all) d.push_back(metricDist(*s, q, mode));
                  // Puts the 13th smallest distance at place 12, so at most 12 samples are
                  // strictly nearer. With k of 15 or more the result list cannot fill, while k of
                  // 1 or 5 can.
                  std::nth_element(d.begin(), d.begin() + 12, d.end());
                  start = d[12];
                }
                std::string trace = std::string(cloudName(cloud)) + " k=" + std::to_string(k) +
                                    " small=" + std::to_string(small) + " filter=" + std::to_string(filtered) +
                                    " scaled=" + std::to_string(scaled) + " query=" + std::to_string(qi);
                SCOPED_TRACE(trace);
                Expected want = bruteNearest(tree, q, k, start, mode, filtered);

                std::vector<KDCandidate> out(static_cast<std::size_t>(k));
                HalfFilter filter;
                filter.rejectOdd = filtered;
                // Three ways into the same search: the two boxes through the public calls, then
                // the node walk called directly. They share one output buffer, which is checked
                // before the next walk overwrites it.
                for (int walk = 0; walk < 3; ++walk) {
                  IrradianceQuery query = makeQuery(q, k, start, out.data());
                  // Each walk gets a new query, so the filter's pointer to it and its counter have
                  // to be set again.
                  filter.query = &query;
                  filter.outsideRadius = 0;
                  if (walk < 2) {
                    const float* box = walk == 0 ? kUnboundedBox : kWideBox;
                    if (scaled)
                      tree.findNearestScaled(0, query, &filter, box);
                    else
                      tree.findNearest(0, query, &filter, box);
                  } else {
                    // The direct call passes no filter, box or metric as arguments, so the query
                    // itself has to carry all three.
                    query.metricMode = mode;
                    query.filter = &filter;
                    std::copy(kUnboundedBox, kUnboundedBox + 6, query.box);
                    tree.nearestFromNode(query, rootNode(tree));
                  }
                  ASSERT_EQ(query.count, std::min(k, want.accepted)) << "walk " << walk;
                  // Distances are compared exactly, so the model must do the same float arithmetic
                  // as the tree. Which of several equally distant samples is found is left open.
                  ASSERT_EQ(sortedDists(query), want.dists) << "walk " << walk;
                  ASSERT_EQ(filter.outsideRadius, 0) << "walk " << walk;
                  if (walk == 2 && query.count < k) {
                    EXPECT_EQ(query.radiusSq, start);  // the walk alone narrows only a full heap
                  } else if (query.count > 0) {
                    // The public searches shrink the radius to the largest distance found even
                    // when fewer than k match: with 12 matches for k = 15 it becomes the 12th
                    // distance.
                    EXPECT_EQ(query.radiusSq, want.dists.back()) << "walk " << walk;
                    // The candidates form a heap with the farthest one at the front, which is the
                    // one that a nearer sample replaces.
                    EXPECT_EQ(query.candidates[0].distSq, want.dists.back()) << "walk " << walk;
                  }
                  // Equal distances could hide one sample reported twice, so the addresses are
                  // counted as well.
                  std::set<void*> distinct;
                  for (int i = 0; i < query.count; ++i) {
                    ASSERT_LT(query.candidates[i].distSq, start);
                    ASSERT_EQ(query.candidates[i].distSq,
                              metricDist(*static_cast<Sample*>(query.candidates[i].sample), q, mode));
                    distinct.insert(query.candidates[i].sample);
                  }
                  ASSERT_EQ(static_cast<int>(distinct.size()), query.count) << "walk " << walk;
                }
              }
      }
}

// Accepts the samples of one render id; says so only when `declared`.
class IdFilter final : public KDFilter {
 public:
  IdFilter(int wanted, bool said) : id(wanted), declared(said) {}
  bool accept(void* p) override {
    // Counting the questions lets a test tell a search that skipped subtrees from one that looked
    // at everything and found the same.
    ++asked;
    return static_cast<Sample*>(p)->renderId == id;
  }
  bool requiredId(int& out) override {
    // The id is written in both cases; a caller may rely on it only if the result is true. With
    // false, the search has to ask about samples one by one.
    out = id;
    return declared;
  }
  int id;
  bool declared;
  int asked = 0;
};

// A search for one render id that passes by the subtrees without it finds exactly what the walk
// over every node finds, in the same order, after builds, insertions, rebuilds and changed ids.
TEST(KDTreeSearch, RenderIdSearchesPassByOtherIds) {
  const int kCount = 3000;
  // The first pattern mixes the ids everywhere, the second gives each half of the samples an id of
  // its own, and the third leaves nothing to tell apart.
  const struct {
    const char* name;
    std::function<int(int)> id;
  } patterns[] = {
      {"interleaved", [](int i) { return i % 3; }},
      {"halves", [](int i) { return i < kCount / 2 ? 1 : 2; }},
      {"one id", [](int) { return 5; }},
  };
  for (Cloud cloud : {Cloud::Uniform, Cloud::Planes, Cloud::Coincident, Cloud::Collinear})
    for (const auto& pattern : patterns) {
      SCOPED_TRACE(std::string(cloudName(cloud)) + " " + pattern.name);
      Tree tree;
      auto pts = makeCloud(cloud, kCount, 5);
      // Samples are written straight into the store so that each gets a chosen id. They are in no
      // leaf until the rebuild below.
      for (int i = 0; i < kCount; ++i) *tree.samples.newElement() = makeSample(pts[i], pattern.id(i));
      tree.rebuildTree(0, 0, 0);
      std::mt19937 rng(23);
      std::uniform_real_distribution<float> u(-0.1f, 1.1f);
      // Round 0 searches the fresh build, and each later round changes the same tree further, so
      // errors left by one step can surface in the next.
      for (int round = 0; round < 4; ++round) {
        if (round == 1) {
          // Insertions keep the ids of the nodes they pass and of the leaves they split.
          auto more = makeCloud(cloud, 700, 6);
          for (int i = 0; i < 700; ++i) {
            // Half of the new samples bring id 7, which none of the patterns contains, so the
            // nodes they pass have to take up an id they did not have.
            Sample s = makeSample(more[i], i % 2 ? 7 : pattern.id(i));
            tree.insertSample(0, &s, 0, 1);
          }
        } else if (round == 2) {
          tree.rebuildTree(0, 0, 0);
        } else if (round == 3) {
          // Samples that change their ids in place.
          for (Sample* s : storeOrder(tree))
            if (s->renderId == 7) s->renderId = 9;
          // Writing an id in place gives the tree no sign of it. Without this call a search for 9
          // could pass by nodes whose summaries were made while those samples still had id 7.
          tree.idsChanged();
        }
        auto all = storeOrder(tree);
        std::set<int> present;
        for (Sample* s : all) present.insert(s->renderId);
        for (int qi = 0; qi < 12; ++qi) {
          float q[3];
          queryPoint(qi, all, rng, u, q);
          // Each id is present in some rounds or patterns and absent in others: 7 appears with the
          // insertions, and is replaced by 9 in round 3.
          for (int id : {0, 2, 5, 7, 9})
            for (int k : {1, 15, 40})
              for (int walk = 0; walk < 4; ++walk) {
                // The quadrant search rounds k up to a multiple of four, so the buffers do too: 1
                // gives 4 places, 15 gives 16, and 40 stays 40.
                std::vector<KDCandidate> pruned(static_cast<std::size_t>((k + 3) / 4 * 4)), whole(pruned.size());
                IrradianceQuery a = makeQuery(q, k, 1e18f, pruned.data());
                IrradianceQuery b = makeQuery(q, k, 1e18f, whole.data());
                IdFilter said(id, true), unsaid(id, false);
                auto search = [&](IrradianceQuery& query, KDFilter& f) {
                  if (walk < 2) {
                    tree.findNearest(0, query, &f, walk == 0 ? nullptr : kWideBox);
                  } else if (walk == 2) {
                    query.filter = &f;
                    std::copy(kUnboundedBox, kUnboundedBox + 6, query.box);
                    tree.nearestFromNode(query, rootNode(tree));
                  } else {
                    tree.findNearestQuadrants(0, query, &f);
                  }
                };
                // Both searches run on the same tree with the same query. They differ only in
                // whether the filter declares its id, which is what permits skipping.
                search(a, said);
                search(b, unsaid);
                ASSERT_EQ(a.count, b.count) << "id " << id << " k " << k << " walk " << walk;
                // An id that no sample has: not one sample is looked at.
                if (!present.count(id)) EXPECT_EQ(said.asked, 0);
                EXPECT_EQ(a.radiusSq, b.radiusSq);
                for (int i = 0; i < a.count; ++i) {
                  // Comparing place by place is stricter than comparing sets: skipping a subtree
                  // must not change the order in which the other samples reach the heap.
                  ASSERT_EQ(pruned[i].sample, whole[i].sample) << i;
                  ASSERT_EQ(pruned[i].distSq, whole[i].distSq) << i;
                }
                // One walk is also held against brute force, since two searches that agree could
                // still both be wrong.
                if (walk == 0) {
                  std::vector<float> d;
                  for (Sample* s : all)
                    if (s->renderId == id && plainDist(*s, q) < 1e18f) d.push_back(plainDist(*s, q));
                  std::sort(d.begin(), d.end());
                  if (static_cast<int>(d.size()) > k) d.resize(static_cast<std::size_t>(k));
                  ASSERT_EQ(sortedDists(a), d) << "id " << id << " k " << k;
                }
              }
        }
      }
    }
}

// A search for an id of few samples follows the paths to that id's samples alone: it asks the
// filter about no sample outside their leaves, and finds what the walk by the nodes' summaries
// and the walk over every node find, in the same order. The paths follow insertions (leaf splits
// and periodic rebuilds among them), a tree too deep for them, and rebuilds.
TEST(KDTreeSearch, IdSearchesFollowTheirSamplesPaths) {
  const int kCount = 2000;
  // The two functions draw ids for the samples present at the first build and for those inserted
  // later, so an insertion can bring known ids, new ids or both.
  struct Layout {
    const char* name;
    // The stored sample i's id (it may move the point), and the id of the i-th inserted one.
    std::function<int(int, Point&, std::mt19937&)> stored;
    std::function<int(int, std::mt19937&)> inserted;
  };
  // Filled across all clouds and not reset, so the random ids of the second layout differ from
  // sample to sample within a cloud and between clouds.
  std::set<int> taken;
  const Layout layouts[] = {
      {"one id a sample", [](int i, Point&, std::mt19937&) { return i + 1; },
       [](int i, std::mt19937& rng) { return i % 2 ? static_cast<int>(rng() % kCount) + 1 : 100000 + i; }},
      {"random 31-bit ids",
       [&taken](int, Point&, std::mt19937& rng) {
         int id;
         // The shift leaves 31 bits, so the value fits a non-negative int. Zero and repeated
         // values are drawn again.
         do id = static_cast<int>(rng() >> 1);
         while (id == 0 || !taken.insert(id).second);
         return id;
       },
       [](int i, std::mt19937& rng) { return i % 3 ? static_cast<int>(rng() >> 1) : -1 - i; }},
      {"64 mixed", [](int, Point&, std::mt19937& rng) { return static_cast<int>(rng() % 64); },
       [](int, std::mt19937& rng) { return static_cast<int>(rng() % 64); }},
      {"10 mixed", [](int, Point&, std::mt19937& rng) { return static_cast<int>(rng() % 10); },
       [](int, std::mt19937& rng) { return static_cast<int>(rng() % 10); }},
      {"20 of id 7 in a corner",
       [](int i, Point& p, std::mt19937& rng) {
         // With 2000 samples this holds for every 100th one, which makes 20, and they are drawn
         // toward the origin to share few subtrees.
         if (i % (kCount / 20) == 0) {
           p.x = 0.05f * p.x;
           p.y = 0.05f * p.y;
           p.z = 0.05f * p.z;
           return 7;
         }
         // Draws from 0 to 62 and moves values from 7 on up by one, so 7 becomes 8 and 62 becomes
         // 63. Id 7 thus stays with the corner samples.
         const int id = static_cast<int>(rng() % 63);
         return id >= 7 ? id + 1 : id;
       },
       [](int i, std::mt19937& rng) { return i % 4 ? 7 : static_cast<int>(rng() % 64); }},
      {"one id", [](int, Point&, std::mt19937&) { return 5; }, [](int, std::mt19937&) { return 5; }},
  };
  for (Cloud cloud : {Cloud::Uniform, Cloud::Planes, Cloud::Coincident, Cloud::Collinear})
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(cloudName(cloud)) + ", " + layout.name);
      // Tree 0 follows the paths (for every id of at most a quarter of the samples, flat and in
      // short runs, so that both serve), tree 1 the nodes' summaries only; both get the same
      // samples.
      Tree trees[2];
      trees[0].idShare = 4;
      trees[0].idRun = 64;
      trees[1].idPaths = false;
      std::mt19937 idRng(31);
      auto pts = makeCloud(cloud, kCount, 5);
      for (int i = 0; i < kCount; ++i) {
        // Drawn once for both trees: the call advances the generator and may move the point, so a
        // call per tree would give them different samples. It also has to come before the point is
        // used.
        const int id = layout.stored(i, pts[static_cast<std::size_t>(i)], idRng);
        for (Tree& t : trees) *t.samples.newElement() = makeSample(pts[static_cast<std::size_t>(i)], id);
      }
      for (Tree& t : trees) t.rebuildTree(0, 0, 0);
      auto insert = [&](const Point& p, int id) {
        Sample s = makeSample(p, id);
        for (Tree& t : trees) t.insertSample(0, &s, 0, 1);
      };
      std::mt19937 rng(23);
      std::uniform_real_distribution<float> u(-0.1f, 1.1f);
      auto searches = [&](int points) {
        // The trees have separate stores, so addresses cannot be compared between them. Both get
        // their samples in the same order and are rebuilt without reordering, so equal places mean
        // equal samples.
        std::vector<Sample*> all[2] = {storeOrder(trees[0]), storeOrder(trees[1])};
        std::map<const void*, int> place[2];
        std::map<int, int> samplesOf;
        for (int t = 0; t < 2; ++t)
          for (std::size_t i = 0; i < all[t].size(); ++i) place[t][all[t][i]] = static_cast<int>(i);
        for (Sample* s : all[0]) ++samplesOf[s->renderId];
        for (int qi = 0; qi < points; ++qi) {
          float q[3];
          queryPoint(qi, all[0], rng, u, q);
          // An id that is known to be there, one that some layouts make common, and one that is
          // unlikely to occur.
          const int ids[] = {all[0][rng() % all[0].size()]->renderId, 7, 123456789};
          for (int id : ids)
            for (int k : {1, 15})
              for (int walk = 0; walk < 5; ++walk) {
                std::vector<KDCandidate> out[3];
                IrradianceQuery query[3];
                // Run 0 uses the paths, run 1 the other tree with summaries only, and run 2 the
                // first tree again with an undeclared id, which forces the full walk.
                IdFilter filters[3] = {{id, true}, {id, true}, {id, false}};
                for (int r = 0; r < 3; ++r) {
                  Tree& t = trees[r == 1 ? 1 : 0];
                  out[r].resize(static_cast<std::size_t>((k + 3) / 4 * 4));
                  query[r] = makeQuery(q, k, 1e18f, out[r].data());
                  IdFilter& f = filters[r];
                  if (walk < 2) {
                    t.findNearest(0, query[r], &f, walk == 0 ? nullptr : kWideBox);
                  } else if (walk == 2) {
                    t.findNearestScaled(0, query[r], &f, nullptr);
                  } else if (walk == 3) {
                    query[r].filter = &f;
                    std::copy(kUnboundedBox, kUnboundedBox + 6, query[r].box);
                    // This call needs an inner node as its start. A root leaf would leave the
                    // query empty in every run.
                    if (t.rootKind == 0) t.nearestFromNode(query[r], rootNode(t));
                  } else {
                    t.findNearestQuadrants(0, query[r], &f);
                  }
                }
                const std::string where = "id " + std::to_string(id) + " k " + std::to_string(k) + " walk " +
                                          std::to_string(walk) + " depth " + std::to_string(trees[0].depth);
                // For 20 samples of an id among 2000, 20 * 4 is within 2000, so the limit applies:
                // at most 160 samples may be asked about. An absent id has a limit of 0. Larger
                // shares and deeper trees are compared by result alone.
                const int have = samplesOf.count(id) ? samplesOf[id] : 0;
                // A leaf holds up to 8 samples.
                if (have * trees[0].idShare <= static_cast<int>(all[0].size()) &&
                    trees[0].depth <= QUtils::kd::IdPaths::kMaxDepth + 1 && trees[0].rootKind == 0)
                  EXPECT_LE(filters[0].asked, 8 * have) << where;
                for (int r = 1; r < 3; ++r) {
                  ASSERT_EQ(query[0].count, query[r].count) << where << " against " << r;
                  ASSERT_EQ(query[0].radiusSq, query[r].radiusSq) << where;
                  for (int i = 0; i < query[0].count; ++i) {
                    // Compares places in the two stores, in result order, so ties have to be
                    // settled alike in all three runs.
                    ASSERT_EQ(place[0][out[0][i].sample], place[r == 1 ? 1 : 0][out[r][i].sample]) << where;
                    ASSERT_EQ(out[0][i].distSq, out[r][i].distSq) << where;
                  }
                }
              }
        }
      };
      searches(4);
      // Insertions among searches: the paths follow the leaves they fill and split.
      auto more = makeCloud(cloud, 900, 6);
      for (int i = 0; i < 900; ++i) {
        insert(more[static_cast<std::size_t>(i)], layout.inserted(i, idRng));
        // Searches run after every 150 insertions, six times in all, so a path left wrong by a
        // leaf split is met soon after it arises.
        if (i % 150 == 149) searches(1);
      }
      // A row inserted in order deepens the tree past what the paths can hold.
      for (int i = 0; i < 1200; ++i) insert({1.2f + 1e-3f * static_cast<float>(i), 0.5f, 0.5f, 1}, layout.inserted(i, idRng));
      searches(2);
      for (Tree& t : trees) t.rebuildTree(0, 0, 0);
      // After the rebuild the tree is shallow again, so the paths have to be in use again and the
      // limit on questions applies once more.
      searches(3);
    }
}

// The paths of one id, flat or in runs, as one sorted list: what adds and removals leave, and the
// place where the paths below a node split, against a sorted vector.
TEST(KDIdPaths, MatchASortedList) {
  using QUtils::kd::IdPaths;
  std::mt19937 rng(12);
  // Paths below a few prefixes, so that many share their upper bits and some are equal.
  auto randomPath = [&rng] {
    // The top two bits choose one of four subtrees. A path holds one bit per level from the top
    // bit down, with 0 for left and 1 for right.
    const std::uint64_t prefix = static_cast<std::uint64_t>(rng() % 4) << 62;
    const int depth = 2 + static_cast<int>(rng() % 14);
    // The shift clears the top two bits, so that the prefix can be put there without mixing.
    std::uint64_t below = (static_cast<std::uint64_t>(rng()) << 32 | rng()) >> 2;
    // For depth 4 the mask keeps the top four bits. At depth 2 nothing but the prefix is left, so
    // equal paths come up often.
    below &= ~(~std::uint64_t(0) >> depth);  // zeros below the depth
    return prefix | below;
  };
  for (int ids : {1, 5}) {
    bool sawRuns = false;
    IdPaths index;
    // A small run size makes the lists pass from flat to runs within the steps of this test.
    index.setRunSize(256);
    std::map<int, std::vector<std::uint64_t>> model;
    std::uint64_t total = 0;
    for (int step = 0; step < 6000; ++step) {
      // The multiplier spreads the ids far apart, from 0 to 4000012, so they cannot serve as small
      // indexes.
      const int id = static_cast<int>(rng() % static_cast<unsigned>(ids)) * 1000003;
      std::vector<std::uint64_t>& want = model[id];
      // Mostly adds, so that lists grow past the flat size; removals of paths there and not.
      if (want.empty() || rng() % 3 != 0) {
        // About a quarter of the adds repeat a path already in the list. Several samples of one id
        // can share a leaf, so copies count separately.
        const std::uint64_t p = rng() % 4 == 0 && !want.empty() ? want[rng() % want.size()] : randomPath();
        ASSERT_TRUE(index.add(id, p));
        want.insert(std::upper_bound(want.begin(), want.end(), p), p);
        ++total;
      } else if (rng() % 5 == 0) {
        const std::uint64_t p = randomPath();
        const bool there = std::binary_search(want.begin(), want.end(), p);
        // Removing an absent path has to report false and change nothing. For a present one a
        // single copy goes, as the model erases one element.
        ASSERT_EQ(index.remove(id, p), there);
        if (there) want.erase(std::lower_bound(want.begin(), want.end(), p)), --total;
      } else {
        const std::uint64_t p = want[rng() % want.size()];
        ASSERT_TRUE(index.remove(id, p));
        want.erase(std::lower_bound(want.begin(), want.end(), p));
        --total;
      }
      ASSERT_EQ(index.total(), total);
      // The total is checked at every step, but the full comparison of all lists only at every
      // 50th, as it goes over each list many times.
      if (step % 50 != 0) continue;
      for (const auto& entry : model) {
        const std::vector<std::uint64_t>& paths = entry.second;
        const IdPaths::Ids got = index.find(entry.first);
        ASSERT_EQ(got.count, paths.size());
        if (paths.empty()) continue;
        // A list with entries has to be reachable in one form or the other; an emptied one needs
        // only its count of 0.
        ASSERT_TRUE(got.paths || got.runs);
        sawRuns = sawRuns || got.runs;
        // Every node whose prefix some path has: the split of its span.
        for (int probe = 0; probe < 20; ++probe) {
          const std::uint64_t p = paths[rng() % paths.size()];
          const int depth = static_cast<int>(rng() % 16);
          // Keeps the bits above the node's depth, so depth 3 keeps the top three. In a sorted
          // list the paths that agree in those bits stand next to each other, from lo up to hi.
          const std::uint64_t keep = depth == 0 ? 0 : ~(~std::uint64_t(0) >> depth);
          const auto lo = std::lower_bound(paths.begin(), paths.end(), p & keep);
          auto hi = lo;
          while (hi != paths.end() && (*hi & keep) == (p & keep)) ++hi;
          const std::uint64_t bit = QUtils::kd::pathBit(depth);
          // Within the span the next bit is 0 for all paths of the left child and then 1 for those
          // of the right, so one place divides them.
          const auto mid = std::partition_point(lo, hi, [bit](std::uint64_t x) { return !(x & bit); });
          const auto place = [&](auto it) { return static_cast<std::uint32_t>(it - paths.begin()); };
          const std::uint32_t split =
              got.runs ? got.runs->partition(place(lo), place(hi), bit)
                       : QUtils::kd::partitionPaths(got.paths, place(lo), place(hi), bit);
          ASSERT_EQ(split, place(mid)) << "depth " << depth;
        }
        // A walk's descent from the root along one path: each split as the sorted list's.
        QUtils::kd::IdTest test;
        // Passes on what the lookup returned in the form that a walk takes, so the descent below
        // uses the same list, flat or in runs.
        test.paths = got.paths;
        test.runs = got.runs;
        test.count = got.count;
        const QUtils::kd::PathIds way(test);
        const std::uint64_t p = paths[rng() % paths.size()];
        // The root's span is the whole list. Each step narrows it to the child that p goes to, so
        // p stays within the span all the way down.
        QUtils::kd::IdSpan span = way.root();
        for (int depth = 0; depth < 16 && span.lo < span.hi; ++depth) {
          QUtils::kd::IdSpan left, right;
          way.split(span, left, right);
          const std::uint64_t bit = QUtils::kd::pathBit(depth);
          const auto mid = std::partition_point(paths.begin() + span.lo, paths.begin() + span.hi,
                                                [bit](std::uint64_t x) { return !(x & bit); });
          ASSERT_EQ(left.hi, static_cast<std::uint32_t>(mid - paths.begin())) << "depth " << depth;
          // The children's spans have to meet: a gap would lose a path, and an overlap would count
          // one twice.
          ASSERT_EQ(right.lo, left.hi);
          span = (p & bit) ? right : left;
        }
      }
    }
    // Without this the test could pass on flat lists alone and leave the runs untried.
    EXPECT_TRUE(sawRuns);
    // Ids of more than an eighth of all paths keep only their count.
    std::vector<std::int32_t> dense;
    index.dropDense(8, 8, dense);
    for (const auto& [key, paths] : model) {
      const IdPaths::Ids got = index.find(key);
      EXPECT_EQ(got.count, paths.size());
      // The count survives while the paths go. With a single id of n paths, 8 * n <= n fails for
      // any n above 0, so its list has to be dropped.
      EXPECT_EQ(got.paths || got.runs, !paths.empty() && paths.size() * 8 <= total);
    }
  }
}

TEST(KDTreeSearch, EdgeCases) {
  KDCandidate out[64];
  float origin[3] = {0, 0, 0};

  // Empty tree: nothing; one sample: the leaf is scanned.
  Tree tree;
  IrradianceQuery q = makeQuery(origin, 5, 1e18f, out);
  tree.findNearest(0, q, nullptr, nullptr);
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(q.radiusSq, 1e18f);
  // The empty tree leaves the query usable, so the same one can be passed to the second search.
  EXPECT_EQ(tree.findNearestQuadrants(0, q, nullptr), 0);
  Sample one = makeSample({1, 0, 0, 1}, 0);
  tree.insertSample(0, &one, 0, 1);
  q = makeQuery(origin, 5, 1e18f, out);
  tree.findNearest(0, q, nullptr, nullptr);
  EXPECT_EQ(q.count, 1);
  // The radius shrinks to the one distance found, although four of the five places stay empty.
  EXPECT_EQ(q.radiusSq, 1.0f);

  // Three samples with k = 5: all of them, and the largest distance.
  Tree three;
  fill(three, {{1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 3, 1}});
  three.rebuildTree(0, 0, 0);
  q = makeQuery(origin, 5, 1e18f, out);
  three.findNearest(0, q, nullptr, nullptr);
  EXPECT_EQ(q.count, 3);
  EXPECT_EQ(q.radiusSq, 9.0f);

  // k of 0 or below: nothing found, nothing written, the radius kept.
  Tree big;
  fill(big, makeCloud(Cloud::Uniform, 500, 3));
  big.rebuildTree(0, 0, 0);
  for (int k : {0, -1, -7}) {
    // No squared distance is negative, so any entry that is written to no longer holds -5.
    KDCandidate guard[4] = {{&one, -5.0f}, {&one, -5.0f}, {&one, -5.0f}, {&one, -5.0f}};
    q = makeQuery(origin, k, 2.0f, guard);
    big.findNearest(0, q, nullptr, nullptr);
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(q.radiusSq, 2.0f);
    EXPECT_EQ(big.findNearestQuadrants(0, q, nullptr), 0);
    // The search has to return before it rounds k up. By the rounding rule -1 would become (0 + 1)
    // * 4 = 4, and the search would then write four entries.
    EXPECT_EQ(q.k, k);
    q.metricMode = 0;
    // Called directly, the node walk has to deal with such a k by itself, without the checks of
    // the public search.
    big.nearestFromNode(q, rootNode(big));
    EXPECT_EQ(q.count, 0);
    for (auto& g : guard) EXPECT_EQ(g.distSq, -5.0f);
  }

  // The box limits the walk only: every sample of a reached leaf is examined.
  Tree row;
  std::vector<Point> pts;
  // Nine points make an inner root above two leaves, so the box is tested at the root and not for
  // the leaves.
  for (int i = 0; i < 9; ++i) pts.push_back({static_cast<float>(i), 0, 0, 1});
  fill(row, pts);
  row.rebuildTree(0, 0, 0);
  float nearOrigin[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  q = makeQuery(origin, 9, 1e18f, out);
  row.findNearest(0, q, nullptr, nearOrigin);
  // The box ends at x = 0.5, yet the far leaf is scanned as well, and the point at x = 8 sets the
  // radius to 64.
  EXPECT_EQ(q.count, 9);
  EXPECT_EQ(q.radiusSq, 64.0f);

  // An inverted box skips internal nodes; a root leaf is still scanned.
  float inverted[6] = {1, 1, 1, -1, -1, -1};
  q = makeQuery(origin, 9, 1e18f, out);
  row.findNearest(0, q, nullptr, inverted);
  EXPECT_EQ(q.count, 0);
  q = makeQuery(origin, 9, 1e18f, out);
  // Three samples fit into one leaf, so the search meets no node at which it could test the box.
  three.findNearest(0, q, nullptr, inverted);
  EXPECT_EQ(q.count, 3);
}

TEST(KDTreeSearch, DamagedSamplesAndDeepTrees) {
  // NaN and infinite positions and sizes: the build ends with each sample in one leaf, searches end.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto pts = makeCloud(Cloud::Uniform, 400, 8);
  // The strides overlap: sample 14 has both a NaN x and an infinite y, so the build also meets
  // samples damaged in two coordinates.
  for (int i = 0; i < 400; i += 7) pts[i].x = nan;
  for (int i = 3; i < 400; i += 11) pts[i].y = inf;
  for (int i = 5; i < 400; i += 13) pts[i].z = -inf;
  for (int i = 1; i < 400; i += 5) pts[i].s = i % 2 ? nan : -1.0f;
  for (int bound : {0, 1, 2})
    for (int median : {0, 1}) {
      Tree tree;
      fill(tree, pts);
      tree.rebuildTree(median, bound, 1);
      expectEachSampleInOneLeaf(tree);
      std::vector<KDCandidate> out(20);
      float q[3] = {0.5f, 0.5f, 0.5f};
      IrradianceQuery query = makeQuery(q, 20, 1e18f, out.data());
      tree.findNearest(0, query, nullptr, nullptr);
      // NaN distances have no order, so no exact result is expected: the search has to end and
      // stay within its 20 places.
      EXPECT_LE(query.count, 20);
      query = makeQuery(q, 20, 1e18f, out.data());
      tree.findNearestScaled(0, query, nullptr, kWideBox);
      EXPECT_LE(query.count, 20);
      query = makeQuery(q, 20, 1e18f, out.data());
      // 20 is already a multiple of four, so the rounding of k does not go past the buffer.
      EXPECT_LE(tree.findNearestQuadrants(0, query, nullptr), 20);
      float nanQuery[3] = {nan, 0.5f, inf};
      query = makeQuery(nanQuery, 20, 1e18f, out.data());
      tree.findNearest(0, query, nullptr, nullptr);
      EXPECT_LE(query.count, 20);
    }
}

// Samples at one position are halved at every level, so the tree stays as shallow as for any
// other cloud; the build, the reorder and every search finish on a small thread stack.
void* deepTreeRun(void* arg) {
  // The thread reports through this one integer, which the test reads after the join. It becomes 1
  // if every condition holds, and does not tell which one failed.
  auto* ok = static_cast<int*>(arg);
  Tree tree;
  std::vector<Point> pts(8000, Point{0.5f, 0.5f, 0.5f, 0.25f});
  fill(tree, pts);
  tree.rebuildTree(0, 0, 1);
  // 8000 samples need ten halvings to come down to 8 or fewer per leaf, so a depth of 12 leaves
  // little room for one-sided splits.
  bool deep = tree.depth <= 12;
  std::vector<KDCandidate> out(40);
  float q[3] = {0.5f, 0.5f, 0.5f};
  IrradianceQuery query = makeQuery(q, 40, 1e18f, out.data());
  tree.findNearest(0, query, nullptr, nullptr);
  int c1 = query.count;
  query = makeQuery(q, 40, 1e18f, out.data());
  tree.findNearest(0, query, nullptr, kWideBox);
  int c2 = query.count;
  query = makeQuery(q, 40, 1e18f, out.data());
  // All samples lie at the query point, so their offsets are zero and fall into one quadrant. That
  // one holds at most 40 / 4 = 10, which is the count expected below.
  tree.findNearestQuadrants(0, query, nullptr);
  int c3 = query.count;
  query = makeQuery(q, 40, 1e18f, out.data());
  std::copy(kUnboundedBox, kUnboundedBox + 6, query.box);
  tree.nearestFromNode(query, static_cast<KDNode*>(tree.root));
  int c4 = query.count;
  struct Count : QUtils::KDCallback {
    int prepare() override { return 1; }
    // Returns a value other than 0 each time. All 8000 samples have to be reported, so the search
    // must not take such a result as a request to stop.
    int store(void*, float) override { return ++n; }
    int n = 0;
  } found;
  Tree spheres;
  fill(spheres, pts);
  // Bound type 1 makes the node boxes enclose the spheres, which the containing search needs to
  // discard nodes correctly.
  spheres.rebuildTree(0, 1, 0);
  query = makeQuery(q, 40, 1e18f, out.data());
  spheres.findContaining(static_cast<KDNode*>(spheres.root), query, &found);
  *ok = deep && c1 == 40 && c2 == 40 && c3 == 10 && c4 == 40 && found.n == 8000;
  return nullptr;
}

TEST(KDTreeSearch, IdenticalPositionsOnASmallStack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack has 128 KiB, so a recursion as deep as the number of samples would overflow it,
  // while one that follows the shallow tree fits.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  int ok = 0;
  ASSERT_EQ(pthread_create(&thread, &attr, deepTreeRun, &ok), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(ok, 1);
}

// ---- quadrant and containing-sphere searches ----

struct QuadrantModel {
  std::vector<float> dists[4];
  float radius = 0.0f;
  int count = 0;
};

// The quadrant rules applied to samples in the given order.
QuadrantModel quadrantModel(const std::vector<Sample*>& order, const IrradianceQuery& q, KDFilter* filter) {
  // Rounds up as the search does: k = 5 gives 8 and so 2 places per quadrant, while 20 stays 20
  // with 5 places.
  int k = q.k % 4 ? (q.k / 4 + 1) * 4 : q.k;
  const std::size_t cap = static_cast<std::size_t>(k / 4);
  auto basis = QUtils::kd::quadrantBasis(q.normal);
  QuadrantModel m;
  // Each quadrant narrows its own radius, starting from that of the query.
  float radius[4] = {q.radiusSq, q.radiusSq, q.radiusSq, q.radiusSq};
  for (Sample* s : order) {
    // The filter is asked before the distance is looked at, as in the quadrant search.
    if (filter && !filter->accept(s)) continue;
    float v[3];
    float d = stretchedDist(*s, q.position, q.normal, q.metricFactor, v);
    int j = QUtils::kd::quadrantOf(basis, v);
    if (!(d < radius[j])) continue;
    auto& list = m.dists[j];
    // The new distance is below the radius, which is at most the farthest one in a full list, so
    // dropping that one makes the list better.
    if (list.size() == cap) list.erase(std::max_element(list.begin(), list.end()));
    list.push_back(d);
    if (list.size() == cap) {
      float r = std::min(radius[j], *std::max_element(list.begin(), list.end()));
      radius[j] = r;
      // A full quadrant also limits the others: if its farthest squared distance is 0.01, theirs
      // drop to at most 0.05. The result thus depends on the order of the samples, so the model
      // needs the same order as the search.
      for (int o = 0; o < 4; ++o)
        if (o != j) radius[o] = std::min(radius[o], 5.0f * r);
    }
  }
  // The search reports the widest of the four radii, as any sample beyond it is outside every
  // quadrant.
  m.radius = std::max(std::max(radius[0], radius[1]), std::max(radius[2], radius[3]));
  for (auto& l : m.dists) {
    std::sort(l.begin(), l.end());
    m.count += static_cast<int>(l.size());
  }
  return m;
}

// Every leaf of the tree in the order of the k-nearest walk, nothing pruned.
void walkOrder(void* node, int kind, const float* q, std::vector<Sample*>& out) {
  if (kind == 2) {
    auto* leaf = static_cast<Leaf*>(node);
    out.insert(out.end(), leaf->samples, leaf->samples + leaf->count);
    return;
  }
  auto* n = static_cast<KDNode*>(node);
  // The near side comes first. A query exactly on the split goes right, and the model has to
  // follow the same rule to get the same order.
  bool left = n->split > q[n->flags & 3];
  int lk = (n->flags & 0x80) ? 2 : 0, rk = (n->flags & 0x40) ? 2 : 0;
  walkOrder(left ? n->left : n->right, left ? lk : rk, q, out);
  walkOrder(left ? n->right : n->left, left ? rk : lk, q, out);
}

TEST(KDTreeQuadrants, MatchModel) {
  std::mt19937 rng(23);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  int cases = 0;
  for (Cloud cloud : {Cloud::Uniform, Cloud::Planes, Cloud::Duplicates})
    for (int size : {6, 3000})
      for (int k : {1, 5, 15, 20, 40})
        for (int small : {0, 1})
          for (int filtered : {0, 1}) {
            float q[3] = {u(rng), u(rng), u(rng)}, n[3] = {gauss(rng), gauss(rng), gauss(rng)};
            float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (float& c : n) c /= len;
            // Cycles through 0, 0.75 and 1.5, so the plain metric and two stretched ones are
            // covered.
            const float m = (cases % 3) * 0.75f;
            // Points near a quadrant plane of the query could land on either side of it.
            auto basis = QUtils::kd::quadrantBasis(n);
            std::vector<Point> pts;
            for (const Point& p : makeCloud(cloud, size, 31 + cases)) {
              float d[3] = {p.x - q[0], p.y - q[1], p.z - q[2]};
              if (std::fabs(QUtils::kd::dot(basis.u, d)) > 1e-5 && std::fabs(QUtils::kd::dot(basis.w, d)) > 1e-5)
                pts.push_back(p);
            }
            Tree tree;
            fill(tree, pts);
            tree.rebuildTree(0, 0, 0);
            SCOPED_TRACE(std::string(cloudName(cloud)) + " n=" + std::to_string(size) + " k=" + std::to_string(k) +
                         " small=" + std::to_string(small) + " filter=" + std::to_string(filtered));
            std::vector<KDCandidate> out(40);
            IrradianceQuery query = makeQuery(q, k, small ? 0.01f : 1e18f, out.data());
            std::copy(n, n + 3, query.normal);
            query.metricFactor = m;
            std::vector<Sample*> order;
            walkOrder(tree.root, tree.rootKind, q, order);
            // Separate filters keep the questions of the model out of the count that is checked
            // for the search.
            HalfFilter modelFilter, filter;
            modelFilter.rejectOdd = filter.rejectOdd = filtered;
            // Runs before the search, which overwrites the query's radius and k; afterwards the
            // model would start from the narrowed radius.
            QuadrantModel want = quadrantModel(order, query, &modelFilter);

            int found = tree.findNearestQuadrants(0, query, &filter);
            EXPECT_EQ(query.k, k % 4 ? (k / 4 + 1) * 4 : k);
            ASSERT_EQ(found, want.count);
            ASSERT_EQ(query.count, want.count);
            EXPECT_EQ(query.radiusSq, want.radius);
            // Quadrant blocks in order 0, 1, 2, 3, each with the model's distances.
            std::vector<float> got[4];
            int last = 0;
            for (int i = 0; i < query.count; ++i) {
              float v[3];
              auto* s = static_cast<Sample*>(query.candidates[i].sample);
              float d = stretchedDist(*s, q, n, m, v);
              int j = QUtils::kd::quadrantOf(basis, v);
              // The used places of the four quadrants are joined without gaps, so the quadrant
              // number may stay or rise along the list but not fall.
              ASSERT_GE(j, last);
              last = j;
              EXPECT_EQ(d, query.candidates[i].distSq);
              got[j].push_back(d);
            }
            for (int j = 0; j < 4; ++j) {
              std::sort(got[j].begin(), got[j].end());
              EXPECT_EQ(got[j], want.dists[j]) << "quadrant " << j;
            }
            // The filter hears of every sample the search scans, inside the radius or not.
            if (size <= 8) EXPECT_EQ(filter.asked, static_cast<int>(pts.size()));
            EXPECT_GE(filter.asked, query.count);
            ++cases;
          }
}

// A zero or NaN normal gives no proper directions for the quadrants. The test fixes no result, but
// asks that two equal searches agree and stay within the buffer.
TEST(KDTreeQuadrants, DegenerateNormals) {
  Tree tree;
  fill(tree, makeCloud(Cloud::Uniform, 500, 4));
  tree.rebuildTree(0, 0, 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto normal : {std::vector<float>{0, 0, 0}, std::vector<float>{nan, 0, 1}}) {
    std::vector<KDCandidate> a(16), b(16);
    float q[3] = {0.5f, 0.5f, 0.5f};
    IrradianceQuery qa = makeQuery(q, 16, 1e18f, a.data()), qb = qa;
    // The copied query still points at the first buffer. Without a buffer of its own, the second
    // search would overwrite the results it is compared with.
    qb.candidates = b.data();
    std::copy(normal.begin(), normal.end(), qa.normal);
    std::copy(normal.begin(), normal.end(), qb.normal);
    tree.findNearestQuadrants(0, qa, nullptr);
    tree.findNearestQuadrants(0, qb, nullptr);
    ASSERT_EQ(qa.count, qb.count);
    EXPECT_LE(qa.count, 16);
    for (int i = 0; i < qa.count; ++i) EXPECT_EQ(a[i].sample, b[i].sample);
  }
}

class Collect : public QUtils::KDCallback {
 public:
  int prepare() override { return 1; }
  int store(void* s, float d) override {
    // Keeps the distance with the sample, so the comparison covers both what was reported and the
    // value passed along.
    found[static_cast<Sample*>(s)] = d;
    return 0;
  }
  std::map<Sample*, float> found;
};

// The lookup's handling of the root around the containing-sphere search.
void containing(Tree& tree, IrradianceQuery& q, QUtils::KDCallback* cb) {
  if (!tree.root) return;
  if (tree.rootKind == 2) {
    tree.findContainingInLeaf(static_cast<Leaf*>(tree.root), q, cb);
    return;
  }
  KDNode* n = rootNode(tree);
  // The search below a node starts from that node, so the root's own box has to be tested here
  // before its children are visited.
  if (!QUtils::kd::contains(n->boxMin, n->boxMax, q.position)) return;
  if (n->flags & 0x80)
    tree.findContainingInLeaf(leftLeaf(n), q, cb);
  else
    tree.findContaining(static_cast<KDNode*>(n->left), q, cb);
  if (n->flags & 0x40)
    tree.findContainingInLeaf(rightLeaf(n), q, cb);
  else
    tree.findContaining(static_cast<KDNode*>(n->right), q, cb);
}

TEST(KDTreeContaining, ReportsExactlyTheContainingSpheres) {
  std::mt19937 rng(41);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (Cloud cloud : {Cloud::Uniform, Cloud::Planes, Cloud::Duplicates}) {
    auto pts = makeCloud(cloud, 3000, 43);
    // Squared radii of up to 0.002 reach about 0.045, and the product of two random numbers makes
    // small spheres common, so a query lies in few of them.
    for (Point& p : pts) p.s = 0.002f * u(rng) * u(rng);
    Tree tree;
    fill(tree, pts);
    tree.rebuildTree(0, 1, 0);
    auto all = storeOrder(tree);
    for (int qi = 0; qi < 60; ++qi) {
      float q[3] = {u(rng), u(rng), u(rng)}, n[3] = {gauss(rng), gauss(rng), gauss(rng)};
      float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (float& c : n) c /= len;
      const float m = (qi % 3) * 1.0f;
      // Puts some queries exactly on a sample's centre, where the distance is 0.
      if (qi % 4 == 1) std::copy(all[static_cast<std::size_t>(qi)]->position, all[static_cast<std::size_t>(qi)]->position + 3, q);
      // Matches go to the callback, so no result count is asked for and no candidate buffer is
      // needed.
      IrradianceQuery query = makeQuery(q, 0, 1e18f, nullptr);
      std::copy(n, n + 3, query.normal);
      query.metricFactor = m;
      Collect got;
      containing(tree, query, &got);
      std::map<Sample*, float> want;
      for (Sample* s : all) {
        float v[3];
        float d = stretchedDist(*s, q, n, m, v);
        // Strict, as in the search: a query on the surface of a sphere is outside it.
        if (s->radiusSq > d) want[s] = d;
      }
      ASSERT_EQ(got.found, want) << cloudName(cloud) << " query " << qi;
    }
  }

  // A query on a node box face is inside: spheres of radius 1 from x = 5 on reach down to 4
  // exactly, and the metric along x (m = -1, n = x) puts every centre at distance 0. The left
  // half (x up to the mean 14.5) lies in nodes with that face; the right node starts at 14.
  std::vector<Point> row;
  for (int i = 0; i < 20; ++i) row.push_back({5.0f + i, 0, 0, 1});
  Tree tree;
  fill(tree, row);
  tree.rebuildTree(0, 1, 0);
  ASSERT_EQ(tree.rootKind, 0);
  ASSERT_EQ(rootNode(tree)->boxMin[0], 4.0f);
  // The left child has to be an inner node, so that its own box test also meets the query on its
  // face.
  ASSERT_EQ(rootNode(tree)->flags & 0x80, 0u);  // the face is also that of the left node
  float q[3] = {4, 0, 0};
  IrradianceQuery query = makeQuery(q, 0, 1e18f, nullptr);
  query.normal[0] = 1;
  query.normal[2] = 0;
  query.metricFactor = -1.0f;
  Collect got;
  containing(tree, query, &got);
  // The centres from x = 5 to 14 are ten. Those from 15 on also have distance 0, but their node's
  // box starts at 14 and excludes the query at 4.
  EXPECT_EQ(got.found.size(), 10u);
  for (auto& [sample, d] : got.found) EXPECT_LT(sample->position[0], 14.5f);

  // s equal to the distance is not inside; larger is, however far.
  Tree pair;
  // The squared distances from the origin are 1, 9 and 4 against squared radii of 1, 9.5 and 1.
  // The first is equal and the third too far, so the second alone contains the origin.
  fill(pair, {{1, 0, 0, 1}, {3, 0, 0, 9.5f}, {0, 2, 0, 1}});
  pair.rebuildTree(0, 1, 0);
  float origin[3] = {0, 0, 0};
  query = makeQuery(origin, 0, 1e18f, nullptr);
  // A factor of 0 leaves the plain squared distance, so the normal has no influence here.
  query.metricFactor = 0;
  Collect two;
  containing(pair, query, &two);
  ASSERT_EQ(two.found.size(), 1u);
  EXPECT_EQ(two.found.begin()->first->renderId, 1);
}

}  // namespace
