// Selection of the samples under a window rectangle, headless: the OpenGL rasterizer on an
// offscreen context of Mesa's software renderer, and the software rasterizer.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../draw/tests/discscene.h"
#include "store/irradiancemap.h"
#include "viewer/canvas.h"
#include "viewer/filecommands.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/selection.h"
#include "viewer/viewerstate.h"

using namespace QUtils;

namespace {

// With the 45 degree view of SetUp, half the window spans 20 * tan(22.5 degrees) = 8.28 units at
// depth 20. One unit is then about 12 pixels, and a disc of radius 0.6 reaches about 7 pixels from
// its centre.
constexpr int kSize = 200;
constexpr float kPi = 3.14159265f;

enum Backend { kSoftware, kOpenGL };
// One way through selectViewRegion. Depth modes 1 and 2 appear with OpenGL only, because the
// software rasterizer takes the visible path whatever depthMode says.
struct Mode {
  Backend backend;
  int depthMode;
  const char* name;
};
const Mode kVisibleSW{kSoftware, 0, "visible, software"};
const Mode kVisibleGL{kOpenGL, 0, "visible, OpenGL"};
const Mode kSpecifiedGL{kOpenGL, 1, "specified depth"};
const Mode kFullGL{kOpenGL, 2, "full depth"};
const Mode kAllModes[] = {kVisibleSW, kVisibleGL, kSpecifiedGL, kFullGL};

struct Disc {
  float x, y, z;  // the eye looks along +y from y = -20
  float normal[3];
  float radius;
};

Disc facing(float x, float z, float y = 0.0f, float radius = 0.6f) { return Disc{x, y, z, {0, -1, 0}, radius}; }

// The normal -y turned about z by degrees (towards +x for positive degrees).
Disc tilted(float x, float z, float degrees) {
  // For 40 degrees the normal is (0.64, -0.77, 0), and its dot product with -y is cos(40) = 0.77.
  const float a = degrees * kPi / 180.0f;
  return Disc{x, 0.0f, z, {std::sin(a), -std::cos(a), 0.0f}, 0.6f};
}

// Window pixels with both corners included; y grows downwards.
struct Rect {
  int x0, y0, x1, y1;
};

// Both rasterizers look at the same scene through the global viewerState, so a test can run one
// selection in several modes and compare. SetUp and TearDown put that shared state back, and tests
// must not leave pointers to their own objects in it.
class Selection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    disctest::useSoftwareGL();
    // One OpenGL rasterizer, and so one context, serves the whole suite, while the software one is
    // a member and new for each test.
    gl = new RasterizerGL;
    gl->resize(kSize, kSize, 1);
    gl->setViewportSize(kSize, kSize);
  }
  static void TearDownTestSuite() {
    delete gl;
    gl = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(gl->holder.context, nullptr) << "no offscreen OpenGL context";
    ViewerState& v = viewerState;
    sw.resize(kSize, kSize, 1);
    v.canvasWidth = v.canvasHeight = kSize;
    v.fieldOfView = 0.7853982f;
    lensSetup();
    const float eye[3] = {0.0f, -20.0f, 0.0f}, target[3] = {0.0f, 0.0f, 0.0f}, up[3] = {0.0f, 0.0f, 1.0f};
    for (int k = 0; k < 3; ++k) v.eye[k] = eye[k], v.target[k] = target[k], v.up[k] = up[k];
    aimCamera();
    v.multiThreadedSoftware = false;
    // With lists off, each select() draws the samples as they are now, so a deletion made between
    // two calls takes effect.
    v.useDisplayLists = false;
    v.adaptiveQuality = 0;
    v.quality = 6;
    v.similarNormals = false;
    v.selectionDepth = 1.0f;
    v.selectionChanged = false;
    // The same camera and far distance on both sides are what make the results of the two backends
    // comparable.
    for (Rasterizer3D* r : {static_cast<Rasterizer3D*>(&sw), static_cast<Rasterizer3D*>(gl)}) {
      r->setCamera(&v.camera);
      r->farDistance = 100.0f;
    }
  }

  void TearDown() override {
    ViewerState& v = viewerState;
    v.useOpenGL = true;
    // The lists are dropped while the OpenGL rasterizer is still the current one.
    use(kOpenGL);
    dropSampleDisplayLists();
    // The destructor of viewerState deletes its rasterizer and light cache. Here these belong to
    // the fixture or to a test, so the pointers are cleared and not deleted; the map and the
    // pointer table were made for viewerState and are freed.
    v.rasterizer = nullptr;
    if (v.irradianceMap) deleteIrradianceMap(v.irradianceMap);
    v.irradianceMap = nullptr;
    v.lightCache = nullptr;
    delete[] v.samplePointers;
    v.samplePointers = nullptr;
    resetSampleBits(0);
  }

  // The flag and the pointer have to change together: selectWith chooses its path by useOpenGL but
  // draws into rasterizer.
  void use(Backend b) {
    viewerState.useOpenGL = b == kOpenGL;
    viewerState.rasterizer = b == kOpenGL ? static_cast<Rasterizer3D*>(gl) : &sw;
  }
  void use(const Mode& m) {
    use(m.backend);
    viewerState.depthMode = m.depthMode;
  }

  void setMap(const std::vector<Disc>& discs) {
    ViewerState& v = viewerState;
    if (v.irradianceMap) deleteIrradianceMap(v.irradianceMap);
    v.irradianceMap = newIrradianceMap();
    for (const Disc& d : discs) {
      IrradSample s = disctest::makeSample(d.x, d.y, d.z, d.normal[0], d.normal[1], d.normal[2], d.radius);
      // sampleNormal reads the packed normal and not s.normal, so without this line the similarity
      // tests would see no usable directions.
      s.packedNormal = packDirection(s.normal[0], s.normal[1], s.normal[2]);
      s.color = encodeColor(0.5f, 0.5f, 0.5f);
      v.irradianceMap->insertSample(s, 0);
    }
    rebuildSamplePointers();
    // The bit arrays are sized after the map is filled; a bit array that is too short would make
    // SetSelectionCb drop the samples past its end.
    resetSampleBits(v.irradianceMap->enumSamples(0, nullptr));
    positions.clear();
    for (int i = 0; i < v.sampleCount; ++i) {
      const float* p = v.samplePointers[i]->position;
      // Selection bits follow the order of the pointer table, which need not be the order of
      // discs. The positions are copied so that indexOf can translate, and they keep the old place
      // of a sample that a test moves.
      positions.push_back({p[0], p[1], p[2]});
    }
  }

  // The index of the sample at x, y, z.
  int indexOf(float x, float y, float z) const {
    for (size_t i = 0; i < positions.size(); ++i)
      if (std::fabs(positions[i][0] - x) < 1e-4f && std::fabs(positions[i][1] - y) < 1e-4f &&
          std::fabs(positions[i][2] - z) < 1e-4f)
        return int(i);
    // The failure is recorded but the test goes on, with -1 as an index that matches no sample.
    ADD_FAILURE() << "no sample at " << x << " " << y << " " << z;
    return -1;
  }
  int indexOf(const Disc& d) const { return indexOf(d.x, d.y, d.z); }

  static std::set<int> selected() {
    std::set<int> out;
    for (int i = 0; i < viewerState.selection.count; ++i)
      if (viewerState.selection.test(i)) out.insert(i);
    return out;
  }
  // Only the selection bits go; deletion marks and selectionChanged stay as they are.
  static void clearSelection() { viewerState.selection.clearAll(); }

  // The pixel of a world point on the view.
  static void pixel(float x, float y, float z, float& px, float& py) {
    const float p[3] = {x, y, z};
    float out[3];
    viewerState.camera.projectPoint(out, p);
    px = out[0];
    py = out[1];
  }
  // The window rectangle of the world rectangle x0..x1, z0..z1 in the plane y = 0.
  static Rect around(float x0, float z0, float x1, float z1) {
    float ax, ay, bx, by;
    // The larger z is higher up in the window and so has the smaller pixel y, which is why z1
    // belongs to the first corner.
    pixel(x0, 0.0f, z1, ax, ay);
    pixel(x1, 0.0f, z0, bx, by);
    return Rect{int(std::lround(ax)), int(std::lround(ay)), int(std::lround(bx)), int(std::lround(by))};
  }

  // Returns the whole selection and not just what this call added, so tests clear it first when
  // they want the result of one rectangle.
  static std::set<int> select(const Rect& r) {
    selectViewRegion(r.x0, r.y0, r.x1, r.y1);
    return selected();
  }

  std::set<int> indices(const std::vector<Disc>& discs) const {
    std::set<int> out;
    for (const Disc& d : discs) out.insert(indexOf(d));
    return out;
  }

  // discs on a grid in the plane y = 0: columns x0, x0 + 2, ..., rows z0, z0 + 2, ...
  static std::vector<Disc> grid(float x0, int columns, float z0, int rows) {
    std::vector<Disc> out;
    // Discs of radius 0.6 on a spacing of 2 leave gaps of 0.8, so a rectangle edge halfway between
    // two columns or rows touches no disc.
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < columns; ++i) out.push_back(facing(x0 + 2.0f * float(i), z0 + 2.0f * float(j)));
    return out;
  }

  static RasterizerGL* gl;
  RasterizerSW sw;
  std::vector<std::array<float, 3>> positions;
};

