#include "lensengine/gridrefinement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using QUtils::DVector2;

// Cross-sections between these fractions of the local pitch from the intersection: clear of the
// crossing line and of the bud (half a cell square) at every accepted rotation, short of the
// neighbouring intersection's crossing line.
constexpr double kNearest = 0.34, kFarthest = 0.62;
// A section whose darkest and lightest pixels differ by less than this shows no line.
constexpr int kMinContrast = 24;
constexpr int kMinCentres = 3;
// Samples taken into a line's centroid beyond its halfway crossings, and averaged for the paper.
constexpr int kBlur = 3, kPaper = 3;

// The centre of the dark line in `n` samples: its darkness-weighted centroid over the line and
// a margin for blur, against a paper level that runs straight between the means of a few samples
// beyond either side. The line is where the profile is darker than halfway between its darkest
// and lightest sample. False when there is no contrast or the line with its margins is not
// wholly inside the samples.
bool lineCentre(const uint8_t* samples, int n, double& centre) {
  int darkest = 0, lightest = samples[0];
  for (int k = 1; k < n; ++k) {
    if (samples[k] < samples[darkest]) darkest = k;
    lightest = std::max(lightest, int(samples[k]));
  }
  const int low = samples[darkest];
  if (lightest - low < kMinContrast) return false;
  const int half2 = low + lightest;  // twice the halfway level
  int a = darkest;
  while (a >= 0 && 2 * samples[a] < half2) --a;
  int b = darkest;
  while (b < n && 2 * samples[b] < half2) ++b;
  // Samples a + 1 .. b - 1 are darker than halfway; the centroid takes kBlur more on each side.
  const int lo = a + 1 - kBlur, hi = b - 1 + kBlur;
  if (lo - kPaper < 0 || hi + kPaper >= n) return false;
  int paperLo = 0, paperHi = 0;
  for (int k = 1; k <= kPaper; ++k) {
    paperLo += samples[lo - k];
    paperHi += samples[hi + k];
  }
  // Paper level at k: through the two means, placed at the middles of their samples.
  const double atLo = lo - (kPaper + 1) * 0.5, atHi = hi + (kPaper + 1) * 0.5;
  const double levelLo = double(paperLo) / kPaper, levelHi = double(paperHi) / kPaper;
  const double rise = (levelHi - levelLo) / (atHi - atLo);
  double mass = 0, moment = 0;
  for (int k = lo; k <= hi; ++k) {
    const double ink = levelLo + rise * (k - atLo) - samples[k];
    mass += ink;
    moment += ink * k;
  }
  if (!(mass > 0.5 * (lightest - low))) return false;
  centre = moment / mass;
  return centre >= lo && centre <= hi;
}

// Least-squares curve s = a + b t + c t^2 through the centres; the straight line (c = 0) when
// the centres lie on one side only, where the curve would be extrapolated. False when the ts do
// not spread enough.
struct CurveFit {
  double n = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, s0 = 0, s1 = 0, s2 = 0;
  bool before = false, after = false;
  void add(double t, double s) {
    const double tt = t * t;
    n += 1;
    t1 += t;
    t2 += tt;
    t3 += tt * t;
    t4 += tt * tt;
    s0 += s;
    s1 += s * t;
    s2 += s * tt;
    (t < 0 ? before : after) = true;
  }
  bool solve(double& a, double& b, double& c) const {
    if (n < kMinCentres) return false;
    if (before && after && n >= 2 * kMinCentres) {
      // Normal equations by Cramer's rule.
      const double m00 = n, m01 = t1, m02 = t2, m11 = t2, m12 = t3, m22 = t4;
      const double c00 = m11 * m22 - m12 * m12, c01 = m02 * m12 - m01 * m22, c02 = m01 * m12 - m02 * m11;
      const double det = m00 * c00 + m01 * c01 + m02 * c02;
      if (std::fabs(det) > 1e-12 * m00 * m11 * m22) {
        const double c11 = m00 * m22 - m02 * m02, c12 = m01 * m02 - m00 * m12, c22 = m00 * m11 - m01 * m01;
        a = (c00 * s0 + c01 * s1 + c02 * s2) / det;
        b = (c01 * s0 + c11 * s1 + c12 * s2) / det;
        c = (c02 * s0 + c12 * s1 + c22 * s2) / det;
        return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
      }
    }
    const double den = n * t2 - t1 * t1;
    if (!(std::fabs(den) > 1e-9 * n * n)) return false;
    b = (n * s1 - t1 * s0) / den;
    a = (s0 - b * t1) / n;
    c = 0.0;
    return std::isfinite(a) && std::isfinite(b);
  }
};

