/*
 * Turns the candidates of a lookup into a colour by weighted average, fitted plane or enclosing
 * triangle, and estimates the colour gradient that steers sample spacing. Offsets are taken from
 * the query position, so a fit's constant term is the value at the shading point. The average, the
 * plane and the gradient share one weight, a product of distance, view, geometry and time factors.
 * Colours are first turned to the current normal, except for normal-free points. The average and
 * the plane expect the nearest candidate first, since they fall back to it when the weights
 * vanish.
 */
#include "store/irradinterp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "store/pointgeom.h"
#include "store/scratcharray.h"

namespace QUtils {

namespace {

constexpr std::size_t kFixed = 64;

struct LocalTag {};
struct PlanePointTag {};
struct HullTag {};

// A candidate in the tangent frame with its weight.
struct Local {
  float x, y, w;
};

// A negative count must become 0 before the conversion, where -1 would turn into a huge unsigned
// size.
std::size_t sizeOf(int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

const IrradSample& sampleAt(const IrradianceQuery& q, int i) {
  return *static_cast<const IrradSample*>(q.candidates[i].sample);
}

float dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double dotDouble(const float a[3], const float b[3]) {
  return static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] + static_cast<double>(a[2]) * b[2];
}

void offset(const IrradSample& s, const float from[3], float d[3]) {
  for (int k = 0; k < 3; ++k) d[k] = s.position[k] - from[k];
}

void localCoords(const IrradSample& s, const float from[3], const float t1[3], const float t2[3], float& x,
                 float& y) {
  float d[3];
  offset(s, from, d);
  x = dot(t1, d);
  y = dot(t2, d);
}

void colorOf(const IrradSample& s, bool second, bool corrected, const float target[3], float rgb[3]) {
  if (corrected)
    correctedColor(s, target, second, rgb);
  else
    decodeColor(second ? s.color2 : s.color, rgb);
}

void setBlack(float* rgb) {
  if (rgb) rgb[0] = rgb[1] = rgb[2] = 0.0f;
}

// (clamp(h g, 0, 1) x clamp(s . M, 0, 1))^(1/e).
float geometryFactor(const IrradSample& s, const float lookupPos[3], const float reference[3], float base) {
  float n[3];
  unpackDirection(s.packedNormal, n);
  float d[3];
  offset(s, lookupPos, d);
  const float len = std::sqrt(dot(d, d));
  float h = 1.0f, g = 1.0f;
  // For a coincident sample the direction is undefined, so both plane factors stay 1 instead of
  // dividing by zero.
  if (len > 1e-6f) {
    // The factor is 1 for a lookup point in the sample's own plane and 0 straight along its
    // normal. For d = (3,0,4) and both normals (0,0,1), h and g are 1 - 4/5 = 0.2.
    h = 1.0f - std::fabs(dot(d, n)) / len;
    g = 1.0f - std::fabs(dot(d, reference)) / len;
  }
  // Normals more than 90 degrees apart clamp to 0, so a sample facing away gets no weight.
  const float f = std::clamp(h * g, 0.0f, 1.0f) * std::clamp(dot(n, reference), 0.0f, 1.0f);
  // A smaller base makes the falloff sharper: with 0.5, a factor of 0.04 is squared to 0.0016.
  return std::pow(f, 1.0f / base);
}

// Cramer's rule for one unknown of a 3 x 3 system.
double solve3(const double m[3][3], const double rhs[3], int column, double det) {
  // The caller must have checked that det is not close to zero. The matrix is copied because it is
  // reused for the other colour channels.
  double r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = j == column ? rhs[i] : m[i][j];
  return cofactorDeterminant3(r) / det;
}

double solve4(const double m[4][4], const double rhs[4], int column, double det) {
  // Rounded to float like the matrix behind det, so numerator and denominator carry the same
  // precision.
  float r[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[i][j] = static_cast<float>(j == column ? rhs[i] : m[i][j]);
  return leibnizDeterminant4(r) / det;
}

// Routine 2's point list in the frame of normal, scaled by 1/sqrt(radiusSq), and the origin
// located in it; corners come back as candidate positions (the fixed corners negative).
float locateOrigin(const IrradianceQuery& query, const float normal[3], int corners[3], float weights[3]) {
  const int n = std::max(query.count, 0);
  ScratchArray<PlanePoint, kFixed + 3, PlanePointTag> pts(sizeOf(n) + 3);
  // Three far points form a triangle around the origin, so it is enclosed even when all the
  // candidates lie to one side of it.
  pts[0] = {-100.0f, -100.0f, 0.0f};
  pts[1] = {100.0f, -100.0f, 0.0f};
  pts[2] = {0.0f, 100.0f, 0.0f};
  float t1[3], t2[3];
  tangentFrame(normal, t1, t2);
  const float r = std::sqrt(query.radiusSq);
  for (int i = 0; i < n; ++i) {
    float x, y;
    localCoords(sampleAt(query, i), query.position, t1, t2, x, y);
    pts[static_cast<std::size_t>(i) + 3] = {x / r, y / r, 0.0f};
  }
  const PlanePoint origin{0.0f, 0.0f, 0.0f};
  const float radiusSq = locatePoint(pts.data(), n + 3, origin, corners, weights);
  // Undoes the shift caused by the fixed points: list index 5 becomes candidate 2, and indices 0
  // to 2 become -3 to -1.
  for (int j = 0; j < 3; ++j) corners[j] -= 3;
  return radiusSq;
}

}  // namespace

void GradientColorMapping::map(const float in[3], float out[3]) const {
  for (int k = 0; k < 3; ++k) out[k] = in[k] * multiplier[k];
}

// The mapping is linear, so its slope is the multiplier itself and the input colour plays no part.
void GradientColorMapping::derivative(const float[3], float out[3]) const {
  for (int k = 0; k < 3; ++k) out[k] = multiplier[k];
}

// Builds two unit vectors perpendicular to n, dropping the smaller of y and z so that the length
// divided by is not zero for a unit n. For n = (0,0,1) this gives t1 = (-1,0,0) and t2 = (0,-1,0).
void tangentFrame(const float n[3], float t1[3], float t2[3]) {
  if (n[2] * n[2] + n[0] * n[0] > n[0] * n[0] + n[1] * n[1]) {
    const float l = std::sqrt(n[2] * n[2] + n[0] * n[0]);
    t1[0] = -n[2] / l;
    t1[1] = 0.0f;
    t1[2] = n[0] / l;
  } else {
    const float l = std::sqrt(n[0] * n[0] + n[1] * n[1]);
    t1[0] = n[1] / l;
    t1[1] = -n[0] / l;
    t1[2] = 0.0f;
  }
  float c[3] = {n[1] * t1[2] - n[2] * t1[1], n[2] * t1[0] - n[0] * t1[2], n[0] * t1[1] - n[1] * t1[0]};
  const float l = std::sqrt(dot(c, c));
  for (int k = 0; k < 3; ++k) t2[k] = c[k] / l;
}

// Adds a first-order change for turning from the stored normal to target, using their cross
// product as the rotation. For n = (0,0,1) and target (0, 0.1, 0.995), t is (-0.1,0,0), so a
// channel gradient of (2,0,0) changes that channel by -0.2. Equal normals change nothing; results
// may be negative.
void correctedColor(const IrradSample& s, const float target[3], bool second, float rgb[3]) {
  float n[3];
  unpackDirection(s.packedNormal, n);
  const float t[3] = {n[1] * target[2] - n[2] * target[1], n[2] * target[0] - n[0] * target[2],
                      n[0] * target[1] - n[1] * target[0]};
  decodeColor(second ? s.color2 : s.color, rgb);
  const ColorCode* grad = second ? s.gradient2 : s.gradient;
  for (int k = 0; k < 3; ++k) {
    float g[3];
    decodeColor(grad[k], g);
    rgb[k] += dot(g, t);
  }
}

float distanceKernel(float d2, float rho) {
  const float x = std::clamp(d2 / rho, 0.0f, 1.0f);
  // The two pieces meet at x = 0.25, where both give 0.5, and the second reaches 0 at the full
  // radius.
  if (x < 0.25f) return 1.0f - 2.0f * x;
  const float r = 1.0f - std::sqrt(x);
  return 2.0f * r * r;
}

float sampleWeight(const IrradSample& s, float d2, float rho, const float lookupPos[3], const float viewDir[3],
                   float viewCos, const float reference[3], float normalBase, float time, float timeDependence) {
  float w = distanceKernel(d2, rho);
  // A larger viewCos makes the view weight more selective. With 0.5 the exponent is 1 / 0.25 - 1 =
  // 3, so a cosine of 0.8 weighs 0.512.
  if (viewCos != 0.0f) {
    float dir[3];
    s.viewDir(dir);
    const float p = std::clamp(dot(dir, viewDir), 0.0f, 1.0f);
    const float a = 1.0f - viewCos;
    w *= std::pow(p, 1.0f / (a * a) - 1.0f);
  }
  w *= geometryFactor(s, lookupPos, reference, normalBase);
  // Samples from another time fade out, the faster the smaller timeDependence is: at 0.5, a
  // difference of 1 weighs 2^-4 = 0.0625. Zero turns the factor off and would otherwise be divided
  // by.
  if (timeDependence != 0.0f)
    w *= std::pow(std::fabs(s.time - time) + 1.0f, -1.0f / (timeDependence * timeDependence));
  return w;
}

void interpolateWeightedAverage(const IrradianceQuery& query, const InterpolationInput& in, float rgb[3]) {
  const int n = std::max(query.count, 0);
  setBlack(rgb);
  if (n == 0) {
    setBlack(in.secondResult);
    return;
  }
  double sum[3] = {0, 0, 0}, sum2[3] = {0, 0, 0}, total = 0.0;
  for (int i = 0; i < n; ++i) {
    const IrradSample& s = sampleAt(query, i);
    const float d2 = query.candidates[i].distSq;
    float w;
    if (in.normalFree) {
      // Without a normal, distance alone decides the weight, falling linearly in the squared
      // distance to 0 at the search radius.
      w = 1.0f - d2 / query.radiusSq;
    } else {
      // In search mode 2 a sample was found through its own radius, so its weight is measured
      // against that radius too.
      const float rho = in.searchMode2 ? s.radiusSq : query.radiusSq;
      w = sampleWeight(s, d2, rho, query.position, in.viewDir, in.viewCos, in.secondNormal, in.normalBase,
                       in.time, in.timeDependence);
    }
    // Written as a negated test so that a NaN weight is dropped as well and cannot spoil the sums.
    if (!(w > 0.0f)) continue;
    float c[3];
    colorOf(s, false, !in.normalFree, in.frameNormal, c);
    for (int k = 0; k < 3; ++k) sum[k] += static_cast<double>(w * c[k]);
    if (in.secondResult) {
      colorOf(s, true, !in.normalFree, in.frameNormal, c);
      for (int k = 0; k < 3; ++k) sum2[k] += static_cast<double>(w * c[k]);
    }
    total += w;
  }
  // Happens, for example, when the candidates all sit on the edge of the radius. The first one is
  // then used without turning its colour to the normal.
  if (total < 1e-12) {
    const IrradSample& s = sampleAt(query, 0);
    decodeColor(s.color, rgb);
    if (in.secondResult) decodeColor(s.color2, in.secondResult);
    return;
  }
  for (int k = 0; k < 3; ++k) {
    rgb[k] = std::max(static_cast<float>(sum[k] / total), 0.0f);
    if (in.secondResult) in.secondResult[k] = std::max(static_cast<float>(sum2[k] / total), 0.0f);
  }
}

// Fits each colour channel by weighted least squares as a plane over the tangent frame, with a
// time slope if wanted, and reads it at the shading point. Every weight can also be scaled by the
// area of the sample's cell.
void interpolatePlane(const IrradianceQuery& query, const InterpolationInput& in, bool voronoiWeights,
                      float rgb[3]) {
  const int n = std::max(query.count, 0);
  if (n == 0) {
    setBlack(rgb);
    setBlack(in.secondResult);
    return;
  }
  if (n == 1) {
    decodeColor(sampleAt(query, 0).color, rgb);
    return;
  }
  float t1[3], t2[3];
  tangentFrame(in.lookupNormal, t1, t2);
  ScratchArray<Local, kFixed, LocalTag> local(sizeOf(n));
  for (int i = 0; i < n; ++i) {
    const IrradSample& s = sampleAt(query, i);
    Local& l = local[static_cast<std::size_t>(i)];
    localCoords(s, query.position, t1, t2, l.x, l.y);
    const float rho = in.searchMode2 ? s.radiusSq : query.radiusSq;
    l.w = sampleWeight(s, query.candidates[i].distSq, rho, query.position, in.viewDir, in.viewCos, in.secondNormal,
                       in.normalBase, in.time, in.timeDependence);
  }
  if (voronoiWeights) {
    ScratchArray<PlanePoint, kFixed, PlanePointTag> pts(sizeOf(n));
    ScratchArray<int, kFixed, HullTag> hull(sizeOf(n));
    for (std::size_t i = 0; i < sizeOf(n); ++i) pts[i] = {local[i].x, local[i].y, 0.0f};
    int hullCount = 0;
    convexHullSplit(pts.data(), n, hull.data(), hullCount);
    for (int i = 0; i < n; ++i) {
      int onlyBisectors = 0;
      // A sample in a crowded spot has a small cell and so loses weight, which stops clusters from
      // dominating the fit.
      local[static_cast<std::size_t>(i)].w *= voronoiCellArea(i, pts.data(), n, hull.data(), hullCount, onlyBisectors);
    }
  }

  const bool useTime = in.timeDependence > 0.0f;
  const bool wantSecond = in.secondResult != nullptr;
  double m[4][4] = {};
  double rhs[2][3][4] = {};
  float lo[2][3], hi[2][3];
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) {
      lo[c][k] = 1e18f;
      // Starting at zero loses nothing, because the final colour is clamped to zero from below
      // anyway.
      hi[c][k] = 0.0f;
    }
  double sum[2][3] = {};
  double total = 0.0;
  for (int i = 0; i < n; ++i) {
    const IrradSample& s = sampleAt(query, i);
    const Local& l = local[static_cast<std::size_t>(i)];
    // Position and time are relative to the lookup, so the third unknown, the constant, is the
    // wanted value. Without time the fourth row stays zero and only the 3 x 3 block is used.
    const double b[4] = {l.x, l.y, 1.0, useTime ? static_cast<double>(s.time - in.time) : 0.0};
    for (int r = 0; r < 4; ++r)
      for (int q = 0; q < 4; ++q) m[r][q] += l.w * b[r] * b[q];
    total += l.w;
    for (int c = 0; c < (wantSecond ? 2 : 1); ++c) {
      float col[3];
      colorOf(s, c == 1, !in.normalFree, in.frameNormal, col);
      for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < 4; ++r) rhs[c][k][r] += l.w * col[k] * b[r];
        sum[c][k] += static_cast<double>(l.w) * col[k];
        lo[c][k] = std::min(lo[c][k], col[k]);
        hi[c][k] = std::max(hi[c][k], col[k]);
      }
    }
  }

  bool timeAxis = useTime;
  double det = 0.0;
  if (timeAxis) {
    float m4[4][4];
    for (int r = 0; r < 4; ++r)
      for (int q = 0; q < 4; ++q) m4[r][q] = static_cast<float>(m[r][q]);
    det = leibnizDeterminant4(m4);
    // Samples that all share one time leave the time slope undetermined. The upper 3 x 3 block of
    // the same sums then gives a fit without it.
    if (std::fabs(det) < 1e-12) timeAxis = false;
  }
  double m3[3][3];
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 3; ++q) m3[r][q] = m[r][q];
  if (!timeAxis) det = cofactorDeterminant3(m3);

  // A plane needs three points off one line and enough weight. Ten samples with a total of 0.08
  // fall below 0.1, so the weighted mean replaces the fit; when that total is below 1e-6 too, the
  // first sample does.
  const bool fallback = std::fabs(det) < 1e-12 || n < 3 || total < 0.01 * n;
  if (fallback && total < 1e-6) {
    const IrradSample& s = sampleAt(query, 0);
    decodeColor(s.color, rgb);
    if (wantSecond) decodeColor(s.color2, in.secondResult);
    return;
  }
  for (int c = 0; c < (wantSecond ? 2 : 1); ++c) {
    float* out = c == 0 ? rgb : in.secondResult;
    for (int k = 0; k < 3; ++k) {
      double v;
      if (fallback)
        v = sum[c][k] / total;
      else if (timeAxis)
        v = solve4(m, rhs[c][k], 2, det);
      else
        v = solve3(m3, rhs[c][k], 2, det);
      float f = static_cast<float>(v);
      // The fit may extrapolate, so it is held within the range of the sample colours: a fitted
      // 1.4 with samples from 0.2 to 1.0 becomes 1.0.
      f = std::max(f, lo[c][k]);
      f = std::min(f, hi[c][k]);
      out[k] = std::max(f, 0.0f);
    }
  }
}

