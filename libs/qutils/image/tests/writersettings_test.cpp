/*
 * Checks the image writer settings, which are reached through static calls and therefore shared by
 * the whole process. The single test resets them, compares the start values, then sets and reads
 * back a number, a string and a camera struct. It ends with a second reset.
 */
#include "qutils/image/writersettings.h"

#include <gtest/gtest.h>

TEST(WriterSettings, StartValuesAndStores) {
  using S = QUtils::ImageWriterSettings;
  S::reset();
  EXPECT_EQ(S::exrCompression(), 0);
  EXPECT_EQ(S::exrBitsPerChannel(), 32);
  EXPECT_EQ(S::exrExtraAttributes().ptr(), nullptr);
  EXPECT_FALSE(S::exrCameraAttributes().valid);
  EXPECT_EQ(S::pngCompressionLevel(), 5);
  EXPECT_EQ(S::pngBitsPerChannel(), 8);
  EXPECT_EQ(S::jpegQuality(), 85);
  EXPECT_EQ(S::tiffBitsPerChannel(), 8);
  EXPECT_EQ(S::tiffInterleaved(), 0);
  EXPECT_EQ(S::sgiBitsPerChannel(), 8);
  EXPECT_EQ(S::tgaImageType(), 2);

  S::setExrCompression(11);  // stored as set; the saver translates
  EXPECT_EQ(S::exrCompression(), 11);
  S::setTgaImageType(10);
  EXPECT_EQ(S::tgaImageType(), 10);

  QUtils::CharString attributes("a=1");
  S::setExrExtraAttributes(attributes);
  QUtils::CharString back = S::exrExtraAttributes();
  EXPECT_STREQ(back.ptr(), "a=1");
  EXPECT_EQ(attributes.refCount(), 1);  // the store keeps its own copy
  attributes.assign("changed");
  EXPECT_STREQ(S::exrExtraAttributes().ptr(), "a=1");

  QUtils::ExrCameraAttributes camera;
  // A flag, a scalar and an array element are set, so a store that kept only part of the struct
  // would show.
  camera.valid = true;
  camera.fov = 45.0f;
  camera.transform[15] = 1.0f;
  S::setExrCameraAttributes(camera);
  QUtils::ExrCameraAttributes read = S::exrCameraAttributes();
  EXPECT_TRUE(read.valid);
  EXPECT_EQ(read.fov, 45.0f);
  EXPECT_EQ(read.transform[15], 1.0f);
  // The stored values outlive this test, so they are put back before anything else in the process
  // reads them.
  S::reset();
  EXPECT_EQ(S::exrCompression(), 0);
  EXPECT_FALSE(S::exrCameraAttributes().valid);
}
