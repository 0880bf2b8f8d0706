// Rotations as 3x3 matrices and unit quaternions, and their interpolation.
#pragma once

namespace QUtils {

// Row order: element (r, c) at m[3r + c]; row r gives component r of M·v.
struct Matrix3 {
  float m[9];
};

struct Quat {
  float w, x, y, z;
};

struct Transform {
  Matrix3 matrix;
  float offset[3];
};

struct TransformD {
  Matrix3 matrix;
  double offset[3];
};

Quat quatFromMatrix(const Matrix3& m);
Matrix3 matrixFromQuat(const Quat& q);
Quat slerpQuat(const Quat& q0, const Quat& q1, float t);
Matrix3 interpolateMatrix(const Matrix3& a, const Matrix3& b, float t);
Transform interpolateTransform(const Transform& a, const Transform& b, float t);
TransformD interpolateTransformD(const TransformD& a, const TransformD& b, double t);
// Moves p towards a point the transform (q -> q·M + T) leaves in place; returns it.
const float* findFixedPoint(const Transform& tm, float p[3]);
Matrix3 matrixFromRows(const float r0[3], const float r1[3], const float r2[3]);
Matrix3 zeroMatrix();
Matrix3 copyMatrix(const Matrix3& m);

}  // namespace QUtils
