/*
 * Pins down how an image file finds its loader. A name is first matched against the patterns of
 * kImageLoaders; when no row matches, or the matched row's loader refuses the file, the leading
 * bytes decide instead. The tests cover the two lookups separately and then together through
 * LoadImageFileSimple, LoadImageFile and LoadImageHeader, where the error code and the chain text
 * show which stage gave up. Sample files are built in memory by small helpers and written to a
 * temporary folder, because the functions under test take paths. Row numbers are written out, so
 * reordering the table means changing the expectations here.
 */
#include "qutils/image/loaders.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imagetestsupport.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/jpeg.h"

using namespace imagetest;

namespace {

// Scans from row 0 and stops at the first hit, so when two patterns match the same name the lower
// row wins. Gives -1 when no pattern matches.
int firstMatchingRow(const char* name) {
  for (int row = 0; row < kImageLoaderCount; ++row)
    if (MatchImageExtension(name, kImageLoaders[row].pattern)) return row;
  return -1;
}

// 2 x 2 pixels of three bytes each, hence 12 data bytes. HeaderDispatch relies on the result being
// described as 24 bits in 3 channels.
std::vector<uint8_t> smallPng() {
  PngLayout layout;
  layout.width = 2;
  layout.height = 2;
  layout.data = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  return makePng(layout);
}

// Made by the project's own saver and read back as bytes, so the content can be stored under a
// misleading name later. The check is EXPECT rather than ASSERT because ASSERT cannot be used in a
// function that returns a value.
std::vector<uint8_t> smallJpeg(const TempDir& dir) {
  IMGINFO info{};
  info.width = 8;
  info.height = 8;
  std::vector<uint32_t> pixels(64, 0xFF808080u);
  std::string path = dir.file("source.jpg");
  EXPECT_EQ(code(SaveJPGFile(path.c_str(), &info, pixels.data())), 0);
  return readFile(path);
}

// The buffer is at least 18 bytes long while the fields are set, so the writes stay in range for a
// smaller size; the last resize then cuts it. targaLike(17) therefore loses just byte 17 and still
// has its type, size and depth, which leaves the length as the sole difference from the accepted
// form.
std::vector<uint8_t> targaLike(size_t size) {
  std::vector<uint8_t> b(size < 18 ? 18 : size, 0);
  b[2] = 2;    // uncompressed true colour
  b[12] = 10;  // width
  b[14] = 10;  // height
  b[16] = 24;  // depth
  b.resize(size);
  return b;
}

// Built in the same way as targaLike, with 26 bytes as the minimum. The fields are big-endian, so
// each value sits in the last byte of its field: the height's low byte is 17, the width's 21.
// Cutting to 25 bytes removes the colour mode.
std::vector<uint8_t> psdLike(size_t size) {
  std::vector<uint8_t> b(size < 26 ? 26 : size, 0);
  std::memcpy(b.data(), "8BPS", 4);
  b[5] = 1;   // version
  b[13] = 3;  // channels
  b[17] = 10; // height
  b[21] = 10; // width
  b[23] = 8;  // depth
  b[25] = 3;  // RGB
  b.resize(size);
  return b;
}

// Takes int values so that a list can mix characters with numbers above 127 without narrowing
// errors. padTo only lengthens: a list already that long is left as it is.
std::vector<uint8_t> bytes(std::initializer_list<int> values, size_t padTo = 0) {
  std::vector<uint8_t> b;
  for (int v : values) b.push_back(uint8_t(v));
  if (b.size() < padTo) b.resize(padTo, 0);
  return b;
}

// The terminating NUL is not copied: "hello\n" gives six bytes. It shares its name with the
// function that renders an error chain, and the argument type chooses between them.
std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

}  // namespace

