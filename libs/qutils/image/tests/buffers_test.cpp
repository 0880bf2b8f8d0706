/*
 * Checks the 8-bit grey and colour buffers and the float image against exact bytes and floats. The
 * 8-bit tests cover averaging, clamping, deep copies and repeated allocation; the float tests
 * cover the unallocated state, refused sizes, channel lookup and conversion to the numbered pixel
 * formats. Each test builds its own buffers, setting a size and allocating before it touches
 * pixels, so none depends on another's state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qutils/image/color8bit.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"

TEST(ImageBuffers, GreyAndColourStores) {
  struct GreyCase {
    unsigned packed;
    uint8_t value;
  };
  // Grey is the mean of the three low bytes, and the top byte is ignored: 0x010203 gives (1 + 2 +
  // 3) / 3 = 2, 0x80FF0000 gives 255 / 3 = 85.
  const GreyCase packedCases[] = {{0xFFFFFF, 255}, {0x010203, 2}, {0xFF000000, 0}, {0x80FF0000, 85}};
  Gray8bit grey;
  grey.setSize(3, 2);
  ASSERT_TRUE(grey.allocate());
  for (const GreyCase& c : packedCases) {
    grey.setPixelRGB(2, 1, c.packed);
    EXPECT_EQ(grey.data[5], c.value) << std::hex << c.packed;
  }
  struct FloatCase {
    float r, g, b;
    uint8_t value;
  };
  // The mean is clamped, not each component: 2, 0, 0 averages to 0.667 and gives 170, where
  // clamping first would give 85. 0.5 gives 127.5, cut to 127, and NaN becomes 0.
  const FloatCase floatCases[] = {
      {1, 1, 1, 255}, {2, 0, 0, 170}, {-1, -1, -1, 0}, {0.5f, 0.5f, 0.5f, 127}, {9, 9, 9, 255}, {NAN, 0, 0, 0},
  };
  for (const FloatCase& c : floatCases) {
    grey.setPixelFloat(1, 0, c.r, c.g, c.b, 1);
    EXPECT_EQ(grey.data[1], c.value) << c.r << "," << c.g << "," << c.b;
  }

  Color8Bit colour;
  colour.setSize(2, 2);
  ASSERT_TRUE(colour.allocate());
  colour.setPixelFloat(1, 1, 1.0f, 0.5f, 0.0f, 1.0f);
  // Pixel (1, 1) of a two-wide image starts at byte (1 x 2 + 1) x 3 = 9, red first.
  EXPECT_EQ(colour.data[9], 255);
  EXPECT_EQ(colour.data[10], 127);
  EXPECT_EQ(colour.data[11], 0);
  colour.setPixelFloat(0, 0, 1.5f, -1.0f, NAN, 1.0f);  // clamped like the grey sink
  EXPECT_EQ(colour.data[0], 255);
  EXPECT_EQ(colour.data[1], 0);
  EXPECT_EQ(colour.data[2], 0);
  colour.setPixelRGB(1, 0, 0xAA112233);
  EXPECT_EQ(colour.data[3], 0x11);
  EXPECT_EQ(colour.data[4], 0x22);
  EXPECT_EQ(colour.data[5], 0x33);
  colour.clear();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(colour.data[i], 0);
}

TEST(ImageBuffers, GreyCopiesAreIndependentAndReallocationDoesNotLeak) {
  Gray8bit grey;
  grey.setSize(4, 4);
  ASSERT_TRUE(grey.allocate());
  std::memset(grey.data, 7, 16);
  // The copy must have its own array: a shared one would show the 1 written below in grey as well.
  Gray8bit copy(grey);
  ASSERT_NE(copy.data, grey.data);
  copy.data[3] = 1;
  EXPECT_EQ(grey.data[3], 7);
  copy.replaceValue(1, 255);
  EXPECT_EQ(copy.data[3], 255);
  copy.replaceValue(1, 9);  // no 1 left: nothing changes
  EXPECT_EQ(copy.data[3], 255);
  EXPECT_EQ(copy.data[0], 7);
  // A second loader sets the size and allocates again; the sanitizer build sees any leak.
  grey.setSize(8, 8);
  ASSERT_TRUE(grey.allocate());
  // A negative side is refused and the earlier array freed.
  grey.setSize(-1, 5);
  EXPECT_FALSE(grey.allocate());
  EXPECT_EQ(grey.data, nullptr);
  Color8Bit colour;
  colour.setSize(2, 2);
  ASSERT_TRUE(colour.allocate());
  colour.setSize(-1, 5);
  EXPECT_FALSE(colour.allocate());
  EXPECT_EQ(colour.data, nullptr);
}

TEST(FloatImage, PixelsAndChannels) {
  FPImage image;
  EXPECT_EQ(image.getWidth(), -1);
  EXPECT_EQ(image.getHeight(), -1);
  EXPECT_FALSE(image.hasPixels());
  ASSERT_TRUE(image.resize(3, 2));
  image.setPixelRGB(0, 0, 0x80FF0000u);
  const float* p = image.getPixel(0, 0);
  EXPECT_EQ(p[0], 255 * (1.0f / 255.0f));
  EXPECT_EQ(p[1], 0.0f);
  EXPECT_EQ(p[3], 128 * (1.0f / 255.0f));
  // addPixel sums into each component, so green goes from 0 to 1.
  image.addPixel(0, 0, 1, 1, 1, 1);
  EXPECT_EQ(image.getPixel(0, 0)[1], 1.0f);
  EXPECT_TRUE(image.contains(2, 1));
  EXPECT_FALSE(image.contains(3, 0));
  EXPECT_FALSE(image.contains(0, -1));

  EXPECT_EQ(image.getChannelCount(), 2);
  ChannelInfo info{};
  ASSERT_EQ(image.getChannelInfo(0, info), 1);
  EXPECT_STREQ(info.name, "color");
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.id, 1);
  ASSERT_EQ(image.getChannelInfo(1, info), 1);
  EXPECT_STREQ(info.name, "alpha");
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.id, 2);
  EXPECT_EQ(image.getChannelInfo(2, info), 0);
  EXPECT_EQ(image.findChannel(1), 0);
  EXPECT_EQ(image.findChannel(2), 1);
  EXPECT_EQ(image.findChannel(126), -1);
  EXPECT_EQ(image.getPlugin(), static_cast<PluginBase*>(&image));
  // This is the id PixelRowReader asks for, so reading rows of an FPImage takes its
  // getChannelPixels path.
  EXPECT_EQ(image.getPlugin()->getInterface(2010111001), nullptr);
  EXPECT_EQ(image.getInterfaceID(), 2005120901);

  FPImage copy(image);
  copy.setPixel(1, 1, 5, 5, 5, 5);
  EXPECT_EQ(image.getPixel(1, 1)[0], 0.0f);
  image.release();
  EXPECT_EQ(image.getWidth(), -1);
  EXPECT_FALSE(image.hasPixels());
}

TEST(FloatImage, RefusedAllocationLeavesNoRows) {
  FPImage image;
  ASSERT_TRUE(image.resize(4, 3));
  image.setPixel(3, 2, 1, 2, 3, 4);
  // Rows are one block: a size whose byte count does not fit is refused, not wrapped around.
  const struct {
    int width, height;
  } refused[] = {{0x7fffffff, 0x7fffffff}, {0x40000000, 0x40000000}, {-1, 5}};
  // A pixel takes 16 bytes, so 0x40000000 squared needs 2^60 x 16 = 2^64 bytes, which wraps to 0
  // in 64 bits; a plain product would look like a tiny request.
  for (const auto& c : refused) {
    image.setSize(c.width, c.height);
    EXPECT_FALSE(image.allocate()) << c.width << " x " << c.height;
    EXPECT_FALSE(image.hasPixels());
  }
  EXPECT_FALSE(image.resize(0x7fffffff, 0x7fffffff));
  EXPECT_FALSE(image.hasPixels());

  ASSERT_TRUE(image.resize(5, 0));  // no rows, but allocated
  EXPECT_TRUE(image.hasPixels());
  ASSERT_TRUE(image.resize(2, 3));
  image.setPixel(1, 2, 9, 8, 7, 6);
  EXPECT_EQ(image.getPixel(1, 2)[3], 6.0f);
  // Pixels not set since the resize read as zero, so nothing of the earlier images shows through.
  EXPECT_EQ(image.getPixel(0, 2)[0], 0.0f);
  EXPECT_EQ(image.getPixel(1, 1)[0], 0.0f);
}

TEST(FloatImage, ChannelPixelFormats) {
  FPImage image;
  ASSERT_TRUE(image.resize(2, 1));
  image.setPixel(0, 0, 0.2f, 0.4f, 0.9f, 2.0f);
  image.setPixel(1, 0, 1.5f, -0.5f, 0.5f, 0.25f);
  QUtils::ImageRect first;
  first.set(0, 0, 1, 1);
  struct Case {
    const char* what;
    int channel, format, order;
    std::vector<uint8_t> bytes;
  };
  auto floats = [](std::initializer_list<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  // Integer formats clamp, scale and cut: 0.9 x 255 = 229.5 gives 229, and 0.9 x 65535 gives 58981
  // = 0xE665, stored low byte first. The grey byte is the mean 0.5 as 127. Order 1 swaps red and
  // blue and leaves alpha last.
  const Case cases[] = {
      {"grey byte of the mean", 0, 100, 0, {127}},
      {"rgb reversed", 0, 200, 1, {229, 102, 51}},
      {"rgb in order", 0, 200, 0, {51, 102, 229}},
      {"alpha clamped", 1, 300, 0, {255, 255, 255, 255}},
      {"16-bit", 0, 201, 0, {0x33, 0x33, 0x66, 0x66, 0x65, 0xE6}},
      {"32-bit grey of alpha", 1, 102, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"float rgba unclamped", 0, 303, 0, floats({0.2f, 0.4f, 0.9f, 2.0f})},
      {"float rgba reversed", 0, 303, 1, floats({0.9f, 0.4f, 0.2f, 2.0f})},
      {"alpha in three floats", 1, 203, 0, floats({2.0f, 2.0f, 2.0f})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.bytes.size() + 4, 0xEE);
    ASSERT_EQ(image.getChannelPixels(c.channel, -1, first, c.format, int(out.size()), out.data(), c.order, 0,
                                     nullptr),
              1)
        << c.what;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(c.bytes.size())), c.bytes) << c.what;
    EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.what;  // nothing written past the pixel
  }
  // The second pixel, integer formats clamp each component.
  QUtils::ImageRect second;
  second.set(1, 0, 2, 1);
  uint8_t rgba[4];
  ASSERT_EQ(image.getChannelPixels(0, -1, second, 300, 4, rgba, 0, 0, nullptr), 1);
  // 1.5 clamps to 255 and -0.5 to 0; 0.25 x 255 = 63.75 is cut to 63.
  EXPECT_EQ(rgba[0], 255);
  EXPECT_EQ(rgba[1], 0);
  EXPECT_EQ(rgba[2], 127);
  EXPECT_EQ(rgba[3], 63);

  uint8_t buffer[64];
  // Three refusals follow, each answering 0: a channel beyond the two, a format without a
  // conversion, which also prints a line, and a rectangle whose right end is 3 in a two-wide
  // image.
  EXPECT_EQ(image.getChannelPixels(2, -1, first, 200, 64, buffer, 0, 0, nullptr), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(image.getChannelPixels(0, -1, first, 202, 64, buffer, 0, 0, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "FPImage::getChannelPixels(): Not implemented\n");
  QUtils::ImageRect outside;
  outside.set(1, 0, 3, 1);
  EXPECT_EQ(image.getChannelPixels(0, -1, outside, 200, 64, buffer, 0, 0, nullptr), 0);
}