RasterizerGL* Selection::gl = nullptr;

TEST_F(Selection, SelectingAddsAndNeverClears) {
  const std::vector<Disc> discs = grid(-4.0f, 5, -4.0f, 5);
  setMap(discs);
  // The rectangle holds columns and rows -2, 0 and 2, which makes nine discs; the corner disc
  // marked beforehand is the tenth.
  const Rect inner = around(-3.0f, -3.0f, 3.0f, 3.0f);
  const int outside = indexOf(-4.0f, 0.0f, -4.0f);
  for (const Mode& m : kAllModes) {
    SCOPED_TRACE(m.name);
    use(m);
    clearSelection();
    viewerState.selection.set(outside);
    const std::set<int> first = select(inner);
    EXPECT_EQ(first.size(), 10u);
    EXPECT_TRUE(first.count(outside));
    // Selecting again must neither toggle nor drop anything.
    EXPECT_EQ(select(inner), first);
    EXPECT_TRUE(viewerState.selectionChanged);
  }
}

TEST_F(Selection, HiddenSamplesOnlyInFullDepth) {
  // Seen from the eye, the back disc has the slope 0.4 / 23 = 0.017 against 0.6 / 20 = 0.03 for
  // the front one. It is covered completely, and only a pick that ignores depth can find it.
  const Disc front = facing(0.0f, 0.0f), back = facing(0.0f, 0.0f, 3.0f, 0.4f);
  setMap({front, back});
  const int a = indexOf(front), b = indexOf(back);
  const Rect r = around(-1.0f, -1.0f, 1.0f, 1.0f);
  float cx, cy;
  pixel(0.0f, 0.0f, 0.0f, cx, cy);
  // The specified depth mode is tried on a single pixel, where both discs lie on the same line of
  // sight.
  const Rect point{int(cx), int(cy), int(cx), int(cy)};
  struct Case {
    Mode mode;
    Rect rect;
    std::set<int> want;
  } cases[] = {{kVisibleSW, r, {a}}, {kVisibleGL, r, {a}}, {kFullGL, r, {a, b}}, {kSpecifiedGL, point, {a}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.name);
    use(c.mode);
    clearSelection();
    EXPECT_EQ(select(c.rect), c.want);
  }
}

