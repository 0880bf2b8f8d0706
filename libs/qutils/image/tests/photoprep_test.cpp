// Photo preparation on the grey image: flattening of the lighting, the two thresholds and
// binarisation. With OpenCV present, Otsu's threshold is checked against cv::threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qutils/image/gray8bit.h"

#ifdef QUTILS_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

void makeImage(Gray8bit& image, int width, int height, uint8_t value) {
  image.setSize(width, height);
  ASSERT_TRUE(image.allocate());
  std::memset(image.data, value, size_t(width) * size_t(height));
}

uint8_t& at(Gray8bit& image, int x, int y) { return image.data[size_t(y) * size_t(image.width) + size_t(x)]; }

// A photo of a grid: paper with a lighting gradient, dark lines and noise.
void makePhoto(Gray8bit& image, int width, int height, unsigned seed) {
  image.setSize(width, height);
  ASSERT_TRUE(image.allocate());
  uint32_t state = seed * 2654435761u + 1;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return int(state >> 27) - 16;  // -16 .. 15
  };
  const int pitch = 20 + int(seed % 17), line = 2 + int(seed % 3);
  const double paper = 150 + seed % 70, ink = 20 + seed % 60, slope = 0.2 + 0.1 * (seed % 5);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double light = 1.0 - slope * (double(x) / width) * (double(y) / height);
      const bool onLine = x % pitch < line || y % pitch < line;
      const int v = int((onLine ? ink : paper) * light) + noise();
      at(image, x, y) = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

}  // namespace

TEST(PhotoPreparation, FlatteningKeepsUniformImages) {
  for (const auto& size : {std::pair{400, 300}, std::pair{37, 23}, std::pair{7, 5}, std::pair{1, 1}}) {
    Gray8bit image;
    makeImage(image, size.first, size.second, 128);
    image.flattenIllumination();
    for (int i = 0; i < size.first * size.second; ++i)
      ASSERT_EQ(image.data[i], 128) << size.first << "x" << size.second << " pixel " << i;
  }
}

TEST(PhotoPreparation, FlatteningBlendsTileGains) {
  // Left half 100, right half 200: gains 1.5 and 0.75 around the mean of 150.
  Gray8bit image;
  makeImage(image, 400, 100, 100);
  for (int y = 0; y < 100; ++y) std::memset(&at(image, 200, y), 200, 200);
  image.flattenIllumination();
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 400; ++x) {
      const int v = at(image, x, y);
      // Tile column centres lie at x = 20 k + 10; columns 9 and 10 centre on 190 and 210.
      if (x <= 190 || x >= 210)
        ASSERT_EQ(v, 150) << x << "," << y;
      else if (x < 200)
        ASSERT_TRUE(v > 75 && v < 150) << x << "," << y << ": " << v;
      else
        ASSERT_TRUE(v > 150 && v <= 255) << x << "," << y << ": " << v;
    }

  // A bright pixel at the centre of a dark tile gets that tile's large gain and is cut to 255.
  makeImage(image, 400, 400, 100);
  for (int y = 100; y < 120; ++y) std::memset(&at(image, 100, y), 20, 20);
  at(image, 110, 110) = 100;
  image.flattenIllumination();
  EXPECT_EQ(at(image, 110, 110), 255);
  EXPECT_EQ(at(image, 0, 0), at(image, 399, 399)) << "far tiles share one gain";
}

// Black tiles have an infinite gain and an all-black image NaN gains; every byte stays defined
// (the sanitizer build checks the conversions).
TEST(PhotoPreparation, FlatteningBlackTilesAndTinyImages) {
  Gray8bit image;
  makeImage(image, 40, 40, 100);
  for (int y = 0; y < 4; ++y) std::memset(&at(image, 0, y), 0, 4);  // tiles (0,0), (0,1), (1,0), (1,1)
  image.flattenIllumination();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(image, x, y), 0) << x << "," << y;
  EXPECT_EQ(at(image, 39, 39), 99) << "100 x gain 0.99 (396 tile means of 100, 4 of 0)";
  EXPECT_EQ(at(image, 4, 4), 255) << "half its weight on a black tile's infinite gain";

  makeImage(image, 30, 30, 0);
  image.flattenIllumination();
  for (int i = 0; i < 900; ++i) ASSERT_EQ(image.data[i], 0);

  makeImage(image, 9, 3, 10);  // one pixel per tile, most tiles empty
  at(image, 8, 2) = 250;
  at(image, 0, 0) = 0;
  image.flattenIllumination();
  EXPECT_EQ(at(image, 0, 0), 0);
}

