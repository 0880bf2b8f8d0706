/*
 * Interpolates between transforms by splitting each matrix into a triangular part and a rotation,
 * blending the first linearly and turning the second along the shorter arc as a quaternion.
 * interpolateTransform and interpolateTransformD go through interpolateMatrix and blend the
 * offsets separately, while findFixedPoint looks for a point that a transform leaves in place.
 * Matrices are stored row by row and mapPoint multiplies a row vector from the left, so the rows
 * are the images of the axes.
 */
#include "viewer/rotation.h"

#include <algorithm>
#include <cmath>

namespace QUtils {

namespace {

float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Normalises v in place; false when it is degenerate (largest component not below 1e18·length).
bool normalise(float* v) {
  // A zero vector fails because 0 < 0 is false, and so does one holding a NaN; v is then left as
  // it was.
  float len = std::sqrt(dot3(v, v));
  float big = std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
  if (!(big < 1e18f * len)) return false;
  for (int i = 0; i < 3; ++i) v[i] /= len;
  return true;
}

float det3(const Matrix3& a) {
  const float* m = a.m;
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// X = L·U with L lower triangular and U a rotation (Gram-Schmidt on the rows).
bool splitLU(const Matrix3& x, Matrix3& l, Matrix3& u) {
  const float* x0 = x.m;
  const float* x1 = x.m + 3;
  const float* x2 = x.m + 6;
  float* u0 = u.m;
  float* u1 = u.m + 3;
  float* u2 = u.m + 6;
  for (int i = 0; i < 3; ++i) u0[i] = x0[i];
  if (!normalise(u0)) return false;
  float d10 = dot3(x1, u0);
  for (int i = 0; i < 3; ++i) u1[i] = x1[i] - d10 * u0[i];
  if (!normalise(u1)) return false;
  float d20 = dot3(x2, u0);
  float d21 = dot3(x2, u1);
  for (int i = 0; i < 3; ++i) u2[i] = x2[i] - d20 * u0[i] - d21 * u1[i];
  if (!normalise(u2)) return false;
  // Only the lower triangle is filled below, yet blend and multiply read all nine entries.
  l = zeroMatrix();
  l.m[0] = dot3(x0, u0);
  l.m[3] = d10;
  l.m[4] = dot3(x1, u1);
  l.m[6] = d20;
  l.m[7] = d21;
  l.m[8] = dot3(x2, u2);
  // A mirroring matrix leaves U a reflection, which no quaternion can express. Negating both the
  // last row and its diagonal term keeps the product: diag(1, 1, -1) ends with U the identity and
  // the -1 in L.
  if (det3(x) < 0.0f) {
    for (int i = 0; i < 3; ++i) u2[i] = -u2[i];
    l.m[8] = -l.m[8];
  }
  return true;
}

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[3 * i + j] = a.m[3 * i] * b.m[j] + a.m[3 * i + 1] * b.m[3 + j] + a.m[3 * i + 2] * b.m[6 + j];
  return r;
}

Matrix3 blend(const Matrix3& a, const Matrix3& b, float t) {
  Matrix3 r;
  for (int i = 0; i < 9; ++i) r.m[i] = (1.0f - t) * a.m[i] + t * b.m[i];
  return r;
}

// out must not be q, which is read again for each component.
void mapPoint(const Transform& tm, const float* q, float* out) {
  const float* m = tm.matrix.m;
  for (int j = 0; j < 3; ++j) out[j] = q[0] * m[j] + q[1] * m[3 + j] + q[2] * m[6 + j] + tm.offset[j];
}

}  // namespace

Quat quatFromMatrix(const Matrix3& a) {
  const float* m = a.m;
  Quat q;
  // The trace form only while the trace is the largest diagonal term: below that its
  // square root cancels badly in float near a half turn.
  float trace = m[0] + m[4] + m[8];
  float s = trace + 1.0f;
  if (s > 1e-6f && trace >= std::max({m[0], m[4], m[8]})) {
    float f = 0.5f / std::sqrt(s);
    q.w = 0.25f / f;
    q.x = (m[7] - m[5]) * f;
    q.y = (m[2] - m[6]) * f;
    q.z = (m[3] - m[1]) * f;
  } else if (m[0] > m[4] && m[0] > m[8]) {
    // S is four times the largest of x, y and z, so the divisions stay well away from zero. A half
    // turn about x, diag(1, -1, -1), has trace -1 and lands here: S = 4, x = 1, w = 0.
    float S = 2.0f * std::sqrt(1.0f + m[0] - m[4] - m[8]);
    q.x = S / 4.0f;
    q.y = (m[1] + m[3]) / S;
    q.z = (m[2] + m[6]) / S;
    q.w = (m[7] - m[5]) / S;
  } else if (m[4] > m[8]) {
    float S = 2.0f * std::sqrt(1.0f + m[4] - m[0] - m[8]);
    q.x = (m[1] + m[3]) / S;
    q.y = S / 4.0f;
    q.z = (m[5] + m[7]) / S;
    q.w = (m[2] - m[6]) / S;
  } else {
    float S = 2.0f * std::sqrt(1.0f + m[8] - m[0] - m[4]);
    q.x = (m[2] + m[6]) / S;
    q.y = (m[5] + m[7]) / S;
    q.z = S / 4.0f;
    q.w = (m[3] - m[1]) / S;
  }
  return q;
}

// Needs a unit quaternion, otherwise the result is no rotation. With w = z = 0.7071 the first row
// is about (0, -1, 0).
Matrix3 matrixFromQuat(const Quat& q) {
  float w = q.w, x = q.x, y = q.y, z = q.z;
  return Matrix3{{1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y,  //
                  2 * x * y + 2 * w * z, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * w * x,  //
                  2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, 1 - 2 * x * x - 2 * y * y}};
}

Quat slerpQuat(const Quat& q0, const Quat& q1in, float t) {
  if (t <= 0.0f) return q0;
  if (t >= 1.0f) return q1in;
  Quat q1 = q1in;
  float c = q0.w * q1.w + q0.x * q1.x + q0.y * q1.y + q0.z * q1.z;
  // q and -q are the same rotation; the flip picks the shorter arc.
  if (c < 0.0f) {
    q1 = Quat{-q1.w, -q1.x, -q1.y, -q1.z};
    c = -c;
  }
  Quat r;
  // Here the sine below would be close to zero, and a c rounded above 1 would make acos return
  // NaN. A straight blend, brought back to unit length, is close enough.
  if (c > 0.99999f) {
    r = Quat{q0.w + (q1.w - q0.w) * t, q0.x + (q1.x - q0.x) * t, q0.y + (q1.y - q0.y) * t,
             q0.z + (q1.z - q0.z) * t};
    float len = std::sqrt(r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z);
    return Quat{r.w / len, r.x / len, r.y / len, r.z / len};
  }
  float theta = std::acos(c);
  float s = std::sin(theta);
  float a = std::sin((1.0f - t) * theta);
  float b = std::sin(t * theta);
  return Quat{(a * q0.w + b * q1.w) / s, (a * q0.x + b * q1.x) / s, (a * q0.y + b * q1.y) / s,
              (a * q0.z + b * q1.z) / s};
}

Matrix3 interpolateMatrix(const Matrix3& a, const Matrix3& b, float t) {
  if (t < 1e-6f) return a;
  if (t > 0.999999f) return b;
  Matrix3 la, ua, lb, ub;
  // Blending rotations entry by entry shrinks them: the identity and a half turn about z average
  // to zero in the first two rows. That is accepted only when a matrix cannot be split.
  if (!splitLU(a, la, ua) || !splitLU(b, lb, ub)) return blend(a, b, t);
  Matrix3 ut = matrixFromQuat(slerpQuat(quatFromMatrix(ua), quatFromMatrix(ub), t));
  return multiply(blend(la, lb, t), ut);
}

// Outside 0 to 1 the matrix stops at a or b, while the offset goes on along the line.
Transform interpolateTransform(const Transform& a, const Transform& b, float t) {
  Transform r;
  r.matrix = interpolateMatrix(a.matrix, b.matrix, t);
  for (int i = 0; i < 3; ++i) r.offset[i] = (1.0f - t) * a.offset[i] + t * b.offset[i];
  return r;
}

// The offset is blended in double to keep its precision; the matrix and its t are float.
TransformD interpolateTransformD(const TransformD& a, const TransformD& b, double t) {
  TransformD r;
  r.matrix = interpolateMatrix(a.matrix, b.matrix, static_cast<float>(t));
  for (int i = 0; i < 3; ++i) r.offset[i] = (1.0 - t) * a.offset[i] + t * b.offset[i];
  return r;
}

// p is both the starting guess and the result, changed in place. With an identity matrix g is
// zero, so a pure translation returns p unmoved.
const float* findFixedPoint(const Transform& tm, float p[3]) {
  const float* m = tm.matrix.m;
  double ePrev = 0.0;
  for (int step = 0; step < 1000; ++step) {
    float mp[3], r[3];
    mapPoint(tm, p, mp);
    for (int i = 0; i < 3; ++i) r[i] = mp[i] - p[i];
    double e = double(r[0]) * r[0] + double(r[1]) * r[1] + double(r[2]) * r[2];
    if (std::fabs(e - ePrev) < 1e-6) break;
    float g[3];
    for (int i = 0; i < 3; ++i) {
      // g is half the gradient of the squared residual e with respect to p.
      g[i] = 0.0f;
      for (int j = 0; j < 3; ++j) g[i] += r[j] * (m[3 * i + j] - (i == j ? 1.0f : 0.0f));
    }
    float mg[3], d[3];
    mapPoint(tm, g, mg);
    for (int i = 0; i < 3; ++i) d[i] = mg[i] - g[i];
    float dd = dot3(d, d);
    if (dd < 1e-6f) break;
    float k = dot3(r, d) / dd;
    for (int i = 0; i < 3; ++i) p[i] -= g[i] * k;
    ePrev = e;
  }
  return p;
}

// r0 fills m[0] to m[2], so under mapPoint it is where the x axis goes.
Matrix3 matrixFromRows(const float r0[3], const float r1[3], const float r2[3]) {
  return Matrix3{{r0[0], r0[1], r0[2], r1[0], r1[1], r1[2], r2[0], r2[1], r2[2]}};
}

Matrix3 zeroMatrix() { return Matrix3{{0, 0, 0, 0, 0, 0, 0, 0, 0}}; }

Matrix3 copyMatrix(const Matrix3& m) { return m; }

}  // namespace QUtils