// Blends up to three samples whose triangle encloses the shading point. It first removes
// candidates turned too far from the lookup normal, which changes the order and count in the
// caller's query. The second result is set to black.
void interpolateTriangle(IrradianceQuery& query, const InterpolationInput& in, float rgb[3]) {
  int n = std::max(query.count, 0);
  for (int i = 0; i < n;) {
    if (dotDouble(sampleAt(query, i).normal, in.lookupNormal) < static_cast<double>(in.normalBase))
      query.candidates[i] = query.candidates[--n];
    else
      ++i;
  }
  query.count = n;
  setBlack(in.secondResult);
  setBlack(rgb);
  if (n == 0) return;
  int corners[3];
  float bary[3] = {0.0f, 0.0f, 0.0f};
  locateOrigin(query, in.lookupNormal, corners, bary);
  double sum[3] = {0, 0, 0}, total = 0.0;
  for (int j = 0; j < 3; ++j) {
    const int i = corners[j];
    // Negative corners are the fixed outer points, which have no colour. Dividing by total spreads
    // their share over the real corners.
    if (i < 0 || i >= n) continue;
    const IrradSample& s = sampleAt(query, i);
    float c[3];
    colorOf(s, false, !in.normalFree, in.frameNormal, c);
    const float w = distanceKernel(query.candidates[i].distSq, query.radiusSq) * bary[j] *
                    geometryFactor(s, query.position, in.frameNormal, in.normalBase);
    for (int k = 0; k < 3; ++k) sum[k] += static_cast<double>(w * c[k]);
    total += w;
  }
  if (total > 0.0) {
    for (int k = 0; k < 3; ++k) rgb[k] = static_cast<float>(sum[k] / total);
    return;
  }
  // Reached when the real corners carry no weight. The nearest must be searched for, since the
  // removal above may have moved another sample into first place.
  int nearest = 0;
  for (int i = 1; i < n; ++i)
    if (query.candidates[i].distSq < query.candidates[nearest].distSq) nearest = i;
  correctedColor(sampleAt(query, nearest), in.frameNormal, false, rgb);
}