TEST(PhotoPreparation, PercentileLevel) {
  Gray8bit tenPercent;
  makeImage(tenPercent, 10, 10, 255);
  std::memset(tenPercent.data, 0, 10);
  Gray8bit ramp;  // levels 0 to 99, one pixel each: F(L) = (L + 1) / 100
  makeImage(ramp, 100, 1, 0);
  for (int i = 0; i < 100; ++i) ramp.data[i] = uint8_t(i);
  Gray8bit white;
  makeImage(white, 4, 4, 255);
  struct Case {
    Gray8bit* image;
    float fraction;
    int level;
  };
  const Case cases[] = {
      {&tenPercent, 0.1f, 1},  // F(0) equals the fraction and is nearer than F(-1) = 0
      {&tenPercent, 0.0f, 0}, {&tenPercent, -0.5f, 0}, {&tenPercent, 0.04f, 0},
      {&tenPercent, 0.5f, 255},
      {&ramp, 0.1f, 10},   {&ramp, 0.104f, 10}, {&ramp, 0.106f, 11}, {&ramp, 1.0f, 100},
      {&white, 0.1f, 255}, {&white, 2.0f, 256},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.image->percentileLevel(c.fraction), c.level) << c.image->width << " wide, " << c.fraction;
}

TEST(PhotoPreparation, OtsuThresholdAndBinarisation) {
  Gray8bit two;
  makeImage(two, 8, 8, 40);
  std::memset(two.data + 32, 200, 32);
  EXPECT_EQ(two.otsuThreshold(), 40) << "ties go to the lowest level";
  Gray8bit flat;
  makeImage(flat, 5, 5, 77);
  EXPECT_EQ(flat.otsuThreshold(), 0);
  Gray8bit three;  // 10 at 0, 10 at 100, 80 at 250: the split falls between 100 and 250
  makeImage(three, 100, 1, 250);
  std::memset(three.data, 0, 10);
  std::memset(three.data + 10, 100, 10);
  EXPECT_EQ(three.otsuThreshold(), 100);

  const uint8_t values[] = {0, 99, 100, 101, 254, 255};
  struct Case {
    int threshold;
    uint8_t expected[6];
  };
  const Case cases[] = {
      {100, {0, 0, 0, 255, 255, 255}},
      {-1, {255, 255, 255, 255, 255, 255}},
      {255, {0, 0, 0, 0, 0, 0}},
      {0, {0, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    Gray8bit image;
    makeImage(image, 6, 1, 0);
    std::memcpy(image.data, values, 6);
    image.binarize(c.threshold);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(image.data[i], c.expected[i]) << "threshold " << c.threshold << " value " << int(values[i]);
  }
}

#ifdef QUTILS_HAVE_OPENCV
namespace {

// Between-class variance of a split after level t, in double precision.
double betweenClassVariance(const Gray8bit& image, int t) {
  double n = double(image.width) * image.height, r = 0, s = 0, total = 0;
  for (size_t i = 0; i < size_t(n); ++i) {
    total += image.data[i];
    if (image.data[i] <= t) {
      r += 1;
      s += image.data[i];
    }
  }
  if (r == 0 || r == n) return 0;
  const double u = s / r - (total - s) / (n - r);
  return r * (n - r) * u * u;
}

}  // namespace

TEST(PhotoPreparation, OtsuAgreesWithOpenCV) {
  for (unsigned seed = 0; seed < 24; ++seed) {
    Gray8bit photo;
    makePhoto(photo, 320 + 40 * int(seed % 5), 240 + 30 * int(seed % 3), seed);
    if (seed % 2) photo.flattenIllumination();
    cv::Mat mat(photo.height, photo.width, CV_8UC1, photo.data);
    cv::Mat out;
    const int theirs = int(cv::threshold(mat, out, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
    const int ours = photo.otsuThreshold();
    if (ours != theirs) {
      const double a = betweenClassVariance(photo, ours), b = betweenClassVariance(photo, theirs);
      EXPECT_NEAR(a, b, 1e-5 * std::max(a, b)) << "seed " << seed << ": " << ours << " against " << theirs;
    }
    // Their binarisation by the same threshold is ours.
    Gray8bit binary(photo);
    binary.binarize(theirs);
    ASSERT_EQ(std::memcmp(binary.data, out.data, size_t(photo.width) * photo.height), 0) << "seed " << seed;
  }
}
#else
TEST(PhotoPreparation, OtsuAgreesWithOpenCV) { GTEST_SKIP() << "built without OpenCV"; }
#endif

TEST(RegionExtents, MedianRunsAndMiddleOfOccupiedRowsAndColumns) {
  // Rows 1..5 hold the value with runs 4, 4, 9, 4, 2 (median 4); columns 1..9 with heights
  // 4, 5, 5, 5, 1, 1, 1, 1, 1 (median 1). The centre is the middle of the occupied rows and columns.
  const char* rows[] = {
      "..........",
      ".1111.....",
      ".1111.....",
      ".111111111",
      ".1111.....",
      "..11......",
  };
  Gray8bit image;
  makeImage(image, 10, 6, 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) at(image, x, y) = rows[y][x] == '1' ? 1 : 0;
  int width = -1, height = -1, cx = -1, cy = -1;
  image.regionExtents(1, width, height, cx, cy);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 1);
  EXPECT_EQ(cx, 1 + 9 / 2);
  EXPECT_EQ(cy, 1 + 5 / 2);
  image.regionExtents(7, width, height, cx, cy);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
}
