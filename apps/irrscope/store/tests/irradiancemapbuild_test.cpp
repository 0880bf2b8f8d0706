/*
 * Checks what building an irradiance map derives from its samples: a bounding box per render id,
 * and a new radius per sample in search modes 2 and 3. Each test sets the header first, because
 * the build reads the search mode and render id setting from it, then appends samples, builds, and
 * reads the results back through samplesOf. Expected radii come from brute force over the same
 * samples, with nanoflann as a second opinion. The last two tests go on to run lookups on the
 * rebuilt map, so they also cover how those radii are used.
 */
#include <gtest/gtest.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>

#include "lookupfixtures.h"

namespace {

using namespace lookupfix;

TEST(IrradianceMapBuild, RenderIdBoxes) {
  auto map = newMap();
  map->header.renderIds = 1;
  addAll(*map, {sampleAt(1, 2, 3, 0.5f, 0), sampleAt(-1, 0, 4, 0.5f, -1), sampleAt(2, 2, 2, 0.5f, 0)});
  EXPECT_EQ(map->firstRenderId, 0);
  EXPECT_EQ(map->endRenderId, 1);
  // A box is the minimum x, y, z followed by the maximum. Samples (1, 2, 3) and (2, 2, 2) give 1,
  // 2, 2 and 2, 2, 3; had the sample of id -1 been counted, the minimum x would be -1 and the
  // maximum z 4.
  const float one[6] = {1, 2, 2, 2, 2, 3};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(map->renderIdBoxes[i], one[i]) << i;

  auto wide = newMap();
  wide->header.renderIds = 1;
  // The sample of id 0 neither pulls the first id down from 3 nor enters a box.
  addAll(*wide, {sampleAt(1, 1, 1, 0.5f, 3), sampleAt(2, 2, 2, 0.5f, 7), sampleAt(9, 9, 9, 0.5f, 0)});
  EXPECT_EQ(wide->firstRenderId, 3);
  EXPECT_EQ(wide->endRenderId, 8);
  EXPECT_EQ(wide->renderIdBoxes[0], 1.0f);
  // Ids inside the range but without samples hold an inverted box, minimum above maximum. The box
  // of an id starts at 6 * (id - firstRenderId).
  for (int id = 4; id <= 6; ++id) {
    EXPECT_EQ(wide->renderIdBoxes[6 * (id - 3)], 1e20f);
    EXPECT_EQ(wide->renderIdBoxes[6 * (id - 3) + 3], -1e20f);
  }
  EXPECT_EQ(wide->renderIdBoxes[6 * 4 + 5], 2.0f);

  // Over the cap, or over eight boxes a sample past 4096: only the ids present get a box, and a
  // search sees the same boxes as with one per id. INT_MAX alone: one box past which the end does
  // not wrap.
  auto expectBox = [](const float* box, std::initializer_list<float> want, const char* what) {
    // A failed assertion returns from this lambda only; the test itself carries on.
    ASSERT_NE(box, nullptr) << what;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), box)) << what;
  };
  for (int last : {1 << 22, INT_MAX}) {
    auto sparse = newMap();
    sparse->header.renderIds = 2;
    addAll(*sparse, {sampleAt(0, 0, 0, 0.5f, 1), sampleAt(1, 0, 0, 0.5f, last), sampleAt(3, 2, 1, 0.5f, last),
                     sampleAt(5, 5, 5, 0.5f, 0)});
    // The flat array is absent here, so callers have to go through renderIdBox. It still gives an
    // inverted box for an unused id within the range, and null for an id outside it.
    EXPECT_EQ(sparse->renderIdBoxes, nullptr);
    EXPECT_EQ(sparse->firstRenderId, 1);
    EXPECT_EQ(sparse->endRenderId, std::int64_t{last} + 1);
    expectBox(sparse->renderIdBox(1), {0, 0, 0, 0, 0, 0}, "first");
    expectBox(sparse->renderIdBox(last), {1, 0, 0, 3, 2, 1}, "last");
    expectBox(sparse->renderIdBox(4097), {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f}, "between");
    EXPECT_EQ(sparse->renderIdBox(0), nullptr);
    sparse->clear();
    EXPECT_EQ(sparse->renderIdBox(1), nullptr);
  }
  auto few = newMap();
  few->header.renderIds = 2;
  addAll(*few, {sampleAt(0, 0, 0, 0.5f, 1), sampleAt(1, 0, 0, 0.5f, 4096)});
  // Ids 1 to 4096 need exactly 4096 boxes, which is still allowed for just two samples, so the
  // flat array stays.
  ASSERT_NE(few->renderIdBoxes, nullptr);
  EXPECT_EQ(few->renderIdBox(4096), few->renderIdBoxes + 6 * 4095);
  auto top = newMap();
  top->header.renderIds = 2;
  // What counts is the span of ids, not their size: a single id needs one box, even at INT_MAX.
  // The end is one past it and only fits in 64 bits.
  addAll(*top, {sampleAt(0, 0, 0, 0.5f, INT_MAX), sampleAt(1, 0, 0, 0.5f, INT_MAX)});
  ASSERT_NE(top->renderIdBoxes, nullptr);
  EXPECT_EQ(top->firstRenderId, INT_MAX);
  EXPECT_EQ(top->endRenderId, std::int64_t{INT_MAX} + 1);
  EXPECT_EQ(top->renderIdBoxes[3], 1.0f);

  auto none = newMap();
  // Without render ids the build reduces them to two values: 5 becomes 0, and any negative id
  // becomes -1.
  addAll(*none, {sampleAt(0, 0, 0, 0.5f, 5), sampleAt(1, 0, 0, 0.5f, -7), sampleAt(2, 0, 0, 0.5f, -1)});
  auto all = samplesOf(*none);
  EXPECT_EQ(all[0].renderId, 0);
  EXPECT_EQ(all[1].renderId, -1);
  EXPECT_EQ(all[2].renderId, -1);
  EXPECT_EQ(none->renderIdBoxes, nullptr);
}

