/*
 * Collects an edge's points and measures how far they stray from a straight line. Each added point
 * may move one of the two ends outwards and, when asked, starts a new least-squares fit over all
 * points held. The residual is a sum, not a mean, so it depends on the number of points too.
 */
#include "lensengine/edge.h"

#include <cmath>

using QUtils::DVector2;

Edge& Edge::operator=(const Edge& other) {
  if (this == &other) return *this;
  endA = other.endA;
  endB = other.endB;
  length = other.length;
  slope = other.slope;
  intercept = other.intercept;
  residual = other.residual;
  points = other.points;
  return *this;
}

// With refit false the slope, intercept and residual keep their last values, so a run of points
// can leave the fit to its final one.
void Edge::addPoint(const DVector2& point, bool refit) {
  points.setCount(points.count + 1);
  points[points.count - 1] = point;
  // A negative length marks an edge that has no ends yet.
  if (length < 0.0) {
    endA = endB = point;
    length = 0.0;
  } else {
    const double dB = DVector2(point.x - endB.x, point.y - endB.y).length();
    const double dA = DVector2(point.x - endA.x, point.y - endA.y).length();
    // The new point replaces the nearer end, so length never shrinks: with ends at x = 0 and 5, a
    // point at -1 lies 6 from endB and becomes endA.
    if (dB > length || dA > length) {
      if (dB > dA) {
        endA = point;
        length = dB;
      } else {
        endB = point;
        length = dA;
      }
    }
  }
  fit(refit);
}

namespace {

// Least squares of b over a: b = slope a + intercept, with the summed perpendicular distances.
struct LineFit {
  double slope, intercept, residual;
};

template <class A, class B>
LineFit fitLine(const QUtils::Table<DVector2, 100>& points, A a, B b) {
  const double n = points.count;
  double sa = 0, sb = 0, saa = 0, sab = 0;
  for (int i = 0; i < points.count; ++i) {
    sa += a(points[i]);
    sb += b(points[i]);
    saa += a(points[i]) * a(points[i]);
    sab += a(points[i]) * b(points[i]);
  }
  // Zero when all a are equal, as with a single point. For (0, 0), (1, 2), (2, 4) it is 3 * 5 - 3
  // * 3 = 6, and the slope (3 * 10 - 3 * 6) / 6 = 2.
  const double d = n * saa - sa * sa;
  LineFit f;
  f.slope = (n * sab - sa * sb) / d;
  f.intercept = (saa * sb - sa * sab) / d;
  const double norm = std::sqrt(f.slope * f.slope + 1.0);
  f.residual = 0;
  for (int i = 0; i < points.count; ++i) f.residual += std::fabs(f.slope * a(points[i]) + f.intercept - b(points[i])) / norm;
  return f;
}

}  // namespace

void Edge::fit(bool refit) {
  if (!refit) return;
  if (points.count <= 0) {
    slope = intercept = residual = 0.0;
    return;
  }
  auto x = [](const DVector2& p) { return p.x; };
  auto y = [](const DVector2& p) { return p.y; };
  const LineFit yOnX = fitLine(points, x, y);
  // Both stay y on x even for a steep edge, whose residual comes from the other fit.
  slope = yOnX.slope;
  intercept = yOnX.intercept;
  double minX = points[0].x, maxX = minX, minY = points[0].y, maxY = minY;
  for (int i = 1; i < points.count; ++i) {
    minX = std::fmin(minX, points[i].x);
    maxX = std::fmax(maxX, points[i].x);
    minY = std::fmin(minY, points[i].y);
    maxY = std::fmax(maxY, points[i].y);
  }
  // The y-on-x line is undefined for a vertical edge: measure steep edges against x on y, and
  // an edge without two distinct points as straight.
  if (minX == maxX && minY == maxY)
    residual = 0.0;
  else if (maxY - minY > maxX - minX)
    residual = fitLine(points, y, x).residual;
  else
    residual = yOnX.residual;
}
