// SGI reading and writing: verbatim and run-length data with one or two bytes per sample,
// channel counts, the written header and channel order, failures, and agreement with netpbm
// and ImageMagick.
#include <gtest/gtest.h>

#include <cstring>

#include "codecfakes.h"
#include "qutils/image/writersettings.h"
#include "qutils/image/sgi.h"
#include "qutils/imagestatus.h"

using namespace codectest;

namespace {

// Appends the lowest n bytes of v, highest first: 474 in two bytes gives 0x01 0xDA. Bits above n
// bytes are dropped.
void be(Bytes &b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back((unsigned char)(v >> (8 * i)));
}

// Builds the 512-byte header with the fields at fixed places: magic at 0, storage at 2, bytes per
// sample at 3, width at 6, height at 8, channels at 10. The rest is 0, and the saver tests fill in
// the maximum at 16 and the name at 24. Sizes are not checked, so bad headers can be built too.
Bytes sgiHeader(int storage, int bps, int w, int h, int z, int magic = 474) {
  Bytes b;
  be(b, uint32_t(magic), 2);
  b.push_back((unsigned char)storage);
  b.push_back((unsigned char)bps);
  be(b, 3, 2);
  be(b, uint32_t(w), 2);
  be(b, uint32_t(h), 2);
  be(b, uint32_t(z), 2);
  b.resize(512, 0);
  return b;
}

// Verbatim file from samples given channel by channel, file rows bottom first.
Bytes verbatim(int bps, int w, int h, int z, const std::vector<unsigned> &samples) {
  Bytes b = sgiHeader(0, bps, w, h, z);
  // The number of samples has to be w * h * z for a complete file; nothing here checks it.
  for (unsigned s : samples) be(b, s, bps);
  return b;
}

// Run-length file: one encoded row per channel and file row, in that order.
Bytes runLength(int bps, int w, int h, int z, const std::vector<Bytes> &rows) {
  Bytes b = sgiHeader(1, bps, w, h, z);
  // Offsets count from the start of the file. Two tables with 4 bytes per row come before the
  // data, so with 3 rows the first one starts at 512 + 24 = 536.
  uint32_t offset = 512 + uint32_t(rows.size()) * 8;
  Bytes lengths;
  for (const Bytes &r : rows) {
    be(b, offset, 4);
    be(lengths, uint32_t(r.size()), 4);
    offset += uint32_t(r.size());
  }
  // The lengths were collected apart because their table follows the complete offset table.
  b.insert(b.end(), lengths.begin(), lengths.end());
  for (const Bytes &r : rows) b.insert(b.end(), r.begin(), r.end());
  return b;
}

class SgiTest : public ::testing::Test {
protected:
  // The bits per channel are a global setting; without the reset, one test's choice would carry
  // over into the next.
  void TearDown() override { QUtils::ImageWriterSettings::reset(); }
  // Uses one name for all input, so each call replaces the file of the one before.
  std::string put(const Bytes &bytes) {
    std::string name = dir.file("in.sgi");
    writeFile(name, bytes);
    return name;
  }
  // Returns just the error code, 0 for success; the decoded pixels are left in the caller's image.
  int load(const Bytes &bytes, RecordingImage &image, IMGINFO *info = nullptr) {
    return LoadSGIFile(put(bytes).c_str(), &image, info).getErrorCode();
  }
  ScratchDir dir;
};

TEST_F(SgiTest, ChannelsSamplesAndRowOrder) {
  // Expected pixels are 0xAARRGGBB, with alpha FF where the file has none. In the rgb case red is
  // 0x10 for the bottom row and 0x11 for the top, so the top pixel, listed first, is 0xFF112131.
  struct Case {
    const char *what;
    // In the run-length rows a count with bit 7 set is followed by that many literals, one without
    // it by a single value to repeat, and 0 ends the row. Thus 0x02, 5, 0x82, 6, 8, 0 gives 5, 5,
    // 6, 8.
    Bytes file;
    std::vector<unsigned> expected;  // top row first
  } cases[] = {
      // 2 x 2 grey: file rows bottom first.
      {"grey", verbatim(1, 2, 2, 1, {1, 2, 3, 4}), {0xFF030303u, 0xFF040404u, 0xFF010101u, 0xFF020202u}},
      {"rgb", verbatim(1, 1, 2, 3, {0x10, 0x11, 0x20, 0x21, 0x30, 0x31}), {0xFF112131u, 0xFF102030u}},
      {"rgba", verbatim(1, 1, 1, 4, {1, 2, 3, 4}), {0x04010203u}},
      // Two bytes per sample: only the high byte is kept.
      {"rgb 16-bit", verbatim(2, 1, 1, 3, {0x12FF, 0x3400, 0x5601}), {0xFF123456u}},
      {"grey and alpha load as 0", verbatim(1, 1, 1, 2, {9, 9}), {0}},
      {"five channels load as 0", verbatim(1, 1, 1, 5, {9, 9, 9, 9, 9}), {0}},
      {"run-length rgb",
       runLength(1, 4, 1, 3, {{0x84, 1, 2, 3, 4, 0}, {0x04, 7, 0}, {0x02, 5, 0x82, 6, 8, 0}}),
       {0xFF010705u, 0xFF020705u, 0xFF030706u, 0xFF040708u}},
      // A 16-bit count unit: low 7 bits count, bit 7 flags literals.
      {"run-length 16-bit grey",
       runLength(2, 3, 1, 1, {{0x00, 0x82, 0xAB, 0x01, 0xCD, 0x02, 0x00, 0x01, 0xEF, 0x03, 0x00, 0x00}}),
       {0xFFABABABu, 0xFFCDCDCDu, 0xFFEFEFEFu}},
      // An ending packet before the row is full leaves the rest 0.
      {"run-length row ended early", runLength(1, 3, 1, 1, {{0x01, 9, 0}}), {0xFF090909u, 0xFF000000u, 0xFF000000u}},
  };
  for (const Case &c : cases) {
    RecordingImage image;
    ASSERT_EQ(load(c.file, image), 0) << c.what;
    EXPECT_EQ(image.pixels, c.expected) << c.what;
  }
}

TEST_F(SgiTest, HeaderRecord) {
  Bytes file = verbatim(2, 3, 2, 4, std::vector<unsigned>(24, 0));
  IMGINFO info;
  // A value the loader has to overwrite: the record is expected to come back with 0 here.
  info.bytesPerPixel = 7;
  ASSERT_EQ(LoadSGIHeader(put(file).c_str(), &info).getErrorCode(), 0);
  // Bits are counted over all channels: 2 bytes * 8 * 4 channels = 64.
  EXPECT_EQ((std::vector<int>{info.width, info.height, info.bits, info.channels, info.bytesPerPixel}),
            (std::vector<int>{3, 2, 64, 4, 0}));
  RecordingImage image;
  IMGINFO loaded;
  ASSERT_EQ(load(file, image, &loaded), 0);
  EXPECT_EQ(loaded.bits, 64);
  EXPECT_EQ(image.floatCalls, 0);
}

TEST_F(SgiTest, BadFilesGiveTheirCodes) {
  Bytes good = verbatim(1, 2, 2, 3, std::vector<unsigned>(12, 5));
  struct Case {
    const char *what;
    Bytes file;
    // The two codes differ where the header is valid but the data is not: the header reader never
    // gets to the damage and returns 0, while the full load returns 2. Header faults give 3 from
    // both.
    int fileCode, headerCode;
  } cases[] = {
      {"magic 475", verbatim(1, 1, 1, 1, {1}), 3, 3},
      {"header cut", Bytes(good.begin(), good.begin() + 300), 3, 3},
      {"three bytes per sample", sgiHeader(0, 3, 1, 1, 1), 3, 3},
      {"width 0", sgiHeader(0, 1, 0, 1, 1), 3, 3},
      {"height 0", sgiHeader(0, 1, 1, 0, 1), 3, 3},
      {"verbatim data cut", Bytes(good.begin(), good.end() - 1), 2, 0},
      {"run past the row", runLength(1, 2, 1, 1, {{0x03, 7, 0}}), 2, 0},
      {"literals past the row", runLength(1, 2, 1, 1, {{0x83, 1, 2, 3, 0}}), 2, 0},
      {"run-length data cut", runLength(1, 3, 1, 1, {{0x83, 1}}), 2, 0},
      {"offset table cut", sgiHeader(1, 1, 1, 4, 4), 2, 0},
  };
  // The first case was built with the correct magic; changing its low byte from 0xDA to 0xDB makes
  // 475. It must stay first in the table for this to work.
  cases[0].file[1] = 0xDB;
  for (const Case &c : cases) {
    RecordingImage image;
    std::string name = put(c.file);
    EXPECT_EQ(LoadSGIFile(name.c_str(), &image, nullptr).getErrorCode(), c.fileCode) << c.what;
    EXPECT_EQ(LoadSGIHeader(name.c_str(), nullptr).getErrorCode(), c.headerCode) << c.what;
  }
  RecordingImage refused;
  // The file is good, so code 4 can only come from the image refusing its memory.
  refused.allowAllocate = false;
  EXPECT_EQ(load(good, refused), 4);
  RecordingImage image;
  QUtils::ErrorChain missing = LoadSGIFile(dir.file("none.sgi").c_str(), &image, nullptr);
  EXPECT_EQ(missing.getErrorCode(), 1);
  EXPECT_STREQ(missing.getRecord()->functionName, "LoadSGIFile");
}

TEST_F(SgiTest, EightBitSaverHeaderAndChannels) {
  std::vector<unsigned> pixels = {0x01020304u, 0x05060708u, 0x090A0B0Cu, 0x0D0E0F10u};
  IMGINFO info;
  info.width = 2;
  info.height = 2;
  std::string name = dir.file("out.sgi");
  ASSERT_EQ(SaveSGIFile(name.c_str(), &info, pixels.data()).getErrorCode(), 0);
  Bytes expected = sgiHeader(0, 1, 2, 2, 4);
  // The maximum sample value takes bytes 16 to 19, high byte first, so 255 goes in the last of
  // them.
  expected[19] = 255;
  // The name is stored as passed, directory included, and cut to 79 bytes. The header was zeroed,
  // so a zero always follows.
  memcpy(&expected[24], name.c_str(), std::min<size_t>(name.size(), 79));
  // Red, green, blue, alpha; within each the bottom row first.
  expected.insert(expected.end(), {0x0A, 0x0E, 0x02, 0x06, 0x0B, 0x0F, 0x03, 0x07, 0x0C, 0x10, 0x04, 0x08, 0x09,
                                   0x0D, 0x01, 0x05});
  EXPECT_EQ(readFile(name), expected);
  RecordingImage image;
  ASSERT_EQ(LoadSGIFile(name.c_str(), &image, nullptr).getErrorCode(), 0);
  EXPECT_EQ(image.pixels, pixels);
  // On Linux this device accepts being opened but fails writes for lack of space, which tests the
  // write error without filling a disk.
  EXPECT_EQ(SaveSGIFile("/dev/full", &info, pixels.data()).getErrorCode(), 7);
  // One more than the two-byte height field can hold. Only four pixels exist, so the saver must
  // refuse before it reads them, and also before it creates the file.
  info.height = 65536;
  EXPECT_EQ(SaveSGIFile(dir.file("tall.sgi").c_str(), &info, pixels.data()).getErrorCode(), 5);
  EXPECT_FALSE(std::filesystem::exists(dir.file("tall.sgi")));
}

TEST_F(SgiTest, ImageNameHoldsAtMost79Characters) {
  // The file name alone has 124 characters, so the limit is passed whatever the directory is
  // called.
  std::string longName = dir.file(std::string(120, 'n') + ".rgb");
  std::vector<unsigned> pixel = {0xFF000000u};
  IMGINFO info;
  info.width = info.height = 1;
  ASSERT_EQ(SaveSGIFile(longName.c_str(), &info, pixel.data()).getErrorCode(), 0);
  Bytes file = readFile(longName);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&file[24])), longName.substr(0, 79));
  // Byte 103, the last of the 80-byte name field, must remain the terminating zero.
  EXPECT_EQ(file[24 + 79], 0);
}

