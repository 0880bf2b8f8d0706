// Targa reading and writing: orientation, image types, colour maps, run-length packets,
// the writers' headers and packets, failures, and agreement with netpbm and ImageMagick.
#include <gtest/gtest.h>

#include <cstring>

#include "codecfakes.h"
#include "qutils/image/writersettings.h"
#include "qutils/image/tga.h"
#include "qutils/imagestatus.h"

using namespace codectest;

namespace {

// The defaults describe a one-pixel, uncompressed, 24-bit, bottom-up image, so a test sets just
// the fields it is about. Member order matters because the case tables fill it by position: {1, 1,
// 0, 2, 24, 2, 1, 8, 0x20} is map type 1, image type 1, first entry 0, two entries of 24 bits, 2
// by 1 pixels, depth 8, descriptor 0x20.
struct TgaLayout {
  int mapType = 0, type = 2, firstEntry = 0, mapLength = 0, entryBits = 0;
  int width = 1, height = 1, depth = 24, descriptor = 0, idLength = 0;
};

// Joins header, image id, colour map and pixel bytes without checking that they agree with the
// layout. Tests rely on this to build files that are too short or contradict themselves. Header
// bytes 8 to 11 stay zero; the loader does not use them.
Bytes tgaFile(const TgaLayout &s, const Bytes &map, const Bytes &pixels) {
  Bytes b(18, 0);
  b[0] = (unsigned char)s.idLength;
  b[1] = (unsigned char)s.mapType;
  b[2] = (unsigned char)s.type;
  // Two-byte fields are stored low byte first, so 300 becomes 0x2C, 0x01.
  b[3] = (unsigned char)s.firstEntry;
  b[4] = (unsigned char)(s.firstEntry >> 8);
  b[5] = (unsigned char)s.mapLength;
  b[6] = (unsigned char)(s.mapLength >> 8);
  b[7] = (unsigned char)s.entryBits;
  b[12] = (unsigned char)s.width;
  b[13] = (unsigned char)(s.width >> 8);
  b[14] = (unsigned char)s.height;
  b[15] = (unsigned char)(s.height >> 8);
  b[16] = (unsigned char)s.depth;
  b[17] = (unsigned char)s.descriptor;
  // The filler is not zero, so a loader that failed to skip the id would produce visibly wrong
  // colours.
  b.insert(b.end(), size_t(s.idLength), 'i');
  b.insert(b.end(), map.begin(), map.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

class TgaTest : public ::testing::Test {
protected:
  // The writer's image type is set through static calls and outlives the fixture, so a type chosen
  // in one test would otherwise carry over into the next.
  void TearDown() override { QUtils::ImageWriterSettings::reset(); }

  // Loads the bytes; the result code.
  int load(const Bytes &bytes, RecordingImage &image, IMGINFO *info = nullptr) {
    // The fixed name lets a test open the same file again after load() returns, as the header test
    // does.
    std::string name = dir.file("in.tga");
    writeFile(name, bytes);
    return LoadTGAFile(name.c_str(), &image, info).getErrorCode();
  }

  ScratchDir dir;
};

// With descriptor 0x10, A is first in the file but lands in the last column of the bottom row, so
// the corners read 4, 3, 2, 1 from the top left.
TEST_F(TgaTest, DescriptorBitsPlaceRowsAndColumns) {
  // Two rows of two BGR pixels: file order A B / C D.
  Bytes pixels = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
  // Only the blue byte of each pixel differs, so a corner is named by its small number and the
  // opaque alpha is added in the checks.
  struct Case {
    int descriptor;
    unsigned topLeft, topRight, bottomLeft, bottomRight;
  } cases[] = {
      {0x00, 3, 4, 1, 2},  // bottom-up: first file row at the bottom
      {0x20, 1, 2, 3, 4},  // top row first
      {0x10, 4, 3, 2, 1},  // bottom-up, right to left
      {0x30, 2, 1, 4, 3},
  };
  for (const Case &c : cases) {
    TgaLayout s;
    s.width = s.height = 2;
    s.descriptor = c.descriptor;
    RecordingImage image;
    ASSERT_EQ(load(tgaFile(s, {}, pixels), image), 0);
    EXPECT_EQ(image.at(0, 0), 0xFF000000u | c.topLeft) << c.descriptor;
    EXPECT_EQ(image.at(1, 0), 0xFF000000u | c.topRight) << c.descriptor;
    EXPECT_EQ(image.at(0, 1), 0xFF000000u | c.bottomLeft) << c.descriptor;
    EXPECT_EQ(image.at(1, 1), 0xFF000000u | c.bottomRight) << c.descriptor;
  }
}

// Each case is a 2 by 1 image stored top row first. Loading must succeed even where a value cannot
// be decoded or an index has no entry; such pixels come out as 0, transparent black.
TEST_F(TgaTest, PixelValuesByTypeDepthAndMap) {
  Bytes map24 = {0x10, 0x20, 0x30, 0x11, 0x21, 0x31};         // BGR entries
  Bytes map32 = {0x10, 0x20, 0x30, 0x40, 0x11, 0x21, 0x31, 0x41};
  // In "first entry skipped", one entry of three bytes is passed over, so index 0 finds 11 21 31
  // and gives 0xFF312111. In "16-bit index", the bytes 1, 0 make index 1, while 0, 1 make 256,
  // which lies beyond the two entries.
  struct Case {
    const char *what;
    TgaLayout layout;
    Bytes map, pixels;
    // Packed pixels hold alpha in the top byte, then red, green and blue. Sources without alpha
    // must come out opaque.
    unsigned expected[2];
  } cases[] = {
      {"grey", {0, 3, 0, 0, 0, 2, 1, 8, 0x20}, {}, {0x00, 0x7F}, {0xFF000000u, 0xFF7F7F7Fu}},
      {"bgr", {0, 2, 0, 0, 0, 2, 1, 24, 0x20}, {}, {1, 2, 3, 4, 5, 6}, {0xFF030201u, 0xFF060504u}},
      {"bgra", {0, 2, 0, 0, 0, 2, 1, 32, 0x20}, {}, {1, 2, 3, 0x80, 4, 5, 6, 0}, {0x80030201u, 0x00060504u}},
      {"16-bit true colour is not decoded", {0, 2, 0, 0, 0, 2, 1, 16, 0x20}, {}, {0xFF, 0x7F, 1, 2}, {0, 0}},
      {"map of 24-bit entries", {1, 1, 0, 2, 24, 2, 1, 8, 0x20}, map24, {1, 0}, {0xFF312111u, 0xFF302010u}},
      {"map of 32-bit entries", {1, 1, 0, 2, 32, 2, 1, 8, 0x20}, map32, {0, 1}, {0x40302010u, 0x41312111u}},
      {"map of grey entries", {1, 1, 0, 2, 8, 2, 1, 8, 0x20}, {0x05, 0x06}, {1, 1}, {0xFF060606u, 0xFF060606u}},
      // The first entry field skips that many entries before the map; indices count from what was read.
      {"first entry skipped", {1, 1, 1, 1, 24, 2, 1, 8, 0x20}, map24, {0, 0}, {0xFF312111u, 0xFF312111u}},
      {"index beyond the map", {1, 1, 0, 2, 24, 2, 1, 8, 0x20}, map24, {1, 2}, {0xFF312111u, 0}},
      {"16-bit index", {1, 1, 0, 2, 24, 2, 1, 16, 0x20}, map24, {1, 0, 0, 1}, {0xFF312111u, 0}},
      // With a map, true-colour pixels are indices too.
      {"true-colour type with a map", {1, 2, 0, 2, 24, 2, 1, 8, 0x20}, map24, {1, 0}, {0xFF312111u, 0xFF302010u}},
      {"map of 16-bit entries", {1, 1, 0, 1, 16, 2, 1, 8, 0x20}, {0xFF, 0xFF}, {0, 0}, {0, 0}},
  };
  for (const Case &c : cases) {
    RecordingImage image;
    ASSERT_EQ(load(tgaFile(c.layout, c.map, c.pixels), image), 0) << c.what;
    EXPECT_EQ(image.at(0, 0), c.expected[0]) << c.what;
    EXPECT_EQ(image.at(1, 0), c.expected[1]) << c.what;
  }
}

TEST_F(TgaTest, RunLengthPacketsCrossRowsAndStopAtTheLastPixel) {
  TgaLayout s;
  s.type = 10;
  s.width = 3;
  s.height = 2;
  s.descriptor = 0x20;
  // A run of 4 crosses the first row's end; the raw packet of 3 holds one pixel more than is left.
  Bytes packets = {0x83, 1, 1, 1, 0x02, 2, 2, 2, 3, 3, 3, 9, 9, 9};
  // 0x83 gives 0x83 - 127 = 4 pixels, leaving two of the six. The raw packet then supplies 2 and
  // 3, and the 9s must not appear.
  RecordingImage image;
  ASSERT_EQ(load(tgaFile(s, {}, packets), image), 0);
  std::vector<unsigned> expected = {0xFF010101u, 0xFF010101u, 0xFF010101u, 0xFF010101u, 0xFF020202u, 0xFF030303u};
  EXPECT_EQ(image.pixels, expected);

  // A run past the last pixel is cut there too (grey, run-length, bottom-up).
  TgaLayout g;
  // 0x01 announces two raw pixels, 7 and 8, which fill the bottom row. 0xFF is a run of 128, of
  // which just two pixels fit. The image is bottom-up, so the 9s come first in the expected list.
  g.type = 11;
  g.width = 2;
  g.height = 2;
  g.depth = 8;
  RecordingImage grey;
  ASSERT_EQ(load(tgaFile(g, {}, {0x01, 7, 8, 0xFF, 9}), grey), 0);
  EXPECT_EQ(grey.pixels, (std::vector<unsigned>{0xFF090909u, 0xFF090909u, 0xFF070707u, 0xFF080808u}));

  // Colour-mapped run-length.
  TgaLayout m;
  // One index byte serves the whole run: 0x82 repeats index 1 three times, and that entry is 4 5 6
  // in blue, green, red order.
  m.mapType = 1;
  m.type = 9;
  m.mapLength = 2;
  m.entryBits = 24;
  m.width = 3;
  m.depth = 8;
  RecordingImage mapped;
  ASSERT_EQ(load(tgaFile(m, {1, 2, 3, 4, 5, 6}, {0x82, 1}), mapped), 0);
  EXPECT_EQ(mapped.pixels, (std::vector<unsigned>(3, 0xFF060504u)));
}

TEST_F(TgaTest, HeaderRecordAndImageId) {
  TgaLayout s;
  s.mapType = 1;
  s.type = 1;
  s.mapLength = 1;
  s.entryBits = 32;
  s.width = 3;
  s.height = 2;
  s.depth = 8;
  s.idLength = 5;
  // The five id bytes sit between header and map, so the colour check below also proves that they
  // were skipped. All six indices are 0 and select the single entry.
  Bytes file = tgaFile(s, {1, 2, 3, 4}, Bytes(6, 0));
  RecordingImage image;
  IMGINFO info;
  ASSERT_EQ(load(file, image, &info), 0);
  EXPECT_EQ(image.at(2, 1), 0x04030201u);
  // The loader reports the map's entry size, the header reader the pixel depth.
  EXPECT_EQ((std::vector<int>{info.width, info.height, info.bits, info.channels, info.bytesPerPixel}),
            (std::vector<int>{3, 2, 32, 4, 4}));
  IMGINFO header;
  // Reads the in.tga that load() left behind, so both readers are compared on identical bytes.
  ASSERT_EQ(LoadTGAHeader(dir.file("in.tga").c_str(), &header).getErrorCode(), 0);
  EXPECT_EQ((std::vector<int>{header.width, header.height, header.bits, header.channels, header.bytesPerPixel}),
            (std::vector<int>{3, 2, 8, 1, 1}));
  // The header reader does not look at the image type.
  s.type = 0;
  writeFile(dir.file("type0.tga"), tgaFile(s, {}, {}));
  EXPECT_EQ(LoadTGAHeader(dir.file("type0.tga").c_str(), &header).getErrorCode(), 0);
}

// The codes separate the causes: 1 for a file that cannot be opened, 2 for data that ends early, 3
// for a header that is refused, 4 for a target that will not allocate.
TEST_F(TgaTest, BadFilesGiveTheirCodes) {
  TgaLayout ok;
  ok.width = ok.height = 2;
  Bytes good = tgaFile(ok, {}, Bytes(12, 0));
  // Works on a copy of the valid 2 by 2 layout, so one case's change cannot reach another. The 12
  // pixel bytes stay as they are, which is what makes "map cut" fail: 20 entries of 3 bytes need
  // 60.
  auto with = [&](auto change) {
    TgaLayout s = ok;
    change(s);
    return tgaFile(s, {}, Bytes(12, 0));
  };
  struct Case {
    const char *what;
    Bytes file;
    int code;
  } cases[] = {
      {"header cut", Bytes(good.begin(), good.begin() + 17), 3},
      {"type 0", with([](TgaLayout &s) { s.type = 0; }), 3},
      {"type 32", with([](TgaLayout &s) { s.type = 32; }), 3},
      {"width 0", with([](TgaLayout &s) { s.width = 0; }), 3},
      {"height 0", with([](TgaLayout &s) { s.height = 0; }), 3},
      {"depth above 32", with([](TgaLayout &s) { s.depth = 40; }), 3},
      {"map entry size 0", with([](TgaLayout &s) { s.mapType = 1; s.mapLength = 1; }), 3},
      {"pixels cut", Bytes(good.begin(), good.end() - 1), 2},
      {"map cut", with([](TgaLayout &s) { s.mapType = 1; s.mapLength = 20; s.entryBits = 24; s.type = 1; s.depth = 8; }), 2},
      {"run-length data cut", [&] { TgaLayout s = ok; s.type = 10; return tgaFile(s, {}, {0x81, 1, 2}); }(), 2},
      {"raw packet cut", [&] { TgaLayout s = ok; s.type = 10; return tgaFile(s, {}, {0x03, 1, 2, 3, 4}); }(), 2},
  };
  // The two run-length cases get past the loader's size estimate, since four pixels could fit in a
  // single packet. They fail later, while a packet is being read: 0x03 promises four pixels, but
  // one pixel and a single byte follow.
  for (const Case &c : cases) {
    RecordingImage image;
    EXPECT_EQ(load(c.file, image), c.code) << c.what;
  }

  // The header reader is also given a null info pointer here, which it must accept.
  writeFile(dir.file("short.tga"), Bytes(good.begin(), good.begin() + 10));
  EXPECT_EQ(LoadTGAHeader(dir.file("short.tga").c_str(), nullptr).getErrorCode(), 3);

  RecordingImage refused;
  // The file itself is valid, so the refusal by the target is the one possible source of the code.
  refused.allowAllocate = false;
  EXPECT_EQ(load(good, refused), 4);

  RecordingImage image;
  QUtils::ErrorChain missing = LoadTGAFile(dir.file("none.tga").c_str(), &image, nullptr);
  ASSERT_EQ(missing.getErrorCode(), 1);
  EXPECT_STREQ(missing.getRecord()->functionName, "LoadTGAFile");
  // rfind with position 0 is a prefix test, which leaves the rest of the message free to vary.
  EXPECT_EQ(std::string(missing.getRecord()->message).rfind("Failed to open file: 2 (", 0), 0u);
  EXPECT_STREQ(LoadTGAHeader(dir.file("none.tga").c_str(), nullptr).getRecord()->functionName, "LoadTGAHeader");
}

// Saves the source through SaveTGAFile_pb; the file's bytes.
Bytes savePb(const ScratchDir &dir, PackedSource &source, int alpha, int type, int *code = nullptr) {
  // The type must be set before the call, because the saver reads it from the settings rather than
  // from an argument. It stays set after this helper returns. An alpha of -1 asks for 24-bit
  // output, and 0 or more for 32-bit.
  QUtils::ImageWriterSettings::setTgaImageType(type);
  std::string name = dir.file("out.tga");
  int c = SaveTGAFile_pb(name.c_str(), &source, 0, alpha, 0).getErrorCode();
  if (code) *code = c;
  return readFile(name);
}

TEST_F(TgaTest, PixelBufferSaverHeadersAndPixels) {
  PackedSource source(2, 1, {0x80112233u, 0x40445566u});
  // Without an alpha channel the 0x80 and 0x40 are dropped, and 0x112233 is written as 33 22 11.
  // Descriptor 0x20 marks the rows as stored top first.
  Bytes plain = savePb(dir, source, -1, 2);
  Bytes header24 = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20};
  Bytes expected24 = header24;
  expected24.insert(expected24.end(), {0x33, 0x22, 0x11, 0x66, 0x55, 0x44});
  EXPECT_EQ(plain, expected24);
  // The recorded request shows which layout the saver asked the source for: format 200 for three
  // bytes per pixel, 300 for four.
  EXPECT_EQ(source.calls[0].format, 200);
  EXPECT_EQ(source.calls[0].order, 1);

  Bytes withAlpha = savePb(dir, source, 1, 2);
  // Depth 32 also adds 0x08 to the descriptor, the count of alpha bits, giving 0x28.
  Bytes expected32 = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x28,
                      0x33, 0x22, 0x11, 0x80, 0x66, 0x55, 0x44, 0x40};
  EXPECT_EQ(withAlpha, expected32);
  EXPECT_EQ(source.calls.back().format, 300);
}

TEST_F(TgaTest, RunLengthEncoderPackets) {
  // Each colour differs only in its blue byte, so a pixel is written as that byte followed by two
  // zeros.
  unsigned A = 0xFF0000AAu, B = 0xFF0000BBu, C = 0xFF0000CCu;
  // A run packet stops at 128 pixels, so 130 equal ones give 0xFF and a rest of two. Fewer than
  // three equal pixels are written raw, hence 0x01 with both pixels spelled out. In A A B B B C
  // the raw stretch ends where the three Bs begin.
  struct Case {
    const char *what;
    std::vector<unsigned> row;
    Bytes packets;
  } cases[] = {
      {"130 equal pixels", std::vector<unsigned>(130, A), {0xFF, 0xAA, 0, 0, 0x01, 0xAA, 0, 0, 0xAA, 0, 0}},
      {"A A B B B C", {A, A, B, B, B, C}, {0x01, 0xAA, 0, 0, 0xAA, 0, 0, 0x82, 0xBB, 0, 0, 0x00, 0xCC, 0, 0}},
      {"two equal", {A, A}, {0x01, 0xAA, 0, 0, 0xAA, 0, 0}},
      {"three equal", {A, A, A}, {0x82, 0xAA, 0, 0}},
  };
  for (const Case &c : cases) {
    PackedSource source(int(c.row.size()), 1, c.row);
    Bytes file = savePb(dir, source, -1, 10);
    // Guards the iterator arithmetic below, which would run past the end of a file no longer than
    // its header.
    ASSERT_GT(file.size(), 18u);
    EXPECT_EQ(file[2], 10) << c.what;
    EXPECT_EQ(Bytes(file.begin() + 18, file.end()), c.packets) << c.what;
  }
  // A raw stretch longer than 128 pixels is cut into packets of at most 128.
  std::vector<unsigned> ramp(200);
  // No two neighbours are equal, so no run can form.
  for (int i = 0; i < 200; i++) ramp[size_t(i)] = 0xFF000000u | unsigned(i);
  PackedSource source(200, 1, ramp);
  Bytes file = savePb(dir, source, -1, 10);
  ASSERT_EQ(file.size(), 18u + 1 + 128 * 3 + 1 + 72 * 3);
  // A raw packet's first byte is its pixel count less one: 127 for the first 128 pixels and 71 for
  // the other 72.
  EXPECT_EQ(file[18], 127);
  EXPECT_EQ(file[18 + 1 + 128 * 3], 71);
  // Packets never cross rows.
  PackedSource twoRows(2, 2, std::vector<unsigned>(4, A));
  file = savePb(dir, twoRows, -1, 10);
  // One packet over the whole image would have been a run of four, 0x83. Taken row by row, each
  // pair is too short for a run and is written raw.
  EXPECT_EQ(Bytes(file.begin() + 18, file.end()), (Bytes{0x01, 0xAA, 0, 0, 0xAA, 0, 0, 0x01, 0xAA, 0, 0, 0xAA, 0, 0}));
}

TEST_F(TgaTest, PixelBufferSaverFailures) {
  PackedSource source(3, 2, testPattern(3, 2, false));
  int code;
  std::string name = dir.file("out.tga");
  // These types are turned down before the output is opened, so no file may appear.
  for (int type : {0, 3, 9, 11}) {
    savePb(dir, source, -1, type, &code);
    EXPECT_EQ(code, 5) << type;
    EXPECT_FALSE(std::filesystem::exists(name)) << type;
  }
  // 65536 is one more than the header's 16-bit width can hold. The source can be empty because it
  // must be refused before a row is requested.
  PackedSource wide(65536, 1, {});
  savePb(dir, wide, -1, 2, &code);
  EXPECT_EQ(code, 5);
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_TRUE(wide.calls.empty());

  // Calls count from zero, so row 0 is delivered and row 1 fails. The two recorded calls show that
  // the saver stops there. The saves rejected above made no calls that would shift the count.
  source.failAtCall = 1;
  // Clears the type left by the earlier saves. The default has to be one the saver accepts, or
  // this save would never reach the rows.
  QUtils::ImageWriterSettings::reset();
  QUtils::ErrorChain failed = SaveTGAFile_pb(name.c_str(), &source, 0, -1, 0);
  EXPECT_EQ(failed.getErrorCode(), 7);
  EXPECT_STREQ(failed.getRecord()->message, "error writing file");
  EXPECT_EQ(source.calls.size(), 2u);

  // /dev/full opens normally on Linux but refuses the data, which tests write errors apart from
  // open errors. A fresh source keeps the row failure above out of it.
  PackedSource full(3, 2, testPattern(3, 2, false));
  for (int type : {2, 10}) {
    QUtils::ImageWriterSettings::setTgaImageType(type);
    EXPECT_EQ(SaveTGAFile_pb("/dev/full", &full, 0, -1, 0).getErrorCode(), 7) << type;
  }
  EXPECT_EQ(SaveTGAFile_pb(dir.file("no/such/dir.tga").c_str(), &full, 0, -1, 0).getErrorCode(), 1);
}

TEST_F(TgaTest, ConversionOptionsFollowTheColourCorrectionFlag) {
  PackedSource source(2, 2, testPattern(2, 2, false));
  // Both saves report to the same carrier, so the modes pile up in call order: zeros from the save
  // with flag 0x200, then threes from the one without. Swapping the saves would swap the expected
  // list.
  SecondInterfaceCarrier carrier(source);
  std::string name = dir.file("out.tga");
  ASSERT_EQ(SaveTGAFile_pb(name.c_str(), &source, 0, -1, 0x200).getErrorCode(), 0);
  ASSERT_EQ(SaveTGAFile_pb(name.c_str(), &source, 0, -1, 0).getErrorCode(), 0);
  EXPECT_EQ(carrier.modes, (std::vector<int>{0, 0, 3, 3}));
}

// This saver takes packed pixels directly and writes type 2 whatever the writer settings say. The
// same two pixels must give the same bytes as the pixel buffer saver.
TEST_F(TgaTest, EightBitSaver) {
  std::vector<unsigned> pixels = {0x80112233u, 0x40445566u};
  IMGINFO info;
  info.width = 2;
  info.height = 1;
  std::string name = dir.file("out.tga");
  struct Case {
    int bits;
    Bytes expected;
  } cases[] = {
      {32, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x28, 0x33, 0x22, 0x11, 0x80, 0x66, 0x55, 0x44, 0x40}},
      {24, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20, 0x33, 0x22, 0x11, 0x66, 0x55, 0x44}},
  };
  for (const Case &c : cases) {
    info.bits = c.bits;
    info.bytesPerPixel = c.bits / 8;
    ASSERT_EQ(SaveTGAFile(name.c_str(), &info, pixels.data()).getErrorCode(), 0);
    EXPECT_EQ(readFile(name), c.expected) << c.bits;
  }
  EXPECT_EQ(SaveTGAFile("/dev/full", &info, pixels.data()).getErrorCode(), 7);
  // The array holds just two pixels, so the width has to be rejected before any are read.
  info.width = 70000;
  EXPECT_EQ(SaveTGAFile(dir.file("big.tga").c_str(), &info, pixels.data()).getErrorCode(), 5);
  EXPECT_FALSE(std::filesystem::exists(dir.file("big.tga")));
}

