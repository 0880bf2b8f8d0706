// Buffers, frame cycle and the pixel rules of the software rasterizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "discscene.h"
#include "viewer/rasterizersw.h"

using QUtils::packColor;
using QUtils::PinholeCamera;
using QUtils::RasterizerSW;

namespace {

constexpr int W = 64, H = 48;

// At the origin looking along +y with z up: world (x, d, z) lands at
// (W/2 + x/(sx·d), H/2 − z/(sx·d)).
PinholeCamera makeCamera(int w = W, int h = H) { return discscene::camera(w, h); }

// A 64 × 48 target with camera and a freshly cleared frame for each test. The camera is passed by
// address and declared before r, so it is destroyed after it.
struct Fixture : ::testing::Test {
  PinholeCamera cam = makeCamera();
  RasterizerSW r;
  void SetUp() override {
    r.setCamera(&cam);
    r.farDistance = 100.0f;
    r.resize(W, H, 1);
    r.beginFrame();
  }
  uint32_t px(int x, int y) const { return r.colorBuffer[y * W + x]; }
  int countValue(uint32_t v) const {
    int n = 0;
    for (int i = 0; i < W * H; ++i) n += r.colorBuffer[i] == v;
    return n;
  }
  // Projected vertex at pixel position (x, y) and depth d.
  static std::array<float, 3> sv(float x, float y, float d) { return {x, y, 1.0f / d}; }
  // World point that projects to pixel position (x, y) at depth d.
  std::array<float, 3> world(float x, float y, float d) const {
    // The projection above solved for x and z. scaleY is negative, so rows above the middle get
    // positive z: y = 10 at depth 5 gives (10 − 24)·scaleY·5 = 70·scaleX.
    return {(x - W / 2.0f) * cam.scaleX * d, d, (y - H / 2.0f) * cam.scaleY * d};
  }
};

TEST(PackColor, Channels) {
  struct {
    float c;
    uint32_t channel;
  } table[] = {{1.0f, 255}, {0.5f, 128}, {-1.0f, 0}, {255.0f / 256.0f, 255}, {254.5f / 256.0f, 254},
               {std::numeric_limits<float>::quiet_NaN(), 0}, {INFINITY, 255}};
  // A channel is floor(256 c) held to 0 .. 255: 0.5 gives 128, 254.5/256 gives 254, and 1.0 would
  // give 256 but stops at 255. NaN counts as 0. The value goes into red and blue with green at
  // zero, so a misplaced channel shows up.
  for (const auto& t : table) {
    const float c[3] = {t.c, 0.0f, t.c};
    EXPECT_EQ(packColor(c), t.channel << 16 | t.channel) << t.c;
  }
}

TEST(RasterizerSW, ResizeAndBuffers) {
  RasterizerSW r;
  const float red[3] = {1, 0, 0};
  const float p[3] = {0, 1, 0};
  r.drawPoint(p, 3, red);  // no buffers, no camera: nothing
  r.beginFrame();
  r.present(nullptr);

  r.resize(8, 4, 3);
  ASSERT_NE(r.displayBuffer, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r.displayBuffer[i], 0u);
  r.setClearColor(red);
  r.beginFrame();
  uint32_t* color = r.colorBuffer;
  r.resize(8, 4, 0);  // same size: buffers, contents and flags stay, clear colour resets
  EXPECT_EQ(r.colorBuffer, color);
  EXPECT_EQ(r.colorBuffer[5], 0xFF0000u);
  // Still the 3 of the first call, although the second one passed 0.
  EXPECT_EQ(r.resizeFlags, 3);
  EXPECT_EQ(r.clearColor[0], 0.0f);
  // The cleared depth. The buffer holds 1/depth, where larger means nearer, so a fragment in front
  // of the camera beats this value.
  EXPECT_EQ(r.depthBuffer[7], -1e30f);

  uint32_t* display = r.displayBuffer;
  r.swapBuffers();
  // Swapping exchanges the two pointers; no pixels are copied. A pointer saved before the swap
  // then refers to the other role.
  EXPECT_EQ(r.colorBuffer, display);
  EXPECT_EQ(r.displayBuffer, color);

  r.setSpanMode(true);
  // The span buffers exist only while span mode is on: turning it on allocates them and turning it
  // off releases them.
  EXPECT_NE(r.spanExtents, nullptr);
  r.setSpanMode(false);
  EXPECT_EQ(r.spanDepths, nullptr);

  for (auto [w, h] : {std::pair{0, 0}, std::pair{-5, 10}}) {
    // One bad dimension is enough to empty the rasterizer: for −5 × 10 the height also becomes 0.
    r.resize(w, h, 1);
    EXPECT_EQ(r.colorBuffer, nullptr);
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
  }
  r.resize(4, 4, 1);
  // About 4.6e18 pixels cannot be allocated. After the exception the object is empty with size 0;
  // it does not fall back to the 4 × 4 buffers it had.
  EXPECT_THROW(r.resize(INT_MAX, INT_MAX, 1), std::bad_alloc);
  EXPECT_EQ(r.colorBuffer, nullptr);
  EXPECT_EQ(r.width, 0);
  r.resize(4, 4, 2);
  r.freeBuffers();
  EXPECT_EQ(r.displayBuffer, nullptr);
  EXPECT_EQ(r.resizeFlags, 0);
}

TEST(RasterizerSW, SelectAndModesAreInert) {
  RasterizerSW r;
  struct Recorder : QUtils::Rasterizer3D::SelectionCb {
    int calls = 0;
    // Answers yes to every question, so a selection that did report something would go on to the
    // hit calls and be counted.
    bool wantsHits() override { return ++calls, true; }
    bool wantsNearestHit() override { return ++calls, true; }
    void nearestHit(uint32_t) override { ++calls; }
    void hit(uint32_t) override { ++calls; }
  } rec;
  // Selection is refused at the start, and endSelect then leaves the callback alone.
  EXPECT_FALSE(r.beginSelect(0, 0, 10, 10, 0.5f));
  r.endSelect(rec);
  EXPECT_EQ(rec.calls, 0);
  r.setDepthTest(false);
  EXPECT_EQ(r.fillMode, 1);
  EXPECT_FALSE(r.backfaceCulling);
}

TEST_F(Fixture, PixelRules) {
  // A triangle from y 10.0 to 20.0 fills rows 10 to 19.
  auto a = sv(5, 10, 2), b = sv(40, 20, 2), c = sv(5, 20, 2);
  // Each shape in this test writes its own small number, so shapes can be told apart in one frame
  // without clearing.
  r.fillTriangle(a.data(), b.data(), c.data(), 7, false);
  std::set<int> rows;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (px(x, y) == 7) rows.insert(y);
  EXPECT_EQ(*rows.begin(), 10);
  EXPECT_EQ(*rows.rbegin(), 19);
  // Ten distinct rows between 10 and 19 also prove that no row in between was skipped.
  EXPECT_EQ(rows.size(), 10u);

  // A span 3.7 to 8.2 fills pixels 3 to 7.
  r.fillSpan(3.7f, 8.2f, 30, 0.5f, 0.0f, 9);
  // Both ends are rounded down and the right one is excluded: floor(3.7) = 3 is the first pixel,
  // floor(8.2) = 8 the first one left out.
  for (int x = 0; x < W; ++x) EXPECT_EQ(px(x, 30) == 9, x >= 3 && x <= 7) << x;

  // A line 2.5 to 6.5 covers 2 to 5; one under 1e-6 draws nothing.
  auto l0 = sv(2.5f, 40.5f, 2), l1 = sv(6.5f, 40.5f, 2);
  r.rasterizeLine(l0.data(), l1.data(), 11);
  for (int x = 0; x < W; ++x) EXPECT_EQ(px(x, 40) == 11, x >= 2 && x <= 5) << x;
  auto s0 = sv(20.0f, 42.5f, 2), s1 = sv(20.0000005f, 42.5f, 2);
  r.rasterizeLine(s0.data(), s1.data(), 12);
  EXPECT_EQ(countValue(12), 0);

  // A line entering from the left starts at pixel 0 with its depth there.
  float e0[3] = {-10.0f, 45.5f, 1.0f}, e1[3] = {10.0f, 45.5f, 3.0f};
  r.rasterizeLine(e0, e1, 13);
  EXPECT_EQ(px(0, 45), 13u);
  // Pixel 0 lies halfway from x = −10 to x = 10, so the third component is 1 + (3 − 1)·10/20 = 2.
  // Starting at the buffer's edge without advancing the depth would leave 1 here.
  EXPECT_FLOAT_EQ(r.depthBuffer[45 * W], 2.0f);
  EXPECT_EQ(px(9, 45), 13u);
  EXPECT_NE(px(10, 45), 13u);
}

TEST_F(Fixture, CoplanarPickPolygonsLeaveTheLargerId) {
  auto quad = [&](float x0, float x1, float d) {
    std::vector<std::array<float, 3>> q = {world(x0, 10, d), world(x0, 30, d), world(x1, 30, d), world(x1, 10, d)};
    return q;
  };
  for (bool largerFirst : {false, true}) {
    r.beginFrame();
    auto a = quad(10, 40, 5.0f), b = quad(20, 50, 5.0f);
    uint32_t ida = largerFirst ? 9 : 4, idb = largerFirst ? 4 : 9;
    r.drawPickPolygon(reinterpret_cast<const float(*)[3]>(a.data()), 4, ida);
    r.drawPickPolygon(reinterpret_cast<const float(*)[3]>(b.data()), 4, idb);
    // This pixel lies in the overlap, columns 20 to 40. Both drawing orders must give the same id,
    // or picking would depend on the order of the discs.
    EXPECT_EQ(px(30, 20), 9u);
  }
  // Nearer by more than 0.4 % wins whatever its id.
  r.beginFrame();
  // In 1/depth the quads are at 0.2 and 1/4.95 = 0.20202. The gap of 0.00202 exceeds 0.4 % of the
  // nearer value, 0.00081, so the id no longer matters and the smaller one wins.
  auto farQ = quad(10, 40, 5.0f), nearQ = quad(20, 50, 5.0f * 0.99f);
  r.drawPickPolygon(reinterpret_cast<const float(*)[3]>(farQ.data()), 4, 9);
  r.drawPickPolygon(reinterpret_cast<const float(*)[3]>(nearQ.data()), 4, 4);
  EXPECT_EQ(px(30, 20), 4u);
  EXPECT_EQ(px(15, 20), 9u);
}

TEST_F(Fixture, CullingSignNearClipAndOutline) {
  const float white[3] = {1, 1, 1};
  auto a = world(10, 10, 5), b = world(10, 30, 5), c = world(40, 20, 5);
  // a, b, c give the area term (0)(10) - (30)(20) < 0 with y down: drawn; a, c, b: culled.
  r.setBackfaceCulling(true);
  r.drawTriangle(a.data(), b.data(), c.data(), white);
  EXPECT_GT(countValue(0xFFFFFF), 0);
  r.beginFrame();
  // The same triangle with two corners exchanged: the area term changes sign, which is the only
  // thing culling looks at here.
  r.drawTriangle(a.data(), c.data(), b.data(), white);
  EXPECT_EQ(countValue(0xFFFFFF), 0);
  r.setBackfaceCulling(false);
  r.drawTriangle(a.data(), c.data(), b.data(), white);
  EXPECT_GT(countValue(0xFFFFFF), 0);

  // Wholly behind the near plane (0.1 here) or behind the camera: nothing.
  r.beginFrame();
  // Two corners are in front of the eye but closer than the near plane, the third is behind the
  // eye, so nothing is left after the cut.
  const float behind[3][3] = {{-1, 0.05f, -1}, {1, 0.05f, -1}, {0, -2, 1}};
  r.drawPolygon(behind, 3, white);
  EXPECT_EQ(countValue(0xFFFFFF), 0);
  // Straddling: only the part in front is drawn, none of it behind the eye.
  const float straddle[4][3] = {{-1, -1, -0.2f}, {1, -1, -0.2f}, {1, 4, -0.2f}, {-1, 4, -0.2f}};
  // A floor strip 0.2 below the eye. Its far edge at depth 4 lands near row 28, so the rows above
  // stay empty and n remains below W·H. Corners behind the eye projected without a cut would flip
  // to the upper half.
  r.drawPolygon(straddle, 4, white);
  int n = countValue(0xFFFFFF);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, W * H);
  for (int i = 0; i < W * H; ++i)
    if (r.colorBuffer[i] == 0xFFFFFF) EXPECT_GE(1.0f / r.depthBuffer[i], 0.1f - 1e-4f);

