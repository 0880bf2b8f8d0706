/*
 * Checks the view state without a window: fitting, the scale list and its ends, the zoom text,
 * panning limits and drag remainders. The picture tests, apart from the one for the text, start
 * from fittedView, which goes through resize, so the expected numbers follow from a real fit.
 */
#include "app/view/pictureview.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The picture size must be set before resize, because the first fit needs pixels. The default
// canvas of 800 x 600 leaves a view of 790 x 590.
PictureView fittedView(int w, int h, int canvasW = 800, int canvasH = 600) {
  PictureView v;
  v.width = w;
  v.height = h;
  v.resize(canvasW, canvasH);
  return v;
}

bool contains(const float* scales, float s) {
  for (int i = 0; i < PictureView::kScaleCount; ++i)
    if (scales[i] == s) return true;
  return false;
}

TEST(PictureView, LargePictureFitsAndZoomsFromTheFittingScale) {
  PictureView v = fittedView(4000, 3000);
  EXPECT_EQ(v.viewWidth, 790);
  EXPECT_EQ(v.viewHeight, 590);
  EXPECT_EQ(v.scale, 3000.0f / 590.0f);  // the larger of 4000 / 790 and 3000 / 590
  EXPECT_NEAR(v.scale, 5.0847, 1e-4);
  EXPECT_EQ(v.cx, 2000.0f);
  EXPECT_EQ(v.cy, 1500.0f);
  EXPECT_TRUE(v.title(wxT("photo.jpg")).EndsWith(wxT(" @ 19.67%")));

  // Stepping works on copies, so both directions start from 5.0847. That value is itself in the
  // list; its neighbours are 4 and two thirds of 8, which is 5.3333.
  PictureView in = v;
  ASSERT_TRUE(in.zoom(false, 1));
  EXPECT_EQ(in.scale, 4.0f);
  EXPECT_EQ(in.title(wxT("a")), wxT("a @ 25%"));
  PictureView out = v;
  ASSERT_TRUE(out.zoom(true, 1));
  EXPECT_EQ(out.scale, 5.3333335f);
}

TEST(PictureView, SmallPictureIsEnlargedAndCentred) {
  PictureView v = fittedView(200, 100);
  EXPECT_FLOAT_EQ(v.scale, 200.0f / 790.0f);
  EXPECT_NEAR(v.scale, 0.2531, 1e-4);
  EXPECT_EQ(v.cy, 50.0f);  // narrower than the view: limits meet at the middle
  EXPECT_EQ(v.minY, v.maxY);
  float scales[PictureView::kScaleCount];
  PictureView::zoomScales(200.0f / 790.0f, scales);
  EXPECT_EQ(scales[0], (2.0f / 3.0f) / 128.0f);
  EXPECT_EQ(scales[PictureView::kScaleCount - 1], 128.0f);
  int ones = 0;
  for (float s : scales) ones += s == 1.0f;
  EXPECT_EQ(ones, 2);  // f0, raised to 1, beside 1 itself
  for (int i = 1; i < PictureView::kScaleCount; ++i) EXPECT_LE(scales[i - 1], scales[i]);
  // A fitting scale above 128 enters the list unchanged and becomes its largest entry.
  PictureView::zoomScales(300.0f, scales);
  EXPECT_TRUE(contains(scales, 300.0f));
}

TEST(PictureView, ZoomStopsAtTheEndsOfTheScaleList) {
  PictureView v = fittedView(4000, 3000);
  // 100 steps exceed the 31 entries, so the index is clamped to the last one, and further steps
  // keep it there.
  v.zoom(true, 100);
  EXPECT_EQ(v.scale, 128.0f);
  v.zoom(true, 1);
  EXPECT_EQ(v.scale, 128.0f);
  v.zoom(false, 100);
  // The smallest entry is two thirds divided by 128.
  EXPECT_FLOAT_EQ(v.scale, 0.0052083333f);
  const float smallest = v.scale;
  v.zoom(false, 3);
  EXPECT_EQ(v.scale, smallest);
}

TEST(PictureView, ZoomText) {
  const struct {
    float s;
    const char* text;
  } cases[] = {{0.5f, " @ 200%"}, {1.0f, " @ 100%"}, {4.0f, " @ 25%"}, {3000.0f / 590.0f, " @ 19.67%"},
               {2.0f / 3.0f, " @ 150%"}, {0.3f, " @ 333.33%"}, {128.0f, " @ 0.78%"}};
  for (const auto& c : cases) EXPECT_EQ(PictureView::zoomText(c.s), wxString(c.text)) << c.s;
}

TEST(PictureView, PanStaysInsideTheLimits) {
  PictureView v = fittedView(4000, 3000);
  // Five steps in from 5.0847 pass 4, 2.6667, 2 and 1.3333 and end at 1, so x may run from 395 to
  // 3605 and y from 295 to 2705.
  v.zoom(false, 5);  // well inside the picture
  const std::vector<std::pair<int, int>> moves = {{-100000, 0}, {0, -100000}, {100000, 100000}, {20, -20}};
  for (auto [dx, dy] : moves) {
    v.pan(dx, dy);
    EXPECT_GE(v.cx, v.minX);
    EXPECT_LE(v.cx, v.maxX);
    EXPECT_GE(v.cy, v.minY);
    EXPECT_LE(v.cy, v.maxY);
  }
  // The third move ends in the bottom right corner. The last one is stopped in x but moves y up by
  // 20 screen pixels, to 2685.
  EXPECT_EQ(v.cx, v.maxX);
  EXPECT_EQ(v.cy, v.maxY - 20 * v.scale);
  EXPECT_FALSE(v.pan(20, 0));  // already at the right end: nothing changed

  PictureView narrow = fittedView(200, 100);
  // The full height is visible, so the limits in y are equal and the move is undone.
  EXPECT_FALSE(narrow.pan(0, 40));
  EXPECT_EQ(narrow.cy, 50.0f);
}

TEST(PictureView, EmptyPictureNeitherFitsNorZooms) {
  PictureView v = fittedView(0, 0);
  EXPECT_EQ(v.scale, -1.0f);
  EXPECT_EQ(v.title(wxT("caption")), wxT("caption"));
  EXPECT_FALSE(v.zoom(true, 1));
  EXPECT_FALSE(v.pan(20, 20));
  EXPECT_EQ(v.scale, -1.0f);
}

TEST(RightDragZoom, StepsPer32PixelsWithRemainder) {
  RightDragZoom drag;
  drag.start(100);
  // 70 pixels make two steps and leave 6.
  EXPECT_EQ(drag.motion(170), 2);
  EXPECT_EQ(drag.remainder, 6);
  EXPECT_EQ(drag.motion(196), 1);  // 26 + 6
  EXPECT_EQ(drag.remainder, 0);
  // 160 - 196 = -36: one step in, with -4 carried.
  EXPECT_EQ(drag.motion(160), -1);
  EXPECT_EQ(drag.remainder, -4);
  drag.stop();
  EXPECT_EQ(drag.remainder, 0);
}

}  // namespace