// Fits a plane to each channel and returns the mean steepness after the colour mapping, while
// meanIntensity receives the mapped value at the shading point. With two candidates or fewer it
// returns 0 and leaves meanIntensity as the caller set it.
float estimateGradient(const IrradianceQuery& query, const InterpolationInput& in,
                       const IrradMapColorMapper* mapping, float& meanIntensity) {
  const int n = std::max(query.count, 0);
  if (n <= 2) return 0.0f;
  float t1[3], t2[3];
  tangentFrame(in.lookupNormal, t1, t2);
  double m[3][3] = {};
  double rhs[3][3] = {};
  for (int i = 0; i < n; ++i) {
    const IrradSample& s = sampleAt(query, i);
    float x, y;
    localCoords(s, query.position, t1, t2, x, y);
    const float w = sampleWeight(s, query.candidates[i].distSq, query.radiusSq, query.position, in.viewDir,
                                 in.viewCos, in.frameNormal, in.normalBase, in.time, in.timeDependence);
    float col[3];
    colorOf(s, false, !in.normalFree, in.frameNormal, col);
    const double b[3] = {x, y, 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int q = 0; q < 3; ++q) m[r][q] += w * b[r] * b[q];
      for (int k = 0; k < 3; ++k) rhs[k][r] += w * col[k] * b[r];
    }
  }
  const double det = cofactorDeterminant3(m);
  if (std::fabs(det) < 1e-12) {
    meanIntensity = 0.0f;
    // Samples on one line leave the slope unknown, so it is reported as extremely steep. For a
    // colour threshold below 1 the caller then goes down to its minimum spacing, and the zero mean
    // makes it skip the neighbour distance test.
    return 1e18f;
  }
  float a[3], b[3], c[3];
  for (int k = 0; k < 3; ++k) {
    a[k] = static_cast<float>(solve3(m, rhs[k], 0, det));
    b[k] = static_cast<float>(solve3(m, rhs[k], 1, det));
    c[k] = static_cast<float>(solve3(m, rhs[k], 2, det));
  }
  float slope[3] = {1.0f, 1.0f, 1.0f};
  float mapped[3] = {c[0], c[1], c[2]};
  if (mapping) {
    mapping->derivative(c, slope);
    mapping->map(c, mapped);
  }
  meanIntensity = (mapped[0] + mapped[1] + mapped[2]) / 3.0f;
  float g = 0.0f;
  // The length of the two slopes is the steepest change in the plane: slopes 0.3 and 0.4 give 0.5,
  // and a mapping slope of 2 makes it 1.
  for (int k = 0; k < 3; ++k) g += std::fabs(slope[k]) * std::sqrt(a[k] * a[k] + b[k] * b[k]);
  return g / 3.0f;
}