  // Outline mode: closed outlines, also facing away, interior empty.
  r.beginFrame();
  r.setBackfaceCulling(true);
  r.setFillMode(0);
  // Coordinates at pixel centres keep each edge half a pixel away from a rounding boundary, so the
  // rows and columns tested below are unambiguous.
  auto q0 = world(10.5f, 10.5f, 5), q1 = world(10.5f, 30.5f, 5), q2 = world(40.5f, 30.5f, 5),
       q3 = world(40.5f, 10.5f, 5);
  const float quad[4][3] = {{q0[0], q0[1], q0[2]}, {q1[0], q1[1], q1[2]}, {q2[0], q2[1], q2[2]}, {q3[0], q3[1], q3[2]}};
  r.drawPickPolygon(quad, 4, 5);
  EXPECT_EQ(px(10, 20), 5u);  // left edge
  EXPECT_EQ(px(25, 10), 5u);  // top, the closing edge
  EXPECT_EQ(px(40, 20), 5u);  // right edge
  EXPECT_EQ(px(25, 20), 0u);  // inside
}

TEST_F(Fixture, Splats) {
  const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
  auto p = world(20.5f, 20.5f, 5);
  r.drawPoint(p.data(), 0, red);
  EXPECT_EQ(countValue(0xFF0000), 1);
  EXPECT_EQ(px(20, 20), 0xFF0000u);
  r.drawPoint(p.data(), 2, blue);  // equal depth: the first stays
  // Size s covers a square of 2s + 1 pixels a side: 25 for size 2, less the centre that the red
  // point holds.
  EXPECT_EQ(countValue(0xFF), 24);
  EXPECT_EQ(px(20, 20), 0xFF0000u);
  r.beginFrame();
  auto corner = world(0.5f, 0.5f, 5);
  r.drawPoint(corner.data(), 2, red);
  // Around pixel (0, 0) only columns and rows 0 to 2 of the 5 × 5 square are inside the buffer.
  EXPECT_EQ(countValue(0xFF0000), 9);
  // A negative size draws nothing at all.
  r.drawPoint(corner.data(), -1, blue);
  EXPECT_EQ(countValue(0xFF), 0);
  // The size must be limited before it is used in loops or sums; a square this large covers the
  // whole buffer, and the 9 red pixels at equal depth remain.
  r.drawPoint(p.data(), 1 << 30, blue);  // bounded by the buffer
  EXPECT_EQ(countValue(0xFF), W * H - 9);
}

