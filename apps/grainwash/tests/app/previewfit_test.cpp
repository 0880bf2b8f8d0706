// The preview's size on the screen and the frame scaled down to it.
#include <gtest/gtest.h>

#include <vector>

#include "app/previewfit.h"

namespace {

TEST(PreviewFit, KeepsTheFrameWhenItFitsElseTheAspectWithinTheRoom) {
  const struct {
    int w, h, roomW, roomH, fitW, fitH;
  } cases[] = {
      {640, 480, 1248, 960, 640, 480},     // fits
      {1248, 960, 1248, 960, 1248, 960},   // exactly
      {2560, 1440, 1248, 960, 1248, 702},  // too wide
      {1000, 3000, 1248, 960, 320, 960},   // too tall
      {4000, 10, 1248, 960, 1248, 3},
      {100000, 1, 1248, 960, 1248, 1},     // never below one pixel
      {0, 0, 1248, 960, 1, 1},
      {50, 50, 0, -5, 1, 1},               // no room: one pixel
  };
  for (const auto& c : cases) {
    int w = 0, h = 0;
    fitPreviewSize(c.w, c.h, c.roomW, c.roomH, w, h);
    EXPECT_EQ(w, c.fitW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.fitH) << c.w << "x" << c.h;
    EXPECT_LE(w, std::max(c.roomW, 1));
    EXPECT_LE(h, std::max(c.roomH, 1));
  }
}

// Each target pixel is the mean of the source pixels it covers, per channel; uneven ratios
// split the source without gaps.
TEST(PreviewFit, BoxFilterAveragesTheCoveredPixels) {
  const std::vector<uint32_t> two = {0x000000, 0x0A141E, 0xFF0000, 0x00FF02};
  std::vector<uint32_t> one(1);
  scalePreviewDown(two.data(), 2, 2, one.data(), 1, 1);
  EXPECT_EQ(one[0], 0x424408u);  // (0 + 10 + 255 + 0) / 4, (0 + 20 + 0 + 255) / 4, (0 + 30 + 0 + 2) / 4

  // Three columns into two: columns {0} and {1, 2}.
  const std::vector<uint32_t> row = {0x101010, 0x202020, 0x404040};
  std::vector<uint32_t> half(2);
  scalePreviewDown(row.data(), 3, 1, half.data(), 2, 1);
  EXPECT_EQ(half[0], 0x101010u);
  EXPECT_EQ(half[1], 0x303030u);

  // The same size copies; a larger target is refused and left alone.
  std::vector<uint32_t> same(3, 7);
  scalePreviewDown(row.data(), 3, 1, same.data(), 3, 1);
  EXPECT_EQ(same, row);
  std::vector<uint32_t> larger(6, 7);
  scalePreviewDown(row.data(), 3, 1, larger.data(), 6, 1);
  EXPECT_EQ(larger, std::vector<uint32_t>(6, 7));
}

}  // namespace
