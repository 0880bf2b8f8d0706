/*
 * Checks the plane geometry routines: locating a query in a triangle with interpolation weights,
 * circumcircles, convex hulls, signed polygon areas and Voronoi cell areas. One table of point
 * sets, from random to collinear, duplicated and cocircular, feeds the broader checks. Hulls are
 * lists of indices into the point array, and they are passed on to the area and cell routines, so
 * a cell check also depends on the hull being right. Two slower reference methods written here, a
 * monotone chain and a half-plane clip, supply results to compare with.
 */
#include "store/pointgeom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using QUtils::PlanePoint;

struct PointSet {
  std::string name;
  std::vector<PlanePoint> pts;
};

// The fixed seed repeats the same points on each run. z stays 0 because a positive z marks a point
// as unusable for point location.
std::vector<PlanePoint> randomPoints(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<PlanePoint> pts;
  for (int i = 0; i < n; ++i) pts.push_back({u(rng), u(rng), 0.0f});
  return pts;
}

// The table every geometry check runs over.
std::vector<PointSet> pointSets() {
  // Tests pick the square as entry 1 and the collinear set as entry 2, so new sets belong at the
  // end.
  std::vector<PointSet> sets;
  sets.push_back({"random", randomPoints(40, 7)});
  // Indices 0 to 3 are the corners in counter-clockwise order, 4 to 7 the edge midpoints, 8 the
  // centre and 9 an off-centre point. Tests refer to these numbers.
  sets.push_back({"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0, 0}, {1, 0.5f, 0},
                             {0.5f, 1, 0}, {0, 0.5f, 0}, {0.5f, 0.5f, 0}, {0.3f, 0.6f, 0}}});
  // The points lie on y = x / 2 with coordinates that floats hold exactly, so cross products come
  // out as exactly zero. The ends are indices 3 and 0.
  sets.push_back({"collinear", {{-1, -0.5f, 0}, {0.5f, 0.25f, 0}, {0, 0, 0}, {1, 0.5f, 0}, {-0.5f, -0.25f, 0}}});
  std::vector<PlanePoint> dup = randomPoints(12, 11);
  // Point 3 now occurs three times and point 7 twice, with the copies at indices 12 to 14, behind
  // their originals.
  dup.push_back(dup[3]);
  dup.push_back(dup[7]);
  dup.push_back(dup[3]);
  sets.push_back({"duplicates", dup});
  std::vector<PlanePoint> circle;
  // Twelve points 30 degrees apart on a circle of radius 0.8: triangles of rim points share one
  // circumcircle up to rounding, so the choice of triangle is nearly tied.
  for (int i = 0; i < 12; ++i) {
    const double a = i * 2.0 * 3.14159265358979 / 12.0;
    circle.push_back({static_cast<float>(0.8 * std::cos(a)), static_cast<float>(0.8 * std::sin(a)), 0.0f});
  }
  circle.push_back({0.0f, 0.0f, 0.0f});
  sets.push_back({"cocircular", circle});
  return sets;
}

// The interpolation's point list: the enclosing corners first, then the set.
std::vector<PlanePoint> withCorners(const std::vector<PlanePoint>& pts) {
  // The three corners enclose the sets by a wide margin, so a query among the points has a
  // triangle around it from the start. Real points begin at index 3.
  std::vector<PlanePoint> all = {{-100, -100, 0}, {100, -100, 0}, {0, 100, 0}};
  all.insert(all.end(), pts.begin(), pts.end());
  return all;
}

