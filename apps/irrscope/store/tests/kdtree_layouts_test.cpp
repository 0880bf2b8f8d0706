// Searches kept to one group or render id over layouts that make a careless tree slow: a dense
// group away from its queries, groups of about an eighth of the samples, stripes, insertions in
// coordinate order, huge spreads, one position, many merges in sequence. Every answer is checked
// against a brute-force nearest of the same id, and the nodes a search visits against c log n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kdfixtures.h"
#include "store/kdtree.h"
#include "store/lightmap.h"

namespace {

using QUtils::KDNode;
using QUtils::LightMapSample;
using LightTree = QUtils::KDTree<LightMapSample>;

float maxNorm(const float* a, const float* b) {
  return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
}

struct Found {
  const LightMapSample* best = nullptr;
  float distance = 0.0f;
  int visits = 0;  // nodes entered and leaves scanned
};

// The nearest sample of the group in the max norm, walked as the light-cache merge walks.
Found nearestOfGroup(LightTree& tree, const float* p, std::int32_t group) {
  Found f;
  float r = 1e18f;
  auto examine = [&](QUtils::KDLeaf<LightMapSample>* leaf) {
    ++f.visits;
    for (int i = 0; i < leaf->count; ++i) {
      LightMapSample* c = leaf->samples[i];
      const float d = maxNorm(p, c->position);
      if (d <= r && c->groupId == group) {
        f.best = c;
        r = d;
      }
    }
  };
  if (!tree.root) return f;
  if (tree.rootKind == QUtils::kd::kLeafKind) {
    examine(static_cast<QUtils::KDLeaf<LightMapSample>*>(tree.root));
  } else {
    const QUtils::kd::IdTest ids = tree.idTestFor(group);
    if (!ids.none)
      QUtils::kd::withIds(ids, [&](const auto& way) {
        tree.nearFirstWalk(
            way,
            [&](const KDNode* node) {
              ++f.visits;
              for (int a = 0; a < 3; ++a)
                if (p[a] + r < node->boxMin[a] || p[a] - r > node->boxMax[a]) return true;
              return false;
            },
            [&](const KDNode* node) { return !(p[node->flags & 3] <= node->split); }, examine,
            [&] { return f.best && r == 0.0f; });
      });
  }
  f.distance = r;
  return f;
}

LightMapSample lightSample(float x, float y, float z, std::int32_t group) {
  LightMapSample s{};
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  s.normal[2] = s.direction[2] = 1.0f;
  s.size = 1.0f;
  s.groupId = group;
  return s;
}

// Stored samples, then batches merged one after another: each merged sample is either searched
// for (nearest of its group) or inserted, as the merge does, with the store's own rebuilds.
struct Layout {
  const char* name;
  int stored;
  std::function<LightMapSample(int, std::mt19937&)> store;
  int batches;
  int perBatch;
  std::function<LightMapSample(int, int, std::mt19937&)> merge;
  bool insertAll = false;  // every merged sample goes in, found or not
  double visitsPerLog = 12.0;  // the mean nodes a search may visit, over log2 n
};

constexpr int kStored = 6000;

std::vector<Layout> layouts() {
  auto uniform = [](std::mt19937& rng) { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); };
  auto mixed = [uniform](std::int32_t dense, int denseCount, float spread) {
    return [=](int i, std::mt19937& rng) {
      // The first denseCount samples: the dense group in a corner of side 0.05; the others of 63
      // groups around it in number (so that the groups' range passes nothing by).
      if (i < denseCount) return lightSample(0.05f * uniform(rng), 0.05f * uniform(rng), 0.05f * uniform(rng), dense);
      const std::int32_t other = static_cast<std::int32_t>(rng() % 63);
      return lightSample(spread * uniform(rng), spread * uniform(rng), spread * uniform(rng),
                         other >= dense ? other + 1 : other);
    };
  };
  auto elsewhere = [uniform](std::int32_t group) {
    return [=](int, int, std::mt19937& rng) { return lightSample(uniform(rng), uniform(rng), uniform(rng), group); };
  };
  std::vector<Layout> all;
  for (int off : {-1, 0, 1}) {
    const int dense = kStored / 8 + off;
    all.push_back({off < 0 ? "dense corner, an eighth - 1" : off == 0 ? "dense corner, an eighth" : "dense corner, an eighth + 1",
                   kStored, mixed(32, dense, 1.0f), 1, 1500, elsewhere(32)});
  }
  all.push_back({"three dense groups in stripes", kStored,
                 [uniform](int i, std::mt19937& rng) {
                   const int stripe = i % 8;
                   const float x = (static_cast<float>(stripe) + uniform(rng)) / 8.0f;
                   const int other = static_cast<int>(rng() % 61);
                   return lightSample(x, uniform(rng), uniform(rng), stripe < 3 ? 20 + stripe : other < 20 ? other : other + 3);
                 },
                 1, 1500,
                 [uniform](int i, int, std::mt19937& rng) { return lightSample(uniform(rng), uniform(rng), uniform(rng), 20 + i % 3); }});
  // Fresh groups inserted in x order into a small region: nothing folds, the region grows deep.
  all.push_back({"sorted insertion into a small region", kStored, mixed(0, 0, 1.0f), 1, 4000,
                 [](int i, int, std::mt19937&) {
                   return lightSample(0.5f + 1e-5f * static_cast<float>(i), 0.5f, 0.5f, 1000 + i);
                 },
                 true});
  all.push_back({"sorted insertion of one group", kStored, mixed(0, 0, 1.0f), 1, 4000,
                 [](int i, int, std::mt19937&) {
                   return lightSample(0.25f + 1e-4f * static_cast<float>(i), 0.25f, 0.5f, 1000 + (i & 1));
                 },
                 true});
  for (float scale : {1e30f, 1e-30f, 3e38f}) {
    all.push_back({scale == 1e30f ? "coordinates of 1e30 beside 1e-30" : scale == 1e-30f ? "coordinates of 1e-30" : "coordinates of +-3e38",
                   kStored,
                   [uniform, scale](int i, std::mt19937& rng) {
                     const float s = scale == 1e30f ? (i % 2 ? 1e30f : 1e-30f) : scale;
                     return lightSample(s * (2.0f * uniform(rng) - 1.0f), s * (2.0f * uniform(rng) - 1.0f),
                                        s * (2.0f * uniform(rng) - 1.0f), static_cast<std::int32_t>(rng() % 4));
                   },
                   1, 1500,
                   [uniform, scale](int i, int, std::mt19937& rng) {
                     const float s = scale == 1e30f ? (i % 2 ? 1e30f : 1e-30f) : scale;
                     return lightSample(s * (2.0f * uniform(rng) - 1.0f), s * (2.0f * uniform(rng) - 1.0f),
                                        s * (2.0f * uniform(rng) - 1.0f), static_cast<std::int32_t>(rng() % 4));
                   },
                   false,
                   // Boxes of far samples as tight as those of near ones: as few visits as on a plane.
                   3.5});
  }
  all.push_back({"one position", 3000, [](int i, std::mt19937&) { return lightSample(1, 2, 3, i % 5); }, 1, 600,
                 [](int i, int, std::mt19937&) { return lightSample(1, 2, 3, 5 + i % 3); }});
  all.push_back({"many files in sequence", 2000, mixed(32, 300, 1.0f), 6, 700,
                 [uniform](int i, int batch, std::mt19937& rng) {
                   // Each file a group of its own in a slab of its own, and some of the dense group.
                   const float x = (static_cast<float>(batch) + uniform(rng)) / 6.0f;
                   return lightSample(x, uniform(rng), uniform(rng), i % 4 ? 100 + batch : 32);
                 },
                 true});
  return all;
}

