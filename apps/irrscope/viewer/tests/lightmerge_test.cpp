// Sizing light-cache samples from their neighbours and merging one light cache into another.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "qllmapfixtures.h"
#include "viewer/lightmerge.h"
#include "viewer/viewerstate.h"

using QUtils::LightMap;
using QUtils::LightMapSample;

namespace {

// Numbers that repeat from run to run.
struct Lcg {
  unsigned state;
  // Unsigned arithmetic wraps modulo 2^32, so the sequence depends on the seed alone. Dropping the
  // low 8 bits leaves 24, which a float holds exactly; the result runs from 0 up to (2^24 - 1) /
  // 2^24 and never reaches 1.
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
  }
};

// Size 7 serves as a marker: tests that expect a size to stay untouched compare with it. Group -1
// and count 1 are the defaults that callers override. The normal is stored as given, without
// scaling to unit length.
LightMapSample sampleAt(float x, float y, float z, float nx = 0, float ny = 0, float nz = 1) {
  LightMapSample s{};
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  s.normal[0] = nx;
  s.normal[1] = ny;
  s.normal[2] = nz;
  std::memcpy(s.direction, s.normal, sizeof s.normal);
  s.size = 7.0f;
  s.count = 1;
  s.groupId = -1;
  return s;
}

// Random samples in a 10-unit box, normals mostly up and some facing down.
LightMap* randomCache(int n, unsigned seed, int group = -1) {
  auto* cache = new LightMap;
  Lcg rnd{seed};
  for (int i = 0; i < n; ++i) {
    // Samples 0, 5, 10 and so on face down. The x and y parts of a normal stay within half a unit,
    // so the dot product of an up and a down normal is at most -0.5, and such a pair never counts
    // as facing the same way.
    LightMapSample s = sampleAt(10 * rnd.next(), 10 * rnd.next(), 10 * rnd.next(), rnd.next() - 0.5f,
                                rnd.next() - 0.5f, i % 5 == 0 ? -1.0f : 1.0f);
    s.groupId = group;
    cache->addSample(0, s);
  }
  // Searches go through the tree, so it is built once all the samples are in.
  cache->rebuildTree(0, 0, 0);
  return cache;
}

// Walks the block list in storage order, which is the order of insertion; tests index the result
// on that basis. The pointers lead into the cache's own blocks, so they must not be used after the
// cache is deleted.
std::vector<LightMapSample*> samplesOf(LightMap& cache) {
  std::vector<LightMapSample*> out;
  for (auto* b = cache.tree.samples.firstBlock; b; b = b->next)
    for (int i = 0; i < b->used; ++i) out.push_back(&b->elements[i]);
  return out;
}

// A cache below two samples has no tree to search: a far sample of a group of its own gives it one.
void addTree(LightMap& cache) {
  // Group 77 is used by no other sample, so nothing folds into this one. It does add one to the
  // tree's count, which callers must include in the totals they expect.
  LightMapSample far = sampleAt(1000, 1000, 1000);
  far.groupId = 77;
  cache.addSample(0, far);
  cache.rebuildTree(0, 0, 0);
}

class LightMerge : public ::testing::Test {
 protected:
  // viewerState is global and outlives each test, so the cache and bit arrays are cleared here. A
  // test that deletes the cache itself must also null the pointer, or it would be deleted twice.
  void TearDown() override {
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = nullptr;
    resetSampleBits(0);
  }
  // The box starts inside out, so the first sample merged into it replaces both limits. A filter
  // that met no neighbour can be told by boxMin still being 1e20.
  static QUtils::LightMapSampleFilter freshFilter() {
    QUtils::LightMapSampleFilter f;
    for (int a = 0; a < 3; ++a) {
      f.boxMin[a] = 1e20f;
      f.boxMax[a] = -1e20f;
    }
    return f;
  }
};