// Twice the signed area of the triangle: positive when a, b, c run counter-clockwise, zero when
// they are collinear.
float jacobian(const PlanePoint& a, const PlanePoint& b, const PlanePoint& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

TEST(PointLocation, EndsInATriangleAroundTheQuery) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.9f, 0.9f);
  for (const PointSet& set : pointSets()) {
    const std::vector<PlanePoint> all = withCorners(set.pts);
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(set.name + " query " + std::to_string(trial));
      const PlanePoint q{u(rng), u(rng), 0.0f};
      int c[3] = {-1, -1, -1};
      // -7 cannot be a weight of an enclosing triangle, so finding it afterwards means the weights
      // were never written.
      float w[3] = {-7, -7, -7};
      const float r = QUtils::locatePoint(all.data(), static_cast<int>(all.size()), q, c, w);
      ASSERT_NE(w[0], -7.0f) << "no replacement was accepted";
      // A hit is reported as one index in all three corners. Such a triangle has no area, so the
      // checks below would fail on it.
      if (c[0] == c[1]) continue;  // the query hit a point
      // Collinear corners are never accepted.
      EXPECT_GE(std::fabs(jacobian(all[c[0]], all[c[1]], all[c[2]])), 1e-12f);
      EXPECT_NEAR(w[0] + w[1] + w[2], 1.0f, 1e-5f);
      // Weights that are not negative and sum to 1 place the query inside the triangle or on its
      // edge; the small tolerance allows for rounding.
      for (int j = 0; j < 3; ++j) EXPECT_GE(w[j], -1e-6f);
      float x = 0, y = 0;
      // Weighting the corner positions must give back the query itself, which also catches weights
      // assigned to the wrong corners.
      for (int j = 0; j < 3; ++j) {
        x += w[j] * all[c[j]].x;
        y += w[j] * all[c[j]].y;
      }
      EXPECT_NEAR(x, q.x, 1e-5f);
      EXPECT_NEAR(y, q.y, 1e-5f);
      PlanePoint centre;
      // The current circle only moves when the radius changes by more than 1e-6.
      EXPECT_NEAR(r, QUtils::triangleCircle(all[c[0]], all[c[1]], all[c[2]], centre), 1e-6f * (1.0f + r));
    }
  }
}

TEST(PointLocation, QueryOnARealPoint) {
  for (const PointSet& set : pointSets()) {
    const std::vector<PlanePoint> all = withCorners(set.pts);
    for (int i = 3; i < static_cast<int>(all.size()); ++i) {
      SCOPED_TRACE(set.name + " point " + std::to_string(i));
      int c[3] = {-1, -1, -1};
      float w[3] = {-7, -7, -7};
      const float r = QUtils::locatePoint(all.data(), static_cast<int>(all.size()), all[i], c, w);
      // A duplicate earlier in the list may be found first.
      ASSERT_GE(c[0], 3);
      // Positions are compared exactly, but not the index against i: in the duplicates set, a
      // query on index 12 of the set may return its original at 3.
      EXPECT_EQ(c[1], c[0]);
      EXPECT_EQ(c[2], c[0]);
      EXPECT_EQ(all[c[0]].x, all[i].x);
      EXPECT_EQ(all[c[0]].y, all[i].y);
      EXPECT_EQ(w[0], 1.0f);
      EXPECT_EQ(w[1], 0.0f);
      EXPECT_EQ(w[2], 0.0f);
      EXPECT_EQ(r, 0.0f);
    }
  }
}

TEST(PointLocation, SkipsMarkedPointsAndShortLists) {
  // A point with z > 0 never becomes a corner, even on the query.
  std::vector<PlanePoint> all = withCorners({{0.1f, 0.1f, 1.0f}});
  int c[3];
  // The corners are written even when no replacement is accepted, as the enclosing 0, 1, 2, while
  // the weights keep what the caller put in. Callers therefore have to initialise w.
  float w[3] = {0, 0, 0};
  QUtils::locatePoint(all.data(), 4, {0.1f, 0.1f, 1.0f}, c, w);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 1);
  EXPECT_EQ(c[2], 2);
  EXPECT_EQ(w[0], 0.0f);

  // With fewer than three points the routine returns 0 and leaves the corner array as it was.
  int untouched[3] = {9, 9, 9};
  EXPECT_EQ(QUtils::locatePoint(all.data(), 2, {0, 0, 0}, untouched, w), 0.0f);
  EXPECT_EQ(untouched[0], 9);
}