// Matching ignores case, needs something before the dot (".png" has no row) and takes the
// extension at the very end of the name, so "a.png.bak" and "dir.png/x" match nothing. A shortened
// extension such as ".jp" does not count either.
TEST(ImageLoaders, ExtensionSelectsTheFirstMatchingRow) {
  struct Case {
    const char* name;
    int row;
  };
  const Case cases[] = {
      {"photo.JPG", 2},  {"photo.jpg", 2},    {"photo.Jpeg", 2},  {"photo.jpe", 2},   {"scan.rgba", 6},
      {"scan.RGB", 6},   {"scan.sgi", 6},     {"a.tga", 1},       {"x.tif", 8},       {"x.TIFF", 8},
      {"a.png", 0},      {"b.bmp", 3},        {"c.exr", 4},       {"d.hdr", 5},       {"e.pic", 7},
      {"f.psd", 9},      {"g.dds", 10},       {".png", -1},       {"png", -1},        {"notes.txt", -1},
      {"a.png.bak", -1}, {"photo.jp", -1},    {"dir.png/x", -1},  {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(firstMatchingRow(c.name), c.row) << c.name;
}

TEST(ImageLoaders, FormatIdsMapToTheirRows) {
  // The index is the format id and the value its row: id 0 belongs to row 3, the row that "b.bmp"
  // selects above. Checking the formatId stored in that row as well keeps the lookup and the table
  // inverse to each other.
  const int rows[] = {3, 4, 5, 2, 7, 0, 6, 1, 8, 9, 10};
  for (int id = 0; id <= 10; ++id) {
    EXPECT_EQ(FindLoaderByFormatId(id), rows[id]) << id;
    EXPECT_EQ(kImageLoaders[rows[id]].formatId, id);
  }
  EXPECT_EQ(FindLoaderByFormatId(-1), -1);
  EXPECT_EQ(FindLoaderByFormatId(11), -1);
}

// The extension .dat gives no hint, so the answer has to come from the bytes. Length limits are
// tested on both sides: 18 bytes suffice for Targa and 17 do not, 26 for PSD and 25 do not. For
// JPEG the fourth byte must reach 0xC0; the refused 0xBF sample is padded to 64 bytes so that its
// length cannot be the reason.
TEST(ImageLoaders, ContentSniffing) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<uint8_t> content;
    int row;
  };
  const Case cases[] = {
      {"png", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), 0},
      {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0}), 2},
      {"jpeg byte 3 = 0xC0", bytes({0xFF, 0xD8, 0xFF, 0xC0}), 2},
      {"jpeg byte 3 below 0xC0", bytes({0xFF, 0xD8, 0xFF, 0xBF}, 64), -1},
      {"bmp", text("BM...."), 3},
      {"exr", bytes({0x76, 0x2F, 0x31, 0x01}), 4},
      {"hdr", text("#?RADIANCE\n"), 5},
      {"sgi", bytes({0x01, 0xDA, 1, 1}), 6},
      {"pic", bytes({0x53, 0x80, 0xF6, 0x34}), 7},
      {"tiff little-endian", bytes({'I', 'I', 0x2A, 0x00}), 8},
      {"tiff big-endian", bytes({'M', 'M', 0x00, 0x2A}), 8},
      {"targa 18 bytes", targaLike(18), 1},
      {"targa 17 bytes", targaLike(17), -1},
      {"psd 26 bytes", psdLike(26), 9},
      {"psd 25 bytes", psdLike(25), -1},
      {"dds", text("DDS |\0\0\0 more bytes of a header"), -1},
      {"text", text("just some notes\n"), -1},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("sample.dat");
    writeFile(path, c.content);
    QUtils::ErrorChain error;
    EXPECT_EQ(detectImageTypeInternal(&error, path.c_str()), c.row) << c.what;
    // The refusal names no function, which is why DispatchOutcomes expects this message without a
    // bracketed prefix.
    if (c.row < 0) {
      EXPECT_EQ(code(error), 3) << c.what;
      EXPECT_EQ(message(error), "error in file format") << c.what;
      EXPECT_EQ(functionName(error), nullptr) << c.what;
    }
  }
}

// Every header here differs in a single byte from what targaLike or psdLike builds, so each
// refusal can be put down to that one field. Passing a null error chain is allowed and must still
// give -1.
TEST(ImageLoaders, SniffingRejectsNearMisses) {
  TempDir dir;
  auto targaDepth12 = targaLike(18);
  targaDepth12[16] = 12;
  auto targaType4 = targaLike(18);
  targaType4[2] = 4;
  auto targaNoWidth = targaLike(18);
  targaNoWidth[12] = 0;
  auto psdVersion2 = psdLike(64);
  psdVersion2[5] = 2;
  auto psdSignature = psdLike(64);
  psdSignature[3] = 'X';
  auto psdMode5 = psdLike(64);
  psdMode5[25] = 5;
  // The height occupies bytes 14 to 17, high byte first. Byte 15 counts 65536, which is added to
  // the 10 already in byte 17.
  auto psdTall = psdLike(64);
  psdTall[15] = 1;  // height 65546
  for (const auto& content : {targaDepth12, targaType4, targaNoWidth, psdVersion2, psdSignature, psdMode5, psdTall}) {
    std::string path = dir.file("near.bin");
    writeFile(path, content);
    EXPECT_EQ(detectImageTypeInternal(nullptr, path.c_str()), -1);
  }
}