TEST_F(Selection, ReadBackThroughOpenGLAndSoftwareAgree) {
  const std::vector<Disc> discs = grid(-6.0f, 7, -6.0f, 7);
  setMap(discs);
  // Columns -2..4, rows -4..0: the rectangle's edges lie in the gaps between discs.
  const Rect r = around(-3.0f, -5.0f, 5.0f, 1.0f);
  // The expected set comes from the disc centres alone: four columns times three rows. This is
  // enough because no edge cuts through a disc.
  std::set<int> want;
  for (const Disc& d : discs)
    if (d.x > -3.0f && d.x < 5.0f && d.z > -5.0f && d.z < 1.0f) want.insert(indexOf(d));
  ASSERT_EQ(want.size(), 12u);
  for (const Mode& m : {kVisibleSW, kVisibleGL}) {
    SCOPED_TRACE(m.name);
    use(m);
    clearSelection();
    EXPECT_EQ(select(r), want);
  }
}

TEST_F(Selection, FullDepthTakesTheDrawnDiscsMeetingTheRectangle) {
  // Columns from x = -6 to 14: those beyond the right edge of the view (x 8.28 at this depth,
  // sphere wholly outside from x = 10) are culled and never drawn.
  std::vector<Disc> discs = grid(-6.0f, 11, -4.0f, 5);
  // This makes a checkerboard of depths: x + z = 2 gives 2 % 4 / 2 = 1, while 0 and 4 give 0. The
  // disc at x = 2, z = 0 therefore has y = 1.
  for (Disc& d : discs) d.y = float(int(std::fabs(d.x + d.z)) % 4 / 2);  // depths 20 and 21
  setMap(discs);
  const int gone = indexOf(2.0f, 1.0f, 0.0f);
  viewerState.deleted.set(gone);
  use(kFullGL);
  const Rect r{110, 65, 320, 135};  // reaches past the window's right edge
  // The expected set is worked out from projected boxes, independently of the pick. Rows -2, 0 and
  // 2 cross columns 2 to 8 in twelve discs, and the deleted one leaves eleven.
  std::set<int> want;
  for (size_t i = 0; i < positions.size(); ++i) {
    const auto& p = positions[i];
    float px, py, ex, ey;
    pixel(p[0], p[1], p[2], px, py);
    // A disc facing the eye projects to a circle, so one point offset by the radius in x and z
    // gives both half-sizes.
    pixel(p[0] + 0.6f, p[1], p[2] + 0.6f, ex, ey);
    const float rx = ex - px, ry = py - ey;  // the disc's projected half-sizes
    // The fixture keeps every disc clear of the rectangle's edges.
    ASSERT_TRUE(std::fabs(px - r.x0) > rx + 1 && std::fabs(py - r.y0) > ry + 1 && std::fabs(py - r.y1) > ry + 1) << i;
    const bool meets = px + rx > r.x0 && px - rx < r.x1 && py + ry > r.y0 && py - ry < r.y1;
    // The pick rectangle goes on to pixel 320, but a disc starting beyond pixel 200 is culled
    // before it can be hit.
    const bool drawn = px - rx < kSize && int(i) != gone;
    if (meets && drawn) want.insert(int(i));
  }
  ASSERT_GE(want.size(), 6u);
  EXPECT_EQ(select(r), want);
  EXPECT_FALSE(want.count(gone));
}

