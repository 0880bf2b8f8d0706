// ctest-env: onethread QUILON_NUM_THREADS=1
// ctest-env: eightthreads QUILON_NUM_THREADS=8
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qutils/image/color8bit.h"

namespace {

// Fills the image with repeatable noise from the seed. Bits 16 to 23 are taken, since the low bits
// of such a generator repeat after short cycles. The size is set and allocated first, as the loop
// writes w x h x 3 bytes.
void fill(Color8Bit& image, int w, int h, unsigned seed) {
  image.release();
  image.setSize(w, h);
  ASSERT_TRUE(image.allocate());
  for (size_t i = 0; i < size_t(w) * 3 * h; ++i) {
    seed = seed * 1103515245u + 12345u;
    image.data[i] = uint8_t(seed >> 16);
  }
}

uint8_t blue(const Color8Bit& image, int x, int y) { return image.data[(size_t(y) * image.width + x) * 3 + 2]; }

// The convolution written out plainly, one pixel after another.
std::vector<uint8_t> referenceConvolution(const Color8Bit& src, const float* k, int kw, int kh) {
  // Pixels whose kernel window would leave the image keep this zero.
  std::vector<uint8_t> out(size_t(src.width) * src.height * 3, 0);
  for (int r = 0; r + kh <= src.height; ++r) {
    const int y = kh / 2 + r;
    for (int x = kw / 2; x < src.width - kw / 2; ++x) {
      int sum = 0;
      // The running sum is cut to an int after each product, so two products of 0.6 add up to 0,
      // not 1. The order of additions is part of the result, and a float sum could give other
      // bytes.
      for (int i = 0; i < kh; ++i)
        for (int j = 0; j < kw; ++j) sum = int(float(sum) + k[i * kw + j] * float(blue(src, x - kw / 2 + j, r + i)));
      // A negative response counts by its size: -1020 is stored as 255.
      const uint8_t v = uint8_t(std::min(std::abs(sum), 255));
      std::memset(&out[(size_t(y) * src.width + x) * 3], v, 3);
    }
  }
  return out;
}

const float kSobelX[9] = {1, 0, -1, 2, 0, -2, 1, 0, -1};

TEST(Color8BitFilters, ConvolutionMatchesThePlainLoopOnAnyThreadCount) {
  const float smooth[5] = {0.0025704659f, 0.16579524f, 0.66490376f, 0.16579524f, 0.0025704659f};
  // The flat kernels test the borders apart: 5 x 1 leaves two columns at each side zero, 1 x 5
  // leaves two rows at top and bottom.
  struct Case {
    const float* kernel;
    int kw, kh;
  } cases[] = {{kSobelX, 3, 3}, {smooth, 5, 1}, {smooth, 1, 5}};
  Color8Bit src;
  fill(src, 317, 203, 7);
  for (const Case& c : cases) {
    Color8Bit out;
    ASSERT_TRUE(src.convolve(out, c.kernel, c.kw, c.kh));
    ASSERT_EQ(out.width, src.width);
    ASSERT_EQ(out.height, src.height);
    const std::vector<uint8_t> want = referenceConvolution(src, c.kernel, c.kw, c.kh);
    EXPECT_EQ(0, std::memcmp(out.data, want.data(), want.size())) << c.kw << "x" << c.kh;
  }
}

TEST(Color8BitFilters, ThreeByThreeWritesOnlyTheInnerPixels) {
  Color8Bit src;
  src.setSize(10, 10);
  ASSERT_TRUE(src.allocate());
  std::memset(src.data, 200, 300);
  const float ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  Color8Bit out;
  ASSERT_TRUE(src.convolve(out, ones, 3, 3));
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool inner = x >= 1 && x <= 8 && y >= 1 && y <= 8;
      // Inside, 9 x 200 = 1800 saturates to 255; the outermost pixels stay 0.
      EXPECT_EQ(out.getPixelPacked(x, y), inner ? 0xFFFFFFu : 0u) << x << "," << y;
    }
}

