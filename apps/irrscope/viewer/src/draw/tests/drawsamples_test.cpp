// ctest-labels: threads
// Samples as discs: indices, culling, corners, colours, selection names, the light-cache walk and
// the split over the drawing workers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

#include "discscene.h"
#include "qutils/threadmanager.h"
#include "recordingrasterizer.h"
#include "viewer/drawsamples.h"
#include "viewer/gldispatch.h"
#include "viewer/viewerstate.h"

using namespace QUtils;
using disctest::makeSample;

namespace {

// Maps come from newIrradianceMap(), so they go back through deleteIrradianceMap() even when a
// failed assertion leaves the test early.
struct MapDeleter {
  void operator()(IrradianceMap* m) const { deleteIrradianceMap(m); }
};
using MapPtr = std::unique_ptr<IrradianceMap, MapDeleter>;

// n samples along x (sample i at x = i), facing -y, radius 0.25.
MapPtr lineMap(int n) {
  MapPtr map(newIrradianceMap());
  for (int i = 0; i < n; ++i) {
    // The normal -y gives the tangent (-1, 0, 0), so the first corner drawn for sample i is at x =
    // i - 0.25. Tests use this to tell samples apart by position.
    IrradSample s = makeSample(float(i), 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.25f);
    s.color = encodeColor(0.5f, 0.25f, 1.0f);
    map->insertSample(s, 0);
  }
  return map;
}

// The order is that of recording. With several workers it depends on how they interleave, so
// threaded tests compare sets or sort first.
std::vector<uint32_t> ids(const RecordingRasterizer& r) {
  std::vector<uint32_t> out;
  for (const RecordedPolygon& p : r.polygons) out.push_back(p.id);
  return out;
}

// The draw functions take their settings from the global viewerState, so SetUp() gives them fixed
// values and a test changes only what it examines. Of these, TearDown() restores just useOpenGL;
// quality, brightness and the like are written again by the next SetUp().
class DrawSamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved.useOpenGL = viewerState.useOpenGL;
    viewerState.rasterizer = &raster;
    viewerState.useOpenGL = false;
    viewerState.multiThreadedSoftware = false;
    viewerState.useDisplayLists = false;
    viewerState.adaptiveQuality = 0;
    viewerState.quality = 6;
    viewerState.lodMultiplier = 1.0f;
    viewerState.brightness = 1.0f;
    viewerState.frustum = ViewFrustum{};
    viewerState.deleted.release();
    manager = newThreadManager();
    viewerState.drawThreads = manager;
  }
  void TearDown() override {
    // The global must not keep pointers to the rasterizer, which dies with the fixture, or to the
    // manager deleted below.
    viewerState.rasterizer = nullptr;
    viewerState.drawThreads = nullptr;
    viewerState.useOpenGL = saved.useOpenGL;
    viewerState.deleted.release();
    deleteThreadManager(manager);
  }

  struct {
    bool useOpenGL;
  } saved{};
  RecordingRasterizer raster;
  ThreadManager* manager = nullptr;
};

TEST_F(DrawSamplesTest, HundredSamplesSplitOverDrawThreads) {
  viewerState.multiThreadedSoftware = true;
  // The counts straddle the threshold of 100: 99 samples are drawn on the calling thread, 100 and
  // 250 on workers.
  for (int n : {0, 99, 100, 250}) {
    raster.polygons.clear();
    MapPtr map = lineMap(n);
    drawIrradianceSamples<1>(map.get(), unsigned(n));
    ASSERT_EQ(raster.polygons.size(), size_t(n));
    std::set<uint32_t> seen;
    for (const RecordedPolygon& p : raster.polygons) {
      EXPECT_EQ(p.onCaller, n < 100) << n;
      if (n >= 100) EXPECT_EQ(p.thread, "draw_thread");
      EXPECT_EQ(p.first[0], float(p.id) - 0.25f);  // the index is the enumeration position
      seen.insert(p.id);
    }
    EXPECT_EQ(seen.size(), size_t(n));
  }
  // The OpenGL rasterizer and the single-threaded software mode draw on the caller.
  MapPtr map = lineMap(200);
  // Each pass has one reason to stay on the caller: first OpenGL with multi-threading switched on,
  // then software with it switched off. The 200 samples alone would be enough for workers.
  for (bool openGL : {true, false}) {
    viewerState.useOpenGL = openGL;
    viewerState.multiThreadedSoftware = !openGL ? false : true;
    // No OpenGL context is made here, so the entry is replaced by an empty function. The full
    // table is put back before the assertions, because a failing ASSERT returns at once and would
    // leave the stub in place for later tests.
    gl.LoadName = [](GLuint) {};
    raster.polygons.clear();
    drawIrradianceSamples<0>(map.get(), 200);
    gl = glLibraryDispatch();
    ASSERT_EQ(raster.polygons.size(), 200u);
    for (const RecordedPolygon& p : raster.polygons) ASSERT_TRUE(p.onCaller);
  }
}