TEST_F(Selection, SimilarNormalsAroundTheMean) {
  // Twenty discs facing the eye, one at 40 degrees, one at 50 degrees the other way (so that the
  // mean stays within a degree of -y) and one facing away.
  std::vector<Disc> discs = grid(-6.0f, 5, -4.0f, 4);
  const Disc at40 = tilted(4.0f, -4.0f, 40.0f), at50 = tilted(4.0f, -2.0f, -50.0f);
  Disc away = facing(4.0f, 0.0f);
  // The disc facing away has a dot product near -1 with the mean and is kept, because the
  // similarity test takes the absolute value.
  away.normal[1] = 1.0f;
  for (const Disc& d : {at40, at50, away}) discs.push_back(d);
  setMap(discs);
  // All 23 discs lie inside. Counted once each, their normals sum to about (-0.12, -20.41, 0), a
  // third of a degree off -y. The dot products of the tilted discs are then about 0.76 and 0.65,
  // and the tolerance has to put its limit between them.
  const Rect all = around(-7.0f, -5.0f, 5.0f, 3.0f);
  viewerState.similarNormals = true;
  for (const Mode& m : {kVisibleSW, kVisibleGL, kFullGL}) {
    SCOPED_TRACE(m.name);
    use(m);
    clearSelection();
    const std::set<int> got = select(all);
    // Everything but the disc at 50 degrees.
    EXPECT_EQ(got.size(), 22u);
    EXPECT_TRUE(got.count(indexOf(at40)));
    EXPECT_FALSE(got.count(indexOf(at50)));
    EXPECT_TRUE(got.count(indexOf(away)));
    // Nothing under the rectangle: no mean, nothing selected.
    clearSelection();
    viewerState.selectionChanged = false;
    EXPECT_TRUE(select(Rect{0, 0, 10, 10}).empty());
    EXPECT_FALSE(viewerState.selectionChanged);
  }
  PreSelectionCb<IrradSample> none;
  // The array starts at one so that the zeros below prove that meanNormal writes its output even
  // without hits.
  float mean[3] = {1, 1, 1};
  none.meanNormal(mean);
  EXPECT_EQ(mean[0], 0.0f);
  EXPECT_EQ(mean[1], 0.0f);
  EXPECT_EQ(mean[2], 0.0f);
}

