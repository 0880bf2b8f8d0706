/*
 * Checks what the writer queries answer about file names, formats, checksums and library versions.
 * The name tests work on strings alone, while the checksum and format tests write a tiny TIFF,
 * built byte by byte, under a misleading extension. Several output buffers are preset to a known
 * word, so that a refused call can be seen to leave them alone.
 */
#include "qutils/image/writerqueries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "../../tests/imagetestsupport.h"
#include "qutils/image/loaders.h"

using imagetest::TempDir;

namespace {

// A 1 x 1 uncompressed RGB TIFF (little-endian) whose ImageDescription holds the text.
std::vector<uint8_t> tiffWithDescription(const std::string& description) {
  // The header is the byte order mark, the number 42 and the offset of the directory, which
  // follows directly at byte 8.
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  const uint16_t entries = 10;
  // The directory is a 2-byte count, 12 bytes per entry and a 4-byte link, so the data starts at 8
  // + 2 + 120 + 4 = 134. The three 16-bit depths take 6 bytes, which puts the text at 140; an
  // 11-character text with its terminator puts the pixel at 152.
  const uint32_t extra = 8 + 2 + entries * 12 + 4;  // data after the directory
  const uint32_t bitsAt = extra, textAt = extra + 6, pixelAt = textAt + uint32_t(description.size()) + 1;
  u16(entries);
  // A 16-bit value can be written as 32 bits because in little-endian order it lands in the first
  // two bytes of the field. TIFF keeps values of up to four bytes in the entry itself, so the
  // description, stored by offset, needs at least four characters.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    u32(value);
  };
  // TIFF wants the tags in ascending order, and the number of calls has to match entries, or the
  // offsets above are off.
  entry(256, 4, 1, 1);                                      // width
  entry(257, 4, 1, 1);                                      // height
  entry(258, 3, 3, bitsAt);                                 // bits per sample
  entry(259, 3, 1, 1);                                      // no compression
  entry(262, 3, 1, 2);                                      // RGB
  entry(270, 2, uint32_t(description.size()) + 1, textAt);  // description
  entry(273, 4, 1, pixelAt);                                // strip offset
  entry(277, 3, 1, 3);                                      // samples per pixel
  entry(278, 4, 1, 1);                                      // rows per strip
  entry(279, 4, 1, 3);                                      // strip bytes
  // A zero link ends the chain of directories.
  u32(0);
  u16(8), u16(8), u16(8);
  for (char c : description) out.push_back(uint8_t(c));
  out.push_back(0);
  out.insert(out.end(), {10, 20, 30});
  return out;
}