// Checks the tree search against a plain scan of all 300 samples. One filter is shared by the 40
// queries, so its counter, box and radius sum accumulate and are compared with totals kept
// alongside.
TEST_F(LightMerge, EstimateMatchesBruteForce) {
  viewerState.lightCache = randomCache(300, 7);
  const std::vector<LightMapSample*> all = samplesOf(*viewerState.lightCache);
  QUtils::LightMapSampleFilter filter = freshFilter();
  double radiusSum = 0.0;
  Lcg rnd{99};
  // Odd k takes a stored sample, at most index 39 * 7 = 273 of 300; even k takes a new random
  // point.
  for (int k = 0; k < 40; ++k) {
    // Stored samples (their own neighbour at distance 0) and free points.
    LightMapSample x = k % 2 ? *all[static_cast<std::size_t>(k * 7)]
                             : sampleAt(10 * rnd.next(), 10 * rnd.next(), 10 * rnd.next(), 0.3f, 0.1f, 0.9f);
    std::vector<float> d;
    for (const LightMapSample* s : all) {
      const double facing = double(s->normal[0]) * x.normal[0] + double(s->normal[1]) * x.normal[1] +
                            double(s->normal[2]) * x.normal[2];
      // Only samples facing roughly the same way are neighbours. The normals are not unit length,
      // so 0.01 is compared with the raw dot product.
      if (facing < 0.01) continue;
      const float dx = s->position[0] - x.position[0], dy = s->position[1] - x.position[1],
                  dz = s->position[2] - x.position[2];
      d.push_back(dx * dx + dy * dy + dz * dz);
    }
    std::sort(d.begin(), d.end());
    // d[14] is read next, so fewer than 15 neighbours must end the test here.
    ASSERT_GE(d.size(), 15u);
    // The size comes from the 15th smallest squared distance. With d[14] = 0.6 it is 15 *
    // sqrt(0.04) = 3.
    const float expected = 15.0f * std::sqrt(d[14] / 15.0f);
    EXPECT_EQ(estimateLightSampleSize(filter, x), 1);
    EXPECT_FLOAT_EQ(x.size, expected) << "query " << k;
    // The estimate overwrites the sample's count with the running number of the query, whatever
    // count the sample came with.
    EXPECT_EQ(x.count, k + 1);
    radiusSum += std::sqrt(static_cast<double>(x.size));
    float box[6];
    squareBounds(x.position, x.normal, std::sqrt(x.size), box);
    // The filter's box covers all the queries so far, so it may be larger than this sample's
    // square but must never cut into it.
    for (int a = 0; a < 3; ++a) {
      EXPECT_LE(filter.boxMin[a], box[a]);
      EXPECT_GE(filter.boxMax[a], box[3 + a]);
    }
  }
  EXPECT_EQ(filter.counter, 40);
  EXPECT_NEAR(filter.radiusSum, radiusSum, 1e-3);
}

// The third argument is half the side of the square. Around (1, 2, 3) with an upward normal and 2,
// x runs from -1 to 3, y from 0 to 4, and z stays at 3 because the square is flat. The box holds
// three minima, then three maxima.
TEST_F(LightMerge, SquareBoundsSpanTheTiltedSquare) {
  const float p[3] = {1.0f, 2.0f, 3.0f};
  float box[6];
  const float up[3] = {0.0f, 0.0f, 1.0f};
  squareBounds(p, up, 2.0f, box);
  const float flat[6] = {-1.0f, 0.0f, 3.0f, 3.0f, 4.0f, 3.0f};
  for (int a = 0; a < 6; ++a) EXPECT_NEAR(box[a], flat[a], 1e-6f) << a;
  const float s = std::sqrt(0.5f);
  const float tilted[3] = {s, 0.0f, s};
  squareBounds(p, tilted, 1.0f, box);
  // A normal tilted 45 degrees in the xz plane shortens the reach along x to 0.707, giving 0.293
  // to 1.707, while y keeps the full half side of 1.
  EXPECT_NEAR(box[0], 1.0f - s, 1e-6f);
  EXPECT_NEAR(box[3], 1.0f + s, 1e-6f);
  EXPECT_NEAR(box[1], 1.0f, 1e-6f);
  EXPECT_NEAR(box[4], 3.0f, 1e-6f);
}

// Without a neighbour the size, the radius sum and the box stay as they were, yet the call still
// counts: counter goes up and the sample takes it as its count.
TEST_F(LightMerge, NoNeighbourKeepsSizeAndStatistics) {
  viewerState.lightCache = new LightMap;  // empty: no tree
  QUtils::LightMapSampleFilter filter = freshFilter();
  LightMapSample x = sampleAt(1, 2, 3);
  estimateLightSampleSize(filter, x);
  EXPECT_EQ(x.size, 7.0f);
  EXPECT_EQ(x.count, 1);
  EXPECT_EQ(filter.counter, 1);
  EXPECT_EQ(filter.radiusSum, 0.0);
  EXPECT_EQ(filter.boxMin[0], 1e20f);
  // A neighbour facing away is no neighbour either.
  viewerState.lightCache->addSample(0, sampleAt(1, 2, 4, 0, 0, -1));
  // The new sample is one unit away but its normal gives a dot product of -1. The count becomes 2
  // because this is the filter's second call.
  estimateLightSampleSize(filter, x);
  EXPECT_EQ(x.size, 7.0f);
  EXPECT_EQ(x.count, 2);
}