// A thin slab of samples with mixed render ids (every third has id 1, the rest 0) and levels. The
// radius 0.125 is exact in a float, so a test can tell by plain equality whether the build touched
// it.
std::vector<IrradSample> cloud(int n, int seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<IrradSample> out;
  for (int i = 0; i < n; ++i) {
    IrradSample s = sampleAt(u(rng), u(rng), 0.02f * u(rng), 0.2f + 0.7f * u(rng), static_cast<int>(i % 3 == 0));
    s.flags = static_cast<std::uint32_t>(i % 4);  // levels 0 to 3
    s.radiusSq = 0.125f;
    out.push_back(s);
  }
  return out;
}

TEST(IrradianceMapBuild, RadiusKeptUnlessModeTwoOrThree) {
  for (int mode : {0, 1, 2, 3, 4}) {
    for (int flags : {0, 0x7fff}) {
      auto map = newMap();
      map->header.searchMode = mode;
      for (auto& s : cloud(50, 1)) map->tree.appendSample(0, s);
      map->build(flags);
      const bool changes = flags == 0x7fff && (mode == 2 || mode == 3);
      int kept = 0;
      for (auto& s : samplesOf(*map)) kept += s.radiusSq == 0.125f;
      // Where the build changes radii, one changed sample out of the 50 is enough to pass; where
      // it must not, all 50 have to be intact.
      EXPECT_EQ(kept == 50, !changes) << mode << " " << flags;
    }
  }
  for (int mode : {2, 3}) {
    auto single = newMap();
    single->header.searchMode = mode;
    single->tree.appendSample(0, sampleAt(0, 0, 0));
    single->build(0x7fff);
    // A lone sample has no other to measure a distance to, and ends with radius 0 in both modes.
    EXPECT_EQ(samplesOf(*single)[0].radiusSq, 0.0f);
  }
}

TEST(IrradianceMapBuild, ModeTwoCountsItselfAndUsesInterpSamples) {
  auto map = newMap();
  map->header.searchMode = 2;
  map->header.interpSamples = 20;
  map->header.calcPassInterpSamples = 15;  // 4 per quadrant: with 3 samples none fills
  addAll(*map, {sampleAt(0, 0, 0), sampleAt(1, 0, 0), sampleAt(0, 1, 0)});
  map->build(0x7fff);
  for (auto& s : samplesOf(*map)) {
    // The lower bound divides by 3, the number of samples including the one being measured: 20 *
    // 1e18 / 3 is about 6.7e18. Using calcPassInterpSamples there would give 15 * 1e18 / 3 = 5e18
    // and fail. The factors 0.999 and 1.001 allow for rounding.
    EXPECT_GE(s.radiusSq, 20.0f * 1e18f / 3.0f * 0.999f);
    EXPECT_LE(s.radiusSq, 20.0f * 1e18f * 1.001f);
  }
}

// Presents a sample vector to nanoflann without copying it, so the vector must outlive the index
// and stay unchanged. Returning false from kdtree_get_bbox makes nanoflann work out the bounds
// itself.
struct Cloud {
  std::vector<IrradSample>* pts;
  std::size_t kdtree_get_point_count() const { return pts->size(); }
  float kdtree_get_pt(std::size_t i, std::size_t d) const { return (*pts)[i].position[d]; }
  template <class B>
  bool kdtree_get_bbox(B&) const {
    return false;
  }
};

