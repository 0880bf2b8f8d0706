/*
 * Checks how PixelRowReader turns the request for one row into a call on the pixel source, and how
 * the savers built on pixel buffers behave when such a call fails. FakePixelSource counts the
 * calls by kind and records the rectangles, so the tests see what was asked as well as what came
 * back.
 */
#include "qutils/image/pixelrowreader.h"

#include <gtest/gtest.h>

#include "imagetestsupport.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/jpeg.h"
#include "qutils/image/png.h"

using namespace imagetest;

TEST(PixelRowReader, ChoosesTheConversionPath) {
  struct Case {
    bool converter, carrier;
    int flags;
    int convertCalls, plainCalls, mode;
  };
  // The converting call needs both the interface and its carrier; without either one the reader
  // falls back to the plain call and no mode is recorded. Bit 0x200 alone picks mode 0 over mode
  // 3.
  const Case cases[] = {
      {true, true, 0x200, 1, 0, 0},   // colour corrections asked for
      {true, true, 0x0, 1, 0, 3},     // left out
      {true, true, 0x2FF, 1, 0, 0},   // other bits do not matter
      {false, true, 0x200, 0, 1, -1}, // carrier without the second interface
      {true, false, 0x200, 0, 1, -1}, // no carrier at all
  };
  for (const Case& c : cases) {
    FakePixelSource source(5, 3, c.converter, c.carrier);
    QUtils::PixelRowReader reader(&source, 0, 1, c.flags);
    unsigned char row[5 * 16];
    ASSERT_TRUE(reader.fetchRow(2, 303, row, 1));
    EXPECT_EQ(source.convertCalls, c.convertCalls);
    EXPECT_EQ(source.plainCalls, c.plainCalls);
    EXPECT_EQ(source.lastMode, c.mode);
    EXPECT_EQ(source.lastChannel, 0);
    EXPECT_EQ(source.lastAlpha, 1);
    ASSERT_EQ(source.rects.size(), 1u);
    // The rectangle is half-open: row 2 of a source 5 wide gives x 0 to 5 and y 2 to 3, hence
    // width 5 and height 1.
    const QUtils::ImageRect& r = source.rects[0];
    EXPECT_EQ(r.x0, 0);
    EXPECT_EQ(r.y0, 2);
    EXPECT_EQ(r.x1, 5);
    EXPECT_EQ(r.y1, 3);
    EXPECT_EQ(r.width, 5);
    EXPECT_EQ(r.height, 1);
    EXPECT_EQ(r.reserved0, 0);
    EXPECT_EQ(r.reserved1, 0);
  }
}

TEST(PixelRowReader, FloatImageIsReadThroughItsOwnPixels) {
  // The float image's interface list is empty: its rows come from getChannelPixels.
  FPImage image;
  ASSERT_TRUE(image.resize(2, 1));
  image.setPixel(1, 0, 1.0f, 0.5f, 0.25f, 1.0f);
  QUtils::PixelRowReader reader(&image, 0, -1, 0x200);
  unsigned char row[6];
  ASSERT_TRUE(reader.fetchRow(0, 200, row, 1));
  // Pixel 1 starts at byte 3. Values are cut, not rounded: 0.25 x 255 = 63.75 gives 63 and 0.5 x
  // 255 = 127.5 gives 127.
  EXPECT_EQ(row[3], 63);   // blue first
  EXPECT_EQ(row[4], 127);
  EXPECT_EQ(row[5], 255);
}

TEST(PixelRowReader, SaversStopAtAFailedFetch) {
  TempDir dir;
  struct Case {
    const char* name;
    QUtils::ErrorChain (*save)(const char*, QUtils::PixelBufferInterface*, int, int, int);
    int alpha;
  };
  const Case cases[] = {
      {"out.png", SavePNGFile_pb, -1},
      {"out_alpha.png", SavePNGFile_pb, 1},
      {"out.jpg", SaveJPGFile_pb, -1},
  };
  for (const Case& c : cases) {
    FakePixelSource source(16, 8, true);
    // Rows 0, 1 and 2 succeed and row 3 fails, which makes four requests out of a possible eight.
    source.failAtRow = 3;
    QUtils::ErrorChain result = c.save(dir.file(c.name).c_str(), &source, 0, c.alpha, 0);
    EXPECT_EQ(code(result), 7) << c.name;
    EXPECT_EQ(message(result), "error writing file") << c.name;
    EXPECT_EQ(source.rects.size(), 4u) << c.name;  // nothing asked after the failed row
  }
}