TEST_F(Fixture, GouraudUsesAbsoluteLambert) {
  const float grey[3] = {0.8f, 0.8f, 0.8f};
  const float n[3] = {0, 0, 1};  // |n·L| = 0.57735
  auto a = world(5, 5, 5), b = world(5, 40, 5), c = world(60, 20, 5);
  const float down[3] = {0, 0, -1};
  // The middle normal points the opposite way. With the absolute value all three corners are
  // equally bright and the triangle is one flat colour; a signed or clamped product would darken
  // it towards b.
  r.drawShadedTriangle(a.data(), b.data(), c.data(), n, down, n, grey);
  // 256 · 0.8 · 0.57735 = 118.2, so each channel is 118 and the multiplication repeats it in all
  // three.
  uint32_t want = uint32_t(std::floor(256 * 0.8f * 0.57735026f)) * 0x010101u;
  EXPECT_EQ(px(20, 20), want);
}

// The two fillers may differ along edges, so they are not compared pixel by pixel: a pixel the fan
// fills needs a span pixel at most one step away. Extra span pixels are not checked.
TEST_F(Fixture, SpanFillerCoversFanPixels) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> ang(0, 6.2831853f);
  for (int k = 0; k < 10; ++k) {
    // A convex polygon: points on an ellipse in angle order.
    std::vector<float> angles(7);
    for (float& a : angles) a = ang(rng);
    // Points of an ellipse taken in angle order form a convex outline; unsorted they would cross
    // over each other.
    std::sort(angles.begin(), angles.end());
    std::vector<std::array<float, 3>> v;
    for (float a : angles) v.push_back(sv(32 + 20 * std::cos(a), 24 + 15 * std::sin(a), 4));
    r.setSpanMode(false);
    r.beginFrame();
    r.fillTriangleFan(reinterpret_cast<const float(*)[3]>(v.data()), 7, 1);
    std::vector<uint32_t> fan(r.colorBuffer, r.colorBuffer + W * H);
    // Needed before the direct fillPolygonSpans call, since the span buffers are allocated here.
    r.setSpanMode(true);
    r.beginFrame();
    r.fillPolygonSpans(reinterpret_cast<const float(*)[3]>(v.data()), 7, 1);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (fan[y * W + x] != 1 || px(x, y) == 1) continue;
        bool near = false;  // within a pixel of a span pixel
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            int xx = x + dx, yy = y + dy;
            near = near || (xx >= 0 && yy >= 0 && xx < W && yy < H && px(xx, yy) == 1);
          }
        EXPECT_TRUE(near) << x << "," << y;
      }
  }
}