// The display sizes go beside the samples, which keep the size and count they came with.
TEST_F(LightMerge, FilterSizesTheDisplayAndTheBitArraysNotTheSamples) {
  viewerState.lightCache = randomCache(20, 3);
  // The arrays start too short for 20 samples and with a bit set, so the checks below show that
  // filtering both resizes and clears them.
  resetSampleBits(5);
  viewerState.selection.set(1);
  filterLightMapSamples();
  for (LightMapSample* s : samplesOf(*viewerState.lightCache)) {
    EXPECT_EQ(s->count, 1);
    EXPECT_EQ(s->size, 7.0f);
  }
  ASSERT_EQ(viewerState.displayRadii.size(), 20u);
  EXPECT_EQ(viewerState.displayOwner, viewerState.lightCache);
  for (int i = 0; i < 20; ++i) {
    // Four of the 20 samples face down and have at most four neighbours, themselves included, so
    // this also shows that fewer than 15 neighbours are enough for a size.
    EXPECT_NE(viewerState.displayRadii[std::size_t(i)], 7.0f) << i;
    EXPECT_EQ(displayRadius(viewerState.lightCache, i, 7.0f), viewerState.displayRadii[std::size_t(i)]);
  }
  // Index 20 is one past the last radius, so the size passed in comes back.
  EXPECT_EQ(displayRadius(viewerState.lightCache, 20, 7.0f), 7.0f);
  EXPECT_EQ(viewerState.sampleCount, 20);
  for (SampleBitArray* bits : {&viewerState.selection, &viewerState.deleted}) {
    // The length is count / 8 + 1 bytes: 20 / 8 + 1 = 3.
    EXPECT_EQ(bits->length, 3);
    EXPECT_EQ(bits->count, 20);
    EXPECT_EQ(bits->data[0] | bits->data[1] | bits->data[2], 0);
  }
}

// Samples sit one unit apart along x, so a sample's x tells its position in the cache. y cycles
// through 0 to 3 in steps of 0.5.
LightMap* lineCache(int n, float x0) {
  auto* cache = new LightMap;
  for (int i = 0; i < n; ++i) cache->addSample(0, sampleAt(x0 + static_cast<float>(i), 0.5f * (i % 7), 0));
  cache->rebuildTree(0, 0, 0);
  return cache;
}

// The expected thresholds fit a check before each insertion: when the current count is a multiple
// of the threshold, the threshold doubles. At 10000 samples 500 becomes 1000; 11000 gives 2000,
// 12000 gives 4000, 16000 gives 8000 and 24000 gives 16000. Each step ends just before or just
// after such a count.
TEST_F(LightMerge, PlainMergeAppendsInOrderAndRebuildsAtDoublingThresholds) {
  // A target read from a newest-version file starts with threshold 500.
  QUtilsTest::ScratchFolder dir;
  {
    LightMap* big = lineCache(10000, 0.0f);
    ASSERT_EQ(big->save((dir / "big.qllmap").c_str(), nullptr), 0);
    delete big;
  }
  viewerState.lightCache = new LightMap;
  ASSERT_EQ(viewerState.lightCache->load((dir / "big.qllmap").c_str()), 0);
  LightMap& target = *viewerState.lightCache;
  ASSERT_EQ(target.tree.rebuildThreshold, 500);
  struct Step {
    int add, count, threshold;
  } steps[] = {{1, 10001, 1000}, {999, 11000, 1000}, {1, 11001, 2000},  {1000, 12001, 4000},
               {3999, 16000, 4000}, {1, 16001, 8000}, {8000, 24001, 16000}};
  // The saved samples end at x = 9999, so the appended ones are easy to tell from them; the gap of
  // 10 keeps the steps apart too.
  float x0 = 20000.0f;
  for (const Step& step : steps) {
    const int before = target.tree.count();
    // The merge takes over the cache it is given and frees it, so the temporary is not deleted
    // here. The 0 asks for a plain append; tests that want folding pass 1.
    mergeLightMaps(lineCache(step.add, x0), 0);
    EXPECT_EQ(target.tree.count(), step.count);
    EXPECT_EQ(target.tree.rebuildThreshold, step.threshold) << "at " << step.count;
    // The loaded samples follow the target's own, in their order, numbered from 1.
    const std::vector<LightMapSample*> all = samplesOf(target);
    for (int i = 0; i < step.add; ++i) {
      const LightMapSample* s = all[static_cast<std::size_t>(before + i)];
      ASSERT_EQ(s->position[0], x0 + static_cast<float>(i));
      // The merge replaces the count of 1 from sampleAt with the sample's place in the loaded
      // cache, starting again at 1 for each merge.
      ASSERT_EQ(s->count, i + 1);
    }
    x0 += static_cast<float>(step.add) + 10.0f;
  }
  // Right after the last rebuild the tree is balanced again.
  EXPECT_LT(target.tree.depth, 20);
}

