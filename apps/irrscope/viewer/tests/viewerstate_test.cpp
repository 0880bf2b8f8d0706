// The per-sample bit arrays and the view frustum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "viewer/viewerstate.h"

namespace {

TEST(SampleBitArray, LengthCountAndSetBits) {
  SampleBitArray bits;
  ASSERT_TRUE(bits.resize(16));
  bits.clearAll();
  EXPECT_EQ(bits.length, 3);
  for (int i : {0, 9, 15}) bits.set(i);
  EXPECT_EQ(bits.countSet(), 3);
  EXPECT_TRUE(bits.test(9));
  EXPECT_FALSE(bits.test(8));

  // Bits past the count, in the last byte, are not counted.
  ASSERT_TRUE(bits.resize(10));
  EXPECT_EQ(bits.length, 2);
  bits.clearAll();
  bits.set(3);
  bits.data[1] |= 0x80;
  EXPECT_EQ(bits.countSet(), 1);

  bits.release();
  EXPECT_EQ(bits.data, nullptr);
  EXPECT_EQ(bits.length, 0);
  EXPECT_EQ(bits.count, 0);
  EXPECT_EQ(bits.countSet(), 0);
}

TEST(SampleBitArray, ResizeKeepsStorageOfTheSameLength) {
  SampleBitArray bits;
  ASSERT_TRUE(bits.resize(1000));
  unsigned char* before = bits.data;
  ASSERT_TRUE(bits.resize(1001));
  EXPECT_EQ(bits.data, before);
  EXPECT_EQ(bits.length, 126);
  EXPECT_EQ(bits.count, 1001);
  ASSERT_TRUE(bits.resize(0));
  EXPECT_EQ(bits.length, 1);
  EXPECT_EQ(bits.countSet(), 0);
}

QUtils::PinholeCamera tiltedCamera() {
  QUtils::PinholeCamera c;
  c.position[0] = 3.0;
  c.position[1] = -7.0;
  c.position[2] = 2.0;
  // forward along (1, 1, 0.5), up perpendicular to it, right = forward x up.
  const float f[3] = {1.0f, 1.0f, 0.5f};
  const float u[3] = {-0.25f, -0.25f, 1.0f};
  const float r[3] = {f[1] * u[2] - f[2] * u[1], f[2] * u[0] - f[0] * u[2], f[0] * u[1] - f[1] * u[0]};
  std::memcpy(c.forward, f, sizeof f);
  std::memcpy(c.up, u, sizeof u);
  std::memcpy(c.right, r, sizeof r);
  return c;
}

void unit(const float* v, float out[3]) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int a = 0; a < 3; ++a) out[a] = v[a] / l;
}

float dist(const float* a, const float* b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(ViewFrustum, WideWindowIsTheCameraFrustumWidenedByTheAspect) {
  ViewFrustum f;
  f.fov = 0.7853982f;
  QUtils::PinholeCamera c;  // at the origin looking along +y, z up
  f.update(c, 100.0f, 800, 400);
  const float h = std::tan(f.fov / 2.0f);
  // Near top-left: centre (0, 0.01, 0) + up * 0.01 h - right * 2 * 0.01 h.
  EXPECT_NEAR(f.nearCorners[0][0], -2.0f * 0.01f * h, 1e-7f);
  EXPECT_NEAR(f.nearCorners[0][1], 0.01f, 1e-7f);
  EXPECT_NEAR(f.nearCorners[0][2], 0.01f * h, 1e-7f);
  // Twice as wide as tall at both ends.
  EXPECT_NEAR(dist(f.farCorners[0], f.farCorners[1]), 2.0f * dist(f.farCorners[0], f.farCorners[2]), 1e-3f);
  EXPECT_NEAR(dist(f.nearCorners[0], f.nearCorners[1]), 2.0f * dist(f.nearCorners[0], f.nearCorners[2]), 1e-7f);
  // Every normal points inside: the centre of the volume is inside every plane.
  const float centre[3] = {0.0f, 50.0f, 0.0f};
  for (const FrustumPlane& p : f.planes) {
    EXPECT_GT(p.distance(centre), 0.0f);
    EXPECT_NEAR(p.normal[0] * p.normal[0] + p.normal[1] * p.normal[1] + p.normal[2] * p.normal[2], 1.0f, 1e-5f);
  }
}

// A point of the view at depth d, at fractions sx, sy of the half extents of one rasterizer:
// the software view takes fov across, the OpenGL view fov * h / w up.
void viewPoint(const QUtils::PinholeCamera& c, float fov, int w, int h, bool gl, float d, float sx, float sy,
               float out[3]) {
  float tx, ty;
  if (gl) {
    ty = std::tan(std::fmin(fov * h / w, 179.0f * 3.14159265f / 180.0f) / 2.0f);
    tx = ty * w / h;
  } else {
    tx = std::tan(fov / 2.0f);
    ty = tx * h / w;
  }
  float r[3], u[3], f[3];
  unit(c.right, r);
  unit(c.up, u);
  unit(c.forward, f);
  for (int a = 0; a < 3; ++a)
    out[a] = static_cast<float>(c.position[a]) + d * (f[a] + sx * tx * r[a] + sy * ty * u[a]);
}

TEST(ViewFrustum, EveryPointInViewIsInside) {
  const QUtils::PinholeCamera c = tiltedCamera();
  struct Window {
    int w, h;
  } windows[] = {{800, 400}, {500, 500}, {300, 900}};
  for (float fov : {0.7853982f, 1.5f}) {
    for (const Window& win : windows) {
      ViewFrustum f;
      f.fov = fov;
      f.update(c, 500.0f, win.w, win.h);
      for (bool gl : {false, true})
        for (float d : {0.02f, 1.0f, 40.0f, 450.0f})
          for (float sx : {-0.999f, 0.0f, 0.999f})
            for (float sy : {-0.999f, 0.0f, 0.999f}) {
              float p[3];
              viewPoint(c, fov, win.w, win.h, gl, d, sx, sy, p);
              EXPECT_TRUE(f.contains(p)) << win.w << "x" << win.h << " fov " << fov << (gl ? " OpenGL" : " software")
                                         << " depth " << d << " at " << sx << ", " << sy;
            }
      // Beyond far and behind the camera nothing is inside.
      float p[3];
      viewPoint(c, fov, win.w, win.h, false, 510.0f, 0.0f, 0.0f, p);
      EXPECT_FALSE(f.contains(p));
      viewPoint(c, fov, win.w, win.h, false, -1.0f, 0.0f, 0.0f, p);
      EXPECT_FALSE(f.contains(p));
    }
  }
}

}  // namespace
