// Planar geometry on the projected candidates of a lookup: point location in a Delaunay-like
// triangle, convex hulls, polygon area and Voronoi cells clipped to a hull. Free functions on
// caller-owned arrays; they keep no state and allocate nothing per call for up to 64 points.
#pragma once

namespace QUtils {

// The operations work in x-y; z is carried along (and marks skipped points in point location).
struct PlanePoint {
  float x, y, z;
};

// Circumcircle of a triangle; a triangle with |h| < 1e-12 gets the centre 0.3 x the sum of its
// corners and squared radius 0. Returns the squared radius (P0's z included).
float triangleCircle(const PlanePoint& p0, const PlanePoint& p1, const PlanePoint& p2, PlanePoint& centre);

// Walks from the triangle of the first three points towards the one around the query. Writes the
// final corners and the query's barycentric weights (left as the caller set them when no corner
// replacement succeeds) and returns the final squared circumradius. A query within 1e-6 (squared)
// of a point i >= 3 gives (i, i, i), weights (1, 0, 0) and 0. Fewer than 3 points: writes nothing,
// returns 0.
float locatePoint(const PlanePoint* points, int count, const PlanePoint& query, int corners[3], float weights[3]);

// Quickhull: counter-clockwise from the largest-x point (lowest index on ties), points on edges
// left out. hull needs room for count indices.
void convexHullSplit(const PlanePoint* points, int count, int* hull, int& hullCount);

// Incremental hull in input order; empty below 3 points. hull needs room for count indices.
void convexHullInsert(const PlanePoint* points, int count, int* hull, int& hullCount);

// Signed area (positive counter-clockwise); 0 below three vertices.
double polygonArea(const PlanePoint* points, const int* indices, int count);

// Area of point a's Voronoi cell among all points, clipped to the hull. onlyBisectors becomes 1
// when no edge of the hull bounds the cell. Of coincident points the lowest index owns the cell.
float voronoiCellArea(int a, const PlanePoint* points, int count, const int* hull, int hullCount,
                      int& onlyBisectors);

}  // namespace QUtils
