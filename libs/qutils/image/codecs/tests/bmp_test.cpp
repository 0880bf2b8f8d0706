// Windows bitmap reading and writing: row padding and order, the bit depths and colour
// tables, the caller-array reader's differences, failures, and agreement with netpbm and
// ImageMagick.
#include <gtest/gtest.h>

#include "codecfakes.h"
#include "qutils/image/writersettings.h"
#include "qutils/image/bmp.h"
#include "qutils/imagestatus.h"

using namespace codectest;

namespace {

// The cases fill this by position, so the member order matters: {3, 1, 4, 1, 0, 4} is 3 x 1 pixels
// at 4 bits, one plane, no compression and 4 colours. Defaults describe a valid 24-bit file.
struct BmpLayout {
  int32_t width = 1, height = 1;
  int bits = 24, planes = 1;
  uint32_t compression = 0, coloursUsed = 0;
  int headerSize = 40;
};

// Appends v low byte first. Bytes past the fourth are zero, which avoids a shift beyond 32 bits
// and lets a call such as le(b, 0, 12) write a run of empty fields.
void le(Bytes &b, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(i < 4 ? (unsigned char)(v >> (8 * i)) : 0);
}

// Nothing is validated or padded here, so a test can describe a broken file; pixels must already
// contain the row padding. The data offset follows from the sizes: a 40-byte header and a 16-byte
// table give 14 + 40 + 16 = 70.
Bytes bmpFile(const BmpLayout &s, const Bytes &table, const Bytes &pixels) {
  Bytes b = {'B', 'M'};
  uint32_t offset = 14 + uint32_t(s.headerSize) + uint32_t(table.size());
  le(b, offset + uint32_t(pixels.size()), 4);
  le(b, 0, 4);
  le(b, offset, 4);
  le(b, uint32_t(s.headerSize), 4);
  le(b, uint32_t(s.width), 4);
  le(b, uint32_t(s.height), 4);
  le(b, uint32_t(s.planes), 2);
  le(b, uint32_t(s.bits), 2);
  le(b, s.compression, 4);
  le(b, 0, 12);
  le(b, s.coloursUsed, 4);
  le(b, 0, 4);
  // The fields above end at byte 54, so this adds nothing for a 40-byte header. A longer one is
  // filled with 0xEE, which would show up as a colour if a reader took the table from byte 54.
  b.resize(14 + size_t(s.headerSize), 0xEE);
  b.insert(b.end(), table.begin(), table.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// Each test gets its own scratch directory. The file written by load stays there as in.bmp until
// the next put, so a test can open it again through another reader.
class BmpTest : public ::testing::Test {
protected:
  std::string put(const Bytes &bytes, const char *name = "in.bmp") {
    std::string path = dir.file(name);
    writeFile(path, bytes);
    return path;
  }
  int load(const Bytes &bytes, RecordingImage &image, IMGINFO *info = nullptr) {
    return LoadBMPFile(put(bytes).c_str(), &image, info).getErrorCode();
  }

  ScratchDir dir;
};

// Entries are blue, green, red and a reserved byte, so the first one becomes 0xFF302010. The
// channels differ within an entry and by one between entries, which exposes both swapped channels
// and a wrong index.
const Bytes kTable = {0x10, 0x20, 0x30, 0, 0x11, 0x21, 0x31, 0, 0x12, 0x22, 0x32, 0, 0x13, 0x23, 0x33, 0};
constexpr unsigned T0 = 0xFF302010u, T1 = 0xFF312111u, T2 = 0xFF322212u, T3 = 0xFF332313u;

// Padding bytes are 0xAA in the first case, so a reader that took them for pixels would give wrong
// colours. The same bytes with height -2 must come out with the two rows exchanged.
TEST_F(BmpTest, RowsDepthsAndOrder) {
  struct Case {
    const char *what;
    BmpLayout layout;
    Bytes table, pixels;
    std::vector<unsigned> expected;  // top row first
  } cases[] = {
      // Width 3: 9 pixel bytes and 3 padding bytes per row; the first file row is the bottom one.
      {"24-bit bottom-up",
       {3, 2, 24},
       {},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA, 0xAA, 0xAA, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xAA, 0xAA, 0xAA},
       {0xFF0D0C0Bu, 0xFF100F0Eu, 0xFF131211u, 0xFF030201u, 0xFF060504u, 0xFF090807u}},
      {"24-bit top-down",
       {3, -2, 24},
       {},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0},
       {0xFF030201u, 0xFF060504u, 0xFF090807u, 0xFF0D0C0Bu, 0xFF100F0Eu, 0xFF131211u}},
      {"32-bit keeps alpha", {2, 1, 32}, {}, {1, 2, 3, 0x80, 4, 5, 6, 0}, {0x80030201u, 0x00060504u}},
      // Width 10 at one bit: 4-byte rows, the leftmost pixel in the high bit.
      {"1-bit",
       {10, 1, 1},
       Bytes(kTable.begin(), kTable.begin() + 8),
       {0xA0, 0x40, 0xFF, 0xFF},
       {T1, T0, T1, T0, T0, T0, T0, T0, T0, T1}},
      {"4-bit", {3, 1, 4, 1, 0, 4}, kTable, {0x12, 0x30, 0, 0}, {T1, T2, T3}},
      {"8-bit", {2, 1, 8, 1, 0, 4}, kTable, {3, 0, 0, 0}, {T3, T0}},
      // Indices past the entries read give opaque black.
      {"8-bit index past the table", {2, 1, 8, 1, 0, 2}, Bytes(kTable.begin(), kTable.begin() + 8), {1, 9, 0, 0},
       {T1, 0xFF000000u}},
  };
  for (const Case &c : cases) {
    RecordingImage image;
    IMGINFO info;
    ASSERT_EQ(load(bmpFile(c.layout, c.table, c.pixels), image, &info), 0) << c.what;
    EXPECT_EQ(image.pixels, c.expected) << c.what;
    EXPECT_EQ(info.width, c.layout.width) << c.what;
    // The sign of the height only states the row order; the record holds the size without it.
    EXPECT_EQ(info.height, std::abs(c.layout.height)) << c.what;
    EXPECT_EQ(info.bits, c.layout.bits) << c.what;
    // Integer division, so the 1-bit and 4-bit cases expect 0 channels, 8-bit 1 and 24-bit 3.
    EXPECT_EQ(info.channels, c.layout.bits / 8) << c.what;
    EXPECT_EQ(info.bytesPerPixel, 0) << c.what;
  }
}

TEST_F(BmpTest, ColoursUsedAbove256IsClamped) {
  // 300 entries claimed and stored; only 256 are read and the pixel data offset is honoured.
  Bytes table(300 * 4, 0);
  // Only blue is set, and it wraps for the entries from 256 on. The pixels start at 54 + 1200 =
  // 1254; a reader that went on after 256 entries, at byte 1078, would take table bytes for
  // indices.
  for (int i = 0; i < 300; i++) table[size_t(i) * 4] = (unsigned char)i;
  BmpLayout s{2, 1, 8, 1, 0, 300};
  RecordingImage image;
  ASSERT_EQ(load(bmpFile(s, table, {255, 7, 0, 0}), image), 0);
  EXPECT_EQ(image.pixels, (std::vector<unsigned>{0xFF0000FFu, 0xFF000007u}));
}

TEST_F(BmpTest, LargeInformationHeaderPutsTheTableAfterIt) {
  // With 124 header bytes the table starts at byte 138 and no longer at 54.
  BmpLayout s{2, 1, 8, 1, 0, 2, 124};
  RecordingImage image;
  ASSERT_EQ(load(bmpFile(s, Bytes(kTable.begin(), kTable.begin() + 8), {1, 0, 0, 0}), image), 0);
  EXPECT_EQ(image.pixels, (std::vector<unsigned>{T1, T0}));
}

TEST_F(BmpTest, SizesAreFullThirtyTwoBitValues) {
  // 70000 does not fit 16 bits and would be cut to 4464. A row takes 210000 bytes, a multiple of
  // 4, so the pixel data need no padding.
  BmpLayout s{70000, -1, 24};
  Bytes pixels(70000 * 3, 0x40);
  RecordingImage image;
  IMGINFO info;
  ASSERT_EQ(load(bmpFile(s, {}, pixels), image, &info), 0);
  EXPECT_EQ(info.width, 70000);
  EXPECT_EQ(image.width, 70000);
  // The last pixel shows that the whole row was read.
  EXPECT_EQ(image.at(69999, 0), 0xFF404040u);
  IMGINFO header;
  // Reads the file that load left behind; the header reader must also turn height -1 into 1.
  ASSERT_EQ(LoadBMPHeader(dir.file("in.bmp").c_str(), &header).getErrorCode(), 0);
  EXPECT_EQ(header.width, 70000);
  EXPECT_EQ(header.height, 1);
}

TEST_F(BmpTest, BadFilesGiveTheirCodes) {
  // Two 24-bit pixels take 6 bytes, padded to 8, so two rows make the 16 pixel bytes used below.
  BmpLayout ok{2, 2, 24};
  Bytes good = bmpFile(ok, {}, Bytes(16, 0));
  // Builds the good file with one change to its layout and, where given, a colour table. The pixel
  // bytes stay at 16 whatever size the changed layout claims.
  auto with = [&](auto change, const Bytes &table = {}) {
    BmpLayout s = ok;
    change(s);
    return bmpFile(s, table, Bytes(16, 0));
  };
  Bytes wrongType = good;
  wrongType[1] = 'A';
  struct Case {
    const char *what;
    Bytes file;
    // The two readers are expected to differ. The header reader does not notice missing pixels or
    // a size too large to hold, but answers 5 for 8-bit files that the file loader accepts.
    int fileCode, headerCode;
  } cases[] = {
      {"file header cut", Bytes(good.begin(), good.begin() + 10), 2, 2},
      {"information header cut", Bytes(good.begin(), good.begin() + 40), 2, 2},
      {"not BM", wrongType, 3, 3},
      {"run-length", with([](BmpLayout &s) { s.compression = 1; s.bits = 8; }, kTable), 5, 5},
      {"16-bit", with([](BmpLayout &s) { s.bits = 16; }), 5, 5},
      {"8-bit", with([](BmpLayout &s) { s.bits = 8; s.coloursUsed = 4; }, kTable), 0, 5},
      {"width 0", with([](BmpLayout &s) { s.width = 0; }), 3, 3},
      {"width negative", with([](BmpLayout &s) { s.width = -2; }), 3, 3},
      {"height 0", with([](BmpLayout &s) { s.height = 0; }), 3, 3},
      {"pixels cut", Bytes(good.begin(), good.end() - 1), 2, 0},
      {"table cut", with([](BmpLayout &s) { s.bits = 8; }, Bytes(8, 0)), 2, 5},
      {"more pixels than can be held", with([](BmpLayout &s) { s.width = 100000; s.height = 100000; }), 4, 0},
  };
  for (const Case &c : cases) {
    RecordingImage image;
    std::string name = put(c.file);
    EXPECT_EQ(LoadBMPFile(name.c_str(), &image, nullptr).getErrorCode(), c.fileCode) << c.what;
    IMGINFO info;
    EXPECT_EQ(LoadBMPHeader(name.c_str(), &info).getErrorCode(), c.headerCode) << c.what;
    // 100000 x 100000 pixels must be refused before the target is asked for memory.
    if (c.fileCode == 4) EXPECT_EQ(image.allocateCalls, 0) << c.what;
  }
  RecordingImage refused;
  // A target that refuses its allocation gives the same code 4 as an image that is too large.
  refused.allowAllocate = false;
  EXPECT_EQ(load(good, refused), 4);

  RecordingImage image;
  QUtils::ErrorChain missing = LoadBMPFile(dir.file("none.bmp").c_str(), &image, nullptr);
  EXPECT_EQ(missing.getErrorCode(), 1);
  EXPECT_STREQ(missing.getRecord()->functionName, "LoadBMPFile");
  EXPECT_STREQ(LoadBMPHeader(dir.file("none.bmp").c_str(), nullptr).getRecord()->functionName, "LoadBMPHeader");
  uint32_t pixel;
  // The array reader reports its failures under the name LoadBMPFile, not its own.
  EXPECT_STREQ(LoadBMPFileEx(dir.file("none.bmp").c_str(), &pixel, nullptr).getRecord()->functionName,
               "LoadBMPFile");
}

// In the case on the reserved byte, alpha is that byte minus one modulo 256: 0 gives 255, 0x81
// gives 0x80 and 1 gives 0. A table with zero reserved bytes is therefore opaque.
TEST_F(BmpTest, CallerArrayReaderDifferences) {
  struct Case {
    const char *what;
    BmpLayout layout;
    Bytes table, pixels;
    int code;
    std::vector<unsigned> expected;
  } cases[] = {
      {"bottom-up fills from the last file row", {1, 2, 24}, {}, {1, 2, 3, 0, 4, 5, 6, 0}, 0,
       {0xFF060504u, 0xFF030201u}},
      {"32-bit ignores the fourth byte", {1, 1, 32}, {}, {1, 2, 3, 0x40}, 0, {0xFF030201u}},
      {"alpha is the reserved byte minus one", {3, 1, 8, 1, 0, 3}, {1, 2, 3, 0, 4, 5, 6, 0x81, 7, 8, 9, 1},
       {0, 1, 2, 0}, 0, {0xFF030201u, 0x80060504u, 0x00090807u}},
      {"1-bit", {10, 1, 1}, Bytes(kTable.begin(), kTable.begin() + 8), {0x80, 0x40, 0, 0}, 0,
       {T1, T0, T0, T0, T0, T0, T0, T0, T0, T1}},
      {"compression is not examined", {1, 1, 32, 1, 3}, {}, {1, 2, 3, 4}, 0, {0xFF030201u}},
      {"layers must be 1", {1, 1, 24, 2}, {}, {1, 2, 3, 0}, 5, {}},
      {"16-bit", {1, 1, 16}, {}, {1, 2, 3, 0}, 5, {}},
  };
  for (const Case &c : cases) {
    // The array is sized by the caller, and its filler value exposes a pixel that was never
    // stored.
    std::vector<uint32_t> out(size_t(c.layout.width) * size_t(std::abs(c.layout.height)), 0xDEADBEEFu);
    IMGINFO info;
    // A value no case expects, so the test sees that the reader sets the field to 0.
    info.bytesPerPixel = 99;
    std::string name = put(bmpFile(c.layout, c.table, c.pixels));
    ASSERT_EQ(LoadBMPFileEx(name.c_str(), out.data(), &info).getErrorCode(), c.code) << c.what;
    // For a refused file only the code is fixed; what the array and the record then hold is left
    // open.
    if (c.code) continue;
    EXPECT_EQ(out, std::vector<uint32_t>(c.expected.begin(), c.expected.end())) << c.what;
    EXPECT_EQ((std::vector<int>{info.width, info.height, info.bits, info.channels, info.bytesPerPixel}),
              (std::vector<int>{c.layout.width, std::abs(c.layout.height), c.layout.bits, c.layout.bits / 8, 0}))
        << c.what;
  }
}

TEST_F(BmpTest, MemoryBlocksAreNotRead) {
  RecordingImage image;
  IMGINFO info;
  unsigned char data[4] = {'B', 'M', 0, 0};
  struct Case {
    const void *data;
    size_t size;
    // A null pointer or a size of 0 gives 4 with a message, while a real block gives 2 even though
    // it begins with BM.
    int code;
  } cases[] = {{nullptr, 4, 4}, {data, 0, 4}, {data, sizeof data, 2}};
  for (const Case &c : cases) {
    QUtils::ErrorChain header = LoadBMPArrayHeader(c.data, c.size, &info);
    QUtils::ErrorChain pixels = LoadBMPArray(c.data, c.size, &image, &info);
    EXPECT_EQ(header.getErrorCode(), c.code);
    EXPECT_EQ(pixels.getErrorCode(), c.code);
    if (c.code == 4) {
      EXPECT_STREQ(header.getRecord()->functionName, "LoadBMPArrayHeader");
      EXPECT_STREQ(pixels.getRecord()->functionName, "LoadBMPArray");
      EXPECT_STREQ(pixels.getRecord()->message, "Can't read NULL BMP data");
    }
  }
}

Bytes expectedTwoByTwo() {
  Bytes b = {'B', 'M'};
  // Two pixels of 3 bytes are padded to 8 per row, so the file has 16 + 54 = 70 bytes.
  le(b, 8 * 2 + 54, 4);
  le(b, 0, 4);
  le(b, 54, 4);
  le(b, 40, 4);
  le(b, 2, 4);
  le(b, 2, 4);
  le(b, 1, 2);
  le(b, 24, 2);
  // 30 bytes are written so far; these 24 zeros complete the 54 header bytes, so compression,
  // image size, resolution and colour counts are all expected to be 0.
  le(b, 0, 24);
  // Bottom row first, B G R, two padding bytes.
  b.insert(b.end(), {0x99, 0x88, 0x77, 0xCC, 0xBB, 0xAA, 0, 0, 0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0, 0});
  return b;
}

TEST_F(BmpTest, WrittenFiles) {
  // Four different alpha values, none of which may reach the 24-bit file.
  std::vector<unsigned> pixels = {0x80112233u, 0x00445566u, 0xFF778899u, 0x10AABBCCu};
  IMGINFO info;
  info.width = info.height = 2;
  info.bits = 32;
  std::string name = dir.file("out.bmp");
  ASSERT_EQ(SaveBMPFile(name.c_str(), &info, pixels.data()).getErrorCode(), 0);
  EXPECT_EQ(readFile(name), expectedTwoByTwo());
  // On Linux, writes to /dev/full fail for lack of space, which tests the write error without
  // filling a disk.
  EXPECT_EQ(SaveBMPFile("/dev/full", &info, pixels.data()).getErrorCode(), 7);

  PackedSource source(2, 2, pixels);
  // Alpha channel 1 is passed in, yet the checks below want each fetch to ask for -1, as the
  // format has no alpha. The file must match the packed saver's byte for byte.
  ASSERT_EQ(SaveBMPFile_pb(name.c_str(), &source, 0, 1, 0).getErrorCode(), 0);
  EXPECT_EQ(readFile(name), expectedTwoByTwo());
  ASSERT_EQ(source.calls.size(), 2u);
  // One fetch per row, beginning with the bottom row because that is the file's order.
  EXPECT_EQ(source.calls[0].y, 1);
  for (const FetchCall &c : source.calls) {
    EXPECT_EQ(c.format, 200);
    EXPECT_EQ(c.order, 1);
    EXPECT_EQ(c.alphaChannel, -1);
  }
  EXPECT_EQ(SaveBMPFile_pb("/dev/full", &source, 0, -1, 0).getErrorCode(), 7);
  source.calls.clear();
  // A failed fetch is reported with the same code and message as a failed write.
  source.failAtCall = 1;
  QUtils::ErrorChain failed = SaveBMPFile_pb(name.c_str(), &source, 0, -1, 0);
  EXPECT_EQ(failed.getErrorCode(), 7);
  EXPECT_STREQ(failed.getRecord()->message, "error writing file");

  PackedSource empty(0, 3, {});
  EXPECT_EQ(SaveBMPFile_pb(dir.file("empty.bmp").c_str(), &empty, 0, -1, 0).getErrorCode(), 5);
  // An empty image has to be refused before the file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("empty.bmp")));
  QUtils::ErrorChain missing = SaveBMPFile_pb(dir.file("no/dir.bmp").c_str(), &source, 0, -1, 0);
  EXPECT_EQ(missing.getErrorCode(), 1);
  EXPECT_STREQ(missing.getRecord()->functionName, "SaveBMPFile_pb");
}

TEST_F(BmpTest, SavedFilesLoadBackAndDecodeAlikeInPublicTools) {
  // 13 pixels take 39 bytes, so every row needs one byte of padding.
  const int w = 13, h = 4;
  std::vector<unsigned> pattern = testPattern(w, h, false);
  PackedSource source(w, h, pattern);
  std::string name = dir.file("out.bmp");
  ASSERT_EQ(SaveBMPFile_pb(name.c_str(), &source, 0, -1, 0).getErrorCode(), 0);
  RecordingImage image;
  ASSERT_EQ(LoadBMPFile(name.c_str(), &image, nullptr).getErrorCode(), 0);
  // A mistake made alike by writer and reader would pass this round trip; the outside decoders
  // below are there to catch it.
  EXPECT_EQ(image.pixels, pattern);
  struct Tool {
    const char *name, *command;
  } tools[] = {{"bmptopnm", "bmptopnm %s > %d 2>/dev/null"}, {"convert", "convert %s -depth 8 ppm:%d"}};
  for (const Tool &t : tools) {
    // A tool that is not installed is passed over, so the test can succeed with fewer comparisons.
    if (!haveTool(t.name)) continue;
    std::string cmd = t.command, out = dir.file("decoded.ppm");
    cmd.replace(cmd.find("%s"), 2, shellQuote(name));
    cmd.replace(cmd.find("%d"), 2, shellQuote(out));
    ASSERT_TRUE(run(cmd)) << t.name;
    int pw, ph;
    std::vector<unsigned> decoded;
    ASSERT_TRUE(readPnm(out, pw, ph, decoded)) << t.name;
    EXPECT_EQ(decoded, pattern) << t.name;
  }
}

TEST_F(BmpTest, FilesFromPublicToolsLoad) {
  // Width 11 leaves a partly used row at each depth: 2 bytes of 4 at one bit, 6 of 8 at four, 11
  // of 12 at eight and 33 of 36 at 24.
  const int w = 11, h = 3;
  std::vector<unsigned> colours = {0xFF000000u, 0xFFFFFFFFu, 0xFF804020u, 0xFF20A040u};
  std::vector<unsigned> pattern(size_t(w) * h);
  // The indices begin 0, 2, 0, 3, 1, 3, so all four colours appear and neighbours differ, which
  // shows a shifted pixel.
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = colours[(i * 7 / 3) % 4];
  std::vector<unsigned> twoColours(pattern.size());
  // Indices begin 0, 0, 1, 1, 0, 0. A 1-bit file holds only two colours, so this image survives
  // the conversion unchanged.
  for (size_t i = 0; i < pattern.size(); i++) twoColours[i] = colours[(i * 5 / 2) % 2];
  std::string ppm = dir.file("src.ppm"), ppm2 = dir.file("src2.ppm");
  writePnm(ppm, w, h, pattern, false);
  writePnm(ppm2, w, h, twoColours, false);
  struct Case {
    const char *tool, *command;
    const std::string *input;
    const std::vector<unsigned> *expected;
  } cases[] = {
      {"ppmtobmp", "ppmtobmp -bpp 1 %s > %d 2>/dev/null", &ppm2, &twoColours},
      {"ppmtobmp", "ppmtobmp -bpp 4 %s > %d 2>/dev/null", &ppm, &pattern},
      {"ppmtobmp", "ppmtobmp -bpp 8 %s > %d 2>/dev/null", &ppm, &pattern},
      {"ppmtobmp", "ppmtobmp -bpp 24 %s > %d 2>/dev/null", &ppm, &pattern},
      {"convert", "convert %s -type Palette %d", &ppm, &pattern},
      {"convert", "convert %s -type Palette bmp3:%d", &ppm, &pattern},
      {"convert", "convert %s %d", &ppm, &pattern},
  };
  for (const Case &c : cases) {
    if (!haveTool(c.tool)) continue;
    std::string cmd = c.command, out = dir.file("tool.bmp");
    cmd.replace(cmd.find("%s"), 2, shellQuote(*c.input));
    // The output name is reused for each case, so run must succeed before loading, or a file from
    // an earlier case could be read.
    cmd.replace(cmd.find("%d"), 2, shellQuote(out));
    ASSERT_TRUE(run(cmd)) << cmd;
    RecordingImage image;
    ASSERT_EQ(LoadBMPFile(out.c_str(), &image, nullptr).getErrorCode(), 0) << cmd;
    EXPECT_EQ(image.pixels, *c.expected) << cmd;
  }
}

}  // namespace