double leibnizDeterminant4(const float m[4][4]) {
  // The permutation must start sorted, as next_permutation visits only later ones and returns
  // false after the last of the 24.
  int p[4] = {0, 1, 2, 3};
  double sum = 0.0;
  // Permutations in lexicographic order; the sign is the parity of the inversions.
  do {
    int inversions = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (p[i] > p[j]) ++inversions;
    const float prod = m[0][p[0]] * m[1][p[1]] * m[2][p[2]] * m[3][p[3]];
    sum += (inversions & 1) ? -static_cast<double>(prod) : static_cast<double>(prod);
  } while (std::next_permutation(p, p + 4));
  return sum;
}

double cofactorDeterminant3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Adds one weighted point to the normal equations of a quadratic surface c(a, b); column 6 is the
// right-hand side. For a = 2 and b = 1 the basis is (4, 1, 2, 2, 1, 1). The matrix must start at
// zero, and the returned weight sum is passed to the next call.
float accumulateQuadraticFit(float m[6][7], float a, float b, float c, float w, float weightSum) {
  const float basis[6] = {a * a, b * b, a * b, a, b, 1.0f};
  for (int i = 0; i < 6; ++i) {
    const float f = w * basis[i];
    for (int j = 0; j < 6; ++j) m[i][j] += f * basis[j];
    m[i][6] += f * c;
  }
  return weightSum + w;
}

