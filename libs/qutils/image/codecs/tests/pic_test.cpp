// Softimage PIC reading and writing: channel packets and their three encodings, the header
// checks, the written header, packets and run-length rows, failures, and agreement with
// OpenImageIO, the public reader of the format.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "codecfakes.h"
#include "qutils/image/pic.h"
#include "qutils/imagestatus.h"

using namespace codectest;

namespace {

// Appends the low n bytes of v, highest first, as PIC stores its numbers: be(b, 300, 2) adds 0x01
// 0x2C. Higher bytes of v are dropped.
void be(Bytes &b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back((unsigned char)(v >> (8 * i)));
}

struct Packet {
  int chained, bits, type, mask;
};

// Builds a file field by field: magic at 0, zeros up to 88, the id at 88, width at 92 and height
// at 94, then 8 more bytes to end the header at 104. Packets of 4 bytes each and the pixel data
// follow. Nothing is validated, so tests can pass wrong values on purpose; id must have at least
// four characters.
Bytes picFile(int w, int h, const std::vector<Packet> &packets, const Bytes &data, uint32_t magic = 0x5380F634,
              const char *id = "PICT") {
  Bytes b;
  be(b, magic, 4);
  b.resize(88, 0);
  b.insert(b.end(), id, id + 4);
  be(b, uint32_t(w), 2);
  be(b, uint32_t(h), 2);
  be(b, 0x3F800000, 4);
  be(b, 3, 2);
  be(b, 0, 2);
  for (const Packet &p : packets) b.insert(b.end(), {(unsigned char)p.chained, (unsigned char)p.bits,
                                                     (unsigned char)p.type, (unsigned char)p.mask});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

class PicTest : public ::testing::Test {
protected:
  // Each call overwrites the same in.pic, so a test can hold only one such file at a time.
  std::string put(const Bytes &bytes) {
    std::string name = dir.file("in.pic");
    writeFile(name, bytes);
    return name;
  }
  int load(const Bytes &bytes, RecordingImage &image, IMGINFO *info = nullptr) {
    return LoadPICFile(put(bytes).c_str(), &image, info).getErrorCode();
  }
  // The framework builds a new fixture for each test, so tests don't see one another's files.
  ScratchDir dir;
};

// Expected pixels are 0xAARRGGBB, and the mask bits are 0x80 red, 0x40 green, 0x20 blue and 0x10
// alpha. Each row stores the whole of one packet before the next: with RGB and alpha packets, both
// pixels' colours come first, then both alphas. Type 0 is raw, type 1 is a count followed by one
// sample set, and type 2 mixes the two. In type 2, 0x00 means one raw pixel and 0x82 a run of 0x82
// - 127 = 3.
TEST_F(PicTest, PacketsAndEncodings) {
  struct Case {
    const char *what;
    int width, height;
    std::vector<Packet> packets;
    Bytes data;
    std::vector<unsigned> expected;
  } cases[] = {
      {"RGB without alpha loads opaque", 2, 1, {{0, 8, 0, 0xE0}}, {1, 2, 3, 4, 5, 6}, {0xFF010203u, 0xFF040506u}},
      {"RGB and alpha packets", 2, 1, {{1, 8, 0, 0xE0}, {0, 8, 0, 0x10}}, {1, 2, 3, 4, 5, 6, 0x80, 0x00},
       {0x80010203u, 0x00040506u}},
      // Samples come in red, green, blue, alpha order whatever the packet split.
      {"red and alpha, then green and blue", 1, 1, {{1, 8, 0, 0x90}, {0, 8, 0, 0x60}}, {1, 4, 2, 3}, {0x04010203u}},
      {"pure run-length", 3, 1, {{0, 8, 1, 0xE0}}, {2, 9, 8, 7, 1, 1, 2, 3}, {0xFF090807u, 0xFF090807u, 0xFF010203u}},
      {"mixed: raw, short run", 4, 1, {{0, 8, 2, 0xF0}}, {0x00, 1, 2, 3, 4, 0x82, 5, 6, 7, 8},
       {0x04010203u, 0x08050607u, 0x08050607u, 0x08050607u}},
      {"rows from the top", 1, 2, {{0, 8, 2, 0x80}}, {0x00, 0x11, 0x00, 0x22}, {0xFF110000u, 0xFF220000u}},
  };
  for (const Case &c : cases) {
    RecordingImage image;
    ASSERT_EQ(load(picFile(c.width, c.height, c.packets, c.data), image), 0) << c.what;
    EXPECT_EQ(image.pixels, c.expected) << c.what;
  }

  // Count byte 128 with the 16-bit count 300: one sample set for 300 pixels.
  RecordingImage wide;
  IMGINFO info;
  // 0x01 0x2C is 256 + 44 = 300, and this long form stores the count itself, without an offset.
  // With no alpha packet, the record reports 24 bits and 3 channels even though the loaded pixels
  // are opaque ARGB.
  ASSERT_EQ(load(picFile(300, 1, {{0, 8, 2, 0xE0}}, {0x80, 0x01, 0x2C, 9, 8, 7}), wide, &info), 0);
  EXPECT_EQ(wide.pixels, std::vector<unsigned>(300, 0xFF090807u));
  EXPECT_EQ((std::vector<int>{info.width, info.height, info.bits, info.channels, info.bytesPerPixel}),
            (std::vector<int>{300, 1, 24, 3, 3}));
}

TEST_F(PicTest, BadFilesGiveTheirCodes) {
  // One raw RGB pixel followed by one raw alpha sample, enough data for a 1 x 1 picture, so the
  // header cases that use it fail because of the altered field.
  Bytes row = {0x00, 1, 2, 3, 0x00, 4};
  // Header code 0 marks files whose fault shows only when pixels are decoded. The overruns all ask
  // for more than a 2-pixel row holds: 0x02 means 3 raw pixels, 0x83 a run of 4, and the 16-bit
  // and pure counts are 3. The header cut to 95 bytes loses the last byte of the height. In the
  // file with cut pixels, 0x81 fills the first row of two and nothing is left for the second.
  struct Case {
    const char *what;
    Bytes file;
    int fileCode, headerCode;
  } cases[] = {
      {"16-bit channel", picFile(1, 1, {{0, 16, 2, 0xE0}}, row), 5, 5},
      // The header passes; the pixels fail.
      {"compression 3", picFile(1, 1, {{0, 8, 3, 0xE0}}, row), 5, 0},
      {"compression with high bits", picFile(1, 1, {{0, 8, 0x12, 0xE0}}, row), 5, 5},
      {"unknown channel bit", picFile(1, 1, {{1, 8, 2, 0xE0}, {0, 8, 2, 0x01}}, row), 5, 5},
      {"wrong magic", picFile(1, 1, {{0, 8, 2, 0xE0}}, row, 0x5380F635), 3, 3},
      {"not PICT", picFile(1, 1, {{0, 8, 2, 0xE0}}, row, 0x5380F634, "PICS"), 3, 3},
      {"width 0", picFile(0, 1, {{0, 8, 2, 0xE0}}, row), 3, 3},
      {"header cut", [&] { Bytes f = picFile(1, 1, {{0, 8, 2, 0xE0}}, row); f.resize(95); return f; }(), 2, 2},
      {"packets never end", picFile(1, 1, {{1, 8, 2, 0xE0}, {1, 8, 2, 0x10}}, {}), 2, 2},
      {"raw count past the row", picFile(2, 1, {{0, 8, 2, 0xE0}}, {0x02, 1, 2, 3, 1, 2, 3, 1, 2, 3}), 2, 0},
      {"run past the row", picFile(2, 1, {{0, 8, 2, 0xE0}}, {0x83, 1, 2, 3}), 2, 0},
      {"16-bit run past the row", picFile(2, 1, {{0, 8, 2, 0xE0}}, {0x80, 0, 3, 1, 2, 3}), 2, 0},
      {"pure run past the row", picFile(2, 1, {{0, 8, 1, 0xE0}}, {3, 1, 2, 3}), 2, 0},
      {"pixels cut", picFile(2, 2, {{0, 8, 2, 0xE0}}, {0x81, 1, 2, 3}), 2, 0},
  };
  for (const Case &c : cases) {
    std::string name = put(c.file);
    RecordingImage image;
    IMGINFO info;
    // The record starts out filled with nonzero bytes, so zeros found afterwards must have been
    // written by the loader.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(LoadPICFile(name.c_str(), &image, &info).getErrorCode(), c.fileCode) << c.what;
    // Passing a null record must still give the header's code.
    EXPECT_EQ(LoadPICHeader(name.c_str(), nullptr).getErrorCode(), c.headerCode) << c.what;
    if (c.headerCode) {
      IMGINFO zero{};
      EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0) << c.what << ": the record is copied zeroed";
    }
  }
  RecordingImage refused;
  refused.allowAllocate = false;
  // The picture is valid, so code 4 can only stem from the refused allocation.
  EXPECT_EQ(load(picFile(1, 1, {{0, 8, 0, 0xE0}}, {1, 2, 3}), refused), 4);
  RecordingImage image;
  QUtils::ErrorChain missing = LoadPICFile(dir.file("none.pic").c_str(), &image, nullptr);
  EXPECT_EQ(missing.getErrorCode(), 1);
  EXPECT_STREQ(missing.getRecord()->functionName, "LoadPICFile");
  EXPECT_STREQ(LoadPICHeader(dir.file("none.pic").c_str(), nullptr).getRecord()->functionName, "LoadPICHeader");
}

// The rows of a written file after the 104-byte header and the two packets.
Bytes writtenRows(const Bytes &file) { return file.size() > 112 ? Bytes(file.begin() + 112, file.end()) : Bytes(); }

TEST_F(PicTest, WrittenHeaderAndPackets) {
  std::vector<uint32_t> pixels = {0x80112233u};
  IMGINFO info{};
  info.width = info.height = 1;
  std::string name = dir.file("out.pic");
  ASSERT_EQ(SavePICFile(name.c_str(), &info, pixels.data()).getErrorCode(), 0);
  Bytes expected;
  be(expected, 0x5380F634, 4);
  be(expected, 0, 4);
  const char comment[] = "File written by rastkit/Quilon 1.5";
  // The text starts at offset 8 without its terminating zero; the resize then pads it with zeros
  // up to offset 88.
  expected.insert(expected.end(), comment, comment + strlen(comment));
  expected.resize(88, 0);
  expected.insert(expected.end(), {'P', 'I', 'C', 'T', 0, 1, 0, 1, 0x3F, 0x80, 0, 0, 0, 3, 0, 0});
  // Two packets in the mixed encoding: RGB with the chained byte set to 1, then alpha with 0 to
  // end the list.
  expected.insert(expected.end(), {0x01, 0x08, 0x02, 0xE0, 0x00, 0x08, 0x02, 0x10});
  // Pixel 0x80112233 becomes a one-pixel raw stretch for the colour, then another for the alpha
  // 0x80.
  expected.insert(expected.end(), {0x00, 0x11, 0x22, 0x33, 0x00, 0x80});
  EXPECT_EQ(readFile(name), expected);
}

TEST_F(PicTest, RowEncoding) {
  uint32_t A = 0xFF010203u, B = 0xFF040506u, C = 0xFF070809u;
  std::vector<uint32_t> ramp(130);
  // Neighbouring colours all differ while alpha stays 0xFF, so the colour packet has no runs and
  // the alpha packet is a single one.
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = 0xFF000000u | uint32_t(i);
  // 0x7F is the largest raw count, 128 pixels. The other two pixels need a second stretch, 0x01,
  // and the alpha run of 130 takes the long form 0x80 0x00 0x82.
  Bytes rampPackets = {0x7F};
  for (int i = 0; i < 128; i++) rampPackets.insert(rampPackets.end(), {0, 0, (unsigned char)i});
  rampPackets.insert(rampPackets.end(), {0x01, 0, 0, 128, 0, 0, 129, 0x80, 0x00, 0x82, 0xFF});
  // Each row shows its colour bytes first, then its alpha run. A run of n up to 128 is written as
  // n + 127, so 3 gives 0x82, 5 gives 0x84 and 128 gives 0xFF; 200 needs the 16-bit form, 0x00C8.
  // Two equal pixels are not made a run: A A is stored raw under 0x01, while B B B becomes one.
  struct Case {
    const char *what;
    std::vector<uint32_t> row;
    Bytes rows;
  } cases[] = {
      {"200 equal pixels", std::vector<uint32_t>(200, A), {0x80, 0x00, 0xC8, 1, 2, 3, 0x80, 0x00, 0xC8, 0xFF}},
      {"A B C", {A, B, C}, {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x82, 0xFF}},
      {"A A B B B", {A, A, B, B, B}, {0x01, 1, 2, 3, 1, 2, 3, 0x82, 4, 5, 6, 0x84, 0xFF}},
      {"128 equal", std::vector<uint32_t>(128, C), {0xFF, 7, 8, 9, 0xFF, 0xFF}},
      {"raw stretch over 128", ramp, rampPackets},
  };
  for (const Case &c : cases) {
    IMGINFO info{};
    info.width = int(c.row.size());
    info.height = 1;
    std::string name = dir.file("row.pic");
    ASSERT_EQ(SavePICFile(name.c_str(), &info, c.row.data()).getErrorCode(), 0) << c.what;
    EXPECT_EQ(writtenRows(readFile(name)), c.rows) << c.what;
    // The pixel-buffer saver writes the same file.
    PackedSource source(info.width, 1, std::vector<unsigned>(c.row.begin(), c.row.end()));
    ASSERT_EQ(SavePICFile_pb(name.c_str(), &source, 0, 1, 0).getErrorCode(), 0) << c.what;
    EXPECT_EQ(writtenRows(readFile(name)), c.rows) << c.what;
    EXPECT_EQ(source.calls[0].format, 300);
    EXPECT_EQ(source.calls[0].order, 0);
  }
}

TEST_F(PicTest, SaverFailures) {
  std::vector<uint32_t> pixels = testPattern(4, 3, true);
  IMGINFO info{};
  info.width = 4;
  info.height = 3;
  EXPECT_EQ(SavePICFile("/dev/full", &info, pixels.data()).getErrorCode(), 7);
  PackedSource source(4, 3, pixels);
  EXPECT_EQ(SavePICFile_pb("/dev/full", &source, 0, 1, 0).getErrorCode(), 7);
  // The save above has already recorded fetches; clearing them lets the count below cover only the
  // next one.
  source.calls.clear();
  source.failAtCall = 1;
  QUtils::ErrorChain failed = SavePICFile_pb(dir.file("f.pic").c_str(), &source, 0, 1, 0);
  EXPECT_EQ(failed.getErrorCode(), 7);
  EXPECT_STREQ(failed.getRecord()->message, "error writing file");
  // The second fetch is the refused one, and the third row must not be requested after it.
  EXPECT_EQ(source.calls.size(), 2u);
  // Width and height have 16 bits each in the header, so 65535 is the largest size that fits.
  info.width = 65536;
  // The array holds only 12 pixels, so the size has to be refused before any row is read.
  EXPECT_EQ(SavePICFile(dir.file("w.pic").c_str(), &info, pixels.data()).getErrorCode(), 5);
  PackedSource tall(1, 65536, {});
  EXPECT_EQ(SavePICFile_pb(dir.file("w.pic").c_str(), &tall, 0, 1, 0).getErrorCode(), 5);
  // Neither refused save may leave a file behind, so the size check must come before the file is
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("w.pic")));
  EXPECT_STREQ(SavePICFile_pb(dir.file("no/dir.pic").c_str(), &source, 0, 1, 0).getRecord()->functionName,
               "SavePICFile_pb");
}

