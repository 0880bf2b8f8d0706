// View placements, the bounding-box pass, the box outline and the axes, without a window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../../draw/tests/recordingrasterizer.h"
#include "qlmapfixtures.h"
#include "viewer/canvas.h"
#include "viewer/viewerstate.h"

namespace {

struct Call {
  std::vector<std::array<float, 3>> vertices;
  std::array<float, 3> colour;
};

// Keeps every vertex of drawQuads and both ends of drawLine.
class SceneRecorder final : public RecordingRasterizer {
 public:
  void drawQuads(const float (*v)[3], unsigned count, const float c[3]) override {
    Call call{{}, {c[0], c[1], c[2]}};
    for (unsigned i = 0; i < count; ++i) call.vertices.push_back({v[i][0], v[i][1], v[i][2]});
    quads.push_back(call);
  }
  void drawLine(const float a[3], const float b[3], const float c[3]) override {
    lines.push_back(Call{{{a[0], a[1], a[2]}, {b[0], b[1], b[2]}}, {c[0], c[1], c[2]}});
    lineDepthTest.push_back(depthTest);
  }
  void setDepthTest(bool on) override { depthTest = on; }
  std::vector<Call> quads, lines;
  std::vector<bool> lineDepthTest;
  bool depthTest = true;
};

class Scene : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewerState& v = viewerState;
    v.rasterizer = &recorder;
    v.useOpenGL = false;
    v.yUp = false;
    for (int k = 0; k < 3; ++k) v.worldUp[k] = v.up[k] = k == 2 ? 1.0f : 0.0f;
    v.canvasWidth = 800;
    v.canvasHeight = 600;
    v.fieldOfView = 0.7853982f;
  }
  void TearDown() override {
    ViewerState& v = viewerState;
    v.rasterizer = nullptr;
    if (v.irradianceMap) {
      v.irradianceMap->clear();
      QUtils::deleteIrradianceMap(v.irradianceMap);
    }
    v.irradianceMap = nullptr;
    delete[] v.samplePointers;
    v.samplePointers = nullptr;
    v.showAxis = false;
    v.selectionChanged = false;
  }
  static void setBox(float lo, float hi) {
    for (int k = 0; k < 3; ++k) viewerState.sceneMin[k] = lo, viewerState.sceneMax[k] = hi;
  }
  SceneRecorder recorder;
};

TEST_F(Scene, ResetViewOfABoxWithZAndYUp) {
  ViewerState& v = viewerState;
  setBox(0.0f, 2.0f);
  resetView();
  const float e = 3.4641016f;
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(v.target[k], 1.0f);
  EXPECT_NEAR(recorder.farDistance, 13.856406f, 1e-5f);
  const float dir[3] = {0.7071068f, 0.7071067f, 0.0f};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.eye[k], 1.0f - e * dir[k], 1e-5f);
  EXPECT_NEAR(v.up[2], 1.0f, 1e-6f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.camera.forward[k], dir[k], 1e-5f);

  v.yUp = true;
  for (int k = 0; k < 3; ++k) v.worldUp[k] = k == 1 ? 1.0f : 0.0f;
  resetView();
  const float ydir[3] = {-0.7071068f, 0.0f, 0.7071067f};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.camera.forward[k], ydir[k], 1e-5f);
  EXPECT_NEAR(v.up[1], 1.0f, 1e-6f);
}

TEST_F(Scene, EmptySceneKeepsTheHugeBox) {
  ViewerState& v = viewerState;
  v.irradianceMap = QUtils::newIrradianceMap();
  v.irradianceMap->init(1, v.viewParams, 1);
  fitView();
  EXPECT_EQ(v.sampleCount, 0);
  EXPECT_EQ(v.sceneMin[0], 1e20f);
  EXPECT_EQ(v.sceneMax[2], -1e20f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.target[k], 0.0f, 1e10f);
  EXPECT_NEAR(recorder.farDistance / 1.3856e21f, 1.0f, 1e-3f);
}