TEST(TriangleCircle, CircumcircleAndDegenerateCentre) {
  PlanePoint centre;
  // The result is the squared radius: the centre (1, 1) lies at 1 + 1 = 2 from the corner (0, 0),
  // while the radius itself is the root of that.
  EXPECT_FLOAT_EQ(QUtils::triangleCircle({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, centre), 2.0f);
  EXPECT_FLOAT_EQ(centre.x, 1.0f);
  EXPECT_FLOAT_EQ(centre.y, 1.0f);
  EXPECT_EQ(centre.z, 0.0f);
  // Collinear corners: 0.3 x the sum (not the centroid), z included, radius 0.
  EXPECT_EQ(QUtils::triangleCircle({1, 1, 1}, {2, 2, 0}, {3, 3, 2}, centre), 0.0f);
  // The x values sum to 6, giving 1.8 where the centroid would have 2; z sums to 3 and gives 0.9.
  EXPECT_FLOAT_EQ(centre.x, 0.3f * 6.0f);
  EXPECT_FLOAT_EQ(centre.y, 0.3f * 6.0f);
  EXPECT_FLOAT_EQ(centre.z, 0.3f * 3.0f);
}

std::vector<int> hullOf(const std::vector<PlanePoint>& pts, bool insertion) {
  // One spare entry keeps the buffer non-empty even without points. n starts at -1, and a negative
  // count becomes an empty hull below.
  std::vector<int> hull(pts.size() + 1, -1);
  int n = -1;
  if (insertion)
    QUtils::convexHullInsert(pts.data(), static_cast<int>(pts.size()), hull.data(), n);
  else
    QUtils::convexHullSplit(pts.data(), static_cast<int>(pts.size()), hull.data(), n);
  hull.resize(static_cast<std::size_t>(std::max(n, 0)));
  return hull;
}

// Andrew's monotone chain (strict: collinear points dropped), rotated to start where quickhull does.
std::vector<int> monotoneChainHull(const std::vector<PlanePoint>& pts) {
  std::vector<int> order(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) order[i] = static_cast<int>(i);
  // Sorting by x and then y gives each chain a fixed sweep direction. The input must not be empty,
  // as each pass pops a point at its end.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return pts[a].x != pts[b].x ? pts[a].x < pts[b].x : pts[a].y < pts[b].y;
  });
  // Differences and products are taken in double, so the reference is less exposed to rounding
  // than float arithmetic would be.
  auto cross = [&](int o, int a, int b) {
    return (double(pts[a].x) - pts[o].x) * (double(pts[b].y) - pts[o].y) -
           (double(pts[a].y) - pts[o].y) * (double(pts[b].x) - pts[o].x);
  };
  std::vector<int> h;
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass builds the lower chain, the second the upper one over the reversed order.
    // base keeps the second from popping points of the first. Dropping on cross <= 0 leaves left
    // turns only, hence a counter-clockwise hull without collinear points.
    const std::size_t base = h.size();
    for (int i : order) {
      while (h.size() >= base + 2 && cross(h[h.size() - 2], h.back(), i) <= 0) h.pop_back();
      h.push_back(i);
    }
    // The last point of each chain is the first of the other, so it is dropped to avoid listing it
    // twice.
    h.pop_back();
    std::reverse(order.begin(), order.end());
  }
  // The strict comparison below keeps the first of several points with the largest x, which
  // matches the hull's starting point.
  int start = 0;
  for (std::size_t i = 1; i < pts.size(); ++i)
    if (pts[i].x > pts[static_cast<std::size_t>(start)].x) start = static_cast<int>(i);
  auto it = std::find(h.begin(), h.end(), start);
  std::rotate(h.begin(), it, h.end());
  return h;
}

TEST(ConvexHull, SquareWithInteriorAndEdgePoints) {
  const std::vector<PlanePoint> square = pointSets()[1].pts;
  EXPECT_EQ(hullOf(square, false), (std::vector<int>{1, 2, 3, 0}));
  // The first of the two largest-x corners in input order starts the hull.
  std::vector<PlanePoint> swapped = square;
  // Index 1 is now (1, 1) and index 2 is (1, 0). The hull starts at 1 and runs counter-clockwise
  // through (0, 1) and (0, 0) to end at 2.
  std::swap(swapped[1], swapped[2]);
  EXPECT_EQ(hullOf(swapped, false), (std::vector<int>{1, 3, 0, 2}));
}