TEST(Color8BitFilters, StrongSobelResponsesSaturate) {
  // Black to white between columns 4 and 5: |255 + 2 x 255 + 255| = 1020 is stored as 255.
  Color8Bit src;
  src.setSize(10, 5);
  ASSERT_TRUE(src.allocate());
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 10; ++x) src.setPixelRGB(x, y, x < 5 ? 0 : 0xFFFFFF);
  Color8Bit gx, gy;
  ASSERT_TRUE(src.convolve(gx, kSobelX, 3, 3));
  const float sobelY[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};
  ASSERT_TRUE(src.convolve(gy, sobelY, 3, 3));
  EXPECT_EQ(gx.getPixelPacked(4, 2), 0xFFFFFFu);
  EXPECT_EQ(gx.getPixelPacked(5, 2), 0xFFFFFFu);
  // The window at column 2 covers columns 1 to 3, all black, so nothing responds.
  EXPECT_EQ(gx.getPixelPacked(2, 2), 0u);
  // gy is 0 at the pixel checked next because all rows are equal, so sqrt(255 x 255 + 0) keeps
  // 255; the result replaces gx.
  ASSERT_TRUE(gx.magnitude(gy));
  EXPECT_EQ(gx.getPixelPacked(4, 2), 0xFFFFFFu);

  // A step of 64 grey levels gives 256: it must stay a strong edge, not wrap to 0.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 10; ++x) src.setPixelRGB(x, y, x < 5 ? 0 : 0x404040);
  ASSERT_TRUE(src.convolve(gx, kSobelX, 3, 3));
  EXPECT_EQ(gx.getPixelPacked(4, 2), 0xFFFFFFu);
}

TEST(Color8BitFilters, MagnitudeOfTwoSizesChangesNothing) {
  Color8Bit a, b;
  // Both images take 36 bytes (4 x 3 x 3 and 3 x 4 x 3), so a check of the byte count alone would
  // let them through; the sides themselves must be compared.
  fill(a, 4, 3, 1);
  fill(b, 3, 4, 2);
  std::vector<uint8_t> before(a.data, a.data + 36), otherBefore(b.data, b.data + 36);
  EXPECT_FALSE(a.magnitude(b));
  EXPECT_EQ(0, std::memcmp(a.data, before.data(), 36));
  EXPECT_EQ(0, std::memcmp(b.data, otherBefore.data(), 36));

  fill(b, 4, 3, 2);
  ASSERT_TRUE(a.magnitude(b));
  for (int i = 0; i < 36; ++i) {
    const int m = int(std::sqrt(double(before[i]) * before[i] + double(b.data[i]) * b.data[i]));
    EXPECT_EQ(a.data[i], std::min(m, 255)) << i;
  }
}

TEST(Color8BitFilters, ResizeHalvingTakesEverySecondPixel) {
  Color8Bit image;
  image.setSize(3200, 2400);
  ASSERT_TRUE(image.allocate());
  // Each pixel stores its own coordinates, x in the upper 12 bits and y in the lower 12, so
  // averaging neighbours or picking the wrong one shows up.
  for (int y = 0; y < 2400; ++y)
    for (int x = 0; x < 3200; ++x) image.setPixelRGB(x, y, unsigned(x) << 12 | unsigned(y));
  ASSERT_TRUE(image.resize(1600, 1200));
  ASSERT_EQ(image.width, 1600);
  ASSERT_EQ(image.height, 1200);
  for (int y = 0; y < 1200; y += 7)
    for (int x = 0; x < 1600; x += 5) ASSERT_EQ(image.getPixelPacked(x, y), (unsigned(2 * x) << 12 | unsigned(2 * y)) & 0xFFFFFF);
}

TEST(Color8BitFilters, TinyAndEmptyImages) {
  // Shorter than the kernel: no row is written and nothing faults.
  Color8Bit src;
  fill(src, 3, 2, 5);
  Color8Bit out;
  ASSERT_TRUE(src.convolve(out, kSobelX, 3, 3));
  for (int i = 0; i < 18; ++i) EXPECT_EQ(out.data[i], 0);
  Color8Bit grey;
  ASSERT_TRUE(src.toGrey(grey));
  // Pixel (1, 1) of a three-wide image starts at byte (1 x 3 + 1) x 3 = 12, and grey is the
  // truncated mean of its three bytes.
  EXPECT_EQ(grey.getPixelPacked(1, 1) & 0xFF,
            (unsigned(src.data[12]) + src.data[13] + src.data[14]) / 3);
  EXPECT_EQ(grey.getPixelPacked(9, 9), grey.getPixelPacked(2, 1));  // clamped
  ASSERT_TRUE(src.resize(1, 1));
  EXPECT_EQ(src.width, 1);
  Color8Bit empty;
  // A fresh image, never allocated, reads as 0.
  EXPECT_EQ(empty.getPixelPacked(0, 0), 0u);
  EXPECT_FALSE(src.convolve(out, kSobelX, 256, 1));
}

}  // namespace