TEST_F(SgiTest, PixelBufferSaver) {
  PackedSource source(2, 1, {0x80112233u, 0x40445566u});
  // Gives the first pixel 16-bit channels that differ from its packed colour. One-byte output must
  // then be 0x11, 0x33, 0x55, 0x77, the high bytes of these values, and not the packed 0x11, 0x22,
  // 0x33, 0x80.
  source.setWide(0, 0, 0x1122, 0x3344, 0x5566, 0x7788);
  std::string name = dir.file("out.rgb");
  struct Case {
    // Alpha -1 saves three channels, 1 saves four. The setting 24 is expected to give one byte per
    // sample, like 8.
    int bits, alpha;
    int z, bps;
    uint32_t maximum;
    Bytes data;
    int format;
  } cases[] = {
      {8, -1, 3, 1, 255, {0x11, 0x44, 0x33, 0x55, 0x55, 0x66}, 200},
      {8, 1, 4, 1, 255, {0x11, 0x44, 0x33, 0x55, 0x55, 0x66, 0x77, 0x40}, 300},
      {24, -1, 3, 1, 255, {0x11, 0x44, 0x33, 0x55, 0x55, 0x66}, 200},
      {16, -1, 3, 2, 65535, {0x11, 0x22, 0x44, 0x44, 0x33, 0x44, 0x55, 0x55, 0x55, 0x66, 0x66, 0x66}, 201},
      {16, 1, 4, 2, 65535,
       {0x11, 0x22, 0x44, 0x44, 0x33, 0x44, 0x55, 0x55, 0x55, 0x66, 0x66, 0x66, 0x77, 0x88, 0x40, 0x40}, 301},
  };
  for (const Case &c : cases) {
    QUtils::ImageWriterSettings::setSgiBitsPerChannel(c.bits);
    // The list keeps growing over calls, so it is emptied for the fetch count below to cover this
    // save alone.
    source.calls.clear();
    ASSERT_EQ(SaveSGIFile_pb(name.c_str(), &source, 0, c.alpha, 0).getErrorCode(), 0) << c.bits;
    Bytes expected = sgiHeader(0, c.bps, 2, 1, c.z);
    expected[16] = (unsigned char)(c.maximum >> 24);
    expected[17] = (unsigned char)(c.maximum >> 16);
    expected[18] = (unsigned char)(c.maximum >> 8);
    expected[19] = (unsigned char)c.maximum;
    memcpy(&expected[24], name.c_str(), std::min<size_t>(name.size(), 79));
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(readFile(name), expected) << c.bits << " " << c.alpha;
    ASSERT_EQ(source.calls.size(), size_t(c.z)) << "one fetch per channel and row";
    EXPECT_EQ(source.calls[0].format, c.format);
    EXPECT_EQ(source.calls[0].order, 1);
  }
}

