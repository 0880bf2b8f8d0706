// Rays, projections and placement of the view camera.
#include <gtest/gtest.h>

#include <GL/glu.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>

#include "viewer/pinholecamera.h"

using QUtils::CameraRay;
using QUtils::PinholeCamera;
using QUtils::RayBundle;
using QUtils::RayDerivatives;

namespace {

// The camera as the canvas sets it on a resize.
PinholeCamera resized(float w, float h, float fov = 0.8f) {
  PinholeCamera c;
  c.width = w;
  c.height = h;
  c.fov = fov;
  // The width spans fov: 0.8 over 640 pixels gives about 0.00132 per pixel at distance 1. scaleY
  // is negative because pixel rows count downwards.
  c.scaleX = 2.0f * std::tan(fov / 2.0f) / w;
  c.scaleY = -c.scaleX;
  c.aperture = 0.0f;
  c.focusDistance = 1.0f;
  c.apertureExponent = 1.0f;
  c.blades = 0;
  c.bladeCount = 6;
  return c;
}

PinholeCamera placed() {
  PinholeCamera c = resized(640, 480);
  const float eye[3] = {1, -4, 2}, target[3] = {0.5f, 3, 1}, up[3] = {0, 0, 1};
  c.setView(eye, target, up);
  return c;
}

// An aperture of zero puts every lens sample on the eye, so the rays can be compared for exact
// equality.
TEST(PinholeCamera, PinholeRayIgnoresLensSampleAndDerivativesMatchDifferences) {
  PinholeCamera c = placed();
  CameraRay ref;
  RayDerivatives dv;
  c.getRay(100.0, 50.0, 0.0f, 0.0f, ref, &dv);
  for (float u : {0.3f, 0.9f})
    for (float v : {0.1f, 0.7f}) {
      CameraRay r;
      EXPECT_TRUE(c.getRay(100.0, 50.0, u, v, r, nullptr));
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.origin[i], c.position[i]);
        EXPECT_EQ(r.dir[i], ref.dir[i]);
      }
    }
  // Half a pixel to either side makes each difference span exactly one pixel, so it estimates the
  // derivative without a division.
  CameraRay xp, xm, yp, ym;
  c.getRay(100.5, 50.0, 0, 0, xp, nullptr);
  c.getRay(99.5, 50.0, 0, 0, xm, nullptr);
  c.getRay(100.0, 50.5, 0, 0, yp, nullptr);
  c.getRay(100.0, 49.5, 0, 0, ym, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dv.dOriginDx[i], 0.0f);
    float dx = xp.dir[i] - xm.dir[i], dy = yp.dir[i] - ym.dir[i];
    EXPECT_NEAR(dv.dDirDx[i], dx, 1e-3f * std::fabs(dx) + 1e-7f);
    EXPECT_NEAR(dv.dDirDy[i], dy, 1e-3f * std::fabs(dy) + 1e-7f);
  }
}

TEST(PinholeCamera, ProjectionOfAheadAndOffsetPoints) {
  PinholeCamera c = resized(640, 480);  // at the origin looking along +y
  c.setView(std::array<float, 3>{0, 0, 0}.data(), std::array<float, 3>{0, 1, 0}.data(),
            std::array<float, 3>{0, 0, 1}.data());
  // The centre stays at 320, 240 at each depth, while the offset of the point one unit to the
  // right shrinks with z: at z = 2 it is about 378 pixels, giving 698. That is beyond the 640 wide
  // canvas, and neither method clips.
  for (float z : {0.5f, 2.0f, 10.0f}) {
    float ahead[3] = {0, z, 0}, out[3];
    c.projectPoint(out, ahead);
    EXPECT_FLOAT_EQ(out[0], 320.0f);
    EXPECT_FLOAT_EQ(out[1], 240.0f);
    EXPECT_FLOAT_EQ(out[2], 1.0f / z);
    float sx, sy;
    double aheadD[3] = {0, z, 0};
    ASSERT_TRUE(c.mapToScreen(aheadD, sx, sy, 0.4f, 0.2f));
    EXPECT_FLOAT_EQ(sx, 320.0f);
    EXPECT_FLOAT_EQ(sy, 240.0f);
    float rightPt[3] = {1, z, 0};
    c.projectPoint(out, rightPt);
    EXPECT_FLOAT_EQ(out[0], 320.0f + 1.0f / (c.scaleX * z));
    double rightD[3] = {1, z, 0};
    ASSERT_TRUE(c.mapToScreen(rightD, sx, sy, 0, 0));
    EXPECT_NEAR(sx, out[0], 1e-3f);
  }
  // Behind, at a right angle, at a cosine of exactly 0.001, and at the eye.
  const double cosine = 0.001;
  // Scaling the second component by 0.999 below brings the cosine to about 0.000999, just under
  // mapToScreen's limit. The eye itself gives NaN there and takes the same exit.
  const double edge[3] = {std::sqrt(1 - cosine * cosine), cosine, 0};
  for (const auto& p : {std::array<double, 3>{0, -3, 0}, std::array<double, 3>{2, 0, 1},
                        std::array<double, 3>{edge[0], edge[1] * 0.999, 0}, std::array<double, 3>{0, 0, 0}}) {
    // Starting from 7 shows that a failed call writes zeros.
    float sx = 7, sy = 7;
    EXPECT_FALSE(c.mapToScreen(p.data(), sx, sy, 0, 0));
    EXPECT_EQ(sx, 0.0f);
    EXPECT_EQ(sy, 0.0f);
  }
}