TEST_F(DrawSamplesTest, SlicesFollowTheWorkerCount) {
  struct Case {
    unsigned samples;
    int workers;
  } cases[] = {{10, 4}, {150, 200}, {7, 1}, {0, 3}};
  // Every worker gets samples / workers, and the last one also takes the remainder. For 150
  // samples on 200 workers the slice is 0, so the last worker draws all 150.
  for (const Case& c : cases) {
    MapPtr map = lineMap(int(c.samples));
    std::vector<DrawSamplesCb<1>> cbs(size_t(c.workers));
    DrawThreaded<IrradianceMap, DrawSamplesCb<1>> job(map.get(), cbs.data(), c.samples);
    raster.polygons.clear();
    // Running the job directly bypasses the 100-sample threshold, so small counts can be split
    // too. The job fills in firstIndex and limit of the callbacks, which are read back afterwards.
    manager->run(c.workers, &job, nullptr, 0);
    unsigned slice = c.samples / unsigned(c.workers);
    for (int i = 0; i < c.workers; ++i) {
      unsigned limit = slice + (i == c.workers - 1 ? c.samples % unsigned(c.workers) : 0);
      EXPECT_EQ(cbs[size_t(i)].firstIndex, int(unsigned(i) * slice)) << c.samples << " " << i;
      EXPECT_EQ(cbs[size_t(i)].limit, limit) << c.samples << " " << i;
      EXPECT_EQ(unsigned(cbs[size_t(i)].counter), limit) << c.samples << " " << i;
    }
    // A multiset keeps duplicates, so a sample drawn by two workers shows up as a count of 2
    // instead of vanishing.
    std::multiset<uint32_t> drawn;
    for (uint32_t id : ids(raster)) drawn.insert(id);
    ASSERT_EQ(drawn.size(), size_t(c.samples));
    for (uint32_t i = 0; i < c.samples; ++i) EXPECT_EQ(drawn.count(i), 1u);
  }
  // 10 on 4: slices 2, 2, 2, 4 starting at 0, 2, 4, 6.
  MapPtr map = lineMap(10);
  DrawSamplesCb<1> cbs[4];
  DrawThreaded<IrradianceMap, DrawSamplesCb<1>> job(map.get(), cbs, 10);
  manager->run(4, &job, nullptr, 0);
  EXPECT_EQ(cbs[3].firstIndex, 6);
  EXPECT_EQ(cbs[3].limit, 4u);
  EXPECT_STREQ(job.getThreadName(), "draw_thread");
}

TEST_F(DrawSamplesTest, DeletedSamplesKeepTheirIndex) {
  MapPtr map = lineMap(5);
  viewerState.deleted.resize(5);
  viewerState.deleted.clearAll();
  viewerState.deleted.set(1);
  viewerState.deleted.set(3);
  // The ids stay 0, 2, 4 and are not renumbered to 0, 1, 2: an id has to remain usable as an index
  // into the deleted bits.
  drawIrradianceSamples<1>(map.get(), 5);
  EXPECT_EQ(ids(raster), (std::vector<uint32_t>{0, 2, 4}));
}