TEST_F(SgiTest, PixelBufferSaverFailures) {
  PackedSource source(3, 2, testPattern(3, 2, true));
  std::string name = dir.file("out.sgi");
  // Calls count from 0, so the fourth fetch fails. Four channels of two rows would take eight, and
  // the count of 4 below shows that the saver stopped at once.
  source.failAtCall = 3;
  QUtils::ErrorChain failed = SaveSGIFile_pb(name.c_str(), &source, 0, 1, 0);
  EXPECT_EQ(failed.getErrorCode(), 7);
  EXPECT_STREQ(failed.getRecord()->message, "error writing file");
  EXPECT_EQ(source.calls.size(), 4u) << "nothing more is fetched";
  source.failAtCall = -1;
  for (int bits : {8, 16}) {
    QUtils::ImageWriterSettings::setSgiBitsPerChannel(bits);
    EXPECT_EQ(SaveSGIFile_pb("/dev/full", &source, 0, 1, 0).getErrorCode(), 7) << bits;
  }
  // Has no pixels at all: the width must be refused before anything is fetched.
  PackedSource wide(65536, 1, {});
  EXPECT_EQ(SaveSGIFile_pb(dir.file("wide.sgi").c_str(), &wide, 0, -1, 0).getErrorCode(), 5);
  EXPECT_FALSE(std::filesystem::exists(dir.file("wide.sgi")));
  QUtils::ErrorChain missing = SaveSGIFile_pb(dir.file("no/dir.sgi").c_str(), &source, 0, -1, 0);
  EXPECT_STREQ(missing.getRecord()->functionName, "SaveSGIFile_pb");
}