TEST(PinholeCamera, LensBladesAndAnisotropy) {
  PinholeCamera c = resized(100, 100);
  c.setView(std::array<float, 3>{0, 0, 0}.data(), std::array<float, 3>{0, 1, 0}.data(),
            std::array<float, 3>{0, 0, 1}.data());
  c.aperture = 0.5f;
  c.blades = 1;
  c.bladeCount = 5;
  c.bladeRotation = 0.3f;
  CameraRay r;
  c.getRay(50, 50, 1.0f, 0.0f, r, nullptr);  // rho = 1, v = 0: the corner at beta
  // u = 1 gives rho = 1, and v = 0 gives the first corner without any blend, at the angle
  // bladeRotation. The view along +y puts right on x and up on z, hence components 0 and 2.
  EXPECT_NEAR(r.origin[0], 0.5 * std::cos(0.3), 1e-6);
  EXPECT_NEAR(r.origin[2], 0.5 * std::sin(0.3), 1e-6);

  c.blades = 0;
  struct {
    float alpha, sx, sy;
  } table[] = {{0.0f, 1.0f, 1.0f}, {0.5f, 2.0f, 0.5f}, {-0.5f, 0.5f, 2.0f}};
  // u = 1 puts both samples on the rim, 0.5 from the centre before the stretch, and v = 0.25 is a
  // quarter turn. An anisotropy of 0.5 moves them to 1 and 0.25.
  for (const auto& t : table) {
    c.anisotropy = t.alpha;
    CameraRay a, b;
    c.getRay(50, 50, 1.0f, 0.0f, a, nullptr);   // along right
    c.getRay(50, 50, 1.0f, 0.25f, b, nullptr);  // along up
    EXPECT_NEAR(a.origin[0], 0.5f * t.sx, 1e-6) << t.alpha;
    EXPECT_NEAR(b.origin[2], 0.5f * t.sy, 1e-6) << t.alpha;
  }
}

// getRays goes through the object's own getRay.
struct CountingCamera : PinholeCamera {
  mutable int calls = 0;
  bool getRay(double x, double y, float u, float v, CameraRay& ray, RayDerivatives* d) const override {
    ++calls;
    PinholeCamera::getRay(x, y, u, v, ray, d);
    // Reports failure from x = 10 on although the ray has been filled, so that the results can be
    // told from the rays.
    return x < 10.0;
  }
};

TEST(PinholeCamera, GetRaysFillsTheBundle) {
  CountingCamera c;
  // Assigns the base part alone: the camera is placed and calls keeps its zero.
  static_cast<PinholeCamera&>(c) = placed();
  auto bundle = std::make_unique<RayBundle>();
  unsigned char results[3] = {9, 9, 9};
  // The fresh bundle holds no rays, so the null arrays are not read; flag is set even so.
  EXPECT_TRUE(c.getRays(*bundle, nullptr, nullptr, nullptr, nullptr, results, true));
  EXPECT_EQ(bundle->flag, 1);
  EXPECT_EQ(c.calls, 0);

  bundle->count = 3;
  bundle->flag = 0;
  double xs[3] = {1, 5, 20}, ys[3] = {2, 3, 4};
  float us[3] = {0, 0, 0}, vs[3] = {0, 0, 0};
  // The third ray fails, which makes the whole call false, yet all three are still computed.
  EXPECT_FALSE(c.getRays(*bundle, xs, ys, us, vs, results, true));
  EXPECT_EQ(bundle->flag, 1);
  EXPECT_EQ(c.calls, 3);
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[2], 0);
  CameraRay r;
  RayDerivatives d;
  // The qualified call skips the override and its counter; 5 and 3 are the coordinates of ray 1.
  c.PinholeCamera::getRay(5, 3, 0, 0, r, &d);
  EXPECT_EQ(bundle->dirX[1], r.dir[0]);
  EXPECT_EQ(bundle->originZ[1], r.origin[2]);
  // Rows 0 to 5 hold the origin's derivatives, 6 to 8 dDirDx and 9 to 11 dDirDy.
  EXPECT_EQ(bundle->deriv[6][1], d.dDirDx[0]);
  EXPECT_EQ(bundle->deriv[11][1], d.dDirDy[2]);
}