TEST_F(DrawSamplesTest, FrustumCullsDiscsWhollyBehindAPlane) {
  // One plane x >= 10 (the others pass everything); discs of radius 0.25 at x = i.
  auto planeAt = [](float x0) {
    ViewFrustum f;
    for (FrustumPlane& p : f.planes) {
      // A zero normal with offset 1 puts every point at distance 1, so these planes never cull.
      p.normal[0] = p.normal[1] = p.normal[2] = 0.0f;
      p.offset = 1.0f;
    }
    f.planes[ViewFrustum::kLeft].normal[0] = 1.0f;
    // The signed distance of a centre is x - x0. With x0 = 10 the disc at 9 is at -1, further out
    // than its radius, and is culled. With x0 = 9.25 it is at exactly -0.25 and must be kept; the
    // disc at 8, at -1.25, is not.
    f.planes[ViewFrustum::kLeft].offset = -x0;
    return f;
  };
  MapPtr map = lineMap(12);
  viewerState.frustum = planeAt(10.0f);
  drawIrradianceSamples<1>(map.get(), 12);
  EXPECT_EQ(ids(raster), (std::vector<uint32_t>{10, 11}));
  // Touching: the disc at 9 reaches 9.25.
  raster.polygons.clear();
  viewerState.frustum = planeAt(9.25f);
  drawIrradianceSamples<1>(map.get(), 12);
  EXPECT_EQ(ids(raster), (std::vector<uint32_t>{9, 10, 11}));
  // Display lists hold every sample.
  raster.polygons.clear();
  // The plane at 9.25 is still set, so 12 polygons prove that culling was skipped.
  viewerState.useDisplayLists = true;
  drawIrradianceSamples<1>(map.get(), 12);
  EXPECT_EQ(raster.polygons.size(), 12u);
}

TEST_F(DrawSamplesTest, CornersFollowQualityAndDistance) {
  MapPtr map(newIrradianceMap());
  IrradSample nearLarge = makeSample(0, 1, 0, 0, -1, 0, 5.0f);
  IrradSample farSmall = makeSample(0, 5000, 0, 0, -1, 0, 0.01f);
  map->insertSample(nearLarge, 0);
  map->insertSample(farSmall, 0);
  const float eye[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) viewerState.eye[i] = eye[i];
  // With adaptive quality the near disc, radius 5 at distance 1, gets twice the quality (16 gives
  // 32, 6 gives 12), and the tiny far one drops to 4 corners. Without it both get the quality
  // itself.
  struct Case {
    int quality;
    int adaptive;
    unsigned nearCorners, farCorners;
  } cases[] = {{16, 1, 32, 4}, {6, 1, 12, 4}, {10, 0, 10, 10}, {6, 0, 6, 6}};
  for (const Case& c : cases) {
    viewerState.quality = c.quality;
    viewerState.adaptiveQuality = c.adaptive;
    raster.polygons.clear();
    drawIrradianceSamples<0>(map.get(), 2);
    ASSERT_EQ(raster.polygons.size(), 2u);
    EXPECT_EQ(raster.polygons[0].count, c.nearCorners) << c.quality << c.adaptive;
    EXPECT_EQ(raster.polygons[1].count, c.farCorners) << c.quality << c.adaptive;
  }
  // The first corner lies r along the tangent (-n.z, 0, n.x) or (n.y, -n.x, 0).
  EXPECT_FLOAT_EQ(raster.polygons[0].first[0], -5.0f);
  EXPECT_FLOAT_EQ(raster.polygons[0].first[1], 1.0f);
}

TEST_F(DrawSamplesTest, ColoursDecodeTimesBrightness) {
  MapPtr map(newIrradianceMap());
  IrradSample s = makeSample(0, 0, 0, 0, -1, 0, 1.0f);
  // A mantissa is scaled by 2^(exponent - 135). Exponent 135 leaves 64 as it is, and 127 gives 64
  // / 256 = 0.25. Both are exact in a float, so the comparison needs no tolerance.
  s.color = ColorCode{{64, 0, -64}, 135};
  map->insertSample(s, 0);
  s.color = ColorCode{{64, 0, -64}, 127};
  map->insertSample(s, 0);
  viewerState.brightness = 1.0f;
  drawIrradianceSamples<0>(map.get(), 2);
  ASSERT_EQ(raster.polygons.size(), 2u);
  const float want[2][3] = {{64, 0, -64}, {0.25f, 0, -0.25f}};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(raster.polygons[size_t(k)].colour[i], want[k][i]);
}

// The dispatch entry is a plain function pointer, so the lambda assigned to it cannot capture the
// test's vector and reaches it through this pointer.
std::vector<GLuint>* loadedNames = nullptr;