TEST_F(SgiTest, SavedFilesLoadBackAndDecodeAlikeInPublicTools) {
  const int w = 19, h = 5;
  for (bool alpha : {false, true}) {
    std::vector<unsigned> pattern = testPattern(w, h, alpha);
    PackedSource source(w, h, pattern);
    // Both depths must load back to the same 8-bit pattern: the source widens a byte by repeating
    // it, 0x44 to 0x4444, and the loader keeps the high byte.
    for (int bits : {8, 16}) {
      QUtils::ImageWriterSettings::setSgiBitsPerChannel(bits);
      std::string name = dir.file("out.sgi");
      ASSERT_EQ(SaveSGIFile_pb(name.c_str(), &source, 0, alpha ? 1 : -1, 0).getErrorCode(), 0);
      RecordingImage image;
      ASSERT_EQ(LoadSGIFile(name.c_str(), &image, nullptr).getErrorCode(), 0);
      EXPECT_EQ(image.pixels, pattern) << alpha << " " << bits;
      if (haveTool("sgitopnm") && !alpha) {
        std::string ppm = dir.file("netpbm.ppm");
        // Brings 16-bit output down to 0 to 255 so that it can be compared with the pattern; a
        // repeated byte is the value times 257 and scales back exactly.
        ASSERT_TRUE(run("sgitopnm " + shellQuote(name) + " 2>/dev/null | pamdepth 255 > " + shellQuote(ppm)));
        int pw, ph;
        std::vector<unsigned> decoded;
        ASSERT_TRUE(readPnm(ppm, pw, ph, decoded));
        EXPECT_EQ(decoded, pattern) << "netpbm, bits " << bits;
      }
      if (haveTool("convert")) {
        std::string pam = dir.file("magick.pam");
        ASSERT_TRUE(run("convert " + shellQuote(name) + " -depth 8 " + shellQuote(pam)));
        int pw, ph, depth;
        std::vector<unsigned> decoded;
        ASSERT_TRUE(readPnm(pam, pw, ph, decoded, &depth));
        // Checks that alpha was recognised as a fourth channel and that none was invented for
        // three.
        EXPECT_EQ(depth, alpha ? 4 : 3);
        EXPECT_EQ(decoded, pattern) << "ImageMagick, alpha " << alpha << " bits " << bits;
      }
    }
  }
}