// With nothing stored there is nothing to fold into, so even a folding merge inserts the sample.
// The thresholds then double as the counts 1000, 2000 and 4000 are passed, each time by the first
// sample beyond them.
TEST_F(LightMerge, EmptyTargetTakesTheFirstSampleAsItsRootLeaf) {
  viewerState.lightCache = new LightMap;
  LightMap& target = *viewerState.lightCache;
  mergeLightMaps(lineCache(1, 0.0f), 1);
  EXPECT_EQ(target.tree.rootKind, QUtils::kd::kLeafKind);
  EXPECT_EQ(target.tree.rebuildThreshold, 1000);
  struct Step {
    int add, threshold;
  } steps[] = {{999, 1000}, {1, 2000}, {1000, 4000}, {2000, 8000}};
  float x0 = 100.0f;
  for (const Step& step : steps) {
    mergeLightMaps(lineCache(step.add, x0), 0);
    EXPECT_EQ(target.tree.rebuildThreshold, step.threshold) << "at " << target.tree.count();
    x0 += static_cast<float>(step.add) + 10.0f;
  }
  EXPECT_EQ(target.tree.count(), 4001);
}

// Each case holds one stored sample, the far one from addTree, and one loaded sample 0.01 away in
// x. A total of 2 means the loaded sample folded; 3 means it was added.
TEST_F(LightMerge, IncrementalFoldsOnlyIntoTheSameGroup) {
  struct Case {
    int storedGroup, loadedGroup;
    float loadedNormalZ, offsetZ;
    bool folds;
  } cases[] = {
      {4, 4, 1.0f, 0.0f, true},
      {4, 5, 1.0f, 0.0f, false},
      {-1, -1, -1.0f, 3.0f, true},  // group -1 folds whatever the direction and side
      {4, 4, -1.0f, 0.0f, false},   // facing away
  };
  for (const Case& c : cases) {
    viewerState.lightCache = new LightMap;
    LightMapSample stored = sampleAt(1, 1, 1);
    stored.groupId = c.storedGroup;
    viewerState.lightCache->addSample(0, stored);
    addTree(*viewerState.lightCache);
    auto* loaded = new LightMap;
    LightMapSample n = sampleAt(1.01f, 1, 1 + c.offsetZ, 0, 0, c.loadedNormalZ);
    n.groupId = c.loadedGroup;
    loaded->addSample(0, n);
    mergeLightMaps(loaded, 1);
    EXPECT_EQ(viewerState.lightCache->tree.count(), c.folds ? 2 : 3)
        << "groups " << c.storedGroup << ", " << c.loadedGroup << " normal " << c.loadedNormalZ;
    // Each case needs a fresh target. Nulling the pointer keeps TearDown from deleting the same
    // cache again.
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = nullptr;
  }
}

