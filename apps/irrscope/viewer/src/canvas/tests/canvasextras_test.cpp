// The canvas's routines the viewer does not call, and the outline of one selected sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../../draw/tests/recordingrasterizer.h"
#include "qlmapfixtures.h"
#include "viewer/canvas.h"
#include "viewer/canvasextras.h"
#include "viewer/viewerstate.h"

namespace {

// Tests text scanning, packing of float pixels, the outline of one sample and the view taken from
// a map's own camera. The text and pixel routines are checked through their arguments and results
// alone. The outline and view tests go through the global viewerState: they point its rasterizer
// at a recorder on the stack, call the routine, then set the pointer back to null before the
// recorder goes away. The recorder keeps only a count and the extent of the quads, so vertex order
// is not checked.
TEST(CanvasText, LiteralsBlanksAndQuotedStrings) {
  const char* text = "camera \t\"a b\" rest";
  const char* p = skipLiteral(text, "camera");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(skipLiteral(text, "cameras"), nullptr);
  EXPECT_EQ(skipLiteral("cam", "camera"), nullptr);
  // An empty literal matches without consuming anything.
  EXPECT_EQ(skipLiteral(text, ""), text);
  p = skipBlanks(p);
  EXPECT_EQ(*p, '"');
  EXPECT_STREQ(skipBlanks("x"), "x");

  struct Case {
    const char* text;
    bool closed;
    const char* copied;
    const char* after;
  };
  const Case cases[] = {
      {"\"a b\" rest", true, "a b", " rest"},
      {"\"\"", true, "", ""},
      {"\"open", false, "open", ""},
      {"plain", false, "", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old content shows that the string is replaced even when no quote opens: "plain" must
    // leave it empty, with the end still at the start of the text.
    std::string out = "old";
    const char* end = nullptr;
    EXPECT_EQ(copyQuotedString(c.text, out, &end), c.closed);
    EXPECT_EQ(out, c.copied);
    EXPECT_STREQ(end, c.after);
  }
}

TEST(CanvasPixels, PacksRowsOrColumnsClampedAndRoundedDown) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 3 x 2 pixels, rows of the source.
  const float rgb[] = {0.5f, 1.0f, 0.0f,   0.999f, -0.1f, 0.00390625f, 2.0f, nan, 0.25f,
                       0.0f, 0.0f, 0.0f,   1.0f, 1.0f, 1.0f,           0.1f, 0.2f, 0.3f};
  // Each channel is the value times 256, rounded down and held to 0..255, with red in the top
  // byte: 0.5 gives 128 (0x80), 0.1 gives 25.6 and so 0x19, 1.0 is held to 0xFF, and NaN gives 0.
  const std::uint32_t expected[] = {0x80FF00u, 0xFF0001u, 0xFF0040u, 0x000000u, 0xFFFFFFu, 0x19334Cu};
  std::vector<std::uint32_t> rows(6), columns(6);
  packRgbPixels(rgb, 3, 2, rows.data(), false);
  packRgbPixels(rgb, 3, 2, columns.data(), true);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(rows[y * 3 + x], expected[y * 3 + x]) << x << "," << y;
      // By columns the stride is the height: pixel (2, 0) lands at index 4, by rows at index 2.
      EXPECT_EQ(columns[x * 2 + y], expected[y * 3 + x]) << x << "," << y;
    }
}

// Keeps the box of every drawQuads call (four vertices).
class BoxRecorder final : public RecordingRasterizer {
 public:
  void drawQuads(const float (*v)[3], unsigned count, const float[3]) override {
    ASSERT_EQ(count, 4u);
    ++quads;
    for (unsigned i = 0; i < count; ++i)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::fmin(lo[k], v[i][k]);
        hi[k] = std::fmax(hi[k], v[i][k]);
      }
  }
  int quads = 0;
  // The limits start inverted so that the first vertex replaces them; without a quad they mean
  // nothing.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
};

