// The Targa, BMP, SGI and PIC rows of the loader and writer tables: saving packed pixels by
// extension and loading them back by extension and by content; headers of these codecs and of
// DDS that promise pixels without pixel data.
#include <gtest/gtest.h>

#include "codecfakes.h"
#include "qutils/image/dds.h"
#include "qutils/image/loaders.h"
#include "qutils/image/pic.h"
#include "qutils/image/savers.h"
#include "qutils/image/sgi.h"
#include "qutils/image/tga.h"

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

// Each header promises a 20000 x 20000 image whose pixels take no bytes, so the file-size
// check passes it; the loader must refuse it before asking for the image.
TEST(CodecTables, HeadersWithoutPixelDataAreFormatErrorsBeforeAllocating) {
  ScratchDir dir;
  auto tga = [](int type, int depth) {
    Bytes b(18, 0);
    b[2] = (unsigned char)type;
    b[12] = b[14] = 0x20;  // 20000 = 0x4E20
    b[13] = b[15] = 0x4E;
    b[16] = (unsigned char)depth;
    return b;
  };
  Bytes sgi(512, 0);
  sgi[0] = 0x01, sgi[1] = 0xDA, sgi[3] = 1, sgi[5] = 3;  // magic 474, 1 byte per sample
  sgi[6] = sgi[8] = 0x4E, sgi[7] = sgi[9] = 0x20;        // z size 0
  Bytes pic(104, 0);
  const unsigned char picHead[] = {0x53, 0x80, 0xF6, 0x34};
  std::copy(picHead, picHead + 4, pic.begin());
  const unsigned char pict[] = {'P', 'I', 'C', 'T', 0x4E, 0x20, 0x4E, 0x20};
  std::copy(pict, pict + 8, pic.begin() + 88);
  pic.insert(pic.end(), {0, 8, 0, 0});  // one packet, no channel
  auto dds = [](uint32_t width, uint32_t height) {
    Bytes b(128 + 64, 0);
    const unsigned char magic[] = {'D', 'D', 'S', ' ', 124};
    std::copy(magic, magic + 5, b.begin());
    for (int i = 0; i < 4; i++) {
      b[12 + i] = (unsigned char)(height >> (8 * i));
      b[16 + i] = (unsigned char)(width >> (8 * i));
    }
    b[76] = 32;
    b[80] = 4;  // four-character code
    const unsigned char dxt1[] = {'D', 'X', 'T', '1'};
    std::copy(dxt1, dxt1 + 4, b.begin() + 84);
    return b;
  };
  using Loader = QUtils::ErrorChain (*)(const char *, ImgBuffer *, IMGINFO *);
  using HeaderLoader = QUtils::ErrorChain (*)(const char *, IMGINFO *);
  struct Case {
    const char *name;
    Bytes bytes;
    Loader load;
    HeaderLoader header;
  } cases[] = {
      {"Targa depth 0", tga(2, 0), LoadTGAFile, LoadTGAHeader},
      {"Targa grey depth 4", tga(3, 4), LoadTGAFile, LoadTGAHeader},
      {"Targa run-length depth 7", tga(10, 7), LoadTGAFile, LoadTGAHeader},
      {"SGI 0 channels", sgi, LoadSGIFile, LoadSGIHeader},
      {"PIC packet mask 0", pic, LoadPICFile, LoadPICHeader},
      {"DDS width 0", dds(0, 20000), LoadDDSFile, LoadDDSHeader},
      {"DDS height 0", dds(20000, 0), LoadDDSFile, LoadDDSHeader},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = dir.file("crafted");
    writeFile(name, c.bytes);
    RecordingImage image;
    EXPECT_EQ(c.load(name.c_str(), &image, nullptr).getErrorCode(), 3);
    EXPECT_EQ(image.allocateCalls, 0);
    IMGINFO info{};
    EXPECT_EQ(c.header(name.c_str(), &info).getErrorCode(), 3);
  }
}

}  // namespace
