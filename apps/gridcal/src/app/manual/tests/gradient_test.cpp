// ctest-env: onethread QUILON_NUM_THREADS=1
// ctest-env: eightthreads QUILON_NUM_THREADS=8
// test-clones: 1
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/manual/gradient.h"
#include "core/tests/clones/clonetest.h"
#include "manualfixtures.h"

namespace {

// Texture, noise and edges of several strengths (some saturate the Sobel response, some not),
// one slanted; every channel differs so that the grey conversion counts.
void drawTexturedPhoto(Color8Bit& photo, int w, int h, uint32_t seed) {
  photo.release();
  photo.setSize(w, h);
  ASSERT_TRUE(photo.allocate());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps the same way everywhere, so a seed gives the same photo on each
      // machine, as the pinned hashes need.
      seed = seed * 1103515245u + 12345u;
      // Noise adds 0 to 28 and texture 0 to 22 to a base of 90. With the steps below, v stays
      // between 20 and 252.
      int v = int((seed >> 16) % 29) + ((x * 7 + y * 13) % 23) + 90;
      if (y > h / 2) v -= 70;
      if (x > 3 * y / 2 + w / 8) v += 100;
      if ((x / 9) % 5 == 0) v += 12;
      v = std::clamp(v, 0, 255);
      // Red strays from v by -4 to 4 and blue lies 3 below it; red can reach 256, hence the clamp.
      const int r = std::clamp(v + int((seed >> 8) % 9) - 4, 0, 255), b = std::clamp(v - 3, 0, 255);
      photo.setPixelRGB(x, y, unsigned(r) << 16 | unsigned(v) << 8 | unsigned(b));
    }
}

uint64_t fnv1a(const uint8_t* p, size_t n) {
  // The start value and the multiplier are built into the pinned hashes; changing either means new
  // hashes for all cases.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The preparation as its filter steps, one image operation after another.
void stepwiseGradient(const Color8Bit& photo, Color8Bit& out, const float* smoothing) {
  static const float sobelX[9] = {1, 0, -1, 2, 0, -2, 1, 0, -1};
  static const float sobelY[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};
  Color8Bit grey, a, b;
  ASSERT_TRUE(photo.toGrey(grey));
  ASSERT_TRUE(grey.convolve(a, sobelX, 3, 3));
  ASSERT_TRUE(grey.convolve(b, sobelY, 3, 3));
  // The magnitude replaces a, which leaves b free to take the horizontal pass before the vertical
  // one writes out.
  ASSERT_TRUE(a.magnitude(b));
  ASSERT_TRUE(a.convolve(b, smoothing, 5, 1));
  ASSERT_TRUE(b.convolve(out, smoothing, 1, 5));
}

TEST(ManualGradient, OutputIsPinnedAndMatchesTheFilterSteps) {
  // The small sizes test the margins: 5 x 5 has a single pixel inside a border of two, and 2 x 50
  // is narrower than the five smoothing taps.
  const struct {
    int w, h;
    uint32_t seed;
    uint64_t hash;
  } cases[] = {{1600, 1200, 1, 1713494658711257142ull},
                 {331, 247, 2, 5744506236018439931ull},
                 {64, 7, 3, 1816569040796695216ull},
                 {5, 5, 4, 14271423245984977044ull},
                 {6, 33, 5, 18133862163930034971ull},
                 {2, 50, 6, 14125554339571755795ull}};
  auto kernel = makeSmoothingKernel();
  for (const auto& c : cases) {
    Color8Bit photo, gradient, want;
    drawTexturedPhoto(photo, c.w, c.h, c.seed);
    ASSERT_TRUE(prepareGradient(photo, gradient, kernel.get()));
    ASSERT_EQ(gradient.width, c.w);
    ASSERT_EQ(gradient.height, c.h);
    const size_t n = size_t(c.w) * 3 * size_t(c.h);
    EXPECT_EQ(fnv1a(gradient.data, n), c.hash) << c.w << "x" << c.h;
    stepwiseGradient(photo, want, kernel.get());
    // The hash catches a change that shifts prepareGradient and the single filters alike; this
    // comparison catches the two drifting apart.
    EXPECT_EQ(0, std::memcmp(gradient.data, want.data, n)) << c.w << "x" << c.h;
  }
}

// Every run-time picked clone of the band work gives the default clone's bytes.
TEST(ManualGradient, ClonesGiveTheDefaultBytes) {
  // The lambda strings the gradients of all sizes into one byte string, so a difference at any
  // size shows.
  QUtilsTest::expectClonesGiveTheDefaultBytes("the gradient", {"avx2", "default"}, [] {
    auto kernel = makeSmoothingKernel();
    std::string bytes;
    const struct {
      int w, h;
    } sizes[] = {{331, 247}, {64, 7}, {5, 5}, {2, 50}, {1, 1}};
    for (const auto& size : sizes) {
      Color8Bit photo, gradient;
      drawTexturedPhoto(photo, size.w, size.h, uint32_t(size.w + size.h));
      EXPECT_TRUE(prepareGradient(photo, gradient, kernel.get()));
      QUtilsTest::appendBytes(bytes, gradient.data, size_t(size.w) * 3 * size_t(size.h));
    }
    return bytes;
  });
}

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
  // No pixel is dark, so the photo is one flat grey.
  drawPhoto(photo, 40, 30, [](int, int) { return false; });
  ASSERT_TRUE(prepareGradient(photo, gradient, kernel.get()));
  for (int i = 0; i < 40 * 30 * 3; ++i) ASSERT_EQ(gradient.data[i], 0) << i;

  drawPhoto(photo, 40, 30, [](int x, int) { return x < 20; });
  ASSERT_TRUE(prepareGradient(photo, gradient, kernel.get()));
  // The saturated Sobel response (not a wrapped one) after the smoothing taps.
  EXPECT_GE(gradient.getPixelPacked(19, 15) & 0xFF, 200u);
  EXPECT_GE(gradient.getPixelPacked(20, 15) & 0xFF, 200u);
  // The Sobel response sits in columns 19 and 20 and smoothing spreads it by two, to 17 through
  // 22, so column 10 stays 0.
  EXPECT_EQ(gradient.getPixelPacked(10, 15), 0u);
  // The smoothing's margins leave a border of two pixels at 0.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      if (x < 2 || y < 2 || x >= 38 || y >= 28) {
        ASSERT_EQ(gradient.getPixelPacked(x, y), 0u) << x << "," << y;
      }

  // Tiny photos load and give a zero gradient.
  for (int size : {1, 2, 3}) {
    // Column 0 makes a real edge in the wider ones, but each pixel lies within two of a side, so
    // the border rule zeroes them all.
    drawPhoto(photo, size, size == 3 ? 2 : size, [](int x, int) { return x == 0; });
    ASSERT_TRUE(prepareGradient(photo, gradient, kernel.get()));
    for (int i = 0; i < gradient.width * gradient.height * 3; ++i) EXPECT_EQ(gradient.data[i], 0);
  }
}

}  // namespace
