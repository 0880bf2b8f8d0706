#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/manual/analysisrecord.h"
#include "app/manual/edgetools.h"
#include "manualfixtures.h"

namespace {

// A record over a paper mark image of w x h with the mark pixels where mark(x, y) holds.
struct MarkRecord {
  Color8Bit marks;
  ManualAnalysisRecord record;
  MarkRecord(int w, int h, const std::function<bool(int, int)>& mark) {
    marks.setSize(w, h);
    EXPECT_TRUE(marks.allocate());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) marks.setPixelRGB(x, y, mark(x, y) ? 0 : 0xFFFFFF);
    record.marks = &marks;
    record.marksValid = true;
    record.width = float(w);
    record.height = float(h);
  }
};

TEST(TracedLine, AStrokeBesideABandStartsOnItsMiddle) {
  // The band is rows (or columns) 100 to 110, its middle 105; the strokes lie one pixel beside it.
  struct Case {
    bool horizontal;
    Point2f start, end;
  } cases[] = {{true, {500, 99}, {600, 99}}, {true, {500, 111}, {600, 111}},
               {false, {99, 400}, {99, 500}}, {false, {111, 500}, {111, 400}}};
  for (const Case& c : cases) {
    MarkRecord m(1600, 1200, [&](int x, int y) { return (c.horizontal ? y : x) >= 100 && (c.horizontal ? y : x) <= 110; });
    TracedLine line(&m.record, c.start, c.end);
    const float across = c.horizontal ? line.start.y : line.start.x;
    const float along = c.horizontal ? line.start.x : line.start.y;
    EXPECT_FLOAT_EQ(across, 105.0f) << c.start.x << "," << c.start.y;
    EXPECT_FLOAT_EQ(along, c.horizontal ? c.start.x : c.start.y);
    EXPECT_GT(line.scanWidth, 11.0f);
    EXPECT_EQ(line.position.x, line.start.x);
  }
}

TEST(TracedLine, APassEndsAfterSixEmptySteps) {
  // A band along row 600 from column 100 to 1500 with a gap: five empty columns are bridged,
  // six end the pass (log10 of 1600 x 1200 is 6.28).
  for (int gap : {5, 6}) {
    MarkRecord m(1600, 1200, [&](int x, int y) { return y >= 599 && y <= 601 && x >= 100 && x <= 1500 && (x < 1000 || x >= 1000 + gap); });
    TracedLine line(&m.record, {400, 600}, {500, 600});
    line.trace();
    ASSERT_GT(line.tracedPoints.count, 0);
    float maxX = 0, minX = 2000;
    for (int i = 0; i < line.tracedPoints.count; ++i) {
      maxX = std::max(maxX, line.tracedPoints[i].x);
      minX = std::min(minX, line.tracedPoints[i].x);
      EXPECT_NEAR(line.tracedPoints[i].y, 600.0f, 0.5f);
    }
    EXPECT_NEAR(minX, 100.0f, 1.0f);
    if (gap == 5)
      EXPECT_NEAR(maxX, 1500.0f, 1.0f);
    else
      EXPECT_NEAR(maxX, 999.0f, 1.0f);
    EXPECT_EQ(line.pointFlags.count, line.tracedPoints.count);
    EXPECT_EQ(line.position.x, line.end.x);
    EXPECT_EQ(line.start.x, 400.0f);
  }
}

TEST(TracedLine, ResamplingStepAndErasedPoints) {
  ManualAnalysisRecord record;
  record.width = 1600;
  record.height = 1200;
  TracedLine line;
  line.record = &record;
  line.resample(100);
  EXPECT_EQ(line.fitPoints.count, 0);

  line.tracedPoints.setCount(101);
  line.pointFlags.setCount(101);
  for (int i = 0; i <= 100; ++i) {
    line.tracedPoints[i] = {float(i), 7.0f};
    line.pointFlags[i] = i < 30;
  }
  // Step 20 (diagonal 2000 / 100): groups 0..20, 21..41, 42..62, 63..83; the last is left out.
  line.resample(100);
  ASSERT_EQ(line.fitPoints.count, 4);
  const float means[] = {10, 31, 52, 73};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(line.fitPoints[i].x, means[i]);
  EXPECT_FLOAT_EQ(line.fitPoints[0].y, 7.0f);

  line.dropErasedPoints();
  EXPECT_EQ(line.tracedPoints.count, 30);
  EXPECT_EQ(line.pointFlags.count, 101);
  line.resample(100);
  ASSERT_EQ(line.fitPoints.count, 1);

  // A copy keeps the traced points but not the fit points.
  TracedLine copy(line);
  EXPECT_EQ(copy.tracedPoints.count, 30);
  EXPECT_EQ(copy.fitPoints.count, 0);
  EXPECT_EQ(copy.record, &record);
}

TEST(TracedLine, FollowsAGentleCurveThroughThePhotoAndStopsAtItsBorder) {
  // Dark above y = 600 + (x - 800)^2 / 20000 (a bend of 32 pixels at the sides).
  auto curve = [](float x) { return 600.0f + (x - 800.0f) * (x - 800.0f) / 20000.0f; };
  ManualScene scene(1600, 1200, [&](int x, int y) { return float(y) < curve(float(x)); });
  SelectorStroke stroke;
  ASSERT_TRUE(stroke.press(*scene.model, {760, curve(760)}));
  ASSERT_TRUE(stroke.release(*scene.model, {860, curve(860)}));
  ASSERT_EQ(scene.model->record.lines.count, 1);
  const TracedLine& line = scene.model->record.lines[0];
  float minX = 1e9f, maxX = -1e9f;
  for (int i = 0; i < line.tracedPoints.count; ++i) {
    const Point2f p = line.tracedPoints[i];
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    ASSERT_NEAR(p.y, curve(p.x), 1.0f) << "point " << i << " at x " << p.x;
  }
  EXPECT_LT(minX, 20.0f);
  EXPECT_GT(maxX, 1580.0f);
  // The border of the mark image is paper: the tracer leaves the photo by at most 6 steps.
  EXPECT_GE(minX, -6.0f);
  EXPECT_LE(maxX, 1606.0f);
}

}  // namespace
