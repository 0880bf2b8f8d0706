// ctest-labels: lensengine
// Grid detection on rendered 9 x 7 grids: the point order and indices, each failure code with its
// arguments, the image left binary; the flood fill and the two bud searches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "enginetestsupport.h"
#include "lensengine/griddetection.h"
#include "lensengine/lenserrors.h"
#include "support/chartrenderer.h"

namespace {

using enginetest::Chart;
using QUtils::DVector2;

// 9 x 7 intersections, pitch 40, centred in a 480 x 360 photo.
Chart gridChart() {
  // Origin is the one field changed here, so the size and pitch are Chart's own defaults. With
  // pitch 40 the crossings run from x = 80 to 400 and y = 60 to 300, which leaves a margin of two
  // cells at the sides.
  Chart chart;
  chart.origin = DVector2(240.0, 180.0);
  return chart;
}

// Scans the buffer as one run of width * height bytes. Both factors are widened before the
// product, and an image of zero area counts as binary.
bool onlyBinary(const Gray8bit& image) {
  for (size_t i = 0; i < size_t(image.width) * size_t(image.height); ++i)
    if (image.data[i] != 0 && image.data[i] != 255) return false;
  return true;
}

TEST(DetectFeatures, NumbersASymmetricGridFromTheBud) {
  Gray8bit image;
  enginetest::renderChart(gridChart(), 480, 360, image);
  GridPointTable points;
  QUtils::ErrorChain e = detectFeatures(image, points);
  ASSERT_FALSE(e.isError()) << enginetest::message(e);
  ASSERT_EQ(points.count, 63);
  EXPECT_EQ(points[0].gridX, 0);
  EXPECT_EQ(points[0].gridY, 0);
  // The bud is allowed half a pixel of error, while the crossings below must land exactly on
  // multiples of the pitch.
  EXPECT_NEAR(points[0].measured.x, 240.0, 0.5);
  EXPECT_NEAR(points[0].measured.y, 180.0, 0.5);
  // The bud holds slot 0, so the row scan starts at slot 1 and skips (0, 0). Rows -3 to -1 fill
  // slots 1..27, (-1, 0) is slot 31 and (1, 0) follows as slot 32.
  int k = 1;
  for (int gy = -3; gy <= 3; ++gy)
    for (int gx = -4; gx <= 4; ++gx) {
      if (gx == 0 && gy == 0) continue;
      SCOPED_TRACE(testing::Message() << "point " << k);
      ASSERT_EQ(points[k].gridX, gx);
      ASSERT_EQ(points[k].gridY, gy);
      EXPECT_DOUBLE_EQ(points[k].measured.x, 240.0 + 40 * gx);
      EXPECT_DOUBLE_EQ(points[k].measured.y, 180.0 + 40 * gy);
      // Detection leaves the ideal position at (-1, -1); processPoints is what fills it.
      EXPECT_EQ(points[k].ideal, DVector2(-1.0, -1.0));
      ++k;
    }
  EXPECT_TRUE(onlyBinary(image));
}

struct FailureCase {
  const char* name;
  std::function<void(Chart&)> change;
  int width;
  int code;
  const char* message;  // empty: the code's plain template
};

TEST(DetectFeatures, ReportsEachFailureWithItsArguments) {
  // The first case has columns -4..5, so 10 * 7 = 70 points are found, while mirroring column 5
  // gives 11 * 7 = 77. Gaps are in chart coordinates: 103..115 by 35..45 cuts row 1 (y = 40)
  // between column 2 (x = 80) and column 3 (x = 120). Stretching by 1.35 makes cells 54 wide and
  // 40 high.
  const FailureCase cases[] = {
      {"one more column: the check assumes symmetry", [](Chart& c) { c.maxI = 5; }, 520, LENS_UNDETECTED_INTERSECTIONS,
       "There are some undetected grid intersections. Expected: 77, got: 70"},
      {"walk up from the bud cut: the bud's row comes first",
       [](Chart& c) { c.gaps.push_back({-5, -30, 5, -12}); }, 480, LENS_CURSOR_FAILED, ""},
      {"cells stretched by 35 %",
       [](Chart& c) { c.toChart = [](double x, double y) { return DVector2((x - 320) / 1.35, y - 180); }; }, 640,
       LENS_CELLS_SKEWED, ""},
      {"bud at 25 % of the width", [](Chart& c) { c.budI = -3; }, 480, LENS_NO_CENTRAL_BUD, ""},
      {"no bud", [](Chart& c) { c.bud = false; }, 480, LENS_NO_CENTRAL_BUD, ""},
      {"row 1 broken between columns 2 and 3", [](Chart& c) { c.gaps.push_back({103, 35, 115, 45}); }, 480,
       LENS_BROKEN_GRID, "Broken grid pattern at (x = 2, y = 1), status -1"},
      {"all black", [](Chart& c) { c.toChart = [](double, double) { return DVector2(0.0, 0.0); }; }, 480,
       LENS_INVALID_IMAGE, ""},
  };
  for (const FailureCase& k : cases) {
    SCOPED_TRACE(k.name);
    Chart chart = gridChart();
    chart.origin.x = k.width / 2;
    // Runs after the origin is centred for this width, so a case can still override anything set
    // before it.
    k.change(chart);
    Gray8bit image;
    enginetest::renderChart(chart, k.width, 360, image);
    GridPointTable points;
    QUtils::ErrorChain e = detectFeatures(image, points);
    // Fatal on purpose, because the record is dereferenced below and a successful chain need not
    // have one.
    ASSERT_TRUE(e.isError());
    EXPECT_EQ(e.getErrorCode(), k.code) << enginetest::message(e);
    EXPECT_STREQ(e.getRecord()->functionName, "<unnamed>::detectFeatures");
    EXPECT_EQ(enginetest::message(e), *k.message ? std::string(k.message) : std::string(lensErrorTemplate(k.code)));
    EXPECT_TRUE(onlyBinary(image));
  }
}

TEST(FillRegion, FillsTheFourConnectedRegionOnly) {
  // Two white areas touching only at a corner; a black border and a grey island.
  const char* rows[] = {
      "#######",
      "#..####",
      "#..####",
      "###..##",
      "###.g.#",
      "#######",
  };
  Gray8bit image;
  enginetest::fillImage(image, 7, 6, 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 7; ++x)
      enginetest::pixelAt(image, x, y) = rows[y][x] == '.' ? 255 : rows[y][x] == 'g' ? 128 : 0;
  // Arguments are the seed, the new value and the old value to be replaced.
  fillRegion(image, 1, 1, 1, 255);
  int marked = 0;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 7; ++x) {
      // The 2 x 2 block at (1..2, 1..2) meets the second white area only diagonally, from (2, 2)
      // to (3, 3). A fill that also stepped diagonally would mark more than 4 pixels.
      const bool upperLeft = x <= 2 && y <= 2 && rows[y][x] == '.';
      EXPECT_EQ(enginetest::pixelAt(image, x, y) == 1, upperLeft) << x << "," << y;
      marked += enginetest::pixelAt(image, x, y) == 1;
    }
  EXPECT_EQ(marked, 4);
  EXPECT_EQ(enginetest::pixelAt(image, 4, 4), 128);
  // A seed not holding the old value, or outside the image, changes nothing.
  fillRegion(image, 0, 0, 7, 255);
  // Without a bounds check these seeds would alias black pixels in the 7-wide buffer: (-1, 3) is
  // index 20, or (6, 2), and (7, 0) is index 7, or (0, 1). The border would then fill with 7,
  // which the check of (0, 0) shows.
  fillRegion(image, -1, 3, 7, 0);
  fillRegion(image, 7, 0, 7, 0);
  EXPECT_EQ(enginetest::pixelAt(image, 0, 0), 0);
}

