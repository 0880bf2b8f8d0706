// The OpenGL rasterizer on Mesa's software renderer: its state, its calls and its picking.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "../../draw/tests/discscene.h"
#include "viewer/gldispatch.h"
#include "viewer/rasterizergl.h"

using namespace QUtils;

namespace {

// Calls recorded by the swapped dispatch entries.
struct Recorder {
  // The face argument is not recorded, so the list tells the order of the modes but not the side
  // each was set for.
  std::vector<GLenum> polygonModes;
  std::vector<GLenum> begins;
  std::vector<std::vector<GLubyte>> colours4;
  std::vector<std::vector<float>> colours3;
  int renderModes = 0;
  int matrixCalls = 0;
};
// The replacement entries capture nothing, so they reach the recorder through this pointer. It
// points to a static object and stays valid after the dispatch is restored.
Recorder* rec = nullptr;

// Swaps five dispatch entries for the length of a scope. The recorder is one static object cleared
// on construction, so counts start from zero here and two live instances would share it.
struct RecordingDispatch {
  RecordingDispatch() {
    static Recorder r;
    r = Recorder{};
    rec = &r;
    // Each replacement records first and then forwards to the library, so the GL state still
    // changes and can be queried afterwards.
    gl.PolygonMode = [](GLenum face, GLenum mode) {
      rec->polygonModes.push_back(mode);
      glLibraryDispatch().PolygonMode(face, mode);
    };
    gl.Begin = [](GLenum mode) {
      rec->begins.push_back(mode);
      glLibraryDispatch().Begin(mode);
    };
    gl.Color4ubv = [](const GLubyte* c) {
      // The bytes are copied out because the caller's array need not outlive the call.
      rec->colours4.push_back({c[0], c[1], c[2], c[3]});
      glLibraryDispatch().Color4ubv(c);
    };
    gl.Color3fv = [](const GLfloat* c) {
      rec->colours3.push_back({c[0], c[1], c[2]});
      glLibraryDispatch().Color3fv(c);
    };
    gl.RenderMode = [](GLenum mode) {
      ++rec->renderModes;
      // The result must be passed on: on leaving GL_SELECT it is the number of hit records, or -1
      // after an overflow.
      return glLibraryDispatch().RenderMode(mode);
    };
    gl.MatrixMode = [](GLenum mode) {
      ++rec->matrixCalls;
      glLibraryDispatch().MatrixMode(mode);
    };
  }
  // Puts the whole table back, not just the five entries, so any other change made to it in the
  // scope goes too.
  ~RecordingDispatch() { gl = glLibraryDispatch(); }
};

// Names the callback saw.
struct Hits : Rasterizer3D::SelectionCb {
  bool want = true;
  bool wantNearest = false;
  std::vector<uint32_t> nearest;
  std::vector<uint32_t> names;
  bool wantsHits() override { return want; }
  bool wantsNearestHit() override { return wantNearest; }
  void nearestHit(uint32_t name) override { nearest.push_back(name); }
  void hit(uint32_t name) override { names.push_back(name); }
};

class RasterizerGLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { disctest::useSoftwareGL(); }
  void SetUp() override {
    // The eye looks along +y from y = -20, so a point at depth y on the axis x = 1, z = 2 lies 20
    // + y away.
    const float eye[3] = {1.0f, -20.0f, 2.0f};
    const float target[3] = {1.0f, 0.0f, 2.0f};
    disctest::setupView(camera, size, eye, target);
    gl_.setCamera(&camera);
    gl_.resize(size, size, 1);
    // Without a context no GL call has an effect, so the test stops here rather than failing later
    // on odd values.
    ASSERT_NE(gl_.holder.context, nullptr);
    gl_.setViewportSize(size, size);
  }

  // A square of half-size h facing the eye at depth y (distance from the eye 20 + y), centred
  // on the view axis, its selection name loaded first.
  void square(uint32_t name, float y, float h) {
    // GL ignores the name stack outside GL_SELECT. In a colour pick the id reaches the picture
    // through drawPickPolygon instead, which is why the name is passed twice.
    gl.LoadName(name);
    float v[4][3] = {{1 - h, y, 2 - h}, {1 + h, y, 2 - h}, {1 + h, y, 2 + h}, {1 - h, y, 2 + h}};
    gl_.drawPickPolygon(v, 4, name);
  }