TEST_F(DrawSamplesTest, OpenGLLoadsEachIndexAsSelectionName) {
  std::vector<GLuint> names;
  loadedNames = &names;
  gl.LoadName = [](GLuint n) { loadedNames->push_back(n); };
  viewerState.useOpenGL = true;
  MapPtr map = lineMap(4);
  viewerState.deleted.resize(4);
  viewerState.deleted.clearAll();
  viewerState.deleted.set(2);
  drawIrradianceSamples<1>(map.get(), 4);
  gl = glLibraryDispatch();
  EXPECT_EQ(names, (std::vector<GLuint>{0, 1, 3}));
  EXPECT_EQ(ids(raster), (std::vector<uint32_t>{0, 1, 3}));
}

TEST_F(DrawSamplesTest, DamagedSamplesDrawNothingOrClipped) {
  MapPtr map(newIrradianceMap());
  const float nan = std::nanf("");
  IrradSample good = makeSample(0, 0, 0, 0, -1, 0, 1.0f);
  // Each copy spoils one property: a NaN coordinate, a NaN normal, a negative or NaN squared
  // radius, which has no usable root, and a zero normal, which gives no plane for the disc.
  IrradSample bad[5] = {good, good, good, good, good};
  bad[0].position[1] = nan;
  bad[1].normal[0] = nan;
  bad[2].radiusSq = -1.0f;
  bad[3].radiusSq = nan;
  bad[4].normal[0] = bad[4].normal[1] = bad[4].normal[2] = 0.0f;
  for (IrradSample& s : bad) map->insertSample(s, 0);
  IrradSample huge = good;
  // The radius is 1e15, huge but finite, so this sample is still drawn. Its id is 5 because the
  // five rejected samples before it keep their places in the count.
  huge.radiusSq = 1e30f;
  map->insertSample(huge, 0);
  viewerState.adaptiveQuality = 1;
  viewerState.lodMultiplier = 0.0f;
  drawIrradianceSamples<1>(map.get(), 6);
  EXPECT_EQ(ids(raster), (std::vector<uint32_t>{5}));
}

TEST_F(DrawSamplesTest, LightCacheWalkCrossesBlocks) {
  LightMap cache;
  constexpr int n = 45000;
  for (int i = 0; i < n; ++i) {
    LightMapSample s{};
    s.position[0] = float(i);
    s.normal[1] = -1.0f;
    s.size = 0.01f;
    s.colour[0] = 1.0f;
    cache.addSample(0, s);
  }
  // The limit is a number of samples, not an end index. Starting at 44999 with limit 5 yields just
  // the last sample, and a start at or past 45000 yields none.
  struct Case {
    uint32_t start;
    uint32_t limit;
    std::vector<float> xs;
  } cases[] = {{19999, 3, {19999, 20000, 20001}}, {20000, 2, {20000, 20001}}, {44999, 5, {44999}}, {45000, 5, {}},
               {90000, 5, {}}};
  for (const Case& c : cases) {
    raster.polygons.clear();
    DrawSamplesCb<0> cb;
    cb.firstIndex = int(c.start);
    cb.limit = c.limit;
    walkLightMapSamples<0>(&cache, c.start, cb);
    std::vector<float> xs;
    // The display pass records no ids, so samples are recognised by position. A size of 0.01 puts
    // the first corner 0.1 from the centre, the square root. Near 45000 floats are about 0.004
    // apart, hence the tolerance of 0.01.
    for (const RecordedPolygon& p : raster.polygons) xs.push_back(p.first[0] + 0.1f);
    ASSERT_EQ(xs.size(), c.xs.size()) << c.start;
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(xs[i], c.xs[i], 1e-2) << c.start;
  }
  // The whole cache through the dispatch, split: every sample once.
  raster.polygons.clear();
  viewerState.multiThreadedSoftware = true;
  drawLightMapSamples<1>(&cache, unsigned(cache.tree.count()));
  std::vector<uint32_t> drawn = ids(raster);
  // Workers record in no fixed order, so the ids are sorted before each is compared with its
  // position.
  std::sort(drawn.begin(), drawn.end());
  ASSERT_EQ(drawn.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(drawn[size_t(i)], uint32_t(i));
}

}  // namespace