// Every frustum plane is z = 0 facing up: a sample is outside when it lies further below than its
// culling radius.
TEST(SampleOutline, HalfSizeAndCullingRadius) {
  ViewerState& v = viewerState;
  for (FrustumPlane& p : v.frustum.planes) {
    p = FrustumPlane{{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, 0.0f};
  }
  struct Case {
    float z;
    bool light;
    bool drawn;
    float half;
  };
  // Map samples of radiusSq 1 (outline 0.2, culled beyond 1); light samples of size 4 (2 and 2).
  const Case cases[] = {{-0.5f, false, true, 0.2f}, {-1.5f, false, false, 0.0f}, {-1.5f, true, true, 2.0f},
                        {-2.5f, true, false, 0.0f}};
  // The height -1.5 serves both kinds: it is beyond the map sample's radius of 1 but within the
  // light sample's 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    BoxRecorder recorder;
    v.rasterizer = &recorder;
    if (c.light) {
      QUtils::LightMapSample s{};
      s.position[2] = c.z;
      s.normal[2] = 1.0f;
      s.size = 4.0f;
      outlineLightSample(s);
    } else {
      QUtils::IrradSample s{};
      s.position[2] = c.z;
      s.normal[2] = 1.0f;
      s.radiusSq = 1.0f;
      outlineIrradianceSample(s);
    }
    v.rasterizer = nullptr;
    // A drawn outline is a box of six faces, here without thickness, since its lowest and highest
    // z both equal the sample's.
    EXPECT_EQ(recorder.quads, c.drawn ? 6 : 0);
    if (!c.drawn) continue;
    EXPECT_NEAR(recorder.hi[0] - recorder.lo[0], 2.0f * c.half, 1e-5f);
    EXPECT_NEAR(recorder.hi[1] - recorder.lo[1], 2.0f * c.half, 1e-5f);
    EXPECT_NEAR(recorder.lo[2], c.z, 1e-6f);
    EXPECT_NEAR(recorder.hi[2], c.z, 1e-6f);
  }
}

// The camera from the file keeps the file's focus distance: no lens set-up after it. Its scale
// is the canvas's own.
TEST(FileView, BoundsThenFileCameraWithoutTheLens) {
  ViewerState& v = viewerState;
  BoxRecorder recorder;
  v.rasterizer = &recorder;
  v.canvasWidth = 800;
  v.canvasHeight = 600;
  v.irradianceMap = QUtils::newIrradianceMap();
  QUtils::IrradianceMapParams p = QUtilsTest::distinctParams();
  p.cameraFlags = 1;
  p.cameraFov = 3.14159265f / 4.0f;
  p.cameraTarget = 5.0f;
  // The third row points backwards, so this camera looks along +y with +z up.
  const float m[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
  std::memcpy(p.cameraMatrix, m, sizeof m);
  v.irradianceMap->init(1, p, 1);
  for (const auto& r : QUtilsTest::fixtureRecords(3)) {
    QUtils::IrradSample s = QUtilsTest::qlmapExpected(0xd0000, r);
    v.irradianceMap->insertSample(s, 0);
  }
  // The array needs one slot for each of the three samples inserted above.
  v.samplePointers = new QUtils::IrradSample*[3];
  boundsAndViewFromFile();
  EXPECT_EQ(v.sampleCount, 3);
  EXPECT_NE(v.samplePointers[2], nullptr);
  // The 45 degree field shrinks by 600 / 800 to 33.75 degrees, and 2 tan(16.875 degrees) / 600 is
  // 0.0010112.
  EXPECT_NEAR(v.camera.scaleX, 0.0010112f, 1e-7f);
  EXPECT_FLOAT_EQ(v.camera.focusDistance, 5.0f);
  v.rasterizer = nullptr;
  v.irradianceMap->clear();
  QUtils::deleteIrradianceMap(v.irradianceMap);
  // A stale pointer here would be freed again by a fixture that deletes whatever map it finds.
  v.irradianceMap = nullptr;
  delete[] v.samplePointers;
  v.samplePointers = nullptr;
}

}  // namespace
