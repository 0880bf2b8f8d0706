#include <gtest/gtest.h>

#include "app/manual/gradient.h"
#include "manualfixtures.h"

namespace {

TEST(ManualGradient, WorkingSize) {
  const struct {
    int w, h, ww, wh;
  } cases[] = {{4000, 3000, 1600, 1200}, {1000, 2000, 600, 1200}, {1600, 1200, 1600, 1200}, {800, 600, 800, 600},
               {3200, 1200, 1600, 600}};
  for (const auto& c : cases) {
    int ww = 0, wh = 0;
    manualWorkingSize(c.w, c.h, ww, wh);
    EXPECT_EQ(ww, c.ww) << c.w << "x" << c.h;
    EXPECT_EQ(wh, c.wh) << c.w << "x" << c.h;
  }
}

TEST(ManualGradient, UniformIsZeroAndAStepIsStrongInsideAZeroBorder) {
  auto kernel = makeSmoothingKernel();
  Color8Bit photo, gradient;
  drawPhoto(photo, 40, 30, [](int, int) { return false; });
  ASSERT_TRUE(prepareGradient(photo, gradient, kernel.get()));
  for (int i = 0; i < 40 * 30 * 3; ++i) ASSERT_EQ(gradient.data[i], 0) << i;

  drawPhoto(photo, 40, 30, [](int x, int) { return x < 20; });
  ASSERT_TRUE(prepareGradient(photo, gradient, kernel.get()));
  // The saturated Sobel response (not a wrapped one) after the smoothing taps.
  EXPECT_GE(gradient.getPixelPacked(19, 15) & 0xFF, 200u);
  EXPECT_GE(gradient.getPixelPacked(20, 15) & 0xFF, 200u);
  EXPECT_EQ(gradient.getPixelPacked(10, 15), 0u);
  // The smoothing's margins leave a border of two pixels at 0.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      if (x < 2 || y < 2 || x >= 38 || y >= 28) ASSERT_EQ(gradient.getPixelPacked(x, y), 0u) << x << "," << y;

  // Tiny photos load and give a zero gradient.
  for (int size : {1, 2, 3}) {
    drawPhoto(photo, size, size == 3 ? 2 : size, [](int x, int) { return x == 0; });
    ASSERT_TRUE(prepareGradient(photo, gradient, kernel.get()));
    for (int i = 0; i < gradient.width * gradient.height * 3; ++i) EXPECT_EQ(gradient.data[i], 0);
  }
}

}  // namespace