// The distance is the largest of the three axis differences, not the Euclidean one. Every sample
// here is in group -1, for which the direction does not matter, so the scan ignores normals.
TEST_F(LightMerge, NearestStoredIsTheMaxNormNearest) {
  LightMap* cache = randomCache(500, 11);
  const std::vector<LightMapSample*> all = samplesOf(*cache);
  Lcg rnd{5};
  for (int k = 0; k < 50; ++k) {
    // Coordinates run from -1 to 11, so some queries can lie outside the 10-unit box of the
    // samples.
    const LightMapSample q = sampleAt(12 * rnd.next() - 1, 12 * rnd.next() - 1, 12 * rnd.next() - 1);
    float best = 1e30f;
    for (const LightMapSample* s : all)
      best = std::min(best, std::max({std::fabs(s->position[0] - q.position[0]), std::fabs(s->position[1] - q.position[1]),
                                      std::fabs(s->position[2] - q.position[2])}));
    const LightMapSample* got = findNearestStored(*cache, q);
    ASSERT_NE(got, nullptr);
    // Distances are compared rather than pointers, because two samples may be equally near.
    EXPECT_EQ(std::max({std::fabs(got->position[0] - q.position[0]), std::fabs(got->position[1] - q.position[1]),
                        std::fabs(got->position[2] - q.position[2])}),
              best);
  }
  // This cache was never handed to viewerState, so TearDown does not free it.
  delete cache;
}

// Coincident samples fold into one stored at that place, and a sample of a group the target lacks
// is added without a search: both used to walk the whole tree for every sample.
TEST_F(LightMerge, IncrementalOfCoincidentSamples) {
  // All samples share one point, so position cannot narrow the search. The expected total stays at
  // 4000: every loaded sample folds and none is added.
  constexpr int kCount = 4000;
  struct Case {
    const char* name;
    int storedGroup, loadedGroup;
    std::size_t merged;
  } cases[] = {
      {"same group", 3, 3, kCount},
      {"group -1", -1, -1, kCount},
  };
  auto coincident = [](int group) {
    auto* cache = new LightMap;
    for (int i = 0; i < kCount; ++i) {
      LightMapSample s = sampleAt(2, 3, 4);
      s.groupId = group;
      cache->addSample(0, s);
    }
    cache->rebuildTree(0, 0, 0);
    return cache;
  };
  for (const Case& c : cases) {
    viewerState.lightCache = coincident(c.storedGroup);
    mergeLightMaps(coincident(c.loadedGroup), 1);
    EXPECT_EQ(samplesOf(*viewerState.lightCache).size(), c.merged) << c.name;
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = nullptr;
  }
}

// The walk for a sample's nearest stored one passes by subtrees without its group, and merges
// exactly as the walk over every node does: groups mixed, few of one among many, one absent.
TEST_F(LightMerge, IncrementalPassesByOtherGroups) {
  auto cache = [](int n, unsigned seed, auto groupOf) {
    LightMap* c = randomCache(n, seed);
    int i = 0;
    for (LightMapSample* s : samplesOf(*c)) s->groupId = groupOf(i++);
    // The groups were changed after the tree was built, so the tree must be told before a search
    // relies on what its nodes record about them.
    c->tree.idsChanged();
    return c;
  };
  // Group 5 has only the first 12 stored samples; the other 2988 are spread over groups 1 to 3.
  auto stored = [](int i) { return i < 12 ? 5 : 1 + i % 3; };
  // Loaded sample 7 goes to group 2, sample 11 to group 9, which is not stored, and sample 1 to
  // group 5. Sample 77 matches both tests and takes the first, group 2.
  auto loaded = [](int i) { return i % 7 == 0 ? 2 : i % 11 == 0 ? 9 : 5; };
  std::vector<std::vector<unsigned char>> results;
  for (bool pruning : {true, false}) {
    viewerState.lightCache = cache(3000, 21, stored);
    viewerState.lightCache->tree.idPruning = pruning;
    mergeLightMaps(cache(2000, 22, loaded), 1);
    std::vector<unsigned char> bytes;
    for (const LightMapSample* s : samplesOf(*viewerState.lightCache)) {
      const auto* b = reinterpret_cast<const unsigned char*>(s);
      // The comparison covers the bytes of a sample before channelMask; that field and what
      // follows it are left out.
      bytes.insert(bytes.end(), b, b + offsetof(LightMapSample, channelMask));
    }
    results.push_back(std::move(bytes));
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = nullptr;
  }
  EXPECT_EQ(results[0].size(), results[1].size());
  EXPECT_TRUE(results[0] == results[1]);
  // Without any fold there would be 3000 + 2000 samples. Identical results would prove little if
  // nothing had folded.
  EXPECT_LT(results[0].size(), 5000 * offsetof(LightMapSample, channelMask));  // some folded
}