// The line through `p` with slope `slope` (across per along), sampled on sections across it.
// `alongX`: the line runs along x (sections are columns), else along y (sections are rows).
// Sections lie on the negative side when `before`, on the positive side when `after`. Fits
// across = a + b along + c along^2, both relative to p; false when the line gives too few centres.
bool fitLineNear(const Gray8bit& grey, DVector2 p, double slope, double pitch, bool before, bool after, bool alongX,
                 std::vector<uint8_t>& samples, double& a, double& b, double& c) {
  const double pAlong = alongX ? p.x : p.y, pAcross = alongX ? p.y : p.x;
  const int lengthAlong = alongX ? grey.width : grey.height, lengthAcross = alongX ? grey.height : grey.width;
  const int reach = std::max(2, int(pitch / 4.0));
  const int n = 2 * reach + 1;
  samples.resize(size_t(n));
  const int first = int(std::ceil(pitch * kNearest)), last = int(std::floor(pitch * kFarthest));
  const int base = int(std::lround(pAlong));
  const size_t stride = size_t(grey.width);
  CurveFit fit;
  for (int side = -1; side <= 1; side += 2) {
    if ((side < 0 && !before) || (side > 0 && !after)) continue;
    for (int t = first; t <= last; ++t) {
      const int along = base + side * t;
      if (along < 0 || along >= lengthAlong) continue;
      const double offset = along - pAlong;
      const int start = int(std::lround(pAcross + slope * offset)) - reach;
      if (start < 0 || start + n > lengthAcross) continue;
      if (alongX) {
        const uint8_t* column = grey.data + size_t(start) * stride + size_t(along);
        for (int k = 0; k < n; ++k) samples[size_t(k)] = column[size_t(k) * stride];
      } else {
        const uint8_t* row = grey.data + size_t(along) * stride + size_t(start);
        std::copy(row, row + n, samples.begin());
      }
      double centre;
      if (lineCentre(samples.data(), n, centre)) fit.add(offset, start + centre - pAcross);
    }
  }
  return fit.solve(a, b, c);
}

}  // namespace

void refineGridPoints(const Gray8bit& grey, GridPointTable& points) {
  if (!grey.data || grey.width <= 0 || grey.height <= 0 || points.count == 0) return;
  int64_t extentX = 0, extentY = 0;
  for (int i = 0; i < points.count; ++i) {
    extentX = std::max(extentX, int64_t(std::llabs(points[i].gridX)));
    extentY = std::max(extentY, int64_t(std::llabs(points[i].gridY)));
  }
  if ((2 * extentX + 1) * (2 * extentY + 1) != points.count) return;
  const int X = int(extentX), Y = int(extentY);
  const int columns = 2 * X + 1;
  // The detected positions by indices; every refinement reads these, never a refined one.
  std::vector<DVector2> found(size_t(points.count));
  std::vector<char> seen(size_t(points.count), 0);
  for (int i = 0; i < points.count; ++i) {
    const size_t at = size_t(points[i].gridY + Y) * size_t(columns) + size_t(points[i].gridX + X);
    if (seen[at]) return;
    seen[at] = 1;
    found[at] = points[i].measured;
  }
  auto position = [&](int gx, int gy) { return found[size_t(gy + Y) * size_t(columns) + size_t(gx + X)]; };

  const double largestSide = std::max(grey.width, grey.height);
  std::vector<uint8_t> samples;
  for (int i = 0; i < points.count; ++i) {
    GridPoint& point = points[i];
    const int gx = point.gridX, gy = point.gridY;
    const DVector2 p = position(gx, gy);
    // The local directions and pitches of the two lines, from the neighbouring intersections.
    const bool left = gx > -X, right = gx < X, up = gy > -Y, down = gy < Y;
    if (!(left || right) || !(up || down)) continue;
    const DVector2 h0 = left ? position(gx - 1, gy) : p, h1 = right ? position(gx + 1, gy) : p;
    const DVector2 v0 = up ? position(gx, gy - 1) : p, v1 = down ? position(gx, gy + 1) : p;
    const double hx = (h1.x - h0.x) / (int(left) + int(right)), hy = (h1.y - h0.y) / (int(left) + int(right));
    const double vx = (v1.x - v0.x) / (int(up) + int(down)), vy = (v1.y - v0.y) / (int(up) + int(down));
    // Lines within 45 degrees of the axes, as the cursor follows them, and cells that fit the photo.
    if (!(std::fabs(hy) <= hx) || !(std::fabs(vx) <= vy)) continue;
    const double pitchH = std::hypot(hx, hy), pitchV = std::hypot(vx, vy);
    if (!(pitchH < largestSide) || !(pitchV < largestSide)) continue;
    if (!(p.x >= 0.0 && p.y >= 0.0 && p.x < grey.width && p.y < grey.height)) continue;

    double aH, bH, cH, aV, bV, cV;
    if (!fitLineNear(grey, p, hy / hx, pitchH, left, right, true, samples, aH, bH, cH)) continue;
    if (!fitLineNear(grey, p, vx / vy, pitchV, up, down, false, samples, aV, bV, cV)) continue;
    // w = aH + bH u + cH u^2 meets u = aV + bV w + cV w^2 (u, w: x and y less p's): the straight
    // lines' crossing, then a few fixed-point steps, which contract as the slopes are small.
    const double den = 1.0 - bH * bV;
    if (!(den > 0.5)) continue;
    double u = (aV + bV * aH) / den, w = aH + bH * u;
    for (int step = 0; step < 4; ++step) {
      w = aH + bH * u + cH * u * u;
      u = aV + bV * w + cV * w * w;
    }
    w = aH + bH * u + cH * u * u;
    if (!(std::hypot(u, w) < 0.25 * std::min(pitchH, pitchV))) continue;
    point.measured = DVector2(p.x + u, p.y + w);
  }
}