TEST_F(Scene, CameraFromFileThenFit) {
  ViewerState& v = viewerState;
  v.irradianceMap = QUtils::newIrradianceMap();
  QUtils::IrradianceMapParams p = QUtilsTest::distinctParams();
  p.cameraFlags = 1;
  p.cameraFov = 3.14159265f / 4.0f;
  p.cameraTarget = 5.0f;
  const float m[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
  std::memcpy(p.cameraMatrix, m, sizeof m);
  for (int k = 0; k < 3; ++k) p.cameraPosition[k] = k;
  v.irradianceMap->init(1, p, 1);
  for (const auto& r : QUtilsTest::fixtureRecords(4)) {
    QUtils::IrradSample s = QUtilsTest::qlmapExpected(0xd0000, r);
    v.irradianceMap->insertSample(s, 0);
  }
  v.samplePointers = new QUtils::IrradSample*[4];
  boundingBoxPass();
  EXPECT_EQ(v.sampleCount, 4);
  // The lens of an 800 x 600 canvas whichever placement ran last: 2 tan(fov 3/4 / 2) / 600.
  const float scale = 0.0010112f;
  viewFromFile();
  EXPECT_NEAR(v.camera.scaleX, scale, 1e-7f);
  EXPECT_FLOAT_EQ(v.camera.focusDistance, 5.0f);
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(v.target[k], float(k) - 5.0f * m[2][k]);
  resetView();
  EXPECT_NEAR(v.camera.scaleX, scale, 1e-7f);
  fitView();
  EXPECT_NEAR(v.camera.scaleX, scale, 1e-7f);
  EXPECT_FLOAT_EQ(v.camera.focusDistance, 1.0f);

  // The rows of a matrix that is no rotation give the axes that the OpenGL view takes from its
  // forward and up rows: scaled rows, a mirrored right row and a skewed up row see the same.
  const float others[][3][3] = {{{3, 0, 0}, {0, 0, 2}, {0, -4, 0}},
                                {{-1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
                                {{1, 0.5f, 0}, {0, 0.5f, 1}, {0, -1, 0}}};
  for (const auto& rows : others) {
    std::memcpy(v.irradianceMap->getHeader()->cameraMatrix, rows, sizeof m);
    viewFromFile();
    const float right[3] = {1, 0, 0}, up[3] = {0, 0, 1}, forward[3] = {0, 1, 0};
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(v.camera.right[k], right[k], 1e-6f) << rows[0][0];
      EXPECT_NEAR(v.camera.up[k], up[k], 1e-6f) << rows[0][0];
      EXPECT_NEAR(v.camera.forward[k], forward[k], 1e-6f) << rows[0][0];
      EXPECT_EQ(v.camera.position[k], double(k));
    }
  }

  // A camera block with a degenerate matrix falls back to the reset view.
  std::memset(v.irradianceMap->getHeader()->cameraMatrix, 0, sizeof m);
  viewFromFile();
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(v.target[k], (v.sceneMin[k] + v.sceneMax[k]) / 2.0f);
  EXPECT_NEAR(v.camera.scaleX, scale, 1e-7f);
}

// The lens's pixel is the OpenGL view's: the canvas's height spans fov x h / w (at most 179
// degrees), and a pixel is as wide as it is high.
TEST_F(Scene, LensSpansTheOpenGLViewsHeight) {
  ViewerState& v = viewerState;
  const struct {
    int w, h;
    float fov;
    double scale;  // 2 tan(fovy / 2) / h
  } cases[] = {
      {800, 600, 0.7853982f, 0.0010111556},
      {600, 600, 0.7853982f, 0.0013807119},  // square: the tangent's own
      {500, 700, 0.7853982f, 0.0017508595},
      {900, 360, 1.2f, 0.0013595372},
      {10, 1000, 1.5f, 0.2291773},  // 179 degrees
      {0, 0, 0.7853982f, 0.8284271},  // no canvas yet: fov up and across, one pixel
  };
  for (const auto& c : cases) {
    v.canvasWidth = c.w;
    v.canvasHeight = c.h;
    v.fieldOfView = c.fov;
    lensSetup();
    EXPECT_NEAR(v.camera.scaleX / c.scale, 1.0, 1e-6) << c.w << " x " << c.h;
    EXPECT_EQ(v.camera.scaleY, -v.camera.scaleX);
    EXPECT_EQ(v.camera.width, float(c.w));
    EXPECT_EQ(v.camera.fov, c.fov);
  }
}

// The frame's far distance reaches past the scene however far the camera went; near it, the
// views' 4 x extent stays, and so does the unit of keyboard moves.
TEST_F(Scene, FarDistanceFollowsTheCamera) {
  ViewerState& v = viewerState;
  setBox(0.0f, 2.0f);
  resetView();
  const float e = 3.4641016f;
  const struct {
    float away;  // the eye's distance to the box centre, in extents
    float far;   // the expected far distance, in extents
  } cases[] = {{1.0f, 4.0f}, {2.5f, 4.0f}, {3.0f, 4.0f}, {10.0f, 11.0f}, {1000.0f, 1001.0f}};
  for (const auto& c : cases) {
    for (int k = 0; k < 3; ++k) v.eye[k] = 1.0f + (k == 0 ? -c.away * e : 0.0f);
    followFarDistance();
    EXPECT_NEAR(recorder.farDistance / e, c.far, 1e-3f) << c.away;
    EXPECT_NEAR(v.viewFar, 4.0f * e, 1e-4f);
  }
}

// A light cache shown over a map with a camera is framed as at start-up: the reset view.
TEST_F(Scene, LightCacheGetsTheResetViewOverAMapsCamera) {
  ViewerState& v = viewerState;
  v.irradianceMap = QUtils::newIrradianceMap();
  QUtils::IrradianceMapParams p = QUtilsTest::distinctParams();
  p.cameraFlags = 1;
  p.cameraFov = 3.14159265f / 4.0f;
  p.cameraTarget = 5.0f;
  const float m[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
  std::memcpy(p.cameraMatrix, m, sizeof m);
  v.irradianceMap->init(1, p, 1);
  for (const auto& r : QUtilsTest::fixtureRecords(4)) {
    QUtils::IrradSample s = QUtilsTest::qlmapExpected(0xd0000, r);
    v.irradianceMap->insertSample(s, 0);
  }
  auto* cache = new QUtils::LightMap;
  QUtils::LightMapSample a{}, b{};
  a.normal[2] = b.normal[2] = 1.0f;
  b.position[0] = b.position[1] = b.position[2] = 2.0f;
  cache->addSample(0, a);
  cache->addSample(0, b);
  v.lightCache = cache;
  v.fieldOfView = 0.5f;  // as a camera shown before left it
  fitView();
  EXPECT_FLOAT_EQ(v.fieldOfView, 0.7853982f);
  v.lightCache = nullptr;
  QUtils::deleteLightMap(cache);
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(v.target[k], 1.0f);
  EXPECT_NEAR(recorder.farDistance, 13.856406f, 1e-5f);
  EXPECT_NEAR(v.camera.forward[0], 0.7071068f, 1e-5f);
}

TEST_F(Scene, BoxOutlineFacesInTableOrder) {
  const float box[6] = {0, 10, 20, 1, 11, 21};
  const float colour[3] = {0.5f, 0.25f, 1.0f};
  drawBox(recorder, box, colour);
  static const int codes[6][4] = {{0, 2, 3, 1}, {0, 1, 5, 4}, {0, 4, 6, 2}, {3, 7, 5, 1}, {3, 2, 6, 7}, {4, 5, 7, 6}};
  ASSERT_EQ(recorder.quads.size(), 6u);
  for (int f = 0; f < 6; ++f) {
    ASSERT_EQ(recorder.quads[f].vertices.size(), 4u);
    EXPECT_EQ(recorder.quads[f].colour[1], 0.25f);
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(recorder.quads[f].vertices[i][k], box[((codes[f][i] >> k) & 1) * 3 + k]);
  }
}

TEST_F(Scene, AxesAreAtenthOfTheExtentWithoutDepthTest) {
  ViewerState& v = viewerState;
  v.irradianceMap = QUtils::newIrradianceMap();
  v.irradianceMap->init(1, v.viewParams, 1);
  setBox(0.0f, 1.0f);
  v.showAxis = true;
  drawSceneFrame();
  ASSERT_EQ(recorder.lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(recorder.lineDepthTest[i]);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(recorder.lines[i].vertices[0][k], 0.0f);
      EXPECT_NEAR(recorder.lines[i].vertices[1][k], i == k ? 0.17320508f : 0.0f, 1e-7f);
      EXPECT_EQ(recorder.lines[i].colour[k], i == k ? 1.0f : 0.0f);
    }
  }
  EXPECT_TRUE(recorder.depthTest);
}

TEST_F(Scene, SelectedSamplesGetOutlinesInsideTheFrustumOnly) {
  ViewerState& v = viewerState;
  v.irradianceMap = QUtils::newIrradianceMap();
  v.irradianceMap->init(1, v.viewParams, 1);
  for (const auto& r : QUtilsTest::fixtureRecords(3)) {
    QUtils::IrradSample s = QUtilsTest::qlmapExpected(0xd0000, r);
    v.irradianceMap->insertSample(s, 0);
  }
  v.samplePointers = new QUtils::IrradSample*[3];
  fitView();
  v.fieldOfView = 2.6f;  // wide enough to hold every sample
  lensSetup();
  resizeSampleBitArrays();
  v.selection.set(0);
  v.selection.set(2);
  v.selectionChanged = true;
  drawSceneFrame();
  size_t outlined = recorder.quads.size();
  // Drawn discs are quads too: count those of the outline pass by their colour and vertex count.
  size_t boxes = 0;
  for (const Call& c : recorder.quads)
    if (c.vertices.size() == 4 && c.colour == std::array<float, 3>{1.0f, 1.0f, 1.0f}) ++boxes;
  EXPECT_EQ(boxes, 12u) << outlined;

  // Looking away: nothing outlined.
  recorder.quads.clear();
  for (int k = 0; k < 3; ++k) v.target[k] = 2.0f * v.eye[k] - v.target[k];
  aimCamera();
  drawSceneFrame();
  EXPECT_TRUE(recorder.quads.empty());
}

TEST(SampleBits, ResizeKeepsTheStorageOfTheSameLength) {
  viewerState.sampleCount = 10;
  resizeSampleBitArrays();
  unsigned char* before = viewerState.selection.data;
  viewerState.selection.set(9);
  viewerState.sampleCount = 12;
  resizeSampleBitArrays();
  EXPECT_EQ(viewerState.selection.data, before);
  EXPECT_EQ(viewerState.selection.length, 2);
  EXPECT_EQ(viewerState.selection.count, 12);
  EXPECT_EQ(viewerState.selection.countSet(), 0);
}

}  // namespace
