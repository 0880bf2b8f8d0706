/*
 * Saves one small float image through SaveFloatImageFile as PNG, Radiance and OpenEXR, then reads
 * the results back from a temporary folder. The PNG and Radiance files return through
 * LoadImageFileSimple into a RecordingBuffer. The OpenEXR file is opened with the OpenEXR library
 * itself, so that compression, channels and half values can be checked directly.
 */
#include "qutils/image/floatimagesaving.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "../../tests/imagetestsupport.h"
#include "qutils/image/loaders.h"

#include <ImfRgbaFile.h>

using imagetest::RecordingBuffer;
using imagetest::TempDir;

namespace {

// Two pixels, R, G, B, A each; out-of-range samples clamp in 8-bit files.
const float kPixels[] = {1.0f, 0.5f, 0.0f, 0.25f, -1.0f, 2.0f, 0.2f, 1.0f};

IMGINFO twoByOne() {
  IMGINFO info{};
  info.width = 2;
  info.height = 1;
  info.bits = 128;
  info.channels = 4;
  info.bytesPerPixel = 16;
  return info;
}

}  // namespace

TEST(SaveFloatImageFile, EightBitFormatsReadRGBA) {
  TempDir dir;
  IMGINFO info = twoByOne();
  std::string name = dir.file("image.PNG");
  ASSERT_FALSE(SaveFloatImageFile(name.c_str(), &info, kPixels).isError());
  RecordingBuffer loaded;
  ASSERT_FALSE(LoadImageFileSimple(name.c_str(), &loaded, nullptr).isError());
  ASSERT_EQ(loaded.packed.size(), 2u);
  // Alpha is in the high byte, then red, green and blue. Scaling truncates: 0.25 * 255 = 63.75
  // gives 0x3F, and 0.5 * 255 = 127.5 gives 0x7F.
  EXPECT_EQ(loaded.packed[0], 0x3FFF7F00u);
  EXPECT_EQ(loaded.packed[1], 0xFF00FF33u);
  EXPECT_EQ(SaveFloatImageFile(dir.file("image.xyz").c_str(), &info, kPixels).getErrorCode(), 5);
  EXPECT_EQ(SaveFloatImageFile(dir.file("image.png").c_str(), nullptr, kPixels).getErrorCode(), 6);
}

TEST(SaveFloatImageFile, RadianceReadsRGB) {
  TempDir dir;
  IMGINFO info = twoByOne();
  std::string name = dir.file("image.Hdr");
  ASSERT_FALSE(SaveFloatImageFile(name.c_str(), &info, kPixels).isError());
  RecordingBuffer loaded;
  ASSERT_FALSE(LoadImageFileSimple(name.c_str(), &loaded, nullptr).isError());
  ASSERT_EQ(loaded.floats.size(), 8u);
  // Radiance files carry no alpha, so the 0.25 of the first pixel comes back as 1. The tolerance
  // allows for the shared-exponent encoding.
  const float expected[] = {1.0f, 0.5f, 0.0f, 1.0f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(loaded.floats[i], expected[i], 0.01f) << i;
}

TEST(SaveFloatImageFile, OpenEXRKeepsRGBAAsHalves) {
  TempDir dir;
  IMGINFO info = twoByOne();
  std::string name = dir.file("image.Exr");
  ASSERT_FALSE(SaveFloatImageFile(name.c_str(), &info, kPixels).isError());
  Imf::RgbaInputFile file(name.c_str());
  EXPECT_EQ(file.compression(), Imf::ZIP_COMPRESSION);
  EXPECT_EQ(file.channels(), Imf::WRITE_RGBA);
  EXPECT_EQ(file.pixelAspectRatio(), 1.0f);
  Imf::Rgba pixels[2];
  // Strides are counted in pixels: 1 between columns and 2, the width, between rows.
  file.setFrameBuffer(pixels, 1, 2);
  file.readPixels(0, 0);
  for (int i = 0; i < 2; ++i) {
    const float* p = kPixels + 4 * i;
    EXPECT_EQ(float(pixels[i].r), p[0]) << i;
    EXPECT_EQ(float(pixels[i].g), p[1]) << i;
    // 0.2 has no exact half value, so the expected sample is rounded through half first; the other
    // samples are exact.
    EXPECT_EQ(float(pixels[i].b), half(p[2])) << i;
    EXPECT_EQ(float(pixels[i].a), p[3]) << i;
  }
  // A folder that does not exist: the write fails with code 7 and leaves nothing.
  EXPECT_EQ(SaveFloatImageFile(dir.file("none/image.exr").c_str(), &info, kPixels).getErrorCode(), 7);
}