// The round trip alone would miss an error shared by reader and writer, so outside decoders read
// the same files when they are installed. Where a tool is absent, its part is passed over and the
// round trip still counts.
TEST_F(TgaTest, SavedFilesLoadBackAndDecodeAlikeInPublicTools) {
  const int w = 37, h = 5;
  for (bool alpha : {false, true}) {
    std::vector<unsigned> pattern = testPattern(w, h, alpha);
    PackedSource source(w, h, pattern);
    for (int type : {2, 10}) {
      savePb(dir, source, alpha ? 1 : -1, type);
      std::string name = dir.file("out.tga");
      RecordingImage image;
      ASSERT_EQ(LoadTGAFile(name.c_str(), &image, nullptr).getErrorCode(), 0);
      EXPECT_EQ(image.pixels, pattern) << alpha << " " << type;

      if (haveTool("tgatoppm")) {
        std::string ppm = dir.file("netpbm.ppm");
        ASSERT_TRUE(run("tgatoppm " + shellQuote(name) + " > " + shellQuote(ppm) + " 2>/dev/null"));
        int pw, ph;
        std::vector<unsigned> decoded;
        ASSERT_TRUE(readPnm(ppm, pw, ph, decoded));
        // PPM carries no alpha, so only the colour bytes are compared.
        for (size_t i = 0; i < decoded.size(); i++)
          EXPECT_EQ(decoded[i] & 0xFFFFFFu, pattern[i] & 0xFFFFFFu) << "netpbm pixel " << i;
      }
      if (haveTool("convert")) {
        std::string pam = dir.file("magick.pam");
        ASSERT_TRUE(run("convert " + shellQuote(name) + " -depth 8 " + shellQuote(pam)));
        int pw, ph, depth;
        std::vector<unsigned> decoded;
        ASSERT_TRUE(readPnm(pam, pw, ph, decoded, &depth));
        ASSERT_EQ(decoded.size(), pattern.size());
        for (size_t i = 0; i < decoded.size(); i++) {
          // Alpha takes part only when the PAM file has four channels; with fewer there is none to
          // compare.
          unsigned mask = depth == 4 ? 0xFFFFFFFFu : 0xFFFFFFu;
          EXPECT_EQ(decoded[i] & mask, pattern[i] & mask) << "ImageMagick pixel " << i;
        }
      }
    }
  }
}

