/*
 * Checks the layout and timer arithmetic of the progress window against tables of worked values,
 * calling the free functions directly so that no display is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "framebuffer/progress/progresswindow.h"

namespace {

TEST(ProgressLayout, BarEndAndPercentage) {
  struct Case {
    int current, total, right;
    int barEnd;
    const char* percent;
  };
  // At right 21 the bar is a single pixel wide, so a full count ends at 1 + 10 = 11. A total of 0
  // gives an empty bar whatever the count.
  const Case cases[] = {
      {0, 0, 400, 10, "0.0%"},     {50, 0, 400, 10, "0.0%"},    {50, 100, 400, 200, "50.0%"},
      {150, 100, 400, 390, "100.0%"}, {1, 3, 400, 136, "33.3%"}, {0, 100, 400, 10, "0.0%"},
      {-20, 100, 400, 10, "0.0%"}, {100, 100, 21, 11, "100.0%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " of " << c.total << ", R " << c.right);
    EXPECT_EQ(QUtils::progressBarEnd(c.current, c.total, c.right), c.barEnd);
    char text[32];
    QUtils::progressPercentText(c.current, c.total, text, sizeof text);
    EXPECT_STREQ(text, c.percent);
  }
}

TEST(ProgressLayout, PercentageStaysInsideTheBar) {
  struct Case {
    int barEnd, textWidth, right;
    int x;
  };
  const Case cases[] = {
      {10, 24, 400, 12},    // just right of the bar end
      {200, 30, 400, 202},
      {357, 30, 400, 359},  // ends at 389, one short of 390
      {380, 30, 400, 360},  // would pass 390: moved to end there
      {390, 36, 400, 354},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.barEnd);
    EXPECT_EQ(QUtils::progressTextX(c.barEnd, c.textWidth, c.right), c.x);
  }
  const QUtils::ProgressBarRect bar = QUtils::progressBarRect(400, 80);
  EXPECT_EQ(bar.left, 10);
  EXPECT_EQ(bar.top, 50);
  EXPECT_EQ(bar.right, 390);
  EXPECT_EQ(bar.bottom, 70);
}

TEST(ProgressLayout, TimerDeadlineWrapsAround) {
  struct Case {
    uint32_t now, deadline;
    bool reached;
  };
  // 0xFFFFFFF0 lies 16 ticks before the wrap, so 5 is 21 ticks past it, while 100 is still 116
  // ticks ahead of it. 0x7FFFFFFF is the largest distance that counts as reached; one more would
  // make the signed difference negative.
  const Case cases[] = {
      {100, 220, false}, {220, 220, true},         {221, 220, true},
      {5, 0xFFFFFFF0u, true}, {0xFFFFFFF0u, 100, false}, {0x7FFFFFFFu, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now << " vs " << c.deadline);
    EXPECT_EQ(QUtils::tickReached(c.now, c.deadline), c.reached);
  }
}

}  // namespace