// There is nothing to compare: the test passes if no call crashes or hangs. Writes outside the
// buffers show up reliably only in a build with memory checking.
TEST_F(Fixture, BadVerticesStayInside) {
  const float white[3] = {1, 1, 1};
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY;
  // The eye itself, a point level with it, coordinates that overflow when projected, NaN and
  // infinities, plus one ordinary point so that good and bad ends are also mixed.
  const float bad[][3] = {{0, 0, 0}, {1, 0, 0}, {1e30f, 5, 0}, {-1e30f, 5, 1e30f}, {nan, 5, 0}, {inf, 5, -inf}, {0, 5, 0}};
  for (const auto& p : bad)
    for (const auto& q : bad) {
      r.drawLine(p, q, white);
      r.drawPoint(p, 3, white);
      const float tri[3][3] = {{p[0], p[1], p[2]}, {q[0], q[1], q[2]}, {0, 5, 1}};
      r.drawPolygon(tri, 3, white);
      r.drawShadedTriangle(p, q, tri[2], p, q, p, white);
      // Passed as pixel positions directly, so the bad values reach the line and triangle loops
      // without projection or near clipping in between.
      const float s0[3] = {p[0], p[2], 0.5f}, s1[3] = {q[0], q[2], 0.2f};
      r.rasterizeLine(s0, s1, 3);
      r.fillTriangle(s0, s1, tri[2], 3, false);
    }
  // A non-convex 64-vertex star crossing the near plane, in both fill paths.
  std::vector<std::array<float, 3>> star;
  // Outer points at radius 3 alternate with inner ones at 0.5 around y = 1. Thirteen outer points
  // lie below y = 0.1, each between two inner points in front, so a cut there replaces each by
  // two: 51 + 26 = 77 corners. Buffers for clipped polygons must allow for more than the input
  // count.
  for (int i = 0; i < 64; ++i) {
    float a = 6.2831853f * float(i) / 64.0f, rad = (i % 2) ? 0.5f : 3.0f;
    star.push_back({rad * std::cos(a), 1.0f + rad * std::sin(a), 0.3f * std::sin(3 * a)});
  }
  for (bool span : {false, true}) {
    r.setSpanMode(span);
    r.drawPolygon(reinterpret_cast<const float(*)[3]>(star.data()), 64, white);
    r.drawPickPolygon(reinterpret_cast<const float(*)[3]>(star.data()), 64, 77);
  }
  // Fewer than three corners make no polygon; with count 0 the pointer may be null.
  r.drawPolygon(nullptr, 0, white);
  r.drawPolygon(bad, 2, white);
  r.drawPickPolygon(bad, 1, 4);
}

