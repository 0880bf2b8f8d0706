// ctest-labels: lensengine
// The refinement of detected intersections on rendered grey grids: points pushed off the
// crossings come back to them at every rotation up to 10 degrees, the outer lines and the bud
// included; points that the photo cannot place, and tables that are no whole grid, stay.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lensengine/gridrefinement.h"
#include "support/chartrenderer.h"

namespace {

using enginetest::Chart;
using QUtils::DVector2;

constexpr double kPitch = 48.0;
constexpr int kX = 5, kY = 4;  // indices -5..5 by -4..4
const DVector2 kOrigin(330.5, 241.25);

DVector2 truePoint(int i, int j, double degrees) {
  const double r = degrees / 180.0 * M_PI, u = kPitch * i, v = kPitch * j;
  return DVector2(kOrigin.x + u * std::cos(r) - v * std::sin(r), kOrigin.y + u * std::sin(r) + v * std::cos(r));
}

// A 640 x 480 grey photo of the grid rotated by `degrees`: ink 30, paper 220.
void renderRotated(double degrees, Gray8bit& photo) {
  Chart chart;
  chart.pitch = kPitch;
  chart.lineWidth = 4.0;
  chart.minI = -kX;
  chart.maxI = kX;
  chart.minJ = -kY;
  chart.maxJ = kY;
  chart.supersample = 4;
  const double r = degrees / 180.0 * M_PI;
  chart.toChart = [r](double x, double y) {
    const double u = x - kOrigin.x, v = y - kOrigin.y;
    return DVector2(u * std::cos(r) + v * std::sin(r), -u * std::sin(r) + v * std::cos(r));
  };
  enginetest::renderChart(chart, 640, 480, photo);
  for (size_t i = 0; i < size_t(photo.width) * size_t(photo.height); ++i)
    photo.data[i] = uint8_t(30 + photo.data[i] * 190 / 255);
}

// The grid's points in detection order (bud first), each off the truth by up to 3 px.
GridPointTable offsetPoints(double degrees) {
  GridPointTable points(100);
  auto add = [&](int i, int j) {
    points.setCount(points.count + 1);
    GridPoint& p = points[points.count - 1];
    p.gridX = i;
    p.gridY = j;
    const DVector2 t = truePoint(i, j, degrees);
    p.measured = DVector2(t.x + 3.0 * std::sin(i * 1.7 + j), t.y - 3.0 * std::cos(i - j * 2.3));
    p.ideal = DVector2(-1.0, -1.0);
  };
  add(0, 0);
  for (int j = -kY; j <= kY; ++j)
    for (int i = -kX; i <= kX; ++i)
      if (i != 0 || j != 0) add(i, j);
  return points;
}

TEST(GridRefinement, MovesEveryPointOntoTheCrossingAtEveryAcceptedAngle) {
  for (double degrees : {0.0, 2.5, -6.0, 10.0}) {
    Gray8bit photo;
    renderRotated(degrees, photo);
    GridPointTable points = offsetPoints(degrees);
    refineGridPoints(photo, points);
    double sum = 0, largest = 0;
    for (int n = 0; n < points.count; ++n) {
      const GridPoint& p = points[n];
      const DVector2 t = truePoint(p.gridX, p.gridY, degrees);
      const double d = std::hypot(p.measured.x - t.x, p.measured.y - t.y);
      sum += d * d;
      largest = std::max(largest, d);
      EXPECT_EQ(p.ideal.x, -1.0);
    }
    EXPECT_LT(std::sqrt(sum / points.count), 0.05) << degrees << " degrees";
    EXPECT_LT(largest, 0.15) << degrees << " degrees";
  }
}

TEST(GridRefinement, KeepsWhatThePhotoCannotPlace) {
  Gray8bit photo;
  renderRotated(4.0, photo);
  const GridPointTable before = offsetPoints(4.0);
  auto unchanged = [&](const GridPointTable& points, const char* what) {
    ASSERT_EQ(points.count, before.count) << what;
    for (int n = 0; n < points.count; ++n) {
      EXPECT_EQ(points[n].measured.x, before[n].measured.x) << what << " point " << n;
      EXPECT_EQ(points[n].measured.y, before[n].measured.y) << what << " point " << n;
    }
  };

  Gray8bit blank;
  enginetest::fillImage(blank, 640, 480, 200);
  GridPointTable points = before;
  refineGridPoints(blank, points);
  unchanged(points, "blank photo");

  // The table's indices no longer make up a whole grid.
  points = before;
  points[3].gridX = 9;
  refineGridPoints(photo, points);
  for (int n = 0; n < points.count; ++n) EXPECT_EQ(points[n].measured.x, before[n].measured.x) << "incomplete, " << n;

  // A photo too small to hold any cross-section beside the points.
  Gray8bit tiny;
  enginetest::fillImage(tiny, 8, 8, 0);
  points = before;
  refineGridPoints(tiny, points);
  unchanged(points, "tiny photo");

  GridPointTable none;
  refineGridPoints(photo, none);
  EXPECT_EQ(none.count, 0);
}

// A point the detection placed far off (more than a quarter cell) is where the fits would not
// find its lines: the sections miss them and it keeps its place rather than jump.
TEST(GridRefinement, LeavesAPointWhoseLinesAreOutOfReach) {
  Gray8bit photo;
  renderRotated(0.0, photo);
  GridPointTable points = offsetPoints(0.0);
  points[5].measured = DVector2(points[5].measured.x + kPitch * 0.5, points[5].measured.y + kPitch * 0.5);
  const DVector2 far = points[5].measured;
  refineGridPoints(photo, points);
  EXPECT_EQ(points[5].measured.x, far.x);
  EXPECT_EQ(points[5].measured.y, far.y);
}

}  // namespace