TEST_F(Selection, RectanglesReachingOutOfTheWindowAndDeletedSamples) {
  // Columns x = -10 (off the view), -8 (partly on it), -6, -4 ...
  const std::vector<Disc> discs = grid(-10.0f, 6, -2.0f, 2);
  setMap(discs);
  float px, py;
  pixel(-3.0f, 0.0f, 0.0f, px, py);
  // The right edge lies between columns -4 and -2, and the left one is far outside the window.
  // Columns -8, -6 and -4 with two rows each make six samples.
  const Rect left{-150, 0, int(px), kSize - 1};
  // The disc at -8 is centred about 3 pixels inside the left border and still shows; the one at
  // -10 ends before pixel 0.
  const int partly = indexOf(-8.0f, 0.0f, 0.0f), offView = indexOf(-10.0f, 0.0f, 0.0f);
  use(kVisibleSW);
  const std::set<int> got = select(left);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_TRUE(got.count(partly));
  EXPECT_FALSE(got.count(offView));

  const int gone = indexOf(-6.0f, 0.0f, 0.0f);
  viewerState.deleted.set(gone);
  for (const Mode& m : kAllModes) {
    SCOPED_TRACE(m.name);
    use(m);
    clearSelection();
    const std::set<int> inside = select(left);
    EXPECT_EQ(inside.size(), 5u);
    EXPECT_FALSE(inside.count(gone));
    clearSelection();
    // In the visible modes the clipped rectangle is empty and selectWith returns before drawing.
    // The depth modes do not clip and reach the empty result through the pick itself.
    EXPECT_TRUE(select(Rect{-400, -300, -100, -10}).empty());
    EXPECT_TRUE(select(Rect{kSize + 5, 0, kSize + 50, kSize}).empty());
  }
}

TEST_F(Selection, EachPassListIsCompiledOnceUntilDropped) {
  const std::vector<Disc> discs = grid(-2.0f, 3, -2.0f, 3);
  setMap(discs);
  viewerState.useDisplayLists = true;
  const Rect all = around(-3.0f, -3.0f, 3.0f, 3.0f);
  const int late = indexOf(0.0f, 0.0f, 0.0f);
  // The list index is the argument that selectWith gives drawSamplesThroughList: 0 for the depth
  // pick, 1 for the visible pass.
  struct Case {
    Mode mode;
    int list;
  } cases[] = {{kFullGL, 0}, {kVisibleGL, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.name);
    use(c.mode);
    dropSampleDisplayLists();
    EXPECT_EQ(select(all).size(), 9u);
    const unsigned name = viewerState.sampleLists[c.list];
    EXPECT_NE(name, 0u);
    EXPECT_TRUE(glIsList(name));
    // A pass compiles only its own list, so the other slot stays empty.
    EXPECT_EQ(viewerState.sampleLists[1 - c.list], 0u);
    // Moved out of the view after the compile: the replayed list still draws it in place.
    float* p = viewerState.samplePointers[late]->position;
    // The sample is moved in place through the pointer table, without telling the list about it.
    p[0] += 100.0f;
    clearSelection();
    EXPECT_TRUE(select(all).count(late));
    EXPECT_EQ(viewerState.sampleLists[c.list], name);
    dropSampleDisplayLists();
    clearSelection();
    // The list is compiled again from the current positions, and the moved sample is now out of
    // view.
    const std::set<int> fresh = select(all);
    EXPECT_EQ(fresh.size(), 8u);
    EXPECT_FALSE(fresh.count(late));
    EXPECT_NE(viewerState.sampleLists[c.list], 0u);
    // The sample goes back so that the next case starts with nine discs again.
    p[0] -= 100.0f;
  }
}