// The restricted walk's answer against the brute force over the same samples; the visits of the
// walk against c log n.
bool check(LightTree& tree, const std::vector<LightMapSample*>& all, const float* p, std::int32_t group,
           const std::string& where, long long& visits, int& searches, int& worst) {
  const Found f = nearestOfGroup(tree, p, group);
  float best = 1e18f;
  bool any = false;
  for (const LightMapSample* s : all) {
    if (s->groupId != group) continue;
    const float d = maxNorm(p, s->position);
    if (d <= best) {
      best = d;
      any = true;
    }
  }
  EXPECT_EQ(f.best != nullptr, any) << where;
  if (any && f.best) {
    EXPECT_EQ(f.best->groupId, group) << where;
    EXPECT_EQ(maxNorm(p, f.best->position), best) << where;
  }
  visits += f.visits;
  ++searches;
  worst = std::max(worst, f.visits);
  return f.best != nullptr;
}

TEST(KDTreeLayouts, RestrictedSearchesMatchBruteForceInFewNodes) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    LightTree tree;
    std::mt19937 rng(7);
    for (int i = 0; i < layout.stored; ++i) *tree.samples.newElement() = layout.store(i, rng);
    tree.rebuildTree(0, 0, 0);
    std::vector<LightMapSample*> all;
    for (auto* b = tree.samples.firstBlock; b; b = b->next)
      for (int i = 0; i < b->used; ++i) all.push_back(&b->elements[i]);
    long long visits = 0;
    int searches = 0, worst = 0;
    for (int batch = 0; batch < layout.batches; ++batch)
      for (int i = 0; i < layout.perBatch; ++i) {
        LightMapSample n = layout.merge(i, batch, rng);
        const std::string where = std::string(layout.name) + ", batch " + std::to_string(batch) + ", sample " +
                                  std::to_string(i);
        // Every fourth merged sample is compared with the brute force, the others only searched.
        bool found;
        if (i % 4 == 0) {
          found = check(tree, all, n.position, n.groupId, where, visits, searches, worst);
          if (HasFailure()) return;
        } else {
          const Found f = nearestOfGroup(tree, n.position, n.groupId);
          visits += f.visits;
          ++searches;
          worst = std::max(worst, f.visits);
          found = f.best != nullptr;
        }
        // A sample that finds one of its group folds into it, as in the merge; the others go in.
        if (!found || layout.insertAll) all.push_back(tree.insertSample(0, &n, 0, 1));
      }
    const double n = static_cast<double>(tree.count());
    const double logn = std::log2(n);
    // Depth: bounded by twice the log and some, whatever the order of the insertions.
    EXPECT_LE(tree.depth, static_cast<int>(2.0 * logn + 6.0)) << "samples " << n;
    // A walk that keeps to its group passes by the rest; a whole-tree walk enters n/8 nodes and
    // more.
    const double mean = static_cast<double>(visits) / searches;
    EXPECT_LE(mean, layout.visitsPerLog * logn) << "samples " << n << ", worst " << worst;
  }
}

