/*
 * Plane geometry on arrays of points: locating a query point in a triangle with weights, two ways
 * of building a convex hull, and the areas of polygons and Voronoi cells. Results refer to points
 * by index, and both hull builders list their vertices counterclockwise, the order in which
 * polygonArea is positive. voronoiCellArea starts from such a hull and cuts it down to the region
 * nearest one point. Orientation is decided by side, in double precision, while working memory
 * comes from scratch arrays sized by the input.
 */
#include "store/pointgeom.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "store/scratcharray.h"

namespace QUtils {

namespace {

constexpr std::size_t kFixed = 64;

// Empty types used as template arguments alone, which make each scratch array a type of its own.
struct UseCountTag {};
struct HullIndexTag {};
struct HullStackTag {};
struct RingTag {};
struct EdgeTag {};

// A negative count becomes 0 here; converted directly it would turn into a huge size.
std::size_t sizeOf(int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

// > 0 when p lies left of the directed line a -> b.
double side(const PlanePoint& a, const PlanePoint& b, const PlanePoint& p) {
  // Twice the signed area of a, b, p: for (0,0), (1,0), (0,1) it is 1. Widening before the
  // subtraction avoids rounding the differences to float.
  return (static_cast<double>(b.x) - a.x) * (static_cast<double>(p.y) - a.y) -
         (static_cast<double>(b.y) - a.y) * (static_cast<double>(p.x) - a.x);
}

}  // namespace

// Returns the squared radius of the circle through the three points. For (0,0), (2,0), (0,2): h =
// 4, s = 0.5, centre (1,1) and result 2. Points nearly on one line give 0, which locatePoint does
// not accept as a new circle.
float triangleCircle(const PlanePoint& p0, const PlanePoint& p1, const PlanePoint& p2, PlanePoint& centre) {
  const float ax = p1.x - p0.x, ay = p1.y - p0.y;
  const float cx = p2.x - p0.x, cy = p2.y - p0.y;
  const float h = ax * cy - ay * cx;
  if (std::fabs(h) < 1e-12f) {
    centre.x = 0.3f * (p0.x + p1.x + p2.x);
    centre.y = 0.3f * (p0.y + p1.y + p2.y);
    centre.z = 0.3f * (p0.z + p1.z + p2.z);
    return 0.0f;
  }
  const float s = -((ax - cx) * cx - (ay - cy) * (-cy)) * 0.5f / h;
  centre.x = p0.x + ax * 0.5f - ay * s;
  centre.y = p0.y + ay * 0.5f + ax * s;
  centre.z = 0.0f;
  const float dx = centre.x - p0.x, dy = centre.y - p0.y, dz = centre.z - p0.z;
  return dx * dx + dy * dy + dz * dz;
}

// Starts from triangle 0, 1, 2 and swaps in points that lie within the current circle, as long as
// the new triangle still holds q. The result is the squared radius of the last accepted circle.
// With fewer than 3 points nothing is written but the return value, and weights change only when a
// point coincides with q or is swapped in.
float locatePoint(const PlanePoint* points, int count, const PlanePoint& q, int corners[3], float weights[3]) {
  if (count < 3) return 0.0f;
  int tri[3] = {0, 1, 2};
  PlanePoint centre;
  float radiusSq = triangleCircle(points[0], points[1], points[2], centre);

  ScratchArray<int, kFixed + 3, UseCountTag> uses(sizeOf(count));  // 64 candidates and the corners
  std::fill(uses.data(), uses.data() + count, 0);

  // Every restart needs an accepted replacement, and each point is accepted at most count times.
  int i = 0;
  while (i < count) {
    const PlanePoint& p = points[i];
    // Points with positive z are never candidates, and a current corner cannot replace another.
    if (p.z > 0.0f || i == tri[0] || i == tri[1] || i == tri[2]) {
      ++i;
      continue;
    }
    if (i >= 3) {
      const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
      // Within 0.001 of q the point itself is the answer: the same index three times with weights
      // 1, 0, 0, so a weighted sum still works. The first three points are exempt.
      if (dx * dx + dy * dy + dz * dz < 1e-6f) {
        corners[0] = corners[1] = corners[2] = i;
        weights[0] = 1.0f;
        weights[1] = weights[2] = 0.0f;
        return 0.0f;
      }
    }
    const double ex = double(p.x) - centre.x, ey = double(p.y) - centre.y, ez = double(p.z) - centre.z;
    // The margin applies outwards, so a point on the circle still counts as inside.
    if (ex * ex - radiusSq + ey * ey + ez * ez > 1e-12) {
      ++i;
      continue;
    }
    bool restart = false;
    for (int j = 0; j < 3 && uses[static_cast<std::size_t>(i)] < count; ++j) {
      int t[3] = {tri[0], tri[1], tri[2]};
      t[j] = i;
      const PlanePoint& t0 = points[t[0]];
      const PlanePoint& t1 = points[t[1]];
      const PlanePoint& t2 = points[t[2]];
      // In double: the fixed corners lie far out, and float products lose the small weights.
      const double e1x = double(t1.x) - t0.x, e1y = double(t1.y) - t0.y;
      const double e2x = double(t2.x) - t0.x, e2y = double(t2.y) - t0.y;
      const double jac = e1x * e2y - e1y * e2x;
      // Written as a negation so that a NaN area is skipped along with a flat triangle.
      if (!(std::fabs(jac) >= 1e-12)) continue;
      const double qx = double(q.x) - t0.x, qy = double(q.y) - t0.y;
      // Solves q = t0 + u * e1 + v * e2. For corners (0,0), (4,0), (0,4) and q = (1,1), u and v
      // are 0.25 and the weights 0.5, 0.25, 0.25.
      const double u = (e2y * qx - e2x * qy) / jac;
      const double v = (e1x * qy - e1y * qx) / jac;
      if (!(u >= 0.0 && u <= 1.0 && v >= 0.0 && u + v <= 1.0)) continue;
      ++uses[static_cast<std::size_t>(i)];
      weights[0] = static_cast<float>(1.0 - u - v);
      weights[1] = static_cast<float>(u);
      weights[2] = static_cast<float>(v);
      tri[0] = t[0];
      tri[1] = t[1];
      tri[2] = t[2];
      PlanePoint c;
      const float r = triangleCircle(t0, t1, t2, c);
      // The corners change in any case, but the circle is replaced only by a usable and different
      // one. The scan then restarts, since points rejected against the old circle may lie in the
      // new one.
      if (r > 0.0f && std::fabs(r - radiusSq) > 1e-6f) {
        centre = c;
        radiusSq = r;
        restart = true;
      }
      break;
    }
    i = restart ? 0 : i + 1;
  }
  corners[0] = tri[0];
  corners[1] = tri[1];
  corners[2] = tri[2];
  return radiusSq;
}

// Divide and conquer from the leftmost and rightmost points. hull needs room for count indices and
// starts at the rightmost point, running over the upper side to the leftmost and back along the
// lower. Points on a line between two hull vertices are left out.
void convexHullSplit(const PlanePoint* points, int count, int* hull, int& hullCount) {
  hullCount = 0;
  if (count <= 0) return;
  int lo = 0, hi = 0;
  for (int i = 1; i < count; ++i) {
    if (points[i].x < points[lo].x) lo = i;
    if (points[i].x > points[hi].x) hi = i;
  }
  // The chains partition this one array: a chain owns a range, split in place for its two halves.
  ScratchArray<int, kFixed, HullIndexTag> idx(sizeOf(count));
  int upper = 0;
  int lower = 0;
  for (int i = 0; i < count; ++i) {
    if (i == lo || i == hi) continue;
    const double s = side(points[lo], points[hi], points[i]);
    if (s > 0.0) idx[static_cast<std::size_t>(upper++)] = i;
  }
  for (int i = 0; i < count; ++i) {
    if (i == lo || i == hi) continue;
    const double s = side(points[lo], points[hi], points[i]);
    // A second pass, because the lower points start where the final upper count ends.
    if (s < 0.0) idx[static_cast<std::size_t>(upper + lower++)] = i;
  }

  // A task emits a vertex (begin < 0) or works on the chain a -> b over idx[begin, end).
  struct Task {
    int a, b, begin, end;
  };
  // Pending tasks: at most two per hull vertex still to come, plus the top-level ones.
  ScratchArray<Task, 2 * kFixed + 4, HullStackTag> stack(2 * sizeOf(count) + 4);
  std::size_t top = 0;
  // Pushed in reverse, as the last one in runs first: the chain hi -> lo, then the vertex lo, then
  // the chain lo -> hi.
  stack[top++] = {lo, hi, upper, upper + lower};
  stack[top++] = {lo, -1, -1, -1};
  stack[top++] = {hi, lo, 0, upper};
  hull[hullCount++] = hi;
  // All x are equal, or there is a single point, so the hull is that one index.
  if (lo == hi) return;
  while (top > 0) {
    const Task t = stack[--top];
    if (t.begin < 0) {
      if (hullCount < count) hull[hullCount++] = t.a;
      continue;
    }
    if (t.begin >= t.end) continue;
    const PlanePoint& pa = points[t.a];
    const PlanePoint& pb = points[t.b];
    int far = -1;
    double farSide = 0.0;
    for (int k = t.begin; k < t.end; ++k) {
      const int i = idx[static_cast<std::size_t>(k)];
      const double s = side(pa, pb, points[i]);  // negative: right of a -> b
      // Ties go to the lowest index, so the choice does not depend on how earlier swaps ordered
      // the range.
      if (far < 0 || s < farSide || (s == farSide && i < far)) {
        far = i;
        farSide = s;
      }
    }
    const PlanePoint& pf = points[far];
    // Right of a -> f to the front, right of f -> b after them, the rest (inside) dropped.
    int nAF = 0;
    for (int k = t.begin; k < t.end; ++k) {
      const int i = idx[static_cast<std::size_t>(k)];
      if (i != far && side(pa, pf, points[i]) < 0.0) {
        std::swap(idx[static_cast<std::size_t>(t.begin + nAF)], idx[static_cast<std::size_t>(k)]);
        ++nAF;
      }
    }
    int nFB = 0;
    for (int k = t.begin + nAF; k < t.end; ++k) {
      const int i = idx[static_cast<std::size_t>(k)];
      if (i != far && side(pf, pb, points[i]) < 0.0) {
        std::swap(idx[static_cast<std::size_t>(t.begin + nAF + nFB)], idx[static_cast<std::size_t>(k)]);
        ++nFB;
      }
    }
    const int mid = t.begin + nAF;
    // Reversed again, so that a -> far finishes before far is emitted and far -> b follows. The
    // two ranges do not overlap, so splitting one leaves the other intact.
    stack[top++] = {far, t.b, mid, mid + nFB};
    stack[top++] = {far, -1, -1, -1};
    stack[top++] = {t.a, far, t.begin, mid};
  }
}

// Adds points one by one to a doubly linked ring. Fewer than 3 points give an empty hull, and hull
// needs room for count indices.
void convexHullInsert(const PlanePoint* points, int count, int* hull, int& hullCount) {
  hullCount = 0;
  if (count < 3) return;
  struct Link {
    int prev, next;
  };
  ScratchArray<Link, kFixed, RingTag> ring(sizeOf(count));
  int a = 0, b = 1, c = 2;
  // The ring must run counterclockwise, because sees takes the right side of an edge as the
  // outside.
  if (side(points[0], points[1], points[2]) < 0.0) std::swap(b, c);
  ring[a] = {c, b};
  ring[b] = {a, c};
  ring[c] = {b, a};
  int head = a;
  int ringSize = 3;
  // An edge s -> next(s) sees p when p lies strictly right of it.
  auto sees = [&](int s, int p) { return side(points[s], points[ring[s].next], points[p]) < 0.0; };
  for (int p = 3; p < count; ++p) {
    int s = head;
    int steps = 0;
    while (steps < ringSize && !sees(s, p)) {
      s = ring[s].next;
      ++steps;
    }
    if (steps == ringSize) continue;  // inside or on the hull
    // The visible edges form one run. The walk may have entered it in the middle, so it is
    // extended backwards to first and forwards to end.
    int first = s;  // visible chain first -> ... -> last edge start
    int back = 0;
    while (back < ringSize && sees(ring[first].prev, p)) {
      first = ring[first].prev;
      ++back;
    }
    int end = ring[s].next;  // end vertex of the last visible edge
    int fwd = 0;
    while (fwd < ringSize && end != first && sees(end, p)) {
      end = ring[end].next;
      ++fwd;
    }
    // Vertices strictly between first and end become interior.
    int removed = 0;
    // With one visible edge nothing is removed and the ring grows by one; with two, one vertex
    // goes and p takes its place. The counters bound each walk by the ring size.
    for (int v = ring[first].next; v != end && removed < ringSize; v = ring[v].next) ++removed;
    ringSize -= removed;
    ring[first].next = p;
    ring[end].prev = p;
    ring[p] = {first, end};
    ++ringSize;
    // p is certain to be on the ring, whereas the old head may just have been cut out of it.
    head = p;
  }
  int v = head;
  do {
    hull[hullCount++] = v;
    v = ring[v].next;
  } while (v != head && hullCount < count);
}

double polygonArea(const PlanePoint* points, const int* indices, int count) {
  if (count < 3) return 0.0;
  const PlanePoint& v0 = points[indices[0]];
  double sum = 0.0;
  // A fan of triangles from the first vertex; the sign follows the direction of travel. The unit
  // square taken counterclockwise sums to 2 and gives 1.
  for (int i = 2; i < count; ++i) {
    const PlanePoint& p = points[indices[i - 1]];
    const PlanePoint& q = points[indices[i]];
    sum += (static_cast<double>(p.x) - v0.x) * (static_cast<double>(q.y) - v0.y) -
           (static_cast<double>(p.y) - v0.y) * (static_cast<double>(q.x) - v0.x);
  }
  return 0.5 * sum;
}

float voronoiCellArea(int a, const PlanePoint* points, int count, const int* hull, int hullCount,
                      int& onlyBisectors) {
  struct Edge {
    PlanePoint s, e;
    bool onHull;
  };
  // Enough for the hull's edges plus one new edge for each other point.
  const std::size_t room = sizeOf(hullCount) + sizeOf(count);
  ScratchArray<Edge, 2 * kFixed, EdgeTag> edges(room);
  std::size_t n = 0;
  if (hullCount > 0) {
    edges[n++] = {points[hull[hullCount - 1]], points[hull[0]], true};
    for (int i = 0; i + 1 < hullCount; ++i) edges[n++] = {points[hull[i]], points[hull[i + 1]], true};
  }
  const PlanePoint& pa = points[a];
  for (int b = 0; b < count && n > 0; ++b) {
    if (b == a) continue;
    const PlanePoint& pb = points[b];
    // The normal points from b to a, so a value of 0 or more below means the end lies on a's side
    // of the bisector.
    const float nx = pa.x - pb.x, ny = pa.y - pb.y;
    if (nx == 0.0f && ny == 0.0f) {
      // Among coincident points the lowest index gets the whole cell and the others an area of 0,
      // so the cell is not counted twice.
      if (b < a) n = 0;  // a coincident point of lower index owns the cell
      continue;
    }
    const float mx = 0.5f * (pa.x + pb.x), my = 0.5f * (pa.y + pb.y);
    PlanePoint cut[2];
    int cuts = 0;
    for (std::size_t k = 0; k < n;) {
      Edge& ed = edges[k];
      const float hS = (ed.s.x - mx) * nx + (ed.s.y - my) * ny;
      const float hE = (ed.e.x - mx) * nx + (ed.e.y - my) * ny;
      if (hS < 0.0f && hE < 0.0f) {
        // The last edge moves into this slot, so k must stay to test it. This loses the order of
        // the edges, which the area sum below does not need.
        ed = edges[--n];
        continue;
      }
      if (!(hS >= 0.0f && hE >= 0.0f)) {
        // Signed distances of -1 and 3 give t = 0.25, a quarter of the way from s to e.
        const float t = std::clamp(-hS / (hE - hS), 0.0f, 1.0f);
        const PlanePoint x{ed.s.x * (1.0f - t) + ed.e.x * t, ed.s.y * (1.0f - t) + ed.e.y * t,
                           ed.s.z * (1.0f - t) + ed.e.z * t};
        bool known = cuts >= 2;
        for (int c = 0; c < cuts && !known; ++c) {
          const float dx = cut[c].x - x.x, dy = cut[c].y - x.y, dz = cut[c].z - x.z;
          // A bisector through a shared vertex meets two edges at the same spot; counting it once
          // leaves room for the real second crossing.
          known = dx * dx + dy * dy + dz * dz < 1e-12f;
        }
        if (!known) cut[cuts++] = x;
        // Exactly one end lies on b's side (h < 0); a vertex on the bisector stays.
        if (hS < 0.0f)
          ed.s = x;
        else
          ed.e = x;
      }
      ++k;
    }
    // The two crossings are joined by a piece of the bisector, which closes the cell again.
    if (cuts == 2 && n < room) edges[n++] = {cut[0], cut[1], false};
  }
  // Stays 1 for an empty cell too; otherwise it tells that no part of the hull bounds the cell.
  onlyBisectors = 1;
  for (std::size_t k = 0; k < n; ++k)
    if (edges[k].onHull) onlyBisectors = 0;
  if (n == 0) return 0.0f;
  // The mean of the edge ends lies inside the convex cell, so the triangles from it to each edge
  // cover the cell exactly. Absolute values make the sum independent of edge order and direction:
  // a unit square gives four times 0.5, halved to 1.
  double cx = 0.0, cy = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    cx += static_cast<double>(edges[k].s.x) + edges[k].e.x;
    cy += static_cast<double>(edges[k].s.y) + edges[k].e.y;
  }
  cx /= 2.0 * static_cast<double>(n);
  cy /= 2.0 * static_cast<double>(n);
  double area = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double sx = edges[k].s.x - cx, sy = edges[k].s.y - cy;
    const double ex = edges[k].e.x - cx, ey = edges[k].e.y - cy;
    area += std::fabs(sx * ey - sy * ex);
  }
  return static_cast<float>(0.5 * area);
}

}  // namespace QUtils