TEST(ConvexHull, QuickhullMatchesMonotoneChainAndInsertion) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The remainder varies the size: seed 1 gives 10 points, seed 28 gives 199 and seed 29 wraps
    // round to 6.
    const std::vector<PlanePoint> pts = randomPoints(3 + static_cast<int>(seed * 7 % 200), seed);
    const std::vector<int> quick = hullOf(pts, false);
    EXPECT_EQ(quick, monotoneChainHull(pts));
    // The two routines need to agree on which points form the hull, not on the starting point or
    // order, so the indices are sorted first.
    std::vector<int> a = quick, b = hullOf(pts, true);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }
}

TEST(ConvexHull, DegenerateSets) {
  EXPECT_TRUE(hullOf({}, false).empty());
  EXPECT_EQ(hullOf({{1, 2, 0}}, false), (std::vector<int>{0}));
  // Collinear points: the two ends.
  EXPECT_EQ(hullOf(pointSets()[2].pts, false), (std::vector<int>{3, 0}));
  // Insertion needs three points.
  EXPECT_TRUE(hullOf({{0, 0, 0}, {1, 0, 0}}, true).empty());
  // NaN coordinates end with some hull, written inside the array.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Comparisons with NaN are false, so no particular hull can be expected here; just the bound on
  // its size is checked.
  std::vector<PlanePoint> bad = {{nan, 0, 0}, {1, nan, 0}, {0, 1, 0}, {2, 2, 0}};
  EXPECT_LE(hullOf(bad, false).size(), bad.size());
  EXPECT_LE(hullOf(bad, true).size(), bad.size());
}

TEST(PolygonArea, SignedAndZeroBelowThreeVertices) {
  const std::vector<PlanePoint> pts = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
  const int ccw[] = {0, 1, 2, 3};
  const int cw[] = {3, 2, 1, 0};
  // The rectangle is 2 by 1. Reversing the vertex order flips the sign but keeps the size.
  EXPECT_DOUBLE_EQ(QUtils::polygonArea(pts.data(), ccw, 4), 2.0);
  EXPECT_DOUBLE_EQ(QUtils::polygonArea(pts.data(), cw, 4), -2.0);
  EXPECT_EQ(QUtils::polygonArea(pts.data(), ccw, 2), 0.0);
  EXPECT_EQ(QUtils::polygonArea(pts.data(), ccw, 0), 0.0);
}

// An independent cell: the hull polygon clipped by each half-plane nearer a than b.
double clippedCell(int a, const std::vector<PlanePoint>& pts, const std::vector<int>& hull) {
  // The hull's order matters, since consecutive entries become the edges to clip. The arithmetic
  // is in double.
  std::vector<std::pair<double, double>> poly;
  for (int i : hull) poly.push_back({pts[i].x, pts[i].y});
  for (std::size_t b = 0; b < pts.size(); ++b) {
    if (static_cast<int>(b) == a) continue;
    const double nx = double(pts[a].x) - pts[b].x, ny = double(pts[a].y) - pts[b].y;
    // Identical points have no bisector between them. The lowest index keeps the whole cell and
    // later copies get 0, so the shared area is counted once.
    if (nx == 0 && ny == 0) {
      if (static_cast<int>(b) < a) return 0.0;
      continue;
    }
    // h is positive on a's side of the bisector and zero on it. For a = (0, 0) and b = (1, 0), h
    // is 0.5 at a and -0.5 at b, so an edge from a to b is cut at t = 0.5.
    const double mx = 0.5 * (double(pts[a].x) + pts[b].x), my = 0.5 * (double(pts[a].y) + pts[b].y);
    auto h = [&](const std::pair<double, double>& p) { return (p.first - mx) * nx + (p.second - my) * ny; };
    std::vector<std::pair<double, double>> out;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const auto& s = poly[i];
      const auto& e = poly[(i + 1) % poly.size()];
      const double hs = h(s), he = h(e);
      // Vertices on a's side stay, and an edge that changes sides adds its crossing point. Testing
      // both ends with >= 0 keeps the divisor hs - he away from zero.
      if (hs >= 0) out.push_back(s);
      if ((hs >= 0) != (he >= 0)) {
        const double t = hs / (hs - he);
        out.push_back({s.first + t * (e.first - s.first), s.second + t * (e.second - s.second)});
      }
    }
    poly = out;
  }
  double area = 0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const auto& p = poly[i];
    const auto& q = poly[(i + 1) % poly.size()];
    area += p.first * q.second - p.second * q.first;
  }
  // The absolute value makes the area independent of the hull's direction; an emptied polygon
  // gives 0.
  return 0.5 * std::fabs(area);
}