TEST_F(Selection, LightCacheNormalsComeFromTheDirections) {
  // More than one block of samples behind the eye first, then discs that all face the eye, whose
  // stored directions are -y, 40 degrees off it and 50 degrees off the other way.
  auto cache = std::make_unique<LightMap>();
  // These 20005 samples take the indices 0 to 20004, so the visible ones lie past the first block
  // and sampleNormal has to follow the chain to reach them.
  for (int i = 0; i < 20005; ++i) {
    LightMapSample s{};
    s.position[0] = float(i % 100);
    s.position[1] = -500.0f;
    s.normal[1] = -1.0f;
    s.direction[1] = -1.0f;
    s.size = 0.01f;
    cache->addSample(0, s);
  }
  auto add = [&](float x, float z, float degrees) {
    LightMapSample s{};
    s.position[0] = x;
    s.position[2] = z;
    // The surface normal is the same for all, so a selection that used it instead of the direction
    // would also take the last sample.
    s.normal[1] = -1.0f;
    const float a = degrees * kPi / 180.0f;
    s.direction[0] = std::sin(a);
    s.direction[1] = -std::cos(a);
    s.size = 0.36f;
    s.colour[0] = s.colour[1] = s.colour[2] = 0.5f;
    cache->addSample(0, s);
  };
  for (int i = 0; i < 10; ++i) add(-4.0f + 2.0f * float(i % 5), float(i / 5) * 2.0f, 0.0f);
  add(-4.0f, -2.0f, 40.0f);
  add(-2.0f, -2.0f, -50.0f);
  ViewerState& v = viewerState;
  // The cache is only lent to viewerState and stays owned by the unique_ptr. While it is set,
  // selectViewRegion works on light cache samples.
  v.lightCache = cache.get();
  resetSampleBits(cache->tree.count());
  v.similarNormals = true;
  const Rect all = around(-5.0f, -3.0f, 5.0f, 3.0f);
  for (const Mode& m : {kVisibleSW, kVisibleGL, kFullGL}) {
    SCOPED_TRACE(m.name);
    use(m);
    clearSelection();
    std::set<int> want;
    // Ten samples at 0 degrees and the one at 40 degrees; index 20016, the one at 50 degrees, must
    // be left out.
    for (int i = 20005; i < 20016; ++i) want.insert(i);
    EXPECT_EQ(select(all), want);
  }
  // Cleared before the unique_ptr frees the cache, or viewerState would hold a dangling pointer.
  v.lightCache = nullptr;
}

TEST_F(Selection, WideIdsComeBackWholeFromBothReadBacks) {
  ViewerState& v = viewerState;
  // The two ids share their low 24 bits, so a read-back that loses the top byte would report 5 for
  // both squares.
  const uint32_t wide = 0x01000005u, narrow = 5u;
  // The count has to exceed the wide id, or hit() would refuse it. There are no samples behind
  // these bits, which works because similarNormals is off and no normal is looked up.
  resetSampleBits(int(wide) + 16);
  // Two squares on the view axis side by side, at depth 20.
  const float left[4][3] = {{-3, 0, -1}, {-1, 0, -1}, {-1, 0, 1}, {-3, 0, 1}};
  const float right[4][3] = {{1, 0, -1}, {3, 0, -1}, {3, 0, 1}, {1, 0, 1}};
  const float white[3] = {1, 1, 1};
  for (Backend b : {kSoftware, kOpenGL}) {
    SCOPED_TRACE(b == kOpenGL ? "OpenGL" : "software");
    // The pick polygons are drawn directly here without selectViewRegion, so depthMode plays no
    // part.
    use(b);
    clearSelection();
    Rasterizer3D& r = *v.rasterizer;
    r.setClearColor(white);
    if (b == kSoftware)
      sw.clearBuffers(0xFFFFFFFFu);
    else
      r.beginFrame();
    r.setDepthTest(true);
    r.setFillMode(1);
    r.drawPickPolygon(left, 4, wide);
    r.drawPickPolygon(right, 4, narrow);
    // With this many samples readBackGL also depends on 8 alpha bits in the context, or it returns
    // false.
    CustomSelectionCb<IrradSample> cb;
    if (b == kSoftware)
      readBackSoftware(sw, 0, 0, kSize - 1, kSize - 1, cb, 1);
    else
      EXPECT_TRUE(readBackGL(cb, 1));
    EXPECT_EQ(selected(), (std::set<int>{int(narrow), int(wide)}));
  }
}

TEST_F(Selection, StaleAndWideNamesAreIgnored) {
  resetSampleBits(4);
  SetSelectionCb<IrradSample> set;
  // Four samples make 0 to 3 valid: 4 tests the exact bound, and the all-ones values are what an
  // empty pixel holds with and without alpha.
  for (uint32_t name : {4u, 5u, 0xFFFFFFu, 0xFFFFFFFFu, 3u}) set.hit(name);
  EXPECT_EQ(selected(), (std::set<int>{3}));
  PreSelectionCb<IrradSample> pre;  // no sample table: nothing found
  pre.hit(1);
  EXPECT_EQ(pre.count, 0u);
}

}  // namespace
