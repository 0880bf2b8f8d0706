/*
 * Pins the writer table's order and texts, then the lookup from file name to row index, then real
 * saves whose output is identified by the loaders' type detection; the row numbers expected by the
 * lookup are positions in that table.
 */
#include "qutils/image/savers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imagetestsupport.h"
#include "qutils/image/loaders.h"

using namespace imagetest;

TEST(ImageSavers, WriterTableRows) {
  const char* lists[] = {"png", "bmp", "tga", "hdr", "sgi;rgb;rgba", "jpg;jpeg", "exr", "pic", "tif;tiff", "psd",
                         "qlimg"};
  // The loop runs to the table's own count, so a row added there needs its entry in lists at the
  // same position.
  for (int row = 0; row < kImageWriterFormatCount; ++row)
    EXPECT_STREQ(kImageWriterFormats[row].extensions, lists[row]);
  EXPECT_STREQ(kImageWriterFormats[5].description, "JPEG image file (*.jpg *.jpeg)");
  EXPECT_STREQ(kImageWriterFormats[10].description, "Quilon image file (*.qlimg)");
}

TEST(ImageSavers, ExtensionSelectsTheRow) {
  // Case is ignored, a bare "png" counts as an extension, and the last dot decides: "x.png.jpg"
  // gives 5. "jpe" finds the JPEG row though the table lists only jpg and jpeg, while "j" and "jp"
  // give -1.
  const std::pair<const char*, int> cases[] = {
      {"a.png", 0},     {"a.PNG", 0},   {"out.JPEG", 5}, {"x.jpg", 5},   {"x.jpe", 5},    {"s.rgba", 4},
      {"s.RGB", 4},     {"t.tiff", 8},  {"q.qlimg", 10}, {"png", 0},     {"x.j", -1},     {"x.", -1},
      {"x.jp", -1},     {"x.xyz", -1},  {"x.pngx", -1},  {"dir.png/f", -1}, {"x.png.jpg", 5},
  };
  for (auto [name, row] : cases) EXPECT_EQ(FindImageWriterFormat(name), row) << name;
}

TEST(ImageSavers, SaveByteImageFileByExtension) {
  TempDir dir;
  IMGINFO info{};
  info.width = 4;
  info.height = 3;
  info.bits = 32;
  info.channels = 4;
  std::vector<uint32_t> pixels(12);
  // Opaque pixels: bits 16 to 23 climb from 0 to 220 while the low byte falls from 255 to 35, so
  // neither leaves its byte.
  for (int i = 0; i < 12; ++i) pixels[i] = 0xFF000000u | uint32_t(i * 20) << 16 | uint32_t(255 - i * 20);
  struct Case {
    const char* name;
    int code;
    int formatId;  // what the written file sniffs as
  };
  // hdr, psd and qlimg have table rows, yet this 32-bit save answers 5, just as for an unknown
  // extension.
  const Case cases[] = {
      {"a.PNG", 0, IMAGE_FORMAT_PNG},  {"b.JPEG", 0, IMAGE_FORMAT_JPEG}, {"c.jpe", 0, IMAGE_FORMAT_JPEG},
      {"d.hdr", 5, -1},                {"e.psd", 5, -1},                 {"f.qlimg", 5, -1},
      {"g.xyz", 5, -1},                {"h.j", 5, -1},                   {"i.", 5, -1},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    EXPECT_EQ(code(SaveByteImageFile(path.c_str(), &info, pixels.data())), c.code) << c.name;
    if (c.formatId < 0) {
      // A refused save must not leave even an empty file.
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
      continue;
    }
    int row = detectImageTypeInternal(nullptr, path.c_str());
    // Stops the test before a negative row could index kImageLoaders.
    ASSERT_GE(row, 0) << c.name;
    EXPECT_EQ(kImageLoaders[row].formatId, c.formatId) << c.name;
  }
}