TEST(PinholeCamera, InverseAxesOfSkewedAxes) {
  PinholeCamera c;
  const float pos[3] = {1, 2, 3}, f[3] = {0.2f, 1.5f, 0.1f}, u[3] = {0.3f, 0.1f, 2.0f}, r[3] = {1.2f, 0.4f, -0.2f};
  c.init(pos, f, u, r);
  EXPECT_EQ(c.right[0], 1.2f);  // stored unchanged
  // In the order of the inverse's rows: right, up, forward. Row i times axis j must give the
  // identity, though the axes are neither of unit length nor at right angles.
  const float* cols[3] = {r, u, f};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = 0;
      for (int k = 0; k < 3; ++k) s += c.inverseAxes[i][k] * cols[j][k];
      EXPECT_NEAR(s, i == j ? 1.0f : 0.0f, 1e-5f);
    }
  const float dep[3] = {0.5f, 1.6f, 2.1f};  // forward + up
  c.init(pos, f, u, dep);
  for (auto& row : c.inverseAxes)
    for (float v : row) EXPECT_EQ(v, 0.0f);
}

TEST(PinholeCamera, DegenerateViewsKeepFiniteAxes) {
  PinholeCamera c = placed();
  PinholeCamera before = c;
  const float p[3] = {3, 3, 3}, up[3] = {0, 0, 1};
  c.setView(p, p, up);  // eye == target: unchanged
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.position[i], before.position[i]);
    EXPECT_EQ(c.forward[i], before.forward[i]);
  }
  // Straight up and straight down with up parallel to the view, where right comes from x; along x
  // with up on x, where it comes from y; and an up hint of zero length.
  struct {
    float target[3], up[3];
  } table[] = {{{3, 3, 10}, {0, 0, 1}}, {{3, 3, -10}, {0, 0, 2}}, {{10, 3, 3}, {1, 0, 0}}, {{3, 3, 4}, {0, 0, 0}}};
  for (const auto& t : table) {
    c.setView(p, t.target, t.up);
    float d = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::isfinite(c.right[i]) && std::isfinite(c.up[i]));
      d += c.right[i] * c.forward[i];
    }
    EXPECT_NEAR(d, 0.0f, 1e-6f);
    EXPECT_NEAR(std::hypot(c.right[0], c.right[1], c.right[2]), 1.0f, 1e-6f);
    // Row 2 times forward is 1 only when an inverse was found; a rejected set of axes would leave
    // zeros.
    EXPECT_NEAR(c.inverseAxes[2][0] * c.forward[0] + c.inverseAxes[2][1] * c.forward[1] +
                    c.inverseAxes[2][2] * c.forward[2], 1.0f, 1e-5f);
  }
}

TEST(PinholeCamera, DepthAndLensParams) {
  PinholeCamera c = placed();
  const float p[3] = {0.5f, 3, 1};
  double want = 0;
  for (int i = 0; i < 3; ++i) want += (p[i] - c.position[i]) * c.forward[i];
  EXPECT_NEAR(c.getDepth(p), want, 1e-5);
  c.setLensParams(3, 1.5f, -2.0f);
  EXPECT_EQ(c.lensFlag, 3);
  EXPECT_EQ(c.lensValues[1], -2.0f);
  c.configure(nullptr);
}

// projectPoint against gluProject with the matching look-at and perspective matrices.
TEST(PinholeCamera, ProjectPointMatchesGluProject) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(-5, 5);
  for (auto [w, h] : {std::pair{640, 480}, std::pair{300, 700}}) {
    PinholeCamera c = resized(float(w), float(h), 0.9f);
    const float eye[3] = {1, -6, 2}, target[3] = {0, 0, 0.5f}, up[3] = {0, 0, 1};
    c.setView(eye, target, up);
    // Column-major modelview: rows right, up, -forward; translation -R·eye.
    double mv[16] = {}, pr[16] = {};
    for (int i = 0; i < 3; ++i) {
      mv[4 * i + 0] = c.right[i];
      mv[4 * i + 1] = c.up[i];
      mv[4 * i + 2] = -c.forward[i];
    }
    for (int r = 0; r < 3; ++r)
      mv[12 + r] = -(mv[r] * eye[0] + mv[4 + r] * eye[1] + mv[8 + r] * eye[2]);
    mv[15] = 1;
    // fov spans the width, while the projection matrix wants the vertical angle: at 640 by 480,
    // tan(0.45) * 0.75 leads to about 0.70 radians.
    double fovy = 2 * std::atan(std::tan(0.9 / 2) * h / w);
    double f = 1 / std::tan(fovy / 2), zn = 0.01, zf = 1000;
    pr[0] = f * h / w;
    pr[5] = f;
    pr[10] = (zf + zn) / (zn - zf);
    pr[11] = -1;
    pr[14] = 2 * zf * zn / (zn - zf);
    GLint vp[4] = {0, 0, w, h};
    for (int k = 0; k < 50; ++k) {
      // y runs from -0.5 to 4.5, which keeps the points ahead of the eye at y = -6.
      float p[3] = {pos(rng), pos(rng) * 0.5f + 2, pos(rng)}, out[3];
      c.projectPoint(out, p);
      if (!(out[2] > 0)) continue;
      double gx, gy, gz;
      ASSERT_EQ(gluProject(p[0], p[1], p[2], mv, pr, vp, &gx, &gy, &gz), GL_TRUE);
      EXPECT_NEAR(out[0], gx, 1e-3);
      // gluProject counts y from the bottom edge, the camera from the top.
      EXPECT_NEAR(out[1], h - gy, 1e-3);
    }
  }
}

}  // namespace