TEST(ImageLoaders, DetectionFailures) {
  TempDir dir;
  QUtils::ErrorChain error;
  EXPECT_EQ(detectImageTypeInternal(&error, nullptr), -1);
  EXPECT_EQ(code(error), 1);
  EXPECT_EQ(message(error), "No filename provided!");

  std::string empty = dir.file("empty.bin");
  writeFile(empty, {});
  // The same chain is handed in again. Comparing its whole text shows that the earlier "No
  // filename provided!" has been replaced rather than kept as a further link.
  EXPECT_EQ(detectImageTypeInternal(&error, empty.c_str()), -1);
  EXPECT_EQ(text(error), "[detectImageTypeInternal] Failed to read the header!");
  EXPECT_EQ(code(error), 2);

  EXPECT_EQ(detectImageTypeInternal(&error, dir.file("missing.bin").c_str()), -1);
  EXPECT_EQ(text(error), "[detectImageTypeInternal] Failed to open file: 2 (2)");
}

TEST(ImageLoaders, DispatchOutcomes) {
  TempDir dir;
  std::vector<uint8_t> png = smallPng();
  std::vector<uint8_t> jpeg = smallJpeg(dir);
  std::vector<uint8_t> damagedPng = png;
  // Byte 20 is the first byte of the height. The signature is untouched, so the content is still
  // recognisable as PNG, and the outcome has to be the PNG loader's CRC error instead of the
  // general "error in file format".
  damagedPng[20] ^= 0x40;  // inside IHDR: its CRC no longer matches

  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    int code;
    const char* text;  // expected chain text; null: not checked
  };
  const Case cases[] = {
      {"a.png", png, 0, nullptr},
      {".png", png, 0, nullptr},                       // no row: by content
      {"a.tga", png, 0, nullptr},                      // Targa row fails, sniffed as PNG
      {"x.png", jpeg, 0, nullptr},                     // PNG row fails, sniffed as JPEG
      {"photo.Jpeg", jpeg, 0, nullptr},
      {"a.png", damagedPng, 3, "[LoadPNGFile] IHDR: CRC error"},  // the PNG loader's own error
      {"notes.txt", text("hello\n"), 3, "error in file format"},
      {"x.dat", text("DDS |\0\0\0 header"), 3, "error in file format"},
      {"empty.png", {}, 2, "[detectImageTypeInternal] Failed to read the header!"},
      {"empty.jpg", {}, 2, "[detectImageTypeInternal] Failed to read the header!"},
      {"empty", {}, 2, "[detectImageTypeInternal] Failed to read the header!"},
  };
  for (const Case& c : cases) {
    // The names matter here: they select the row that is tried first, so each case is stored under
    // its own name instead of a common one.
    std::string path = dir.file(c.name);
    writeFile(path, c.content);
    // A new image for each case, so that a width or data pointer left by an earlier success cannot
    // satisfy the checks below.
    Gray8bit image;
    QUtils::ErrorChain result = LoadImageFileSimple(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), c.code) << c.name;
    if (c.text) EXPECT_EQ(text(result), c.text) << c.name;
    if (c.code == 0) {
      EXPECT_GT(image.width, 0) << c.name;
      EXPECT_NE(image.data, nullptr) << c.name;
    }
    std::filesystem::remove(path);
  }
}

// Content nobody recognises after the extension's loader refused it keeps code 3 and that
// loader's cause behind it; without an extension's row there is no cause to give.
TEST(ImageLoaders, UnrecognisedContentKeepsTheLoadersCause) {
  TempDir dir;
  const char* const names[] = {"notes.dds", "notes.tga", "notes.bmp", "notes.psd", "notes.hdr"};
  for (const char* name : names) {
    std::string path = dir.file(name);
    writeFile(path, text("hello, this is no image at all\n"));
    Gray8bit image;
    QUtils::ErrorChain result = LoadImageFileSimple(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), 3) << name;
    const std::string all = text(result);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The search from position 1 below then makes sure that the general message is not repeated
    // further down the chain.
    EXPECT_EQ(all.rfind("error in file format | [Load", 0), 0u) << name << ": " << all;
    EXPECT_EQ(all.find("error in file format", 1), std::string::npos) << name << ": " << all;
  }
}