// The walk for a sample's nearest stored one follows the paths to the samples of its group, and
// merges exactly as the walk by the nodes' summaries and the walk over every node do (ties and
// samples at the same place included), with the trees built on one thread or on eight.
TEST_F(LightMerge, IncrementalAlongTheGroupsPathsAsWithoutThem) {
  constexpr int kCount = 1000;
  struct Layout {
    const char* name;
    // These are plain function pointers, so the layouts' lambdas capture nothing; kCount is usable
    // inside them because it is a compile-time constant. A layout may move the sample as well as
    // return its group.
    int (*stored)(int i, LightMapSample& s, Lcg& rnd);
    int (*loaded)(int i, LightMapSample& s, Lcg& rnd);
  };
  // In the first layout 7919 shares no factor with 1000, so the loaded groups are a permutation of
  // the stored ones: each group occurs once on either side, and loaded sample 1 gets group 919.
  const Layout layouts[] = {
      {"one group a sample", [](int i, LightMapSample&, Lcg&) { return i; },
       [](int i, LightMapSample&, Lcg&) { return (i * 7919) % kCount; }},
      {"64 random groups", [](int, LightMapSample&, Lcg& rnd) { return static_cast<int>(64 * rnd.next()); },
       [](int, LightMapSample&, Lcg& rnd) { return static_cast<int>(64 * rnd.next()); }},
      {"1024 random groups", [](int, LightMapSample&, Lcg& rnd) { return static_cast<int>(1024 * rnd.next()); },
       [](int, LightMapSample&, Lcg& rnd) { return static_cast<int>(1024 * rnd.next()); }},
      {"20 of group 7 in a corner",
       [](int i, LightMapSample& s, Lcg& rnd) {
         // Every 50th sample goes to group 7, 20 in all, and is scaled into a corner of half a
         // unit.
         if (i % (kCount / 20) == 0) {
           for (float& v : s.position) v *= 0.05f;
           return 7;
         }
         const int g = static_cast<int>(63 * rnd.next());
         // Shifting 7 to 62 up by one gives 8 to 63, so no other sample lands in group 7.
         return g >= 7 ? g + 1 : g;
       },
       [](int, LightMapSample&, Lcg&) { return 7; }},
      {"at shared places",
       [](int i, LightMapSample& s, Lcg&) {
         // Rounding down puts the samples on a grid of whole numbers, which makes equal distances
         // and shared positions common. The result must then not depend on the order in which a
         // walk meets them.
         for (float& v : s.position) v = std::floor(v);
         return i % 4 == 0 ? -1 : i % 3;
       },
       [](int i, LightMapSample& s, Lcg&) {
         for (float& v : s.position) v = std::floor(v);
         return i % 5 == 0 ? -1 : i % 4;  // group 3 only here
       }},
  };
  auto cache = [](unsigned seed, int (*groupOf)(int, LightMapSample&, Lcg&), int threads) {
    LightMap* c = randomCache(kCount, seed);
    Lcg rnd{seed + 100};
    int i = 0;
    for (LightMapSample* s : samplesOf(*c)) {
      s->groupId = groupOf(i++, *s, rnd);
      // Counts from 1 to 5 give the stored samples different weights when others fold into them.
      s->count = 1 + i % 5;
    }
    auto& settings = c->tree.buildSettings;
    settings.threads = threads;
    // These limits are all below the 1000 samples of a cache, so a build of this size exceeds
    // them.
    settings.largeBuild = 256;
    settings.parallelBuild = 512;
    settings.grain = 64;
    // The groups, and in some layouts the positions, have changed since randomCache built its
    // tree, and the settings above were not yet in place then.
    c->rebuildTree(0, 0, 1);
    return c;
  };
  for (const Layout& layout : layouts)
    for (int threads : {1, 8}) {
      SCOPED_TRACE(std::string(layout.name) + ", threads " + std::to_string(threads));
      // Along the paths (of every group, then of the groups of few samples), by the summaries,
      // over every node.
      std::vector<unsigned char> merged[4];
      std::size_t samples = 0;
      for (int way = 0; way < 4; ++way) {
        viewerState.lightCache = cache(31, layout.stored, threads);
        // Ways 0 and 1 use the paths, way 2 only the summaries and way 3 neither, so way 3 is the
        // plain reference.
        viewerState.lightCache->tree.idPaths = way < 2;
        if (way == 0) {
          // The paths also for groups of many samples, in short runs.
          viewerState.lightCache->tree.idShare = 4;
          viewerState.lightCache->tree.idRun = 64;
        }
        viewerState.lightCache->tree.idPruning = way != 3;
        mergeLightMaps(cache(32, layout.loaded, threads), 1);
        samples = 0;
        for (const LightMapSample* s : samplesOf(*viewerState.lightCache)) {
          const auto* b = reinterpret_cast<const unsigned char*>(s);
          merged[way].insert(merged[way].end(), b, b + offsetof(LightMapSample, channelMask));
          ++samples;
        }
        QUtils::deleteLightMap(viewerState.lightCache);
        viewerState.lightCache = nullptr;
      }
      // More than 1000 shows that some loaded samples were added and less than 2000 that some
      // folded, so both outcomes are covered.
      EXPECT_GT(samples, static_cast<std::size_t>(kCount));
      EXPECT_LT(samples, static_cast<std::size_t>(2 * kCount));  // some folded
      for (int way = 1; way < 4; ++way) EXPECT_TRUE(merged[0] == merged[way]) << way;
    }
}

