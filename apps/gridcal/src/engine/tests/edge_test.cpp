// ctest-labels: lensengine
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lensengine/edge.h"
#include "qutils/nodelist.h"

using QUtils::DVector2;

namespace {

// The true flag refits the line after each point, so slope, intercept and residual are current
// when the edge is returned. Passing false instead leaves them stale until fit is called.
Edge edgeThrough(const std::vector<DVector2>& points) {
  Edge e;
  for (DVector2 p : points) e.addPoint(p, true);
  return e;
}

TEST(Edge, EndPointsFollowTheLengtheningPoint) {
  Edge e;
  // A length of -1 marks an edge without points. The first point makes it 0 and becomes both ends.
  EXPECT_EQ(e.length, -1.0);
  e.addPoint(DVector2(3, 4), false);
  EXPECT_EQ(e.length, 0.0);
  EXPECT_EQ(e.endA, DVector2(3, 4));
  EXPECT_EQ(e.endB, DVector2(3, 4));

  Edge line;
  line.addPoint(DVector2(0, 0), true);
  line.addPoint(DVector2(10, 0), true);
  EXPECT_EQ(line.length, 10.0);
  // Which end holds which point is left open, so both orders pass; the order found is kept in a
  // and b for the next check.
  EXPECT_TRUE((line.endA == DVector2(0, 0) && line.endB == DVector2(10, 0)) ||
              (line.endA == DVector2(10, 0) && line.endB == DVector2(0, 0)));
  const DVector2 a = line.endA, b = line.endB;
  // (5, 0) is 5 from either end, less than the length of 10, so the ends stay while the point is
  // still stored.
  line.addPoint(DVector2(5, 0), true);
  EXPECT_EQ(line.endA, a);
  EXPECT_EQ(line.endB, b);
  EXPECT_EQ(line.length, 10.0);
  EXPECT_EQ(line.getPoints().count, 3);

  // The farther old end stays: (12, 0) is 12 from (0, 0) and 2 from (10, 0), so (10, 0) moves.
  line.addPoint(DVector2(12, 0), true);
  EXPECT_EQ(line.length, 12.0);
  EXPECT_TRUE(line.endA == DVector2(0, 0) || line.endB == DVector2(0, 0));
  EXPECT_TRUE(line.endA == DVector2(12, 0) || line.endB == DVector2(12, 0));
}

TEST(Edge, FitsLineAndResidual) {
  // The four points lie on y = 2x + 1, for example 2 * 3.5 + 1 = 8.
  Edge e = edgeThrough({{-1, -1}, {0, 1}, {2, 5}, {3.5, 8}});
  EXPECT_NEAR(e.slope, 2.0, 1e-12);
  EXPECT_NEAR(e.intercept, 1.0, 1e-12);
  EXPECT_NEAR(e.residual, 0.0, 1e-12);

  // The mean is (1, 1/3) and the slope cancels to 0. The distances from y = 1/3 are 1/3, 2/3 and
  // 1/3, and their sum is the residual 4/3.
  Edge bent = edgeThrough({{0, 0}, {1, 1}, {2, 0}});
  EXPECT_NEAR(bent.slope, 0.0, 1e-15);
  EXPECT_NEAR(bent.intercept, 1.0 / 3, 1e-15);
  EXPECT_NEAR(bent.residual, 4.0 / 3, 1e-15);

  // Points added with false leave slope and intercept at 0. One later fit must give exactly the
  // residual of the edge that was refitted at each point.
  Edge lazy;
  lazy.addPoint(DVector2(0, 0), false);
  lazy.addPoint(DVector2(1, 1), false);
  lazy.addPoint(DVector2(2, 0), false);
  EXPECT_EQ(lazy.slope, 0.0);
  EXPECT_EQ(lazy.intercept, 0.0);
  lazy.fit(true);
  EXPECT_EQ(lazy.residual, bent.residual);

  Edge empty;
  empty.fit(true);
  EXPECT_EQ(empty.residual, 0.0);
}

// A vertical or steep edge leaves the y-on-x line undefined or meaningless: its residual is
// measured from x fitted on y, and stays finite.
TEST(Edge, SteepEdgesKeepAFiniteResidual) {
  // A single point, three coincident points and a vertical line have no spread in x, so a fit of y
  // on x would divide by zero.
  EXPECT_EQ(edgeThrough({{5, 7}}).residual, 0.0);
  EXPECT_EQ(edgeThrough({{5, 7}, {5, 7}, {5, 7}}).residual, 0.0);
  EXPECT_EQ(edgeThrough({{5, 0}, {5, 1}, {5, 3}}).residual, 0.0);

  // The transpose of (0,0), (1,1), (2,0): the same bend, 4/3.
  Edge bentUp = edgeThrough({{0, 0}, {1, 1}, {0, 2}});
  EXPECT_NEAR(bentUp.residual, 4.0 / 3, 1e-15);
  // Steep straight line y = 10x: no residual.
  EXPECT_NEAR(edgeThrough({{0, 0}, {0.1, 1}, {0.3, 3}, {0.5, 5}}).residual, 0.0, 1e-12);
}

TEST(Edge, AssignmentCopiesTheEndPointSearch) {
  Edge a = edgeThrough({{0, 0}, {10, 0}});
  Edge b;
  b.addPoint(DVector2(100, 100), true);
  // The assignment must drop the old point (100, 100) and take over the ends and length as well as
  // the points; otherwise the next addPoint would measure from stale ends.
  b = a;
  EXPECT_EQ(b.length, 10.0);
  EXPECT_EQ(b.getPoints().count, 2);
  b.addPoint(DVector2(5, 0), true);  // inside: ends stay, as in the original
  EXPECT_EQ(b.length, 10.0);
  // (20, 0) is 20 from (0, 0) and 10 from (10, 0), so the length doubles. The source still has 2
  // points afterwards, which shows that the copy has its own point storage.
  b.addPoint(DVector2(20, 0), true);
  EXPECT_EQ(b.length, 20.0);
  EXPECT_EQ(a.getPoints().count, 2);
}

TEST(Edge, NodeListMakesWalksAndDestroysEdges) {
  QUtils::NodeList<Edge> list;
  for (int i = 0; i < 1500; ++i) {  // beyond one storage block
    // The list owns the node, so the test does not delete it. Each edge gets 1 to 120 points,
    // which lets the walk below recognise it by its count.
    Edge* e = list.newNode();
    EXPECT_EQ(e->length, -1.0);
    for (int k = 0; k <= i % 120; ++k) e->addPoint(DVector2(k, i), false);
  }
  list.rewind();
  int seen = 0;
  for (Edge* e = list.next(); e; e = list.next()) {
    const int i = 1499 - seen;  // newest first
    EXPECT_EQ(e->getPoints().count, i % 120 + 1);
    ++seen;
  }
  EXPECT_EQ(seen, 1500);
}

}  // namespace