// An elimination step that includes the right-hand side in column 6. To clear an entry 6 with a
// pivot of 3, factor is -2.
void addScaledRow(float m[6][7], int u, int v, float factor) {
  for (int j = 0; j < 7; ++j) m[u][j] += factor * m[v][j];
}

void cross3(const double a[3], const double b[3], double out[3]) {
  // Computed into temporaries first, so out may be the same array as a or b.
  const double x = a[1] * b[2] - a[2] * b[1];
  const double y = a[2] * b[0] - a[0] * b[2];
  const double z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void greyColor(float a, float b, float rgb[3]) {
  const float v = std::clamp(a / b, 0.0f, 1.0f);
  rgb[0] = rgb[1] = rgb[2] = v;
}

float locateInTangentPlane(const IrradianceQuery& query, const float direction[3], int corners[3],
                           float weights[3]) {
  // locateOrigin works in units of the search radius, so its squared radius is scaled back here.
  return locateOrigin(query, direction, corners, weights) * query.radiusSq;
}

float candidateBoundingSphere(const IrradianceQuery& query, float centre[3]) {
  const int n = std::max(query.count, 0);
  centre[0] = centre[1] = centre[2] = 0.0f;
  if (n == 0) return 0.0f;
  const float* p0 = sampleAt(query, 0).position;
  if (n == 1) {
    std::copy(p0, p0 + 3, centre);
    return 0.0f;
  }
  auto distSq = [](const float* a, const float* b) {
    float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return dot(d, d);
  };
  auto setDiameter = [&](const float* a, const float* b) {
    for (int k = 0; k < 3; ++k) centre[k] = 0.5f * (a[k] + b[k]);
    return distSq(a, b);
  };
  float diameterSq = setDiameter(p0, sampleAt(query, 1).position);
  for (int i = 2; i < n; ++i) {
    const float* p = sampleAt(query, i).position;
    // A point closer to the centre than the current radius changes nothing. Any other is paired
    // with each earlier point to find a wider diameter: on a line, 0 and 2 give centre 1, then 5
    // pairs with 0 for centre 2.5 and radius 2.5.
    if (!(std::sqrt(distSq(p, centre)) >= 0.5f * std::sqrt(diameterSq))) continue;
    for (int j = 0; j < i; ++j) {
      const float* q = sampleAt(query, j).position;
      if (distSq(p, q) > diameterSq) diameterSq = setDiameter(p, q);
    }
  }
  return 0.5f * std::sqrt(diameterSq);
}

// Flattens the candidates along the query normal and returns the area of their convex hull, which
// shows how widely they spread around the point. The normal must have unit length for the
// projection to hold.
double projectedHullArea(const IrradianceQuery& query) {
  const int n = std::max(query.count, 0);
  float t1[3], t2[3];
  tangentFrame(query.normal, t1, t2);
  ScratchArray<PlanePoint, kFixed, PlanePointTag> pts(sizeOf(n));
  ScratchArray<int, kFixed, HullTag> hull(sizeOf(n));
  for (int i = 0; i < n; ++i) {
    float d[3];
    offset(sampleAt(query, i), query.position, d);
    const float along = dot(d, query.normal);
    for (int k = 0; k < 3; ++k) d[k] -= along * query.normal[k];
    pts[static_cast<std::size_t>(i)] = {dot(t1, d), dot(t2, d), 0.0f};
  }
  int hullCount = 0;
  convexHullSplit(pts.data(), n, hull.data(), hullCount);
  return polygonArea(pts.data(), hull.data(), hullCount);
}

}  // namespace QUtils