TEST_F(TgaTest, FilesFromNetpbmLoad) {
  if (!haveTool("ppmtotga")) GTEST_SKIP() << "netpbm not installed";
  const int w = 23, h = 4;
  // 23 by 4 is 92 pixels, so the image cannot have more than 92 colours and the -cmap cases fit a
  // 256-entry map without loss.
  std::vector<unsigned> pattern = testPattern(w, h, false);
  std::string ppm = dir.file("src.ppm");
  writePnm(ppm, w, h, pattern, false);
  std::vector<unsigned> grey(pattern.size());
  std::string pgm = dir.file("src.pgm");
  // The grey reference comes from netpbm's own conversion and is read back, so the -mono cases do
  // not depend on how grey is rounded here.
  ASSERT_TRUE(run("ppmtopgm " + shellQuote(ppm) + " > " + shellQuote(pgm)));
  int gw, gh;
  ASSERT_TRUE(readPnm(pgm, gw, gh, grey));
  struct Case {
    const char *options;
    const std::vector<unsigned> *expected;
    const std::string *input;
  } cases[] = {
      // Run-length encoding is the tool's default.
      {"-rgb -norle", &pattern, &ppm}, {"-rgb", &pattern, &ppm}, {"-cmap -norle", &pattern, &ppm},
      {"-cmap", &pattern, &ppm},       {"-mono -norle", &grey, &pgm}, {"-mono", &grey, &pgm},
  };
  for (const Case &c : cases) {
    std::string tga = dir.file("netpbm.tga");
    ASSERT_TRUE(run(std::string("ppmtotga ") + c.options + " " + shellQuote(*c.input) + " > " + shellQuote(tga) +
                    " 2>/dev/null"))
        << c.options;
    RecordingImage image;
    ASSERT_EQ(LoadTGAFile(tga.c_str(), &image, nullptr).getErrorCode(), 0) << c.options;
    EXPECT_EQ(image.pixels, *c.expected) << c.options;
  }
}

}  // namespace
