// The Targa, BMP, SGI and PIC rows of the loader and writer tables: saving packed pixels by
// extension and loading them back by extension and by content.
#include <gtest/gtest.h>

#include "codecfakes.h"
#include "qutils/image/loaders.h"
#include "qutils/image/savers.h"

using namespace codectest;

namespace {

TEST(CodecTables, SavedByExtensionLoadBackByExtensionAndContent) {
  ScratchDir dir;
  const int w = 9, h = 4;
  std::vector<uint32_t> pixels = testPattern(w, h, true);
  std::vector<unsigned> opaque(pixels.begin(), pixels.end());
  for (unsigned &p : opaque) p |= 0xFF000000u;
  IMGINFO info{};
  info.width = w;
  info.height = h;
  info.bits = 32;
  info.bytesPerPixel = 4;
  struct Case {
    const char *name;
    bool keepsAlpha;
    int bits, channels;
  } cases[] = {
      {"out.tga", true, 32, 4}, {"out.TGA", true, 32, 4}, {"out.bmp", false, 24, 3},  {"out.sgi", true, 32, 4},
      {"out.rgb", true, 32, 4}, {"out.rgba", true, 32, 4}, {"out.pic", true, 32, 4},
  };
  for (const Case &c : cases) {
    std::string name = dir.file(c.name);
    ASSERT_EQ(SaveByteImageFile(name.c_str(), &info, pixels.data()).getErrorCode(), 0) << c.name;
    std::vector<unsigned> expected = c.keepsAlpha ? std::vector<unsigned>(pixels.begin(), pixels.end()) : opaque;
    RecordingImage image;
    IMGINFO loaded{};
    ASSERT_EQ(LoadImageFileSimple(name.c_str(), &image, &loaded).getErrorCode(), 0) << c.name;
    EXPECT_EQ(image.pixels, expected) << c.name;
    EXPECT_EQ(loaded.bits, c.bits) << c.name;
    IMGINFO header{};
    ASSERT_EQ(LoadImageHeader(name.c_str(), &header).getErrorCode(), 0) << c.name;
    EXPECT_EQ(header.width, w) << c.name;
    EXPECT_EQ(header.channels, c.channels) << c.name;

    // Under a name no row takes, the file is found by its first bytes.
    std::string unnamed = dir.file(std::string(c.name) + ".data");
    std::filesystem::copy_file(name, unnamed, std::filesystem::copy_options::overwrite_existing);
    RecordingImage sniffed;
    ASSERT_EQ(LoadImageFileSimple(unnamed.c_str(), &sniffed, nullptr).getErrorCode(), 0) << c.name;
    EXPECT_EQ(sniffed.pixels, expected) << c.name;
  }
}

}  // namespace