  static constexpr int size = 64;
  PinholeCamera camera;
  RasterizerGL gl_;
};

// Four calls give three GL calls. The repeated 1 is skipped, but 2 after 1 sets GL_FILL again, so
// the comparison is between the rasterizer's own modes and not between GL's.
TEST_F(RasterizerGLTest, FillModeSkipsRepeats) {
  RecordingDispatch recording;
  gl_.setFillMode(1);
  gl_.setFillMode(1);
  gl_.setFillMode(2);
  gl_.setFillMode(0);
  EXPECT_EQ(rec->polygonModes, (std::vector<GLenum>{GL_FILL, GL_FILL, GL_LINE}));
  GLint modes[2];
  // GL returns two values here, front and back, so the array needs both slots.
  glGetIntegerv(GL_POLYGON_MODE, modes);
  EXPECT_EQ(modes[0], GL_LINE);
}

TEST_F(RasterizerGLTest, BeginFrameSetsProjectionViewLightsAndMaterial) {
  // A 64 x 48 context: fovy = fov x h / w, linear.
  gl_.windowContext = 0;
  gl_.resize(64, 48, 1);
  const float white[3] = {1, 1, 1};
  gl_.setClearColor(white);
  gl_.setBackfaceCulling(true);
  gl_.beginFrame();

  GLfloat p[16];
  glGetFloatv(GL_PROJECTION_MATRIX, p);
  // The height is three quarters of the width, so the vertical angle is 0.75 of the camera's,
  // scaled as an angle and not through its tangent.
  double fovy = camera.fov * 48.0 / 64.0;
  double f = 1.0 / std::tan(fovy / 2.0);
  double n = 1.0, fa = 1000.0;
  // The matrix is stored by columns. With near 1 and far 1000, p[10] is -1001/999 and p[14] is
  // -2000/999, both about -1.002 and -2.002.
  EXPECT_NEAR(p[5], f, 1e-5);
  EXPECT_NEAR(p[0], f / (64.0 / 48.0), 1e-5);
  EXPECT_NEAR(p[10], (fa + n) / (n - fa), 1e-5);
  EXPECT_NEAR(p[14], 2 * fa * n / (n - fa), 1e-4);

  // The view: right, up and forward become x, y and -z around the eye.
  GLfloat m[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  auto eyeSpace = [&](const float w[3], float out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = m[r] * w[0] + m[4 + r] * w[1] + m[8 + r] * w[2] + m[12 + r];
  };
  // This point is 5 units in front of the eye, and GL looks down -z, hence (0, 0, -5).
  float ahead[3] = {1.0f, -15.0f, 2.0f}, out[3];
  eyeSpace(ahead, out);
  EXPECT_NEAR(out[0], 0.0f, 1e-5);
  EXPECT_NEAR(out[1], 0.0f, 1e-5);
  EXPECT_NEAR(out[2], -5.0f, 1e-5);

  // Lights at eye + right - forward + up and eye - right - forward + up, in eye space.
  GLfloat l0[4], l1[4], d0[4], d1[4], s1[4];
  // GL transforms a light's position by the modelview matrix current at the glLight call and
  // returns the result. The values match only if the view was loaded before the lights were
  // placed.
  glGetLightfv(GL_LIGHT0, GL_POSITION, l0);
  glGetLightfv(GL_LIGHT1, GL_POSITION, l1);
  glGetLightfv(GL_LIGHT0, GL_DIFFUSE, d0);
  glGetLightfv(GL_LIGHT1, GL_DIFFUSE, d1);
  glGetLightfv(GL_LIGHT1, GL_SPECULAR, s1);
  const float want0[4] = {1, 1, 1, 1}, want1[4] = {-1, 1, 1, 1};
  const float diffuse0[4] = {0.5f, 0.5f, 0.4f, 1}, diffuse1[4] = {0.4f, 0.4f, 0.5f, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(l0[i], want0[i], 1e-5) << i;
    EXPECT_NEAR(l1[i], want1[i], 1e-5) << i;
    EXPECT_FLOAT_EQ(d0[i], diffuse0[i]);
    EXPECT_FLOAT_EQ(d1[i], diffuse1[i]);
    EXPECT_FLOAT_EQ(s1[i], diffuse1[i]);
  }
  EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
  EXPECT_TRUE(glIsEnabled(GL_LIGHT0) && glIsEnabled(GL_LIGHT1));
  EXPECT_TRUE(glIsEnabled(GL_COLOR_MATERIAL));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  GLint v;
  glGetIntegerv(GL_COLOR_MATERIAL_PARAMETER, &v);
  EXPECT_EQ(v, GL_AMBIENT_AND_DIFFUSE);
  glGetIntegerv(GL_DEPTH_FUNC, &v);
  EXPECT_EQ(v, GL_LEQUAL);
  glGetIntegerv(GL_CULL_FACE_MODE, &v);
  EXPECT_EQ(v, GL_BACK);
  GLfloat shininess, clearDepth;
  glGetMaterialfv(GL_FRONT, GL_SHININESS, &shininess);
  glGetFloatv(GL_DEPTH_CLEAR_VALUE, &clearDepth);
  EXPECT_EQ(shininess, 50.0f);
  EXPECT_EQ(clearDepth, 1.0f);  // 10000 clamped

  // A second frame shows that culling is not left on from the first one.
  gl_.setBackfaceCulling(false);
  gl_.beginFrame();
  EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
}

TEST_F(RasterizerGLTest, TallViewportsKeepAFiniteProjection) {
  camera.fov = 1.5f;
  // The linear rule would give 1.5 x 1000 / 10 = 150 radians, so the angle is held at 179 degrees.
  EXPECT_EQ(gl_.verticalFov(10, 1000), 179.0);
  // The camera's angle is in radians and the result in degrees: 0.75 radians is about 42.97.
  EXPECT_NEAR(gl_.verticalFov(100, 50), 1.5 * 0.5 * 180.0 / M_PI, 1e-9);
  gl_.useWindowContext();
  gl_.setViewportSize(10, 1000);
  gl_.beginFrame();
  GLfloat p[16];
  glGetFloatv(GL_PROJECTION_MATRIX, p);
  for (float x : p) EXPECT_TRUE(std::isfinite(x));
  // Past 180 degrees the cotangent could turn negative and flip the picture; at 179 it is small
  // but positive.
  EXPECT_GT(p[5], 0.0f);
}

TEST(DepthWindowUnits, SaturatesAndRejectsNaN) {
  // A window is a fraction of the 2^32 depth range, taken by magnitude: -0.25 gives 2^30, and 5e-5
  // gives 214748.36, cut to 214748. From 1 upwards the result stays at the largest value.
  struct Case {
    float window;
    uint32_t units;
  } cases[] = {{0.0f, 0u},          {0.5f, 0x80000000u}, {-0.25f, 0x40000000u}, {5e-5f, 214748u},
               {1.0f, UINT32_MAX},  {-1.0f, UINT32_MAX}, {1e10f, UINT32_MAX},   {INFINITY, UINT32_MAX},
               {NAN, 0u}};
  for (const Case& c : cases) EXPECT_EQ(depthWindowToUnits(c.window), c.units) << c.window;
}

TEST_F(RasterizerGLTest, QuadsFansAndPickColours) {
  RecordingDispatch recording;
  gl_.beginFrame();
  const float colour[3] = {0.25f, 0.5f, 1.0f};
  // The first four points form a square and the fifth makes it a pentagon, so one array serves
  // every vertex count.
  float v[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}, {-1, 0, 0.5f}};
  gl_.drawQuads(v, 3, colour);
  gl_.drawQuads(v, 5, colour);
  gl_.drawQuads(v, 4, colour);
  gl_.drawPickPolygon(v, 4, 0x89ABCDEFu);
  gl_.drawPickPolygon(v, 5, 7u);
  gl_.drawPickPolygon(v, 2, 7u);
  // Four vertices go out as quads and other counts as a fan. There are five entries for six calls
  // because the pick polygon of two vertices draws nothing.
  EXPECT_EQ(rec->begins, (std::vector<GLenum>{GL_TRIANGLE_FAN, GL_TRIANGLE_FAN, GL_QUADS, GL_QUADS, GL_TRIANGLE_FAN}));
  ASSERT_EQ(rec->colours4.size(), 2u);
  // The id is split with its lowest byte in red and its highest in alpha, so all 32 bits are sent.
  EXPECT_EQ(rec->colours4[0], (std::vector<GLubyte>{0xEF, 0xCD, 0xAB, 0x89}));
  EXPECT_EQ(rec->colours4[1], (std::vector<GLubyte>{7, 0, 0, 0}));
  EXPECT_EQ(rec->colours3.size(), 3u);
  // Lighting would alter the id colours, so it has to be off once pick polygons have been drawn.
  EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(RasterizerGLTest, ColourPickLeavesIdsInTheLowerLeftCorner) {
  gl_.beginFrame();
  const float white[3] = {1, 1, 1};
  // The white background makes a pixel the square misses differ from the id in every checked
  // channel.
  gl_.setClearColor(white);
  gl_.beginFrame();
  // A depth window of 0 asks for the colour pick, so GL stays in GL_RENDER. The 8 x 8 region is
  // drawn at the window's origin, where it is read back below.
  ASSERT_TRUE(gl_.beginSelect(28, 28, 36, 36, 0.0f));
  GLint mode;
  glGetIntegerv(GL_RENDER_MODE, &mode);
  EXPECT_EQ(mode, GL_RENDER);
  glDisable(GL_LIGHTING);
  square(0x123456u, 0.0f, 2.0f);
  Hits hits;
  gl_.endSelect(hits);
  // The ids are left in the picture for the caller to read, so the callback hears nothing.
  EXPECT_TRUE(hits.names.empty());
  EXPECT_EQ(gl_.hitCount, 0);
  GLubyte px[8 * 8 * 4];
  glReadPixels(0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, px);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(px[4 * i], 0x56) << i;
    ASSERT_EQ(px[4 * i + 1], 0x34) << i;
    ASSERT_EQ(px[4 * i + 2], 0x12) << i;
  }
  GLint vp[4];
  glGetIntegerv(GL_VIEWPORT, vp);
  EXPECT_EQ(vp[2], size);  // restored
}