// The stored weight t is stored / (stored + loaded): 3 and 1 give 0.75, so colour 1 against 5
// becomes 0.75 + 1.25 = 2. Counts summing to 0 or -2 give equal weights instead of a quotient. A
// sum above INT32_MAX stays at that value. The size becomes the smaller of the two.
TEST_F(LightMerge, FoldWeighsByCounts) {
  LightMap cache;
  struct Case {
    std::int32_t storedCount, loadedCount;
    float t;
    std::int32_t count;
  } cases[] = {
      {3, 1, 0.75f, 4},
      {0, 0, 0.5f, 0},
      {INT32_MAX, 5, static_cast<float>(INT32_MAX) / static_cast<float>(INT32_MAX + 5LL), INT32_MAX},
      {-4, 2, 0.5f, -2},
  };
  for (const Case& c : cases) {
    LightMapSample s = sampleAt(0, 0, 0), n = sampleAt(0, 0, 0);
    s.count = c.storedCount;
    n.count = c.loadedCount;
    for (int a = 0; a < 3; ++a) {
      s.colour[a] = 1.0f;
      n.colour[a] = 5.0f;
      s.colour2[a] = 2.0f;
      n.colour2[a] = 6.0f;
    }
    s.size = 9.0f;
    n.size = 4.0f;
    foldLightSample(cache, s, n, 0);
    const float u = 1.0f - c.t;
    EXPECT_FLOAT_EQ(s.colour[1], 1.0f * c.t + 5.0f * u) << c.storedCount << " + " << c.loadedCount;
    EXPECT_FLOAT_EQ(s.colour2[2], 2.0f * c.t + 6.0f * u);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.size, 4.0f);
  }
  // A smaller stored size stays.
  LightMapSample s = sampleAt(0, 0, 0), n = sampleAt(0, 0, 0);
  // The loaded sample still has size 7 from sampleAt.
  s.size = 2.0f;
  foldLightSample(cache, s, n, 0);
  EXPECT_EQ(s.size, 2.0f);
}

// A cache of one sample with the given channel count and channels set to (b, b, b) + base.
LightMap* channelCache(int channels, std::initializer_list<int> bits, float base, int count = 1) {
  auto* cache = new LightMap;
  cache->channelCount = channels;
  LightMapSample s = sampleAt(1, 1, 1);
  s.count = count;
  if (bits.size() > 0) {
    s.channelColours = cache->newChannelArray(0);
    // The value -100 would show up clearly in a result if a channel outside the mask were ever
    // blended.
    for (int c = 0; c < 3 * channels; ++c) s.channelColours[c] = -100.0f;  // unused channels
    for (int b : bits) {
      // The shift is done in 64 bits because channels such as 35 and 36 lie beyond a 32-bit mask.
      s.channelMask |= std::uint64_t(1) << b;
      for (int a = 0; a < 3; ++a) s.channelColours[3 * b + a] = base + static_cast<float>(b);
    }
  }
  cache->addSample(0, s);
  return cache;
}

