// The engine's images: colour transform, preview conversion, pixel operations, borrowed storage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "denoise/denoisefilter.h"
#include "denoise/denoiseimage.h"
#include "denoisetestsupport.h"

using denoisetest::makeImage;

TEST(DenoiseImage, TransformAndItsInverse) {
  EXPECT_EQ(toFilterValue(0.0f), 0.0f);
  struct Case {
    float x;
  };
  // Zero is checked exactly above; the other inputs go there and back within a tolerance that is
  // absolute near 0 and relative for bright values, about 0.002 at 100.
  for (float x : {0.0f, 1e-5f, 0.001f, 0.05f, 0.5f, 1.0f, 2.5f, 10.0f, 37.0f, 100.0f}) {
    float in[3] = {toFilterValue(x), toFilterValue(x), toFilterValue(x)}, out[3];
    remapColor(out, in);
    EXPECT_NEAR(out[0], x, 1e-5f + 2e-5f * x) << x;
    // Exact on purpose: the one-value inverse and the three-channel one must agree bit for bit.
    EXPECT_EQ(fromFilterValue(in[0]), out[0]) << x;
  }
  // Filter values below 0 have no colour to return to, so the inverse gives 0 however far below
  // they lie.
  float negative[3] = {-1.0f, -0.01f, -100.0f}, out[3];
  remapColor(out, negative);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(DenoiseImage, PreviewPixels) {
  struct Case {
    float value;
    uint32_t byte;
  } cases[] = {{1.0f, 255}, {0.0031308f, 10}, {0.0f, 0}, {-3.0f, 0}, {50.0f, 255},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  std::vector<std::atomic<uint32_t>> words(4 * 3);
  PreviewTarget target;
  target.buffer = words.data();
  target.width = 4;
  target.height = 3;
  for (const Case& c : cases) {
    const float rgb[3] = {c.value, 0.0f, c.value};
    writePreviewPixel(&target, 3, 2, rgb);
    // Word 11 is row 2 * width 4 + column 3. The first channel sits at bit 16 and the third at bit
    // 0; the zero between them must leave the middle byte clear.
    EXPECT_EQ(words[11].load(), (c.byte << 16) | c.byte) << c.value;
  }
  // Outside the target nothing is drawn.
  for (auto& w : words) w = 0;
  const float white[3] = {1, 1, 1};
  // Column 4 would land on word 4, the start of the next row, and row 3 on word 12, past the end,
  // so both coordinates need their own bound.
  writePreviewPixel(&target, 4, 0, white);
  writePreviewPixel(&target, 0, 3, white);
  for (auto& w : words) EXPECT_EQ(w.load(), 0u);
}

TEST(DenoiseImage, LargeImageFillsTopLeftOfSmallerPreview) {
  // White covers exactly the preview's 1280 x 720, so scaling or centring the image would bring
  // black into the words checked.
  auto image = makeImage(1920, 1080, [](int x, int y, int) { return x < 1280 && y < 720 ? 1.0f : 0.0f; });
  std::vector<std::atomic<uint32_t>> words(1280 * 720);
  PreviewTarget target{words.data(), 1280, 720, nullptr};
  image->writePreview(target);
  for (size_t i = 0; i < words.size(); i += 997) ASSERT_EQ(words[i].load(), 0xffffffu) << i;
  EXPECT_EQ(words.back().load(), 0xffffffu);
}

TEST(DenoiseImage, PixelOperations) {
  auto colour = makeImage(3, 1, [](int x, int, int c) { return float(x + 1) * (c == 0 ? 3.0f : 1.5f); });
  auto part = makeImage(3, 1, [](int x, int, int c) { return x == 2 ? -1.0f : float(c); });

  DenoiseImage a;
  ASSERT_TRUE(a.copyFrom(*colour));
  a.subtractPositive(*part);  // negatives count as 0
  EXPECT_FLOAT_EQ(a.rowPtr(0)[0], 3.0f);
  // Only the subtracted part is clamped; the difference itself may go negative.
  EXPECT_FLOAT_EQ(a.rowPtr(0)[2], 1.5f - 2.0f);
  EXPECT_FLOAT_EQ(a.rowPtr(0)[6], 9.0f);

  DenoiseImage share;
  share.copyFrom(*colour);
  share.shareOf(a);  // mean(a) / mean(colour) clamped to [0, 1]
  // Pixel 0 has mean 1 in a and 2 in colour, which gives 0.5.
  EXPECT_FLOAT_EQ(share.rowPtr(0)[0], (3.0f + 0.5f - 0.5f) / 3.0f / 2.0f);
  EXPECT_FLOAT_EQ(share.rowPtr(0)[6], 1.0f);
  auto dark = makeImage(1, 1, [](int, int, int) { return 0.0f; });
  // The image called on is the divisor: a mean of 0 gives a share of 0, not infinity or the upper
  // clamp.
  dark->shareOf(*colour);
  EXPECT_EQ(dark->rowPtr(0)[0], 0.0f);

  auto guide = makeImage(3, 1, [](int x, int, int c) { return x == 0 && c == 1 ? 1e-7f : 2.0f; });
  DenoiseImage divided;
  divided.copyFrom(*colour);
  divided.divideByGuide(*guide);
  EXPECT_FLOAT_EQ(divided.rowPtr(0)[0], 1.5f);
  EXPECT_FLOAT_EQ(divided.rowPtr(0)[1], 1.5f);  // guide at 1e-7: unchanged

  auto black = makeImage(2, 2, [](int x, int y, int) { return x == 1 && y == 1 ? 3e-7f : 0.0f; });
  EXPECT_TRUE(black->isBlack());  // 9e-7 per pixel
  // Raises the same pixel's sum to 1.1e-6, though each channel is still below 9e-7.
  black->rowPtr(1)[4] = 5e-7f;
  EXPECT_FALSE(black->isBlack());

  DenoiseImage empty;
  EXPECT_EQ(empty.rowPtr(0), nullptr);
}

TEST(DenoiseImage, ReleasedWrapperLeavesTheRegionsPixels) {
  auto region = denoisetest::makeRegion(5, 4, {{2, 126, "RGB color"}});
  denoisetest::at(*region, 0, 4, 3, 2) = 7.0f;
  {
    auto image = std::make_unique<DenoiseImage>();
    image->wrapChannel(region.get(), 0);
    EXPECT_EQ(image->id, 126);
    // Float 14 is 3 * 4 + 2, the value set through the region.
    EXPECT_EQ(image->rowPtr(3)[14], 7.0f);
    image->release();
  }
  EXPECT_EQ(denoisetest::at(*region, 0, 4, 3, 2), 7.0f);
}