TEST_F(RasterizerGLTest, SelectionReportsByDepthWindow) {
  // Three nested squares on the view axis at distances 20, 22 and 30: names 1, 2, 3.
  auto pass = [&](int x0, int y0, int x1, int y1, float window, Hits& hits) {
    gl_.beginFrame();
    ASSERT_TRUE(gl_.beginSelect(x0, y0, x1, y1, window));
    // The nearest square is drawn neither first nor last, so its place in the drawing order cannot
    // pass for its depth.
    square(3, 10.0f, 3.0f);
    square(1, 0.0f, 1.0f);
    square(2, 2.0f, 2.0f);
    gl_.endSelect(hits);
  };
  Hits point;
  pass(32, 32, 32, 32, 5e-5f, point);
  // All three squares cover the centre and are counted, but only the nearest falls inside the
  // narrow window.
  EXPECT_EQ(point.names, (std::vector<uint32_t>{1}));
  EXPECT_EQ(point.nearest, (std::vector<uint32_t>{1}));
  EXPECT_EQ(gl_.hitCount, 3);

  Hits all;
  pass(20, 20, 44, 44, -1.0f, all);
  EXPECT_EQ(std::set<uint32_t>(all.names.begin(), all.names.end()), (std::set<uint32_t>{1, 2, 3}));
  // With a window of -1 every hit is reported, and the nearest one is named separately only if the
  // callback asks for it, as the next pass does.
  EXPECT_TRUE(all.nearest.empty());
  Hits allNearest;
  allNearest.wantNearest = true;
  pass(20, 20, 44, 44, -1.0f, allNearest);
  EXPECT_EQ(allNearest.nearest, (std::vector<uint32_t>{1}));
  EXPECT_EQ(allNearest.names.size(), 3u);

  // Depth units of the three records, then windows between the gaps.
  const uint32_t* buf = gl_.selectBuffer;
  std::vector<std::pair<uint32_t, uint32_t>> records;
  // A GL hit record is the number of names, the least depth, the greatest depth and then the
  // names. With one name it takes four words, the name being the last.
  for (size_t p = 0, r = 0; r < 3; ++r, p += 3 + buf[p]) records.push_back({buf[p + 3], buf[p + 1]});
  uint32_t d[4] = {};
  for (auto& [name, depth] : records) d[name] = depth;
  // The depths are unsigned, so the differences below would wrap if this order did not hold.
  ASSERT_TRUE(d[1] < d[2] && d[2] < d[3]);
  // The windows end halfway from 1 to 2, halfway from 2 to 3, and beyond 3, so rounding cannot
  // move a hit across an edge.
  struct Case {
    double units;
    std::set<uint32_t> names;
  } cases[] = {{0.5 * (d[2] - d[1]), {1}}, {0.5 * (d[2] - d[1]) + 0.5 * (d[3] - d[1]), {1, 2}}, {1.5 * (d[3] - d[1]), {1, 2, 3}}};
  for (const Case& c : cases) {
    Hits window;
    // Dividing by 2^32 turns depth units back into the fraction beginSelect takes.
    pass(20, 20, 44, 44, float(c.units / 4294967296.0), window);
    EXPECT_EQ(std::set<uint32_t>(window.names.begin(), window.names.end()), c.names) << c.units;
  }
}