TEST_F(LightMerge, FoldedChannels) {
  // Stored: count 3, channels 1, 2 and 35; loaded (count 1 in the merge): 1, 3, 35 and 36.
  viewerState.lightCache = channelCache(40, {1, 2, 35}, 10.0f, 3);
  addTree(*viewerState.lightCache);
  mergeLightMaps(channelCache(40, {1, 3, 35, 36}, 20.0f), 1);
  LightMap& target = *viewerState.lightCache;
  ASSERT_EQ(target.tree.count(), 2);
  const LightMapSample& s = *samplesOf(target)[0];
  EXPECT_EQ(s.count, 4);
  const std::uint64_t one = 1;
  EXPECT_EQ(s.channelMask, (one << 1) | (one << 2) | (one << 3) | (one << 35) | (one << 36));
  struct Channel {
    int bit;
    float value;
  } expect[] = {
      {1, 11.0f * 0.75f + 21.0f * 0.25f},  // in both
      {2, 12.0f * 0.75f},                  // stored only
      {3, 23.0f * 0.25f},                  // loaded only
      {35, 45.0f * 0.75f + 55.0f * 0.25f},
      {36, 56.0f * 0.25f},
  };
  for (const Channel& c : expect)
    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(s.channelColours[3 * c.bit + a], c.value) << "channel " << c.bit;
}

// The target has 2 channels and the loaded cache 6, so stored arrays must grow to 18 floats. The
// loaded samples cover three cases: a fold into a sample with colours, a fold into one without,
// and a plain insertion.
TEST_F(LightMerge, TargetGrowsToTheLoadedChannels) {
  // The stored sample has 2 channels; one more stored sample has none and takes its first.
  viewerState.lightCache = channelCache(2, {0, 1}, 10.0f);
  LightMapSample bare = sampleAt(50, 50, 50);
  viewerState.lightCache->addSample(0, bare);
  viewerState.lightCache->rebuildTree(0, 0, 0);
  auto* loaded = channelCache(6, {5}, 20.0f);
  LightMapSample far = sampleAt(50.01f, 50, 50);
  far.channelColours = loaded->newChannelArray(0);
  for (int c = 0; c < 18; ++c) far.channelColours[c] = 1.0f;
  far.channelMask = 1u << 4;
  loaded->addSample(0, far);
  LightMapSample fresh = sampleAt(-50, 0, 0);  // inserted: its colours are copied
  fresh.channelColours = loaded->newChannelArray(0);
  for (int c = 0; c < 18; ++c) fresh.channelColours[c] = 3.0f;
  fresh.channelMask = 1u << 2;
  fresh.groupId = 9;  // no stored sample of its group
  loaded->addSample(0, fresh);
  mergeLightMaps(loaded, 1);  // the loaded cache and its channel pool are gone now

  LightMap& target = *viewerState.lightCache;
  EXPECT_EQ(target.channelCount, 6);
  ASSERT_EQ(target.tree.count(), 3);
  const std::vector<LightMapSample*> all = samplesOf(target);
  const LightMapSample& first = *all[0];
  const float t = 0.5f;
  EXPECT_FLOAT_EQ(first.channelColours[0], 10.0f * t);
  EXPECT_FLOAT_EQ(first.channelColours[3], 11.0f * t);
  EXPECT_FLOAT_EQ(first.channelColours[15], 25.0f * (1 - t));
  // Index 6 is the red of channel 2, which neither sample has.
  EXPECT_EQ(first.channelColours[6], 0.0f);  // grown, zero-filled
  const LightMapSample& second = *all[1];
  ASSERT_NE(second.channelColours, nullptr);
  EXPECT_EQ(second.channelMask, 1u << 4);
  // The merge numbers loaded samples from 1 and this one is second, so the stored weight is 1 / (1
  // + 2) and the loaded one 2 / 3.
  const float u2 = 1.0f - 1.0f / 3.0f;  // stored count 1, loaded count 2
  EXPECT_FLOAT_EQ(second.channelColours[12], 1.0f * u2);
  EXPECT_EQ(second.channelColours[0], 0.0f);
  const LightMapSample& third = *all[2];
  EXPECT_EQ(third.channelMask, 1u << 2);
  // An inserted sample keeps its whole array, including channels outside its mask, in memory that
  // survives the loaded cache.
  for (int c = 0; c < 18; ++c) EXPECT_EQ(third.channelColours[c], 3.0f);
  // The merged cache writes and reads back.
  QUtilsTest::ScratchFolder dir;
  ASSERT_EQ(target.save((dir / "m.qllmap").c_str(), nullptr), 0);
  LightMap back;
  EXPECT_EQ(back.load((dir / "m.qllmap").c_str()), 0);
  EXPECT_EQ(back.channelCount, 6);
}

}  // namespace
