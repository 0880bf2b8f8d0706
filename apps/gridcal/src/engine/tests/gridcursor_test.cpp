// ctest-labels: lensengine
// The grid cursor on rendered grids of pitch 40 and line width 3: stopping on crossings, line
// ends, gaps, the image border, missing crossings, tilted lines and a zero line width.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "lensengine/gridcursor.h"
#include "support/chartrenderer.h"

namespace {

using enginetest::Chart;
using QUtils::DVector2;

// One walk of a single step. The change is applied to a fresh base chart, so cases do not affect
// each other. Depending on the result either x, y or endX, endY is compared, and the unused pair
// is filled with zeros.
struct CursorCase {
  const char* name;
  std::function<void(Chart&)> change;
  int startX, startY, direction, lineWidth;
  int result;
  double x, y;       // expected position when result is 1 (within `tolerance`)
  int endX, endY;    // expected (ix, iy) otherwise
  double tolerance;
};

Chart baseChart() {
  Chart chart;
  chart.bud = false;
  chart.origin = DVector2(200.0, 220.0);  // lines at x = 40 + 40 i, y = 100 + 40 j
  return chart;
}

// Puts a cursor on a pixel without searching for a crossing, with the integer and the
// floating-point position set alike. It keeps only a pointer, so the image must outlive it. Above
// a line width of 3, minCrossRun is a third of the width rounded up: 4 gives 2 and 7 gives 3.
GridCursor makeCursor(const Gray8bit& image, int x, int y, int lineWidth) {
  GridCursor c{};
  c.image = &image;
  c.cellSize = 40;
  c.searchRadius = 10;
  c.lineWidth = lineWidth;
  c.minCrossRun = lineWidth > 3 ? (lineWidth + 2) / 3 : 1;
  c.ix = x;
  c.iy = y;
  c.x = x;
  c.y = y;
  return c;
}

// Maps an image point to chart coordinates relative to (200, 220), the inverse of turning the
// chart. With 20 degrees the point one cell up the line, about (213.7, 182.4), maps to (0, -40).
std::function<DVector2(double, double)> rotated(double degrees) {
  const double r = degrees / 180.0 * M_PI;
  return [r](double x, double y) {
    const double u = x - 200.0, v = y - 220.0;
    return DVector2(u * std::cos(r) + v * std::sin(r), -u * std::sin(r) + v * std::cos(r));
  };
}

TEST(GridCursor, FollowsLinesAndStopsAsDocumented) {
  auto none = [](Chart&) {};
  const CursorCase cases[] = {
      {"up to the crossing of the middles", none, 200, 245, GridCursor::UP, 3, 1, 200, 220, 0, 0, 0.0},
      {"left to the crossing", none, 225, 220, GridCursor::LEFT, 3, 1, 200, 220, 0, 0, 0.0},
      {"down from an intersection", none, 200, 220, GridCursor::DOWN, 3, 1, 200, 260, 0, 0, 0.0},
      {"line end within half a cell", none, 200, 100, GridCursor::UP, 3, 0, 0, 0, 200, 100, 0},
      {"gap longer than B after half a cell",
       [](Chart& c) { c.gaps.push_back({-5, -33, 5, -28}); }, 200, 220, GridCursor::UP, 3, -1, 0, 0, 200, 220, 0},
      {"gap of B pixels is bridged",
       [](Chart& c) { c.gaps.push_back({-5, -33, 5, -30}); }, 200, 220, GridCursor::UP, 3, 1, 200, 180, 0, 0, 0.0},
      {"off the photo after half a cell", [](Chart& c) { c.minJ = -8; }, 200, 20, GridCursor::UP, 3, -2, 0, 0, 200,
       20, 0},
      {"off the photo within half a cell", [](Chart& c) { c.minJ = -8; c.maxI = 8; }, 395, 220, GridCursor::RIGHT, 3,
       0, 0, 0, 395, 220, 0},
      {"no crossing within 1.5 cells", [](Chart& c) { c.missingJ.push_back(-1); }, 200, 220, GridCursor::UP, 3, -1, 0,
       0, 200, 160, 0},
      {"tilted by 20 degrees", [](Chart& c) { c.toChart = rotated(20); }, 200, 220, GridCursor::UP, 3, 1,
       200 + 40 * std::sin(20 * M_PI / 180), 220 - 40 * std::cos(20 * M_PI / 180), 0, 0, 1.5},
      {"tilted by 40 degrees, from a point on the line", [](Chart& c) { c.toChart = rotated(-40); }, 193, 212, GridCursor::UP, 3, 1,
       200 - 40 * std::sin(40 * M_PI / 180), 220 - 40 * std::cos(40 * M_PI / 180), 0, 0, 12.0},  // reached, refined coarsely
      {"B = 1 steps over a one-pixel gap", [](Chart& c) { c.gaps.push_back({-5, -30, 5, -29}); }, 200, 220,
       GridCursor::UP, 1, 1, 200, 180, 0, 0, 1.0},
      {"B = 0 ends at the first empty scan", [](Chart& c) { c.gaps.push_back({-5, -30, 5, -29}); }, 200, 220,
       GridCursor::UP, 0, -1, 0, 0, 200, 220, 0},
  };
  for (const CursorCase& k : cases) {
    SCOPED_TRACE(k.name);
    Chart chart = baseChart();
    k.change(chart);
    Gray8bit image;
    enginetest::renderChart(chart, 400, 400, image);
    GridCursor c = makeCursor(image, k.startX, k.startY, k.lineWidth);
    const int status = c.advance(k.direction);
    // A wrong status ends the whole test, because the checks below depend on which branch applies.
    ASSERT_EQ(status, k.result);
    if (status == 1) {
      EXPECT_NEAR(c.x, k.x, k.tolerance + 1e-9);
      EXPECT_NEAR(c.y, k.y, k.tolerance + 1e-9);
      // The integer position is the refined one rounded to the nearest pixel, and both must move
      // together for the next step to start correctly.
      EXPECT_EQ(c.ix, int(std::floor(c.x + 0.5)));
      EXPECT_EQ(c.iy, int(std::floor(c.y + 0.5)));
      // Indexed by direction, so UP, LEFT, RIGHT and DOWN have to be 0 to 3 in this order. Upward
      // is negative because image rows count downwards.
      const int moves[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
      EXPECT_EQ(c.gridX, moves[k.direction][0]);
      EXPECT_EQ(c.gridY, moves[k.direction][1]);
    } else {
      // After a failed step only ix and iy move, showing where the scan gave up; the grid indexes
      // and x, y stay at the start. With the crossing missing, the scan from y = 220 ends at 160,
      // which is 1.5 cells of 40.
      EXPECT_EQ(c.ix, k.endX);
      EXPECT_EQ(c.iy, k.endY);
      EXPECT_EQ(c.gridX, 0);
      EXPECT_EQ(c.gridY, 0);
      EXPECT_EQ(c.x, k.startX);
      EXPECT_EQ(c.y, k.startY);
    }
  }
}

TEST(GridCursor, WalksAlongARowAndRefusesAZeroCell) {
  Gray8bit image;
  enginetest::renderChart(baseChart(), 400, 400, image);
  GridCursor c = makeCursor(image, 40, 220, 3);
  int steps = 0;
  while (c.advance(GridCursor::RIGHT) == 1) {
    ++steps;
    EXPECT_DOUBLE_EQ(c.x, 40.0 + 40 * steps);
    EXPECT_DOUBLE_EQ(c.y, 220.0);
  }
  // Crossings lie at x = 40, 80 and so on up to 360, giving 8 steps; the next would be at 400,
  // just outside the image of 400 columns.
  EXPECT_EQ(steps, 8);
  EXPECT_EQ(c.gridX, 8);

  GridCursor zero = makeCursor(image, 200, 220, 3);
  // Without a cell size the limits of half a cell and 1.5 cells vanish, so the step has to be
  // refused at once.
  zero.cellSize = 0;
  EXPECT_EQ(zero.advance(GridCursor::UP), -1);
}

TEST(GridRunScan, PicksTheLongestRunAndSkipsOutsidePixels) {
  Gray8bit image;
  enginetest::fillImage(image, 12, 1, 255);
  // Runs of 2 at 1..2 and 6..7, of 1 at 10; the scan covers x = 0..10 (q = 5, centre at 5).
  for (int x : {1, 2, 6, 7, 10}) enginetest::pixelAt(image, x, 0) = 0;
  GridRun r = scanGridRun(image, 0, 0, 1, 0, 5);
  // Both runs of two pixels tie in length, so the distance from the middle sample decides. The
  // centre is measured from that sample: 6.5 - 5 = 1.5, against 1.5 - 5 = -3.5 for the other run.
  EXPECT_EQ(r.length, 2);
  EXPECT_FLOAT_EQ(r.centre, 1.5f);  // 6..7 is nearer to the centre than 1..2
  // Starting left of the image: a run touching the border counts from the scan's start.
  enginetest::pixelAt(image, 0, 0) = 0;
  r = scanGridRun(image, -3, 0, 1, 0, 3);
  EXPECT_EQ(r.length, 6);  // s = -3..-1 are outside: the run counts from s = -3 to x = 2
  // The run spans -3 to 2 and the middle sample is at x = 0, so its centre is -0.5.
  EXPECT_FLOAT_EQ(r.centre, -0.5f);
  enginetest::fillImage(image, 4, 1, 255);
  // A row without dark pixels gives length 0, which is how a caller can tell that no line was met.
  r = scanGridRun(image, 0, 0, 1, 0, 1);
  EXPECT_EQ(r.length, 0);
}

}  // namespace