TEST(IrradianceMapBuild, ModeThreeMatchesBruteForceAndNanoflann) {
  auto map = newMap();
  map->header.searchMode = 3;
  map->header.calcPassInterpSamples = 15;
  map->header.renderIds = 2;
  // Kept apart from the map, whose radii the build overwrites; index i means the same sample here
  // and in the output.
  std::vector<IrradSample> pts = cloud(400, 2);
  for (auto& s : pts) map->tree.appendSample(0, s);
  map->build(0x7fff);
  auto out = samplesOf(*map);

  // nanoflann over the samples of render id 0 and level 0 (which see only each other).
  std::vector<IrradSample> level0;
  for (auto& s : pts)
    if (s.renderId == 0 && s.level() == 0) level0.push_back(s);
  Cloud c{&level0};
  using Peer = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3>;
  Peer peer(3, c, nanoflann::KDTreeSingleIndexAdaptorParams(8));
  peer.buildIndex();

  for (std::size_t i = 0; i < pts.size(); ++i) {
    const IrradSample& x = pts[i];
    std::vector<float> d;
    for (auto& s : pts) {
      // A sample sees those of its own render id at its own level or below. It also sees itself,
      // at distance 0, which uses up one of the 15 places.
      if (s.level() > x.level() || s.renderId != x.renderId) continue;
      float dd = 0;
      for (int a = 0; a < 3; ++a) dd += (s.position[a] - x.position[a]) * (s.position[a] - x.position[a]);
      d.push_back(dd);
    }
    std::sort(d.begin(), d.end());
    const std::size_t k = std::min<std::size_t>(15, d.size());
    // Despite its name, the field holds the root of the k-th smallest squared distance over k:
    // with k = 15 and a squared distance of 0.0015 it is 0.01.
    const float want = std::sqrt(d[k - 1] / static_cast<float>(k));
    EXPECT_NEAR(out[i].radiusSq, want, 1e-6f * want) << i;
    if (x.renderId == 0 && x.level() == 0) {
      unsigned idx[15];
      float dist[15];
      // Of the 100 samples at level 0, 34 have render id 1, which leaves 66, enough to fill all 15
      // places.
      const std::size_t got = peer.knnSearch(x.position, 15, idx, dist);
      ASSERT_EQ(got, 15u);
      EXPECT_NEAR(out[i].radiusSq, std::sqrt(dist[14] / 15.0f), 1e-6f * want) << i;
    }
  }

  // Afterwards a one-neighbour scaled lookup returns the brute-force nearest in the scaled metric.
  map->header.interpSamples = 1;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int t = 0; t < 20; ++t) {
    const float p[3] = {u(rng), u(rng), 0.01f};
    const IrradSample* best = nullptr;
    float bestD = 0;
    for (auto& s : out) {
      if (s.renderId != 0 || s.level() != 0) continue;
      float dd = 0;
      for (int a = 0; a < 3; ++a) dd += (s.position[a] - p[a]) * (s.position[a] - p[a]);
      // Dividing by the radius lets a wide sample win over a closer one: 0.04 / 0.4 = 0.1 beats
      // 0.03 / 0.2 = 0.15.
      dd /= s.radiusSq;
      if (!best || dd < bestD) {
        best = &s;
        bestD = dd;
      }
    }
    Lookup l(p[0], p[1], p[2], 2);
    float col[3], want[3];
    l.run(*map, col);
    QUtils::decodeColor(best->color, want);
    // With a single neighbour there is nothing to blend, so the colour has to match exactly.
    EXPECT_EQ(col[0], want[0]) << t;
  }
}

TEST(IrradianceMapBuild, ModeTwoLookupsFindBruteForceSpheres) {
  auto map = newMap();
  map->header.searchMode = 2;
  map->header.interpSamples = 4;
  map->header.calcPassInterpSamples = 8;
  std::vector<IrradSample> pts = cloud(300, 3);
  for (auto& s : pts) {
    // One render id and one level make every sample visible to the lookup, so the brute-force loop
    // needs no filter.
    s.renderId = 0;
    s.flags = 0;
    map->tree.appendSample(0, s);
  }
  map->build(0x7fff);
  auto out = samplesOf(*map);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int t = 0; t < 30; ++t) {
    const float p[3] = {u(rng), u(rng), 0.01f};
    int inside = 0;
    for (auto& s : out) {
      float dd = 0;
      for (int a = 0; a < 3; ++a) dd += (s.position[a] - p[a]) * (s.position[a] - p[a]);
      // The stretched metric adds n (n.d) to d: the normal part counts twice over.
      const float dz = s.position[2] - p[2];
      // Doubling dz makes its square 4 dz², of which the loop has already added one. This assumes
      // normals along z.
      dd += 3.0f * dz * dz;
      inside += s.radiusSq > dd;
    }
    Lookup l(p[0], p[1], p[2], 2);
    float col[3];
    l.run(*map, col);
    // Red is zero exactly when no sphere holds the point, so the lookup must neither miss a sphere
    // nor invent one.
    EXPECT_EQ(col[0] > 0.0f, inside > 0) << t;
  }
}

}  // namespace
