// The render ids and groups that make-map --ids and make-lightcache --groups write.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "caches.h"
#include "store/defirradiancemap.h"
#include "store/lightmap.h"

namespace {

// Checks the id layouts from end to end: write parses a layout's text, has a cache file written to
// a temporary path, loads it with the matching store class and collects ids and positions in
// storage order. The test then compares these with what each layout promises, once for maps and
// once for light caches, and finally feeds the parser texts it must refuse.
struct Written {
  std::vector<int> ids;
  std::vector<std::array<float, 3>> positions;
  int renderIds = -1;  // maps only
};

Written write(bool map, const char* layout, int samples) {
  char pattern[] = "/tmp/qlcachelayoutXXXXXX";
  // mkstemp creates the file and so reserves the name; the descriptor is closed at once because
  // the writers and loaders take a path.
  const int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  close(fd);
  CacheRequest request;
  request.samples = samples;
  request.seed = 3;
  EXPECT_TRUE(parseIdLayout(layout, request.ids)) << layout;
  std::string error;
  Written out;
  if (map) {
    EXPECT_EQ(writeMapFile(pattern, request, error), 0) << error;
    QUtils::DefIrradianceMap m;
    EXPECT_EQ(m.loadFromFile(pattern, 0, 0.0f), 0);
    out.renderIds = m.getParams()->renderIds;
    // Samples sit in a chain of blocks, and only the first `used` elements of a block are filled.
    for (auto* b = m.tree.samples.firstBlock; b; b = b->next)
      for (int i = 0; i < b->used; ++i) {
        out.ids.push_back(b->elements[i].renderId);
        const float* p = b->elements[i].position;
        out.positions.push_back({p[0], p[1], p[2]});
      }
  } else {
    EXPECT_EQ(writeLightCacheFile(pattern, request, error), 0) << error;
    QUtils::LightMap c;
    EXPECT_EQ(c.load(pattern), 0);
    for (auto* b = c.tree.samples.firstBlock; b; b = b->next)
      for (int i = 0; i < b->used; ++i) {
        out.ids.push_back(b->elements[i].groupId);
        const float* p = b->elements[i].position;
        out.positions.push_back({p[0], p[1], p[2]});
      }
  }
  std::remove(pattern);
  return out;
}

TEST(IdLayouts, WrittenAsNamed) {
  constexpr int kSamples = 3000;
  for (bool map : {true, false}) {
    SCOPED_TRACE(map ? "map" : "light cache");
    // Permuted and mixed ids start at 1 in maps and at 0 in light caches, so the ranges below are
    // shifted by this.
    const int base = map ? 1 : 0;
    {
      const Written w = write(map, "random", kSamples);
      const std::set<int> distinct(w.ids.begin(), w.ids.end());
      // A repeated id would make the set smaller than the number of samples.
      EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kSamples));
      EXPECT_GE(*distinct.begin(), 1);
      // 1 << 30 is the middle of the range; among 3000 evenly spread ids the largest is
      // practically certain to lie above it.
      EXPECT_GT(*distinct.rbegin(), 1 << 30);  // spread over [1, 2^31)
      if (map) EXPECT_EQ(w.renderIds, 2);
    }
    {
      Written w = write(map, "permutation", kSamples);
      std::vector<int> sorted = w.ids;
      std::sort(sorted.begin(), sorted.end());
      // After sorting, a permutation has no gap or repeat: 1 ... 3000 for a map, 0 ... 2999 for a
      // light cache.
      for (int i = 0; i < kSamples; ++i) ASSERT_EQ(sorted[static_cast<std::size_t>(i)], base + i);
      // Uses the unsorted ids, since numbers simply counted up would pass the loop above.
      EXPECT_FALSE(std::is_sorted(w.ids.begin(), w.ids.end()));
    }
    {
      const Written w = write(map, "mixed:64", kSamples);
      const std::set<int> distinct(w.ids.begin(), w.ids.end());
      // 3000 samples over 64 ids give about 47 each, so every id is expected to turn up, including
      // both ends of the range.
      EXPECT_EQ(distinct.size(), 64u);
      EXPECT_EQ(*distinct.begin(), base);
      EXPECT_EQ(*distinct.rbegin(), base + 63);
    }
    {
      const Written w = write(map, "only:7", kSamples);
      EXPECT_EQ(std::count(w.ids.begin(), w.ids.end(), 7), kSamples);
    }
    {
      const Written w = write(map, "corner:7:20:64", kSamples);
      int rare = 0;
      for (std::size_t i = 0; i < w.ids.size(); ++i) {
        // The rare id 7 lies within the mixed range itself, so these bounds hold for all the
        // samples.
        ASSERT_GE(w.ids[i], base);
        ASSERT_LT(w.ids[i], base + 64);
        if (w.ids[i] != 7) continue;
        ++rare;
        // A corner of the floor.
        EXPECT_LE(w.positions[i][0], -45.0f);
        EXPECT_LE(w.positions[i][1], -45.0f);
        EXPECT_EQ(w.positions[i][2], 0.0f);
      }
      // Also shows that the other samples avoid id 7; a single stray one would make this 21.
      EXPECT_EQ(rare, 20);
    }
    {
      const Written w = write(map, "surface", kSamples);
      const std::set<int> distinct(w.ids.begin(), w.ids.end());
      // Surface numbers start at 0 in both kinds of file, so `base` plays no part here.
      EXPECT_EQ(distinct, (std::set<int>{0, 1, 2}));
      if (map) EXPECT_EQ(w.renderIds, 0);
    }
  }
  IdLayout layout;
  // Covers missing, zero, negative and trailing parts. In "corner:1:2:1" a map's mixed range is
  // just id 1, and leaving that out would give the other samples no id.
  for (const char* bad : {"", "mixed", "mixed:", "mixed:0", "mixed:4x", "only", "corner:7:20", "corner:1:2:1",
                          "corner:7:-1:64", "randomly", "surface:1"})
    EXPECT_FALSE(parseIdLayout(bad, layout)) << bad;
}

}  // namespace