TEST(FindCentralBud, SummedAreaCountAgreesWithTheDirectCount) {
  Gray8bit ordinary;
  enginetest::renderChart(gridChart(), 480, 360, ordinary);
  // Hard: dark noise near the 90 % line, so many squares pass the corner test and few the count.
  Gray8bit hard;
  enginetest::fillImage(hard, 300, 240, 0);
  std::mt19937 random(7);
  // About 11 % of the pixels turn white, so squares are close to 89 % dark. The fixed seed gives
  // the same noise on every run.
  for (size_t i = 0; i < size_t(300 * 240); ++i) hard.data[i] = random() % 100 < 11 ? 255 : 0;
  for (const Gray8bit* image : {&ordinary, &hard})
    for (int J : {0, 3, 14, 15, 40, 400}) {
      SCOPED_TRACE(testing::Message() << (image == &hard ? "hard" : "ordinary") << " J " << J);
      // Both pairs start from the same values, so the coordinate checks also hold the two searches
      // to the same outcome when nothing is found. J = 400 exceeds the height of both images.
      int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
      const bool a = findCentralBud(*image, J, x1, y1), b = findCentralBudDirect(*image, J, x2, y2);
      EXPECT_EQ(a, b);
      EXPECT_EQ(x1, x2);
      EXPECT_EQ(y1, y2);
      if (image == &ordinary && J == 14) {
        EXPECT_TRUE(a);
        EXPECT_EQ(x1, 231);  // the first square with black corners inside the bud (231..249)
        EXPECT_EQ(y1, 171);
      }
    }
}

}  // namespace