// Pixels of the file as OpenImageIO prints them; false when it cannot read the file.
bool decodeWithOiio(const std::string &name, const std::string &listing, std::vector<unsigned> &pixels) {
  // The command goes through a shell for its redirections, so both names are quoted.
  if (!run("oiiotool --dumpdata " + shellQuote(name) + " > " + shellQuote(listing) + " 2>/dev/null")) return false;
  FILE *f = fopen(listing.c_str(), "r");
  if (!f) return false;
  char line[512];
  pixels.clear();
  while (fgets(line, sizeof line, f)) {
    int x, y;
    unsigned r, g, b, a;
    // Only lines with a position and four whole-number channels count. The position is not used
    // afterwards: pixels are stored in the order printed, so the comparison relies on the dump
    // running row by row.
    if (sscanf(line, " Pixel (%d, %d): %u %u %u %u", &x, &y, &r, &g, &b, &a) == 6)
      pixels.push_back(a << 24 | r << 16 | g << 8 | b);
  }
  fclose(f);
  return true;
}

TEST_F(PicTest, SavedFilesLoadBackAndDecodeAlikeInOpenImageIO) {
  const int w = 150, h = 3;
  std::vector<uint32_t> pattern = testPattern(w, h, true);
  // These pixels lie in the second row. A run of 140 is too long for the one-byte form and must be
  // written as 0x80 0x00 0x8C.
  for (int i = 0; i < 140; i++) pattern[size_t(w + i)] = 0x40ABCDEFu;  // a run past 128
  std::string name = dir.file("out.pic");
  PackedSource source(w, h, std::vector<unsigned>(pattern.begin(), pattern.end()));
  ASSERT_EQ(SavePICFile_pb(name.c_str(), &source, 0, 1, 0).getErrorCode(), 0);
  RecordingImage image;
  ASSERT_EQ(LoadPICFile(name.c_str(), &image, nullptr).getErrorCode(), 0);
  // Alpha is compared as well, so the loader has to return it unchanged.
  EXPECT_EQ(image.pixels, std::vector<unsigned>(pattern.begin(), pattern.end()));

  IMGINFO info{};
  info.width = w;
  info.height = h;
  std::string eight = dir.file("eight.pic");
  ASSERT_EQ(SavePICFile(eight.c_str(), &info, pattern.data()).getErrorCode(), 0);
  // The array saver and the pixel-buffer saver must agree byte for byte, header included.
  EXPECT_EQ(readFile(eight), readFile(name));

  // Our own round trip has been checked by now; only the comparison with the outside reader is
  // skipped.
  if (!haveTool("oiiotool")) GTEST_SKIP() << "OpenImageIO tools not installed";
  std::vector<unsigned> decoded;
  ASSERT_TRUE(decodeWithOiio(name, dir.file("dump.txt"), decoded));
  EXPECT_EQ(decoded, std::vector<unsigned>(pattern.begin(), pattern.end()));
  if (haveTool("iinfo")) EXPECT_TRUE(run("iinfo " + shellQuote(name) + " | grep -q '150 x    3, 4 channel'"));
}

}  // namespace