TEST(ImageLoaders, MissingFileClearsTheRecord) {
  TempDir dir;
  IMGINFO info;
  // The filler makes an untouched record differ from a cleared one. It is written again before the
  // header call, since the zeros left by the first call would otherwise hide a missing clear.
  std::memset(&info, 0x5A, sizeof info);
  Gray8bit image;
  QUtils::ErrorChain result = LoadImageFile(dir.file("none.png").c_str(), nullptr, nullptr, &image, &info);
  EXPECT_EQ(text(result), "[LoadImageFile] Failed to open file: no such file");
  EXPECT_EQ(code(result), 1);
  IMGINFO zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);

  std::memset(&info, 0x5A, sizeof info);
  result = LoadImageHeader(dir.file("none.png").c_str(), &info);
  EXPECT_EQ(text(result), "[LoadImageHeader] Failed to open file: no such file");
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
}

TEST(ImageLoaders, HeaderDispatch) {
  TempDir dir;
  // The BMP header reader refuses the PNG signature, so detection finds PNG. (The Targa header
  // reader would accept any 18 bytes: it does not look at the image type.)
  std::string asBmp = dir.file("really_png.bmp");
  writeFile(asBmp, smallPng());
  IMGINFO info;
  ASSERT_EQ(code(LoadImageHeader(asBmp.c_str(), &info)), 0);
  EXPECT_EQ(info.width, 2);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.bits, 24);
  EXPECT_EQ(info.channels, 3);
  EXPECT_EQ(info.bytesPerPixel, 3);

  std::string jpeg = dir.file("p.jpe");
  writeFile(jpeg, smallJpeg(dir));
  ASSERT_EQ(code(LoadImageHeader(jpeg.c_str(), &info)), 0);
  EXPECT_EQ(info.width, 8);
  // 16 bytes per pixel are 128 bits, or 32 for each of the 4 channels, although the file was saved
  // from 8-bit packed pixels.
  EXPECT_EQ(info.bits, 128);
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.bytesPerPixel, 16);

  std::string notes = dir.file("notes.txt");
  writeFile(notes, text("hello"));
  // info still holds the JPEG's width of 8 at this point, so the 0 checked next shows that a
  // failed header call clears the record.
  EXPECT_EQ(code(LoadImageHeader(notes.c_str(), &info)), 3);
  EXPECT_EQ(info.width, 0);
}

TEST(ImageLoaders, FormatsWithoutCodecAnswerNotSupported) {
  TempDir dir;
  struct Case {
    int formatId;
    std::vector<uint8_t> content;
  };
  const Case cases[] = {
      {IMAGE_FORMAT_TGA, targaLike(64)},
      {IMAGE_FORMAT_BMP, text("BM and more")},
      {IMAGE_FORMAT_EXR, bytes({0x76, 0x2F, 0x31, 0x01}, 64)},
      {IMAGE_FORMAT_HDR, text("#?RADIANCE\n")},
      {IMAGE_FORMAT_SGI, bytes({0x01, 0xDA}, 64)},
      {IMAGE_FORMAT_PIC, bytes({0x53, 0x80, 0xF6, 0x34}, 64)},
      {IMAGE_FORMAT_TIFF, bytes({'I', 'I', 0x2A, 0x00}, 64)},
      {IMAGE_FORMAT_PSD, psdLike(64)},
  };
  for (const Case& c : cases) {
    // The lookup gives -1 for an unknown id, which would index before the table. An id added to
    // the cases therefore needs a row first.
    const ImageLoaderEntry& entry = kImageLoaders[FindLoaderByFormatId(c.formatId)];
    std::string path = dir.file("sample.bin");
    writeFile(path, c.content);
    Gray8bit image;
    IMGINFO info;
    // Code 5 is expected just where the row has neither kind of loader. Rows that have one are
    // passed over, so the test still holds when a codec is present. The header reader is judged
    // separately because a row may have one without the other.
    if (!entry.load && !entry.layeredLoad)
      EXPECT_EQ(code(LoadImageFileSimple(path.c_str(), &image, nullptr)), 5) << entry.pattern;
    if (!entry.header) EXPECT_EQ(code(LoadImageHeader(path.c_str(), &info)), 5) << entry.pattern;
  }
}