// Returns an empty text if the command cannot be started; the exit status is not looked at, so
// callers have to check the text.
std::string commandOutput(const char* command) {
  std::string text;
  if (FILE* pipe = ::popen(command, "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

}  // namespace

TEST(WriterQueries, WritableExtensions) {
  for (const char* name : {"out.JPEG", "out.Jpg", "out.jpe", "out.rgba", "out.tif", "out.qlimg", "out.psd", "x/out.png"})
    EXPECT_TRUE(IsWritableImageExtension(name)) << name;
  // The extension has to match as a whole: "jp" is too short and "pngs" too long.
  for (const char* name : {"out.dds", "out.xyz", "out.jp", "out.", "", "out.ps", "out.png/", "out.pngs"})
    EXPECT_FALSE(IsWritableImageExtension(name)) << name;
  EXPECT_FALSE(IsWritableImageExtension(nullptr));
}

TEST(WriterQueries, FindWriterFormat) {
  struct Case {
    const char* name;
    int row;
    const char* extension;
  };
  // The extension returned is the first of the row's list, not the one in the name: "out.RGB"
  // gives "sgi". Unknown names leave the preset "none" in place.
  const Case cases[] = {{"out.jpeg", 5, "jpg"}, {"out.tiff", 8, "tif"}, {"out.RGB", 4, "sgi"},
                        {"out.qlimg", 10, "qlimg"}, {"out.jp", -1, "none"}, {"out.", -1, "none"}};
  for (const Case& c : cases) {
    // Six bytes hold the longest expected name, "qlimg", and its terminator.
    char extension[6] = "none";
    EXPECT_EQ(FindWriterFormat(c.name, extension), c.row) << c.name;
    EXPECT_STREQ(extension, c.extension) << c.name;
    EXPECT_EQ(FindWriterFormat(c.name, nullptr), c.row) << c.name;
  }
}

TEST(WriterQueries, MultiChannelNamesAndExtensionLists) {
  EXPECT_TRUE(IsMultiChannelImageFile("a.qlimg", 0));
  // This value has every bit but the sign set, so it shows that extra flags do no harm to a .qlimg
  // name.
  EXPECT_TRUE(IsMultiChannelImageFile("a.QLIMG", 0x7fffffff));
  EXPECT_FALSE(IsMultiChannelImageFile("a.exr", 0));
  EXPECT_TRUE(IsMultiChannelImageFile("a.exr", 0x100));
  EXPECT_FALSE(IsMultiChannelImageFile("a.png", 0x100));
  EXPECT_FALSE(IsMultiChannelImageFile("a.qlim", 0));

  // Empty, short and oversized tables all have to end with 11 entries; only the one that starts
  // with 20 keeps a larger capacity.
  for (int before : {0, 3, 20}) {
    QUtils::Table<const char*> lists(0);  // no grow step: capacity is what was asked
    lists.setCount(before);
    GetWriterExtensionLists(lists);
    ASSERT_EQ(lists.count, 11) << before;
    EXPECT_EQ(lists.capacity, before < 11 ? 11 : before);
    EXPECT_STREQ(lists[4], "sgi;rgb;rgba");
    EXPECT_STREQ(lists[10], "qlimg");
  }
}

TEST(WriterQueries, BuildImageFileName) {
  char out[32] = "keep";
  EXPECT_EQ(BuildImageFileName("shot.exr", true, 12, 4, out, 0).getErrorCode(), 1);
  EXPECT_STREQ(out, "keep");
  EXPECT_FALSE(BuildImageFileName("shot.exr", true, 12, 4, out, sizeof out).isError());
  EXPECT_STREQ(out, "shot.0012.exr");
  EXPECT_FALSE(BuildImageFileName("shot.exr", false, 12, 4, out, sizeof out).isError());
  EXPECT_STREQ(out, "shot.exr");
  // One character short: refused rather than cut.
  EXPECT_EQ(BuildImageFileName("shot.exr", true, 12, 4, out, 13).getErrorCode(), 1);
  EXPECT_STREQ(out, "shot.exr");
  // "shot.0012.exr" has 13 characters, so 14 bytes is the smallest size that works.
  EXPECT_FALSE(BuildImageFileName("shot.exr", true, 12, 4, out, 14).isError());
}

TEST(WriterQueries, ChecksumOfATiffNamedAsOpenExr) {
  const int tiffRow = FindLoaderByFormatId(IMAGE_FORMAT_TIFF);
  ASSERT_GE(tiffRow, 0);
  if (!kImageLoaders[tiffRow].checksum) GTEST_SKIP() << "the TIFF codec offers no checksum yet";
  TempDir dir;
  std::string name = dir.file("shot.exr");
  // The name says OpenEXR but the content is TIFF, so the checksum can only come from detection by
  // content. Of the two marks in the text, the second one is expected to count.
  imagetest::writeFile(name, tiffWithDescription("render SHA-1=abc then SHA-1=0123456789"));
  // A SHA-1 in hexadecimal has 40 digits, plus the terminator.
  char checksum[41] = {};
  EXPECT_EQ(GetImageChecksum(name.c_str(), checksum, sizeof checksum), 1);
  EXPECT_STREQ(checksum, "0123456789");
  EXPECT_EQ(GetImageChecksum(dir.file("missing.tif").c_str(), checksum, sizeof checksum), 0);
  EXPECT_EQ(GetImageFormatId(name.c_str()), IMAGE_FORMAT_TIFF);
}

TEST(WriterQueries, FormatIdAndMissingFiles) {
  TempDir dir;
  std::string tiff = dir.file("picture.bin");
  imagetest::writeFile(tiff, tiffWithDescription("no checksum"));
  EXPECT_EQ(GetImageFormatId(tiff.c_str()), IMAGE_FORMAT_TIFF);
  EXPECT_EQ(GetImageFormatId(dir.file("none.png").c_str()), -1);
  char checksum[41] = "keep";
  EXPECT_EQ(GetImageChecksum(tiff.c_str(), checksum, sizeof checksum), 0);
  EXPECT_EQ(GetImageChecksum(nullptr, checksum, sizeof checksum), 0);
  EXPECT_EQ(GetImageChecksum(tiff.c_str(), nullptr, 41), 0);
  EXPECT_STREQ(checksum, "keep");
}

TEST(WriterQueries, LibraryVersions) {
  QUtils::Table<LibraryVersion> list;
  // Starting with two entries shows that the call replaces the old content: the count must be 4 in
  // the end, not 6.
  list.setCount(2);
  GetImageLibraryVersions(list);
  // pkg-config prints one version per line in the order of its arguments, so libpng is read first.
  // An empty tiff means that at least one of the two was not reported.
  std::istringstream reported(commandOutput("pkg-config --modversion libpng libtiff-4"));
  std::string png, tiff;
  reported >> png >> tiff;
  ASSERT_FALSE(tiff.empty()) << "pkg-config reports no versions";
  ASSERT_EQ(list.count, 4);
  const char* expected[4][2] = {{"libjpeg", "6b"}, {"libpng", png.c_str()}, {"libtiff", tiff.c_str()},
                                {"OpenEXR", "EXR_VERSION 2"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(list[i].first.ptr(), expected[i][0]);
    EXPECT_STREQ(list[i].second.ptr(), expected[i][1]);
  }
}
