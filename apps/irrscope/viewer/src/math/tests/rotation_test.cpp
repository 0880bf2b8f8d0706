// Matrix/quaternion conversion, slerp, matrix interpolation and the fixed-point search.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "viewer/rotation.h"

using namespace QUtils;

namespace {

// Elements are read through e(r, c), so the row-major order of m comes out right whatever storage
// order Eigen uses, which is column-major by default.
Matrix3 fromEigen(const Eigen::Matrix3f& e) {
  Matrix3 m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m.m[3 * r + c] = e(r, c);
  return m;
}

Eigen::Matrix3f toEigen(const Matrix3& m) {
  Eigen::Matrix3f e;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) e(r, c) = m.m[3 * r + c];
  return e;
}

// The axis is normalized here because AngleAxisf expects a unit vector, so callers may pass any
// axis of nonzero length. Angles are in radians.
Matrix3 axisAngle(float angle, Eigen::Vector3f axis) {
  return fromEigen(Eigen::AngleAxisf(angle, axis.normalized()).toRotationMatrix());
}

// Equal up to the sign of the whole quaternion.
void expectSameRotation(const Quat& a, float w, float x, float y, float z, float tol) {
  // q and -q describe the same rotation, so a negative dot product flips the expected side.
  // Comparing (-1, 0, 0, 0) with (1, 0, 0, 0) gives s = -1 and passes.
  float s = (a.w * w + a.x * x + a.y * y + a.z * z) < 0 ? -1.0f : 1.0f;
  EXPECT_NEAR(a.w, s * w, tol);
  EXPECT_NEAR(a.x, s * x, tol);
  EXPECT_NEAR(a.y, s * y, tol);
  EXPECT_NEAR(a.z, s * z, tol);
}

void expectMatrixNear(const Matrix3& a, const Matrix3& b, float tol) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "element " << i;
}

TEST(QuatFromMatrix, IdentityAndHalfTurns) {
  Quat q = quatFromMatrix(Matrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}});
  EXPECT_EQ(q.w, 1.0f);
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.y, 0.0f);
  EXPECT_EQ(q.z, 0.0f);
  // A half turn about a coordinate axis has trace 1 - 1 - 1 = -1 and therefore w = 0, so the axis
  // can't be recovered by dividing by w.
  expectSameRotation(quatFromMatrix(Matrix3{{1, 0, 0, 0, -1, 0, 0, 0, -1}}), 0, 1, 0, 0, 1e-6f);
  expectSameRotation(quatFromMatrix(Matrix3{{-1, 0, 0, 0, 1, 0, 0, 0, -1}}), 0, 0, 1, 0, 1e-6f);
  expectSameRotation(quatFromMatrix(Matrix3{{-1, 0, 0, 0, -1, 0, 0, 0, 1}}), 0, 0, 0, 1, 1e-6f);
}

// Random rotations and near half turns about mixed axes reach every branch; each round-trips
// and matches Eigen's conversion up to sign.
TEST(QuatFromMatrix, RoundTripAndEigen) {
  // The fixed seed repeats the same cases on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  std::normal_distribution<float> n;
  std::uniform_real_distribution<float> ang(-3.14159f, 3.14159f);
  std::vector<std::pair<Matrix3, float>> cases;
  for (int i = 0; i < 200; ++i) cases.push_back({axisAngle(ang(rng), {n(rng), n(rng), n(rng)}), 1e-5f});
  // Each axis has a different dominant component, and angles near pi make w almost zero: 3.1 gives
  // cos(1.55), about 0.02.
  for (Eigen::Vector3f axis : {Eigen::Vector3f(1, 0.2f, 0.1f), Eigen::Vector3f(0.1f, 1, 0.3f),
                               Eigen::Vector3f(0.2f, 0.1f, 1)})
    for (float a : {3.14159f, 3.1f, -3.12f}) cases.push_back({axisAngle(a, axis), 1e-5f});
  for (const auto& [m, tol] : cases) {
    Quat q = quatFromMatrix(m);
    expectMatrixNear(matrixFromQuat(q), m, tol);
    Eigen::Quaternionf e(toEigen(m));
    expectSameRotation(q, e.w(), e.x(), e.y(), e.z(), tol);
  }
}

TEST(SlerpQuat, EigenAndFixedCases) {
  std::mt19937 rng(11);
  std::normal_distribution<float> n;
  std::uniform_real_distribution<float> ut(0.01f, 0.99f);
  for (int i = 0; i < 200; ++i) {
    // Four independent normal values, once normalized, spread evenly over all orientations. Many
    // pairs then have a negative dot product, which exercises the choice of the shorter arc.
    Eigen::Quaternionf a(n(rng), n(rng), n(rng), n(rng)), b(n(rng), n(rng), n(rng), n(rng));
    a.normalize();
    b.normalize();
    float t = ut(rng);
    Quat q = slerpQuat({a.w(), a.x(), a.y(), a.z()}, {b.w(), b.x(), b.y(), b.z()}, t);
    Eigen::Quaternionf e = a.slerp(t, b);
    expectSameRotation(q, e.w(), e.x(), e.y(), e.z(), 1e-4f);
  }
  // The dot product is 0, so the quaternions are 90 degrees apart. Halfway is 45 degrees, which
  // gives w = z = cos 45 = 0.7071.
  Quat h = slerpQuat({1, 0, 0, 0}, {0, 0, 0, 1}, 0.5f);
  EXPECT_NEAR(h.w, 0.70710678f, 1e-6f);
  EXPECT_NEAR(h.x, 0.0f, 1e-6f);
  EXPECT_NEAR(h.y, 0.0f, 1e-6f);
  EXPECT_NEAR(h.z, 0.70710678f, 1e-6f);

  // The second argument is -q0, the same rotation with dot product -1. The result must stay at q0
  // for each t, whereas a plain blend would reach the zero quaternion at t = 0.5.
  Quat q0{0.5f, 0.5f, 0.5f, 0.5f};
  for (float t : {0.1f, 0.5f, 0.9f}) {
    Quat r = slerpQuat(q0, {-0.5f, -0.5f, -0.5f, -0.5f}, t);
    EXPECT_NEAR(r.w, 0.5f, 1e-6f);
    EXPECT_NEAR(r.x, 0.5f, 1e-6f);
    EXPECT_NEAR(r.y, 0.5f, 1e-6f);
    EXPECT_NEAR(r.z, 0.5f, 1e-6f);
  }
}