TEST(VoronoiCells, TileTheHullAndMatchAHalfPlaneClip) {
  for (const PointSet& set : pointSets()) {
    SCOPED_TRACE(set.name);
    const std::vector<PlanePoint>& pts = set.pts;
    const int n = static_cast<int>(pts.size());
    const std::vector<int> hull = hullOf(pts, false);
    const double hullArea = QUtils::polygonArea(pts.data(), hull.data(), static_cast<int>(hull.size()));
    double sum = 0.0;
    for (int a = 0; a < n; ++a) {
      SCOPED_TRACE("cell " + std::to_string(a));
      int flag = -1;
      const float area = QUtils::voronoiCellArea(a, pts.data(), n, hull.data(), static_cast<int>(hull.size()), flag);
      sum += area;
      // The absolute part of the tolerance covers cells of area 0, the relative part the float
      // rounding of larger ones.
      EXPECT_NEAR(area, clippedCell(a, pts, hull), 1e-5 + 1e-4 * area);
      // A hull point's cell reaches the hull boundary, so its flag is 0. Cells without area, such
      // as those of later duplicates or collinear ends, are left out.
      if (std::find(hull.begin(), hull.end(), a) != hull.end() && area > 0) EXPECT_EQ(flag, 0);
    }
    // The cells split the hull without gaps or overlaps. For the collinear set both sides are 0,
    // which the small constant allows for.
    EXPECT_NEAR(sum, hullArea, 1e-4 * hullArea + 1e-9);
  }
}

TEST(VoronoiCells, FlagsAndDegenerateHulls) {
  const std::vector<PlanePoint> square = pointSets()[1].pts;
  const std::vector<int> hull = hullOf(square, false);
  int flag = -1;
  // The centre of the square is ringed by the edge midpoints and (0.3, 0.6): bisectors only.
  const float centre = QUtils::voronoiCellArea(8, square.data(), 10, hull.data(), 4, flag);
  EXPECT_GT(centre, 0.0f);
  // 1 means the cell is bounded by bisectors alone. Corner 0 below has hull edges on its border
  // and gets 0.
  EXPECT_EQ(flag, 1);
  QUtils::voronoiCellArea(0, square.data(), 10, hull.data(), 4, flag);
  EXPECT_EQ(flag, 0);

  // Hulls of one or two vertices give cells of area 0.
  const std::vector<PlanePoint> line = pointSets()[2].pts;
  const std::vector<int> two = hullOf(line, false);
  for (int a = 0; a < 5; ++a) EXPECT_EQ(QUtils::voronoiCellArea(a, line.data(), 5, two.data(), 2, flag), 0.0f);
  const int one[] = {0};
  EXPECT_EQ(QUtils::voronoiCellArea(0, line.data(), 1, one, 1, flag), 0.0f);
  EXPECT_EQ(QUtils::voronoiCellArea(0, line.data(), 1, one, 0, flag), 0.0f);
}

TEST(Geometry, ManyPointsUseThreadStorage) {
  // Far more points than the other tests use, whose largest set has 199.
  const std::vector<PlanePoint> pts = randomPoints(4096, 5);
  const std::vector<int> hull = hullOf(pts, false);
  ASSERT_GE(hull.size(), 3u);
  int flag = 0;
  EXPECT_GT(QUtils::voronoiCellArea(100, pts.data(), 4096, hull.data(), static_cast<int>(hull.size()), flag), 0.0f);
  const std::vector<PlanePoint> all = withCorners(pts);
  int c[3];
  // Starting from zeros, a sum of 1 proves that the weights were written.
  float w[3] = {0, 0, 0};
  QUtils::locatePoint(all.data(), static_cast<int>(all.size()), {0.01f, 0.02f, 0}, c, w);
  EXPECT_NEAR(w[0] + w[1] + w[2], 1.0f, 1e-5f);
}

}  // namespace