TEST_F(Fixture, QuadsAreColouredPickPolygons) {
  const float col[3] = {0.2f, 0.6f, 0.9f};
  auto a = world(10, 10, 5), b = world(10, 30, 5), c = world(40, 30, 5), d = world(40, 10, 5);
  const float quad[4][3] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}, {d[0], d[1], d[2]}};
  for (bool cull : {false, true}) {
    r.setBackfaceCulling(cull);
    r.beginFrame();
    r.drawQuads(quad, 4, col);
    std::vector<uint32_t> viaQuads(r.colorBuffer, r.colorBuffer + W * H);
    r.beginFrame();
    // The packed colour serves as the id, so both calls write the same values and settle near ties
    // the same way. The colour buffers must then agree byte for byte, with and without culling.
    r.drawPickPolygon(quad, 4, packColor(col));
    EXPECT_EQ(0, std::memcmp(viaQuads.data(), r.colorBuffer, W * H * 4));
  }
}

TEST(RasterizerSWUncalled, RectEdgesAndHelpers) {
  RasterizerSW r;
  r.resize(16, 16, 1);
  r.beginFrame();
  const float p0[2] = {12.5f, 3.2f}, p1[2] = {-4.0f, 6.9f}, white[3] = {1, 1, 1};
  // The corners come in the wrong order in x, and one lies left of the buffer: the rectangle has
  // to be sorted and clipped.
  r.fillRect(p0, p1, white);
  int n = 0;
  for (int i = 0; i < 256; ++i) n += r.colorBuffer[i] == 0xFFFFFF;
  EXPECT_EQ(n, 12 * 3);  // x 0..11, y 3..5
  r.beginFrame();
  const float t0[3] = {1, 1, 1}, t1[3] = {14, 1, 1}, t2[3] = {1, 14, 1};
  r.fillTriangleEdges(t0, t1, t2, 5);
  EXPECT_EQ(r.colorBuffer[2 * 16 + 2], 5u);
  EXPECT_EQ(r.colorBuffer[14 * 16 + 14], 0u);
  // This filler writes colour only; the depth stays as cleared although the pixel was painted.
  EXPECT_EQ(r.depthBuffer[2 * 16 + 2], -1e30f);
  const float nrm[3] = {1, 0, 0}, c[3] = {1, 0.5f, 0};
  float out[3];
  RasterizerSW::shadeColor(nrm, c, out);
  // A normal along x gives the same factor 1/√3 as one along z, and it scales each channel.
  EXPECT_FLOAT_EQ(out[1], 0.5f * 0.57735026f);
  float col[3] = {0, 0, 0};
  const float dc[3] = {0.1f, 0, 0};
  r.fillShadedSpan(-2.0f, 4.0f, 8, 1.0f, 0.0f, col, dc);
  // The colour passed in is advanced in place: six steps of 0.1 from x = −2 to 4, counting the two
  // that fall left of the buffer.
  EXPECT_FLOAT_EQ(col[0], 0.6f);
}

}  // namespace