TEST_F(RasterizerGLTest, SecondEndReportsAgainWithoutGL) {
  gl_.beginFrame();
  ASSERT_TRUE(gl_.beginSelect(32, 32, 32, 32, 5e-5f));
  square(9, 0.0f, 1.0f);
  Hits first;
  gl_.endSelect(first);
  // Installed only after the first endSelect, so the counts below belong to the later calls alone.
  RecordingDispatch recording;
  Hits second;
  gl_.endSelect(second);
  EXPECT_EQ(first.names, (std::vector<uint32_t>{9}));
  EXPECT_EQ(second.names, first.names);
  EXPECT_EQ(rec->renderModes, 0);
  EXPECT_EQ(rec->matrixCalls, 0);
  Hits refusing;
  refusing.want = false;
  gl_.endSelect(refusing);
  EXPECT_TRUE(refusing.names.empty() && refusing.nearest.empty());
}

TEST_F(RasterizerGLTest, OverflowReportsCompleteRecordsOnly) {
  // 300,000 tiny named squares in view overflow the 2^20-word buffer (four words a record).
  constexpr uint32_t count = 300000;
  gl_.beginFrame();
  ASSERT_TRUE(gl_.beginSelect(0, 0, size, size, -1.0f));
  for (uint32_t i = 0; i < count; ++i) {
    // A grid of 600 by 500 squares runs from -2 to 4 in x and from -1 to 5 in z, centred on the
    // view axis at (1, 2).
    float x = float(i % 600) / 600.0f * 6.0f - 2.0f, z = float(i / 600) / 500.0f * 6.0f - 1.0f;
    gl.LoadName(i);
    float v[4][3] = {{x, 0, z}, {x + 0.01f, 0, z}, {x + 0.01f, 0, z + 0.01f}, {x, 0, z + 0.01f}};
    gl_.drawPickPolygon(v, 4, i);
  }
  Hits hits;
  gl_.endSelect(hits);
  // GL returns -1 when the select buffer overflows, so the count says nothing about how many
  // records fit.
  EXPECT_EQ(gl_.hitCount, -1);
  // 2^20 / 4 = 262144 whole records fit, out of the 300000 drawn.
  EXPECT_EQ(hits.names.size(), size_t(RasterizerGL::kSelectBufferWords / 4));
  std::set<uint32_t> unique(hits.names.begin(), hits.names.end());
  // No record is read twice, and the largest name below shows that no leftover words were taken
  // for a name.
  EXPECT_EQ(unique.size(), hits.names.size());
  EXPECT_LT(*unique.rbegin(), count);
}

}  // namespace