TEST(InterpolateMatrix, ZeroRowBlendsAndReflectionKeepsRotation) {
  Matrix3 id{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  // The zero middle row makes the determinant 0, so there is no rotation to separate out. The
  // expected result is the elementwise mean, for example 0.5 * (1 + 2) = 1.5 in the first element.
  Matrix3 zeroRow{{2, 0, 0, 0, 0, 0, 0, 1, 3}};
  Matrix3 avg = interpolateMatrix(id, zeroRow, 0.5f);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(avg.m[i], 0.5f * (id.m[i] + zeroRow.m[i]));

  // A mirrored rotation diag(1, 1, -1)·Rz: the ends come back exactly; halfway the rotation part
  // is Rz at half the angle and the stretch the blend diag(1, 1, 0).
  Matrix3 rz12 = axisAngle(1.2f, {0, 0, 1});
  Matrix3 mirror = rz12;
  // Elements 6 to 8 are the third row. Negating them multiplies by diag(1, 1, -1) from the left
  // and turns the determinant to -1.
  for (int i = 6; i < 9; ++i) mirror.m[i] = -mirror.m[i];
  // A tolerance of 0 demands the exact inputs at both ends, which a result rebuilt from a
  // decomposition would miss through rounding.
  expectMatrixNear(interpolateMatrix(id, mirror, 0.0f), id, 0.0f);
  expectMatrixNear(interpolateMatrix(id, mirror, 1.0f), mirror, 0.0f);
  Matrix3 want = axisAngle(0.6f, {0, 0, 1});
  // The third stretch factor is 0.5 * (1 - 1) = 0 at the halfway point, which wipes out the third
  // row.
  for (int i = 6; i < 9; ++i) want.m[i] = 0.0f;
  expectMatrixNear(interpolateMatrix(id, mirror, 0.5f), want, 1e-5f);

  // Two rotations: the halfway matrix is the rotation by half the angle.
  Matrix3 rz = axisAngle(1.2f, {0, 0, 1});
  expectMatrixNear(interpolateMatrix(id, rz, 0.5f), axisAngle(0.6f, {0, 0, 1}), 1e-5f);

  // At t = 0.25 the offset blends linearly, 0.25 * 4 = 1, while the matrix turns by a quarter of
  // the angle, 0.25 * 1.2 = 0.3.
  Transform a{id, {0, 0, 0}}, b{rz, {2, 4, 6}};
  Transform tm = interpolateTransform(a, b, 0.25f);
  EXPECT_FLOAT_EQ(tm.offset[1], 1.0f);
  expectMatrixNear(tm.matrix, axisAngle(0.3f, {0, 0, 1}), 1e-5f);
  TransformD td = interpolateTransformD({id, {0, 0, 0}}, {rz, {2, 4, 1e10}}, 0.5);
  EXPECT_DOUBLE_EQ(td.offset[2], 5e9);
}

TEST(FindFixedPoint, IdentityStopsAndContractionApproaches) {
  Matrix3 id{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  float p[3] = {1.5f, -2.0f, 3.0f};
  findFixedPoint({id, {0, 0, 0}}, p);
  EXPECT_EQ(p[0], 1.5f);
  EXPECT_EQ(p[1], -2.0f);
  EXPECT_EQ(p[2], 3.0f);

  // q -> 0.5 q + 0.5 c keeps c in place.
  const float c[3] = {1.0f, 2.0f, -1.0f};
  // The fixed point follows from 0.5 c + 0.5 c = c. The test asks only that the search ends nearer
  // to c than it began, not that it converges.
  Transform half{{{0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f}}, {0.5f * c[0], 0.5f * c[1], 0.5f * c[2]}};
  float q[3] = {5.0f, -3.0f, 4.0f};
  auto dist = [&](const float* v) {
    return std::hypot(v[0] - c[0], v[1] - c[1], v[2] - c[2]);
  };
  float before = dist(q);
  findFixedPoint(half, q);
  EXPECT_LT(dist(q), before);
}

TEST(MatrixHelpers, RowsZeroCopy) {
  float r0[3] = {1, 2, 3}, r1[3] = {4, 5, 6}, r2[3] = {7, 8, 9};
  Matrix3 m = matrixFromRows(r0, r1, r2);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m.m[i], float(i + 1));
  Matrix3 z = zeroMatrix();
  for (float v : z.m) EXPECT_EQ(v, 0.0f);
  Matrix3 c = copyMatrix(m);
  EXPECT_EQ(c.m[8], 9.0f);
}

}  // namespace
