#include "lensengine/distortionmodel.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "lensengine/profilefile.h"
#include "qutils/clones.h"
#include "qutils/debugprint.h"

namespace QUtils {

namespace {

inline bool sameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The Newton steps below are also compiled for AVX2 and AVX-512, picked at run time where the
// processor has them: the same double operations, more lanes, and no fused multiply-add.
#define MODEL_CLONES QUTILS_CLONES("avx512f", "avx2", "default")

// correctedToPhoto's 16 Newton steps from the centre, no convergence test, for N points at once:
// (a, b) centred and scaled, (u, v) the result. Independent points side by side let the steps of
// one overlap those of the others; each point takes exactly the one-point operations.
// A step depends on nothing but the point, so once a point comes back to the bits it had one step
// (or two steps) before, the rest of its 16 steps repeat that fixed point (or that 2-cycle) and
// the steps stop when every point has.
template <int N>
[[gnu::always_inline]] inline void newtonInverse(const DistortionParams& p, const double* a, const double* b, double* u,
                                                 double* v) {
  // Locals only, so the lanes' loops have nothing that might alias.
  const double k0 = p.k0, k1 = p.k1, k2 = p.k2, squeeze = p.squeeze;
  const double lx = 1.0 + p.lambda_x, ly = 1.0 + p.lambda_y;
  constexpr int kSteps = 16;
  double as[N], bs[N], us[N], vs[N];
  double u1[N], v1[N], u2[N], v2[N];  // the points one and two steps back
  double fu[N], fv[N];                // the result of a point whose steps repeat
  bool settled[N];
  for (int k = 0; k < N; ++k) {
    as[k] = a[k], bs[k] = b[k];
    us[k] = vs[k] = u1[k] = v1[k] = u2[k] = v2[k] = fu[k] = fv[k] = 0.0;
    settled[k] = false;
  }
  for (int step = 1; step <= kSteps; ++step) {
    for (int k = 0; k < N; ++k) {
      const double uk = us[k], vk = vs[k];
      u2[k] = u1[k], v2[k] = v1[k];
      u1[k] = uk, v1[k] = vk;
      const double uu = uk * uk, vv = vk * vk;
      const double w = uu + vv;
      const double f = k0 + k1 * (uu + lx * vv) + k2 * (w * w);
      const double dXdu = f + (2.0 * k1 + 4.0 * k2 * w) * uu;
      const double dXdv = (4.0 * k2 * w + 2.0 * k1 * lx) * uk * vk;
      const double g = k0 + squeeze * (k1 * (uu + ly * vv) + k2 * (w * w));
      const double dYdu = squeeze * (2.0 * k1 + 4.0 * k2 * w) * uk * vk;
      const double dYdv = g + squeeze * (4.0 * k2 * w + 2.0 * k1 * ly) * vv;
      const double rx = uk * f - as[k], ry = vk * g - bs[k];
      double d = dXdu * dYdv - dXdv * dYdu;
      d = std::fabs(d) < 1e-12 ? 1e-12 : d;
      us[k] = uk - (dYdv * rx - dXdv * ry) / d;
      vs[k] = vk - (dXdu * ry - dYdu * rx) / d;
    }
    if (step == kSteps) break;
    // Period two: step 16 lands on this point when 16 - step is even, else on the other.
    const bool even = (kSteps - step) % 2 == 0;
    bool all = true;
    for (int k = 0; k < N; ++k) {
      const bool sameU1 = sameBits(us[k], u1[k]), sameV1 = sameBits(vs[k], v1[k]);
      const bool sameU2 = sameBits(us[k], u2[k]), sameV2 = sameBits(vs[k], v2[k]);
      const bool fixed = sameU1 & sameV1;
      const bool cycle = (step >= 2) & sameU2 & sameV2;
      const bool now = (!settled[k]) & (fixed | cycle);
      const bool here = fixed | even;
      fu[k] = now ? (here ? us[k] : u1[k]) : fu[k];
      fv[k] = now ? (here ? vs[k] : v1[k]) : fv[k];
      settled[k] = settled[k] | fixed | cycle;
      all = all & settled[k];
    }
    if (all) break;
  }
  for (int k = 0; k < N; ++k) {
    u[k] = settled[k] ? fu[k] : us[k];
    v[k] = settled[k] ? fv[k] : vs[k];
  }
}

// Points solved side by side by the row form: two AVX-512 vectors, whose steps overlap.
constexpr int kNewtonLanes = 16;

MODEL_CLONES void newtonInverseLanes(const DistortionParams& p, const double* a, const double* b, double* u,
                                     double* v) {
  newtonInverse<kNewtonLanes>(p, a, b, u, v);
}

}  // namespace

void MeasuredCameraDistortion::setImageSize(int width, int height) {
  center.x = width * 0.5;
  center.y = height * 0.5;
  radius = static_cast<float>(std::sqrt(center.x * center.x + center.y * center.y));
  invRadius = 1.0f / radius;
}

DVector2 MeasuredCameraDistortion::mapNormalized(const DVector2& point, const DistortionParams& p) {
  const double u = point.x, v = point.y;
  const double uu = u * u, vv = v * v;
  const double w = uu + vv;
  const double t = p.k2 * (w * w);
  const double fx = p.k1 * ((1.0 + p.lambda_x) * vv + uu) + p.k0 + t;
  const double fy = p.squeeze * (p.k1 * (uu + (1.0 + p.lambda_y) * vv) + t) + p.k0;
  return DVector2(u * fx, v * fy);
}

DVector2 MeasuredCameraDistortion::photoToCorrected(const DVector2& point, const DistortionParams& p) const {
  const double inv = invRadius, r = radius;
  const DVector2 m = mapNormalized(DVector2((point.x - center.x) * inv, (point.y - center.y) * inv), p);
  return DVector2(center.x + r * m.x, center.y + r * m.y);
}

DVector2 MeasuredCameraDistortion::correctedToPhoto(const DVector2& point, const DistortionParams& p) const {
  const double inv = invRadius, r = radius;
  const double a = (point.x - center.x) * inv, b = (point.y - center.y) * inv;
  double u, v;
  newtonInverse<1>(p, &a, &b, &u, &v);
  return DVector2(center.x + r * u, center.y + r * v);
}

void MeasuredCameraDistortion::correctedToPhoto(double y, const double* xs, int n, double* px, double* py) const {
  correctedToPhoto(y, xs, n, px, py, nullptr, nullptr);
}

void MeasuredCameraDistortion::correctedToPhoto(double y, const double* xs, int n, double* px, double* py,
                                                double* pxMirror, double* pyMirror) const {
  // The steps are odd in a and even in b, and even in a and odd in b: a point and its mirror
  // image about the centre column (a and exactly -a) end at u and exactly -u with the same v, and
  // about the centre row at the same u and -v (signed zeros aside, which the centre absorbs). So
  // in ascending xs each pair mirrored about the column is solved once, as its left point, and
  // the mirrored row comes with it.
  constexpr int kLanes = kNewtonLanes;
  if (n <= 0) return;
  const bool rows = pxMirror && pyMirror;
  const double inv = invRadius, r = radius;
  const double b = (y - center.y) * inv;
  std::vector<double> a(std::size_t(n), 0.0);
  std::vector<int> partner(std::size_t(n), -1);  // the right point of a pair, at its left point
  std::vector<int> solve;
  solve.reserve(std::size_t(n));
  bool ascending = true;
  for (int k = 0; k < n; ++k) {
    a[std::size_t(k)] = (xs[k] - center.x) * inv;
    ascending = ascending && (k == 0 || xs[k - 1] < xs[k]);
  }
  std::vector<bool> mirrored(std::size_t(n), false);
  if (ascending)
    for (int i = 0, j = n - 1; i < j;) {
      const double left = -a[std::size_t(i)], right = a[std::size_t(j)];
      if (sameBits(left, right) && right > 0.0) {
        partner[std::size_t(i)] = j;
        mirrored[std::size_t(j)] = true;
        ++i, --j;
      } else if (left > right) {
        ++i;
      } else {
        --j;
      }
    }
  for (int k = 0; k < n; ++k)
    if (!mirrored[std::size_t(k)]) solve.push_back(k);
  // A NaN keeps no sign rule, so the mirror images of a point that ends in one are solved
  // themselves: the column partner in the row, and (all of them) in the mirrored row.
  std::vector<int> again, againRow;
  auto solveAll = [&](const std::vector<int>& points, double row, double* outX, double* outY, bool mirror) {
    double as[kLanes], bs[kLanes], u[kLanes], v[kLanes];
    const int m = static_cast<int>(points.size());
    for (int i0 = 0; i0 < m; i0 += kLanes) {
      const int lanes = std::min(kLanes, m - i0);
      for (int k = 0; k < kLanes; ++k) {
        as[k] = k < lanes ? a[std::size_t(points[std::size_t(i0 + k)])] : 0.0;
        bs[k] = row;
      }
      newtonInverseLanes(params, as, bs, u, v);
      for (int k = 0; k < lanes; ++k) {
        const int at = points[std::size_t(i0 + k)];
        outX[at] = center.x + r * u[k];
        outY[at] = center.y + r * v[k];
        if (!mirror) continue;
        const int other = partner[std::size_t(at)];
        if (std::isnan(u[k]) || std::isnan(v[k])) {
          if (other >= 0) again.push_back(other);
          if (rows) {
            againRow.push_back(at);
            if (other >= 0) againRow.push_back(other);
          }
          continue;
        }
        if (other >= 0) {
          px[other] = center.x + r * -u[k];
          py[other] = center.y + r * v[k];
        }
        if (rows) {
          pxMirror[at] = outX[at];
          pyMirror[at] = center.y + r * -v[k];
          if (other >= 0) {
            pxMirror[other] = px[other];
            pyMirror[other] = pyMirror[at];
          }
        }
      }
    }
  };
  solveAll(solve, b, px, py, true);
  solveAll(again, b, px, py, false);
  if (rows) solveAll(againRow, -b, pxMirror, pyMirror, false);
}

void MeasuredCameraDistortion::setParam(int index, double value) {
  switch (index) {
    case 0: params.k0 = value; break;
    case 1: params.k1 = value; break;
    case 2: params.k2 = value; break;
    case 3: params.squeeze = value; break;
    case 4: params.lambda_x = value; break;
    case 5: params.lambda_y = value; break;
    default: break;
  }
}

void MeasuredCameraDistortion::setFocalLength(float focal) {
  for (int i = 0; i < profile.count; ++i) {
    if (profile[i].focalLength == focal) {
      params = profile[i].params;
      return;
    }
  }
  int lower = -1, upper = -1;
  for (int i = 0; i < profile.count; ++i) {
    const CalibrationEntry& e = profile[i];
    if (!(e.flags & CalibrationEntry::FLAG_ANALYSED)) continue;
    if (e.focalLength < focal) {
      if (lower < 0 || focal - e.focalLength < focal - profile[lower].focalLength) lower = i;
    } else if (e.focalLength > focal) {
      if (upper < 0 || e.focalLength - focal < profile[upper].focalLength - focal) upper = i;
    }
  }
  if (lower >= 0 && upper >= 0) {
    const DistortionParams& a = profile[lower].params;
    const DistortionParams& b = profile[upper].params;
    const float t = (focal - profile[lower].focalLength) / (profile[upper].focalLength - profile[lower].focalLength);
    const double wb = t, wa = 1.0f - t;
    params.k0 = a.k0 * wa + b.k0 * wb;
    params.k1 = a.k1 * wa + b.k1 * wb;
    params.k2 = a.k2 * wa + b.k2 * wb;
    params.squeeze = a.squeeze * wa + b.squeeze * wb;
    params.lambda_x = a.lambda_x * wa + b.lambda_x * wb;
    params.lambda_y = a.lambda_y * wa + b.lambda_y * wb;
  } else if (lower >= 0) {
    params = profile[lower].params;
  } else if (upper >= 0) {
    params = profile[upper].params;
  }
}

void MeasuredCameraDistortion::traceFit(const char* format, ...) const {
  if (!verbose) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  debugPrintf("%s", text);
  std::printf("%s", text);
}

ErrorChain loadDistortionProfile(MeasuredCameraDistortion& model, const char* path) {
  return loadDistortionProfile(path, model.profile);
}

}  // namespace QUtils