TEST_F(SgiTest, FilesFromPublicToolsLoad) {
  const int w = 17, h = 4;
  std::vector<unsigned> pattern = testPattern(w, h, false);
  std::string ppm = dir.file("src.ppm");
  writePnm(ppm, w, h, pattern, false);
  // The marks for input and output are replaced as text below; the commands are never used as
  // printf formats.
  const char *commands[] = {"pnmtosgi -rle %s > %d 2>/dev/null", "pnmtosgi -verbatim %s > %d 2>/dev/null",
                            "convert %s -depth 16 sgi:%d", "convert %s -depth 8 -compress RLE sgi:%d"};
  for (const char *command : commands) {
    // The program name is the part before the first blank. A missing tool skips its own commands
    // only.
    std::string tool(command, strchr(command, ' '));
    if (!haveTool(tool.c_str())) continue;
    std::string cmd = command, out = dir.file("tool.sgi");
    cmd.replace(cmd.find("%s"), 2, shellQuote(ppm));
    cmd.replace(cmd.find("%d"), 2, shellQuote(out));
    ASSERT_TRUE(run(cmd)) << cmd;
    RecordingImage image;
    ASSERT_EQ(LoadSGIFile(out.c_str(), &image, nullptr).getErrorCode(), 0) << cmd;
    EXPECT_EQ(image.pixels, pattern) << cmd;
  }
  // 16-bit samples whose low bytes differ from the high ones: the high byte is kept.
  if (haveTool("convert")) {
    std::string wide = dir.file("wide.ppm"), out = dir.file("wide.sgi");
    {
      std::vector<unsigned char> data;
      std::string head = "P6\n2 1\n65535\n";
      data.insert(data.end(), head.begin(), head.end());
      data.insert(data.end(), {0x12, 0xFF, 0x34, 0x01, 0x56, 0x80, 0xAB, 0x00, 0xCD, 0x7F, 0xEF, 0xFE});
      writeFile(wide, data);
    }
    ASSERT_TRUE(run("convert " + shellQuote(wide) + " -depth 16 sgi:" + shellQuote(out)));
    IMGINFO info;
    ASSERT_EQ(LoadSGIHeader(out.c_str(), &info).getErrorCode(), 0);
    // Three channels of 16 bits. This makes sure the tool really wrote two bytes per sample;
    // otherwise the pixel check below would say nothing about dropping the low byte.
    EXPECT_EQ(info.bits, 48);
    RecordingImage image;
    ASSERT_EQ(LoadSGIFile(out.c_str(), &image, nullptr).getErrorCode(), 0);
    EXPECT_EQ(image.pixels, (std::vector<unsigned>{0xFF123456u, 0xFFABCDEFu}));
  }
}

}  // namespace
