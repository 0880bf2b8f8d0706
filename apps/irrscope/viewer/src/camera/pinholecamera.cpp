/*
 * Turns pixels into rays and points back into pixels for a camera with a thin lens. setView and
 * init store the position and the three axes and then refresh inverseAxes, which mapToScreen
 * reads; an axis changed directly would leave that matrix stale. getRay and mapToScreen share
 * lensOffset, so the same u and v mean the same lens point in both directions. projectPoint and
 * getDepth use the stored axes directly and ignore the lens.
 */
#include "viewer/pinholecamera.h"

#include <cmath>
#include <cstring>

namespace QUtils {

namespace {

float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void cross3(const float* a, const float* b, float* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Exact reciprocal square root (the same on every processor).
float rsqrt(float t) { return 1.0f / std::sqrt(t); }

// Normalises v; false when its length is zero or not finite.
bool normalise(float* v) {
  float len2 = dot3(v, v);
  // Written as a negated test so that NaN fails along with zero; v is left as it was on failure.
  if (!(len2 > 0.0f) || !std::isfinite(len2)) return false;
  float r = rsqrt(len2);
  for (int i = 0; i < 3; ++i) v[i] *= r;
  return true;
}

}  // namespace

void PinholeCamera::lensOffset(float u, float v, float& cx, float& cy) const {
  // With apertureExponent 1 this is the square root of u, which spreads samples evenly over the
  // disc's area instead of crowding them at the centre.
  float rho = std::sqrt(std::pow(u, apertureExponent));
  if (blades == 0) {
    float theta = 6.2831855f * v;
    cx = std::cos(theta) * rho;
    cy = std::sin(theta) * rho;
  } else {
    float n = static_cast<float>(bladeCount);
    // The whole part of v * n picks the blade and the fraction the place on its straight edge:
    // with 5 blades, v = 0.3 gives s = 1.5, the midpoint between corners 1 and 2.
    float s = v * n;
    float k = std::floor(s);
    float f = s - k;
    float theta0 = k * 3.1415927f * 2.0f / n + bladeRotation;
    float theta1 = (k + 1.0f) * 3.1415927f * 2.0f / n + bladeRotation;
    cx = ((1.0f - f) * std::cos(theta0) + f * std::cos(theta1)) * rho;
    cy = ((1.0f - f) * std::sin(theta0) + f * std::sin(theta1)) * rho;
  }
  cx *= aperture;
  cy *= aperture;
  float a = anisotropy;
  // The two factors are inverse to each other, so the lens keeps its area: a = 0.5 gives 2 and
  // 0.5, a = -0.5 gives 0.5 and 2. The value must stay strictly between -1 and 1.
  if (a > 0.0f) {
    cx *= 1.0f / (1.0f - a);
    cy *= 1.0f - a;
  } else {
    cx *= 1.0f + a;
    cy *= 1.0f / (1.0f + a);
  }
}

bool PinholeCamera::getRay(double x, double y, float u, float v, CameraRay& ray, RayDerivatives* derivs) const {
  float cx, cy;
  lensOffset(u, v, cx, cy);
  for (int i = 0; i < 3; ++i) ray.origin[i] = position[i] + (right[i] * cx + up[i] * cy);
  float F = focusDistance;
  float px = static_cast<float>((x - width * 0.5) * scaleX);
  float py = static_cast<float>((y - height * 0.5) * scaleY);
  // The ray aims from the lens point at the pixel's point on the plane focusDistance ahead, so the
  // rays of one pixel meet there whatever u and v are.
  float dx = px * F - cx;
  float dy = py * F - cy;
  float D[3];
  for (int i = 0; i < 3; ++i) D[i] = right[i] * dx + up[i] * dy + forward[i] * F;
  float L = std::sqrt(dot3(D, D));
  float d[3];
  for (int i = 0; i < 3; ++i) d[i] = D[i] / L;
  std::memcpy(ray.dir, d, sizeof d);
  if (derivs) {
    float Dx[3], Dy[3];
    for (int i = 0; i < 3; ++i) {
      Dx[i] = right[i] * (F * scaleX);
      Dy[i] = up[i] * (F * scaleY);
    }
    // Quotient rule for D / L: kx and ky are the changes of L per pixel. The origin depends on u
    // and v alone, so its derivatives are zero.
    float kx = dot3(d, Dx), ky = dot3(d, Dy);
    float L2 = L * L;
    for (int i = 0; i < 3; ++i) {
      derivs->dOriginDx[i] = 0.0f;
      derivs->dOriginDy[i] = 0.0f;
      derivs->dDirDx[i] = (Dx[i] * L - D[i] * kx) / L2;
      derivs->dDirDy[i] = (Dy[i] * L - D[i] * ky) / L2;
    }
  }
  return true;
}

bool PinholeCamera::getRays(RayBundle& bundle, const double* xs, const double* ys, const float* us, const float* vs,
                            unsigned char* results, bool withDerivatives) const {
  bundle.flag = 1;
  // A count outside 0 to maxRays is clamped. An empty bundle reads none of the arrays and returns
  // true.
  int n = bundle.count < 0 ? 0 : (bundle.count > RayBundle::maxRays ? RayBundle::maxRays : bundle.count);
  bool all = true;
  for (int i = 0; i < n; ++i) {
    CameraRay ray;
    RayDerivatives dv;
    bool ok = getRay(xs[i], ys[i], us[i], vs[i], ray, withDerivatives ? &dv : nullptr);
    bundle.originX[i] = ray.origin[0];
    bundle.originY[i] = ray.origin[1];
    bundle.originZ[i] = ray.origin[2];
    bundle.dirX[i] = ray.dir[0];
    bundle.dirY[i] = ray.dir[1];
    bundle.dirZ[i] = ray.dir[2];
    if (withDerivatives) {
      // Reads the four vectors of RayDerivatives as twelve consecutive floats, so their order
      // there fixes the row numbers.
      const float* comp = &dv.dOriginDx[0];
      for (int c = 0; c < 12; ++c) bundle.deriv[c][i] = comp[c];
    }
    results[i] = ok ? 1 : 0;
    all = all && ok;
  }
  return all;
}

bool PinholeCamera::mapToScreen(const double point[3], float& x, float& y, float u, float v) const {
  float d[3];
  for (int i = 0; i < 3; ++i) d[i] = static_cast<float>(point[i] - position[i]);
  float cosine = dot3(forward, d) * rsqrt(dot3(d, d));
  // For a point at the eye the cosine is NaN, which this form rejects together with points behind
  // or almost beside the camera.
  if (!(cosine > 0.001f)) {
    x = y = 0.0f;
    return false;
  }
  float cx, cy;
  lensOffset(u, v, cx, cy);
  float P[3], toPoint[3];
  for (int i = 0; i < 3; ++i) {
    P[i] = static_cast<float>(position[i]) + right[i] * cx + up[i] * cy;
    toPoint[i] = static_cast<float>(point[i]) - P[i];
  }
  // Follows the line from the lens point through the given point to the focus plane; q is where it
  // lands, relative to the camera. getRay aims at that spot for the same u and v.
  float k = 1.0f / dot3(forward, toPoint);
  float q[3];
  for (int i = 0; i < 3; ++i)
    q[i] = static_cast<float>(P[i] + toPoint[i] * focusDistance * k - static_cast<float>(position[i]));
  float depth = dot3(inverseAxes[2], q);
  if (!(depth >= 0.0f)) {
    x = y = 0.0f;
    return false;
  }
  x = width * 0.5f + dot3(inverseAxes[0], q) / depth / scaleX;
  y = height * 0.5f + dot3(inverseAxes[1], q) / depth / scaleY;
  return true;
}

void PinholeCamera::setView(const float eye[3], const float target[3], const float upHint[3]) {
  float f[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
  // Nothing is stored until all three axes are valid, so a failed call leaves the camera
  // unchanged.
  if (!normalise(f)) return;
  double fd[3] = {f[0], f[1], f[2]};
  double ud[3] = {upHint[0], upHint[1], upHint[2]};
  float r[3] = {static_cast<float>(fd[1] * ud[2] - fd[2] * ud[1]), static_cast<float>(fd[2] * ud[0] - fd[0] * ud[2]),
                static_cast<float>(fd[0] * ud[1] - fd[1] * ud[0])};
  if (!normalise(r)) {
    // Up along the view: the right axis from x, or from y when the view is along x too.
    const float fallbacks[2][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
    bool found = false;
    for (const auto& a : fallbacks) {
      float k = dot3(a, f);
      for (int i = 0; i < 3; ++i) r[i] = a[i] - k * f[i];
      if (std::fabs(k) < 0.999f && normalise(r)) {
        found = true;
        break;
      }
    }
    if (!found) return;
  }
  float u[3];
  cross3(r, f, u);
  if (!normalise(u)) return;
  for (int i = 0; i < 3; ++i) {
    position[i] = eye[i];
    forward[i] = f[i];
    right[i] = r[i];
    up[i] = u[i];
  }
  updateInverseAxes();
}

void PinholeCamera::init(const float pos[3], const float fwd[3], const float upAxis[3], const float rightAxis[3]) {
  for (int i = 0; i < 3; ++i) {
    position[i] = pos[i];
    forward[i] = fwd[i];
    up[i] = upAxis[i];
    right[i] = rightAxis[i];
  }
  updateInverseAxes();
}

void PinholeCamera::updateInverseAxes() {
  float rows[3][3];
  cross3(up, forward, rows[0]);
  cross3(forward, right, rows[1]);
  cross3(right, up, rows[2]);
  // Each row is at right angles to two axes and gives det against the third. The axes from setView
  // give det = -1, so the test below needs the absolute value.
  float det = dot3(rows[2], forward);
  // Dependent axes (det zero up to rounding) give no inverse.
  float scale = std::sqrt(dot3(right, right)) * std::sqrt(dot3(up, up)) * std::sqrt(dot3(forward, forward));
  bool ok = std::isfinite(det) && std::fabs(det) > 1e-6f * scale;
  for (int r = 0; r < 3 && ok; ++r)
    for (int c = 0; c < 3; ++c) ok = ok && std::isfinite(rows[r][c] / det);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) inverseAxes[r][c] = ok ? rows[r][c] / det : 0.0f;
}

void PinholeCamera::setLensParams(int flag, float a, float b) {
  lensFlag = static_cast<uint8_t>(flag);
  lensValues[0] = a;
  lensValues[1] = b;
}

double PinholeCamera::getDepth(const float point[3]) const {
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) sum += static_cast<double>((point[i] - static_cast<float>(position[i])) * forward[i]);
  return sum;
}

float* PinholeCamera::projectPoint(float out[3], const float point[3]) const {
  float d[3];
  for (int i = 0; i < 3; ++i) d[i] = static_cast<float>(point[i] - position[i]);
  double x = 0.0, y = 0.0, z = 0.0;
  for (int i = 0; i < 3; ++i) {
    x += static_cast<double>(right[i]) * d[i];
    y += static_cast<double>(up[i]) * d[i];
    z += static_cast<double>(forward[i]) * d[i];
  }
  float xf = static_cast<float>(x), yf = static_cast<float>(y), zf = static_cast<float>(z);
  // Points behind the camera are projected too, mirrored through the centre; a negative out[2]
  // tells the caller.
  out[0] = width * 0.5f + xf / (scaleX * zf);
  out[1] = height * 0.5f + yf / (scaleY * zf);
  out[2] = 1.0f / zf;
  return out;
}

}  // namespace QUtils