// A map's k-nearest search for a render id: fresh ids inserted in x order into a small region of
// a larger map, each searched before its insertion as the incremental add does.
TEST(KDTreeLayouts, SortedInsertionKeepsRenderIdSearchesShallow) {
  using kdtest::Sample;
  kdtest::Tree tree;
  auto pts = kdtest::makeCloud(kdtest::Cloud::Uniform, 8000, 3);
  int id = 0;
  for (const kdtest::Point& p : pts) *tree.samples.newElement() = kdtest::makeSample(p, id++ % 64);
  tree.rebuildTree(0, 0, 0);
  struct IdOnly : QUtils::KDFilter {
    bool accept(void* s) override { return ++asked, static_cast<Sample*>(s)->renderId == id; }
    bool requiredId(int& out) override { return out = id, true; }
    int id = 0;
    long long asked = 0;
  } filter;
  std::vector<Sample*> all = kdtest::storeOrder(tree);
  for (int i = 0; i < 3000; ++i) {
    const kdtest::Point p{0.5f + 1e-5f * static_cast<float>(i), 0.5f, 0.5f, 1.0f};
    filter.id = i % 3 ? 100000 + i : 100000 + i - 1;  // some ids meet their predecessor
    QUtils::KDCandidate out[4];
    QUtils::IrradianceQuery q = kdtest::makeQuery(&p.x, 1, 1e18f, out);
    tree.findNearest(0, q, &filter, nullptr);
    float best = 1e18f;
    for (const Sample* s : all)
      if (s->renderId == filter.id) best = std::min(best, kdtest::plainDist(*s, &p.x));
    ASSERT_EQ(q.count, best < 1e18f ? 1 : 0) << "insertion " << i;
    if (q.count) {
      ASSERT_EQ(out[0].distSq, best) << "insertion " << i;
    }
    Sample s = kdtest::makeSample(p, 100000 + i);
    all.push_back(tree.insertSample(0, &s, 0, 1));
  }
  EXPECT_LE(tree.depth, static_cast<int>(2.0 * std::log2(static_cast<double>(tree.count())) + 6.0));
  // Samples offered to the filter: those of the id's leaves alone, a few per search.
  EXPECT_LE(filter.asked, 3000 * 8 * 4);
}

}  // namespace
