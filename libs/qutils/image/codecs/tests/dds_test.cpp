/*
 * Checks the DDS reader against files assembled byte by byte: header() turns a Layout into the 128
 * leading bytes, and bytes(), le16s() and floats() build the data appended to it. The DDSReader
 * tests mostly go through readBytes(), which plays the result to readDDSFile() and returns its
 * status. The DDSFile tests write real files and go through LoadDDSFile(), LoadDDSHeader() and the
 * loader table, which answer with image error codes instead. One test compares decoded pixels with
 * ImageMagick's and is skipped where that is not installed.
 */
#include "qutils/image/dds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codectools.h"
#include "qutils/image/loaders.h"
#include "testimage.h"

namespace {

// The pixel format part of the header. The cases fill it by position, so the order of the fields
// matters; r, g, b and a are bit masks within one pixel.
struct Layout {
  uint32_t flags = 0;
  const char* fourCC = nullptr;
  uint32_t code = 0;  // numeric format code when fourCC is null
  uint32_t bits = 0;
  uint32_t r = 0, g = 0, b = 0, a = 0;
};

// Writes v with its lowest byte first. The string must already reach offset + 4, since nothing
// here grows it.
void put32(std::string& s, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The tests patch and cut the result by offset: magic at 0, header size at 4, height at 12, ahead
// of width at 16, and pixel format size at 76. The size of 124 leaves out the 4 bytes of the
// magic.
std::string header(uint32_t width, uint32_t height, const Layout& layout) {
  std::string s(128, '\0');
  std::memcpy(s.data(), "DDS ", 4);
  put32(s, 4, 124);
  put32(s, 8, 0x1007);
  put32(s, 12, height);
  put32(s, 16, width);
  put32(s, 76, 32);
  put32(s, 80, layout.flags);
  // The four characters and the numeric code share offset 84, so a layout has one or the other.
  // fourCC must point to at least four characters.
  if (layout.fourCC) {
    std::memcpy(s.data() + 84, layout.fourCC, 4);
  } else {
    put32(s, 84, layout.code);
  }
  put32(s, 88, layout.bits);
  put32(s, 92, layout.r);
  put32(s, 96, layout.g);
  put32(s, 100, layout.b);
  put32(s, 104, layout.a);
  return s;
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Low byte first: 0xF800 is stored as 00 F8.
std::string le16s(std::initializer_list<uint16_t> values) {
  std::string s;
  for (uint16_t v : values) s += bytes({v & 0xFF, v >> 8});
  return s;
}

std::string floats(std::initializer_list<float> values) {
  std::string s;
  for (float f : values) {
    uint32_t v;
    // Copies the bit pattern, so the value reaches the file without any rounding.
    std::memcpy(&v, &f, 4);
    std::string w(4, '\0');
    put32(w, 0, v);
    s += w;
  }
  return s;
}

// Runs the reader on the bytes through a real C stream.
int readBytes(const std::string& data, TestImage* image, DDSHeader* info = nullptr) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), file);
  // A C stream open for update needs a repositioning between writing and reading; this one also
  // takes the reader back to the first byte. The temporary file disappears at fclose.
  std::rewind(file);
  int result = readDDSFile(file, image, info);
  std::fclose(file);
  return result;
}

const Layout kDXT1{DDPF_FOURCC, "DXT1"};
const Layout kDXT2{DDPF_FOURCC, "DXT2"};
const Layout kDXT3{DDPF_FOURCC, "DXT3"};
const Layout kDXT4{DDPF_FOURCC, "DXT4"};
const Layout kDXT5{DDPF_FOURCC, "DXT5"};

struct Expect {
  int x, y;
  float r, g, b, a;
};

}  // namespace

TEST(DDSReader, DecodesHandBuiltPixels) {
  const float third = 0.33333334f;
  const uint16_t red = 0xF800, blue = 0x001F, green = 0x07E0, white = 0xFFFF;
  // Colour block: c0, c1, then 2-bit indices of pixels 0..15 (0, 1, 2, 3 on the top row).
  const std::string indices0123 = bytes({0xE4, 0, 0, 0});
  // 0xE4 is 11 10 01 00 in binary and the lowest pair belongs to pixel 0, so the top row picks
  // entries 0, 1, 2 and 3. The three zero bytes give entry 0 to the other twelve pixels.
  const std::string redBlue = le16s({red, blue}) + indices0123;
  const std::string whiteBlack = le16s({white, 0}) + indices0123;
  // With c0 below c1 a DXT1 block would have three colours. The DXT3 case uses this block to show
  // that the order is ignored there and index 3 is still a blend, at two thirds.
  const std::string blackWhite = le16s({0, white}) + indices0123;
  // Full red left in its 5:6:5 position is 63488, which this factor brings to 1 within rounding.
  const float whiteR = 0xF800 * 1.5751008e-5f;
  // One step of a 4-bit alpha, 1/15. In the DXT2 case white with alpha nibble 8 is expected as 1 /
  // (8/15) = 1.875, because premultiplied colour is divided by its alpha; at alpha 0 the colour
  // stays as stored.
  const float nibble = 0.06666667f;
  // Each case lists only the pixels worth checking. DXT5 alpha indices are 3 bits wide, lowest
  // bits first, so 0x88, 0x6E reads as 0, 1, 2, 7, 6. With a0 = 255 above a1 = 0 the blends are
  // sevenths: index 2 gives 6/7 and index 7 gives 1/7. When a0 is not above a1 they are fifths, so
  // 0 and 255 give 0.2 at index 2 and 0.8 at index 5, while indices 6 and 7 mean 0 and 1.
  struct Case {
    const char* name;
    Layout layout;
    int width, height;
    std::string data;
    std::vector<Expect> pixels;
  } cases[] = {
      {"DXT1 c0 > c1: four colours", kDXT1, 4, 4, redBlue,
       {{0, 0, 1, 0, 0, 1}, {1, 0, 0, 0, 1, 1}, {2, 0, 2 * third, 0, third, 1}, {3, 0, third, 0, 2 * third, 1},
        {3, 3, 1, 0, 0, 1}}},
      {"DXT1 c0 = c1: index 3 transparent black", kDXT1, 4, 4, le16s({green, green}) + indices0123,
       {{0, 0, 0, 1, 0, 1}, {2, 0, 0, 1, 0, 1}, {3, 0, 0, 0, 0, 0}}},
      {"DXT1 c0 < c1: three colours", kDXT1, 4, 4, le16s({blue, red}) + indices0123,
       {{2, 0, 0.5f, 0, 0.5f, 1}, {3, 0, 0, 0, 0, 0}}},
      {"DXT3 explicit alpha, always four colours", kDXT3, 4, 4,
       le16s({0xF0A5, 0, 0, 0xFFFF}) + blackWhite,
       {{0, 0, 0, 0, 0, 5 * nibble}, {1, 0, whiteR, 1, 1, 10 * nibble}, {2, 0, third * whiteR, third, third, 0},
        {3, 0, 2 * third * whiteR, 2 * third, 2 * third, 15 * nibble}, {0, 1, 0, 0, 0, 0}, {2, 3, 0, 0, 0, 1}}},
      {"DXT5 eight alphas", kDXT5, 4, 4,
       // a0 = 255, a1 = 0; indices of pixels 0..7: 0, 1, 2, 7, 6, 0, 0, 0.
       bytes({255, 0, 0x88, 0x6E, 0, 0, 0, 0}) + whiteBlack,
       {{0, 0, whiteR, 1, 1, 1}, {1, 0, 0, 0, 0, 0}, {2, 0, 2 * third * whiteR, 2 * third, 2 * third, 6 / 7.0f},
        {3, 0, third * whiteR, third, third, 1 / 7.0f}, {0, 1, whiteR, 1, 1, 2 / 7.0f}}},
      {"DXT5 equal alphas: six-entry palette", kDXT5, 4, 4,
       // a0 = a1 = 128; pixels 0..3: indices 6, 7, 2, 5.
       bytes({128, 128, 0xBE, 0x0A, 0, 0, 0, 0}) + whiteBlack,
       {{0, 0, whiteR, 1, 1, 0}, {1, 0, 0, 0, 0, 1}, {2, 0, 2 * third * whiteR, 2 * third, 2 * third, 128 / 255.0f},
        {3, 0, third * whiteR, third, third, 128 / 255.0f}}},
      {"DXT5 a0 < a1: six-entry palette", kDXT5, 4, 4,
       // a0 = 0, a1 = 255; pixels 0..1: indices 2, 5.
       bytes({0, 255, 0x2A, 0, 0, 0, 0, 0}) + whiteBlack, {{0, 0, whiteR, 1, 1, 0.2f}, {1, 0, 0, 0, 0, 0.8f}}},
      {"DXT2 premultiplied, alpha 0 keeps its colour", kDXT2, 4, 4, le16s({0x0080, 0, 0, 0}) + le16s({white, 0}) + bytes({0, 0, 0, 0}),
       {{0, 0, whiteR, 1, 1, 0}, {1, 0, whiteR / (8 * nibble), 1 / (8 * nibble), 1 / (8 * nibble), 8 * nibble}}},
      {"DXT4 premultiplied interpolated", kDXT4, 4, 4, bytes({0, 255, 0x2A, 0, 0, 0, 0, 0}) + whiteBlack,
       {{0, 0, whiteR / 0.2f, 1 / 0.2f, 1 / 0.2f, 0.2f}, {2, 0, 2 * third * whiteR, 2 * third, 2 * third, 0}}},
      {"10:10:10:2 with red and blue exchanged",
       {DDPF_RGB | DDPF_ALPHAPIXELS, nullptr, 0, 32, 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, 3, 1,
       bytes({0xFF, 0x03, 0, 0xC0}) + bytes({0, 0, 0xF0, 0x7F}) + bytes({0, 0xFC, 0x0F, 0}),
       {{0, 0, 1, 0, 0, 1}, {1, 0, 0, 0, 1, 1 / 3.0f}, {2, 0, 0, 1, 0, 0}}},
      {"8-bit luminance: grey, alpha 1", {DDPF_LUMINANCE, nullptr, 0, 8, 0xFF, 0, 0, 0}, 2, 1, bytes({51, 255}),
       {{0, 0, 0.2f, 0.2f, 0.2f, 1}, {1, 0, 1, 1, 1, 1}}},
      {"16-bit luminance and alpha", {DDPF_LUMINANCE | DDPF_ALPHAPIXELS, nullptr, 0, 16, 0xFF, 0, 0, 0xFF00}, 1, 1,
       bytes({102, 51}), {{0, 0, 0.4f, 0.4f, 0.4f, 0.2f}}},
      {"8-bit alpha only", {DDPF_ALPHA, nullptr, 0, 8, 0, 0, 0, 0xFF}, 1, 1, bytes({204}), {{0, 0, 0, 0, 0, 0.8f}}},
      {"16-bit 5:6:5", {DDPF_RGB, nullptr, 0, 16, 0xF800, 0x07E0, 0x001F, 0}, 2, 1, le16s({0xF800, 0x07FF}),
       {{0, 0, 1, 0, 0, 1}, {1, 0, 0, 1, 1, 1}}},
      {"24-bit RGB", {DDPF_RGB, nullptr, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0}, 1, 1, bytes({51, 102, 255}),
       {{0, 0, 1, 0.4f, 0.2f, 1}}},
      {"masks of 0: no NaN", {DDPF_RGB | DDPF_ALPHAPIXELS, nullptr, 0, 32, 0, 0, 0, 0}, 1, 1, bytes({1, 2, 3, 4}),
       {{0, 0, 0, 0, 0, 1}}},
      {"code 36: 16-bit RGBA", {DDPF_FOURCC, nullptr, 36}, 1, 1, le16s({65535, 0, 32768, 65535}),
       {{0, 0, 1, 0, 32768 / 65535.0f, 1}}},
      {"code 113: half RGBA", {DDPF_FOURCC, nullptr, 113}, 2, 1,
       le16s({0x3C00, 0xC000, 0x0001, 0x7C00}) + le16s({0x8001, 0x3555, 0x7BFF, 0xFC00}),
       {{0, 0, 1, -2, 0, INFINITY}, {1, 0, -0.0f, 0.33325195f, 65504, -INFINITY}}},
      {"code 116: float RGBA", {DDPF_FOURCC, nullptr, 116}, 1, 1, floats({0.25f, -1, 1e30f, 3}),
       {{0, 0, 0.25f, -1, 1e30f, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image;
    ASSERT_EQ(readBytes(header(c.width, c.height, c.layout) + c.data, &image), 0);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.setCount, c.width * c.height);
    EXPECT_EQ(image.rgbCalls, 0);
    for (const Expect& e : c.pixels) {
      SCOPED_TRACE(testing::Message() << "pixel " << e.x << "," << e.y);
      const TestImage::Pixel& p = image.at(e.x, e.y);
      const float got[4] = {p.r, p.g, p.b, p.a};
      const float want[4] = {e.r, e.g, e.b, e.a};
      for (int k = 0; k < 4; ++k) {
        // Infinity minus infinity is NaN, which would fail the tolerance check even for the right
        // value, so infinities are compared exactly.
        if (std::isinf(want[k])) {
          EXPECT_EQ(got[k], want[k]) << k;
        } else {
          // The tolerance is 2e-6 up to magnitude 1 and relative above it: about 0.13 for the
          // half-float maximum of 65504, and 2e24 for 1e30, where a fixed one would be finer than
          // float precision.
          EXPECT_NEAR(got[k], want[k], 2e-6f * std::max(1.0f, std::fabs(want[k]))) << k;
        }
      }
    }
    // Also covers pixels the case does not list. A zero mask used as a divisor would show up here
    // as 0/0.
    for (const TestImage::Pixel& p : image.pixels) EXPECT_FALSE(std::isnan(p.r) || std::isnan(p.a));
  }

  // Half NaN stays NaN, half zero keeps its sign.
  TestImage image;
  // Kept out of the table because neither value can be checked there: NaN is equal to nothing and
  // the loop above rejects it, and -0 compares equal to 0, so its sign needs signbit.
  ASSERT_EQ(readBytes(header(1, 1, {DDPF_FOURCC, nullptr, 113}) + le16s({0x7E00, 0x8000, 0, 0x3C00}), &image), 0);
  EXPECT_TRUE(std::isnan(image.at(0, 0).r));
  EXPECT_TRUE(std::signbit(image.at(0, 0).g));
}

TEST(DDSReader, BlocksBeyondTheEdgeAreSkipped) {
  // 5 x 5 reads 2 x 2 blocks; only the 25 pixels inside are set.
  std::string data;
  // Blocks 1 and 3 get the index byte 0x55, which is 01 four times, so their top row is blue;
  // blocks 0 and 2 stay red. A block read in the wrong order or placed wrongly changes the colours
  // checked below.
  for (int i = 0; i < 4; ++i) data += le16s({0xF800, 0x001F}) + bytes({0x55 * (i & 1), 0, 0, 0});
  TestImage image;
  ASSERT_EQ(readBytes(header(5, 5, kDXT1) + data, &image), 0);
  EXPECT_EQ(image.setCount, 25);
  EXPECT_EQ(image.outside, 0);
  EXPECT_EQ(image.at(4, 0).b, 1.0f);  // block 1, index 1
  EXPECT_EQ(image.at(3, 0).r, 1.0f);  // block 0, index 0
  EXPECT_EQ(image.at(4, 4).b, 1.0f);  // block 3
}

TEST(DDSReader, HeaderStatusesAndLayouts) {
  const Layout rgb32{DDPF_RGB | DDPF_ALPHAPIXELS, nullptr, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  // Takes the string by value, so each case patches its own copy and the good file stays intact
  // for the next one.
  auto with = [](std::string s, size_t offset, uint32_t v) {
    put32(s, offset, v);
    return s;
  };
  const std::string good = header(2, 2, rgb32) + std::string(16, '\x7F');
  // status is the result of reading with an image. A channels value of 0 marks a header that is
  // itself refused; any other value is what a header-only read must report, even where the pixels
  // cannot be read.
  struct Case {
    const char* name;
    std::string data;
    int status;
    int channels;
  } cases[] = {
      {"good", good, 0, 4},
      {"header size equal to the magic", with(good, 4, 0x20534444), 0, 4},
      {"magic wrong", with(good, 0, 0x20534443), 2, 0},
      {"header size wrong", with(good, 4, 125), 2, 0},
      {"pixel format size wrong", with(good, 76, 31), 2, 0},
      {"shorter than the header", good.substr(0, 127), 2, 0},
      {"empty", "", 2, 0},
      {"width above 2^31 - 1", with(good, 16, 0x80000000u), 2, 0},
      {"height above 2^31 - 1", with(good, 12, 0xFFFFFFFFu), 2, 0},
      {"width 0", header(0, 7, kDXT1), 2, 0},
      {"height 0", with(good, 12, 0), 2, 0},
      {"DX10", header(2, 2, {DDPF_FOURCC, "DX10"}) + std::string(64, '\0'), 3, 1},
      {"unknown four-character code", header(2, 2, {DDPF_FOURCC, "ABCD"}) + std::string(64, '\0'), 3, 1},
      {"unknown numeric code", header(2, 2, {DDPF_FOURCC, nullptr, 34}) + std::string(64, '\0'), 3, 1},
      {"12 bits per pixel", header(2, 2, {DDPF_RGB, nullptr, 0, 12, 0xF00, 0xF0, 0xF, 0}) + std::string(64, '\0'),
       3, 3},
      {"no layout flags", header(2, 2, {0, nullptr, 0, 32}) + std::string(64, '\0'), 3, 1},
      {"too many channels", header(1, 1, {0x20043, nullptr, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0}) + "abcd", 0, 4},
      {"data cut short", good.substr(0, 128 + 9), 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image;
    EXPECT_EQ(readBytes(c.data, &image), c.status);
    if (c.status == 3) EXPECT_EQ(image.width, -1) << "an unsupported layout is refused before sizing";
    DDSHeader info;
    // Reads the same bytes without an image. Unsupported layouts and cut data then pass, because
    // those failures only arise once pixels are wanted.
    int headerStatus = readBytes(c.data, nullptr, &info);
    // Status 2 covers both a bad header and missing data, and channels tells them apart: the cut
    // file has 4 and its header still reads well.
    if (c.status == 2 && c.channels == 0) {
      EXPECT_EQ(headerStatus, 2);
    } else {
      EXPECT_EQ(headerStatus, 0) << "without a target only the header is read";
      EXPECT_EQ(info.channels, c.channels);
    }
  }

  // A file ending inside the data: 2, with the pixels before the end set.
  TestImage cut;
  // The picture needs two blocks of 8 bytes, and the second has only 3. The first block must be
  // set in full and nothing of the second.
  std::string data = header(8, 4, kDXT1) + le16s({0xF800, 0x001F}) + bytes({0, 0, 0, 0}) + "abc";
  EXPECT_EQ(readBytes(data, &cut), 2);
  EXPECT_EQ(cut.setCount, 16);
  EXPECT_TRUE(cut.isSet(3, 3));
  EXPECT_FALSE(cut.isSet(4, 0));

  TestImage partial;
  // 9 of the 16 data bytes hold two whole 4-byte pixels and one byte of the third, so two pixels
  // are set.
  EXPECT_EQ(readBytes(good.substr(0, 128 + 9), &partial), 2);
  EXPECT_EQ(partial.setCount, 2);
}

TEST(DDSReader, StreamAllocationAndSizeFailures) {
  // A null stream gives 4, the same status as a refused allocation.
  EXPECT_EQ(readDDSFile(nullptr, nullptr, nullptr), 4);

  // A stream that reports a read error.
  codectest::ScratchDir dir;
  std::string path = dir.file("w.dds");
  // Opened for writing only, so that reading sets the stream's error flag. The reader must answer
  // 1 here, not the 2 it gives for a file that merely ends early.
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(readDDSFile(file, nullptr, nullptr), 1);
  std::fclose(file);

  const Layout rgb24{DDPF_RGB, nullptr, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0};
  TestImage refusing;
  refusing.refuse = true;
  // The data is complete (2 x 2 pixels of 3 bytes), so the refused allocation is the only possible
  // cause of the 4. The width shows that the size was set before the allocation was tried.
  EXPECT_EQ(readBytes(header(2, 2, rgb24) + std::string(12, 'x'), &refusing), 4);
  EXPECT_EQ(refusing.width, 2);
  EXPECT_EQ(refusing.setCount, 0);

  // Sides that fit but whose pixel count could never be held: 4 before sizing.
  TestImage huge;
  // Each side is the largest the header check admits, but together they make about 4.6e18 pixels.
  // The untouched width shows that the reader gives up before setting a size.
  EXPECT_EQ(readBytes(header(0x7FFFFFFF, 0x7FFFFFFF, kDXT1), &huge), 4);
  EXPECT_EQ(huge.width, -1);
  DDSHeader info;
  // Without an image nothing has to be held, so the same header is accepted.
  EXPECT_EQ(readBytes(header(0x7FFFFFFF, 0x7FFFFFFF, kDXT1), nullptr, &info), 0);
  EXPECT_EQ(info.width, 0x7FFFFFFF);
}

TEST(DDSReader, MatchesImageMagickDecode) {
  const std::string magick = codectest::imageMagick();
  if (magick.empty()) GTEST_SKIP() << "ImageMagick is not installed";
  codectest::ScratchDir dir;
  const std::string log = dir.file("log.txt");
  const std::string alpha = dir.file("alpha.png");
  // The quarter turn makes the gradient 37 x 21, the size of the colour picture it becomes the
  // alpha of. Neither side is a multiple of 4, so the last blocks of a row and column are only
  // partly inside.
  ASSERT_TRUE(codectest::run(magick + " -size 21x37 gradient: -rotate 90 " + alpha, log));
  const std::string rgb = dir.file("rgb.png");
  const std::string rgba = dir.file("rgba.png");
  ASSERT_TRUE(codectest::run(magick + " -size 37x21 -seed 7 plasma: " + rgb, log));
  ASSERT_TRUE(codectest::run(magick + " " + rgb + " " + alpha + " -alpha off -compose CopyOpacity -composite " + rgba, log));
  // Both sides decode the same DDS file, so compression loss does not count towards the tolerance;
  // it allows for different rounding of the blended colours. Uncompressed pixels must match
  // exactly.
  struct Case {
    const char* source;
    const char* compression;
    int tolerance;  // in 1/255
  } cases[] = {{"rgb", "dxt1", 2}, {"rgba", "dxt5", 2}, {"rgb", "none", 0}, {"rgba", "none", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << c.compression);
    const std::string dds = dir.file(std::string(c.source) + "_" + c.compression + ".dds");
    const std::string pam = dir.file(std::string(c.source) + "_" + c.compression + ".pam");
    ASSERT_TRUE(codectest::run(magick + " " + dir.file(std::string(c.source) + ".png") + " -define dds:compression=" +
                                   c.compression + " -define dds:mipmaps=0 " + dds,
                               log));
    // ImageMagick decodes its own DDS file here, and this PAM, not the source PNG, is the
    // reference.
    ASSERT_TRUE(codectest::run(magick + " " + dds + " -depth 8 " + pam, log));
    codectest::Pam reference;
    ASSERT_TRUE(codectest::readPam(pam, reference));

    FILE* file = std::fopen(dds.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    TestImage image;
    DDSHeader info;
    int status = readDDSFile(file, &image, &info);
    std::fclose(file);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(image.width, reference.width);
    ASSERT_EQ(image.height, reference.height);
    int worst = 0;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const TestImage::Pixel& p = image.at(x, y);
        const float ours[4] = {p.r, p.g, p.b, p.a};
        for (int k = 0; k < 4; ++k) {
          // A channel the PAM lacks counts as 255, so for a picture without alpha the reader must
          // deliver alpha 1.
          int theirs = k < reference.depth ? reference.at(x, y, k) : 255;
          if (k == 3 && reference.depth == 3) theirs = 255;
          // Rounds to the nearest 8-bit step, since truncation could turn a float just below
          // 51/255 into 50.
          int mine = static_cast<int>(std::lround(ours[k] * 255.0f));
          worst = std::max(worst, std::abs(mine - theirs));
        }
      }
    }
    // Checking the largest difference once reports a bad decode as one failure instead of one per
    // sample.
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(DDSFile, HeaderRecordAndImageCodes) {
  codectest::ScratchDir dir;
  const Layout argb{DDPF_RGB | DDPF_ALPHAPIXELS, nullptr, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  const Layout rgb24{DDPF_RGB, nullptr, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0};
  const Layout lum8{DDPF_LUMINANCE, nullptr, 0, 8, 0xFF, 0, 0, 0};
  const Layout lumAlpha{DDPF_LUMINANCE | DDPF_ALPHAPIXELS, nullptr, 0, 16, 0xFF, 0, 0, 0xFF00};
  const std::string dxt1Block = le16s({0xF800, 0x001F}) + bytes({0xE4, 0, 0, 0});
  std::string badMagic = header(4, 4, kDXT1) + dxt1Block;
  // Index 3 is the space that ends the magic, so only its last byte is wrong.
  badMagic[3] = 'X';
  // Seen from outside, the reader's status 2 becomes code 3 and its status 3 becomes code 5. The
  // header code stays 0 when only the pixels fail. Despite its name, bytesPerPixel is expected to
  // be the bits divided by the channels: 24 / 3 = 8, 12 / 3 = 4, and 0 for DXT1, which has no bit
  // count.
  struct Case {
    const char* name;
    std::string data;
    int fileCode, headerCode;
    int width, height, bits, channels, bytesPerPixel;
  } cases[] = {
      {"32-bit ARGB", header(3, 2, argb) + std::string(24, '\x40'), 0, 0, 3, 2, 32, 4, 8},
      {"24-bit RGB", header(2, 1, rgb24) + std::string(6, '\x40'), 0, 0, 2, 1, 24, 3, 8},
      {"8-bit luminance", header(1, 1, lum8) + "a", 0, 0, 1, 1, 8, 1, 8},
      {"16-bit luminance and alpha", header(1, 1, lumAlpha) + "ab", 0, 0, 1, 1, 16, 2, 8},
      {"DXT1: no bit count", header(4, 4, kDXT1) + dxt1Block, 0, 0, 4, 4, 0, 1, 0},
      {"magic wrong", badMagic, 3, 3, 0, 0, 0, 0, 0},
      {"DX10", header(4, 4, {DDPF_FOURCC, "DX10"}) + std::string(40, '\0'), 5, 0, 4, 4, 0, 1, 0},
      {"12 bits", header(1, 1, {DDPF_RGB, nullptr, 0, 12, 0xF00, 0xF0, 0xF, 0}) + "ab", 5, 0, 1, 1, 12, 3, 4},
      {"cut short", header(8, 4, kDXT1) + dxt1Block, 3, 0, 8, 4, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".dds");
    codectest::writeFile(path, c.data);
    TestImage image;
    IMGINFO loaded{};
    EXPECT_EQ(LoadDDSFile(path.c_str(), &image, &loaded).getErrorCode(), c.fileCode);
    IMGINFO info{};
    EXPECT_EQ(LoadDDSHeader(path.c_str(), &info).getErrorCode(), c.headerCode);
    // Both records must agree even where LoadDDSFile fails: after an unsupported layout or cut
    // data it has still filled in the header's values, and after a wrong magic both hold zeros.
    for (const IMGINFO* record : {&info, &loaded}) {
      EXPECT_EQ(record->width, c.width);
      EXPECT_EQ(record->height, c.height);
      EXPECT_EQ(record->bits, c.bits);
      EXPECT_EQ(record->channels, c.channels);
      EXPECT_EQ(record->bytesPerPixel, c.bytesPerPixel);
    }
  }

  // A refused allocation is reader status 4, image code 6.
  const std::string small = dir.file("small.dds");
  codectest::writeFile(small, header(1, 1, lum8) + "a");
  TestImage refusing;
  refusing.refuse = true;
  EXPECT_EQ(LoadDDSFile(small.c_str(), &refusing, nullptr).getErrorCode(), 6);

  const std::string missing = dir.file("missing.dds");
  IMGINFO info{};
  TestImage image;
  // Both entry points run against the missing file, each paired with the name its error record
  // must carry.
  for (auto [function, result] : {std::pair{"LoadDDSHeader", LoadDDSHeader(missing.c_str(), &info)},
                                  std::pair{"LoadDDSFile", LoadDDSFile(missing.c_str(), &image, nullptr)}}) {
    SCOPED_TRACE(function);
    // Has to be an ASSERT, because the lines below dereference the error record.
    ASSERT_EQ(result.getErrorCode(), 1);
    EXPECT_STREQ(result.getRecord()->functionName, function);
    EXPECT_STREQ(result.getRecord()->message, "Failed to open file: 2 (2)");
  }
}

TEST(DDSFile, LoadsThroughTheLoaderTableByExtensionOnly) {
  codectest::ScratchDir dir;
  const std::string data =
      header(2, 1, {DDPF_LUMINANCE, nullptr, 0, 8, 0xFF, 0, 0, 0}) + bytes({51, 255});
  // The upper-case extension also shows that the table matches extensions without regard to case.
  const std::string named = dir.file("texture.DDS");
  codectest::writeFile(named, data);
  TestImage image;
  IMGINFO info{};
  ASSERT_FALSE(LoadImageFileSimple(named.c_str(), &image, &info).isError());
  EXPECT_EQ(info.bits, 8);
  // Luminance 51 is 51/255 = 0.2 and is copied to green; the format has no alpha, so that reads as
  // 1.
  EXPECT_NEAR(image.at(0, 0).g, 0.2f, 1e-6f);
  EXPECT_EQ(image.at(1, 0).a, 1.0f);
  IMGINFO headerInfo{};
  ASSERT_FALSE(LoadImageHeader(named.c_str(), &headerInfo).isError());
  EXPECT_EQ(headerInfo.width, 2);

  // The same bytes under an extension the table does not know give code 3: DDS is not recognised
  // by its content, unlike the Targa, BMP, SGI and PIC files in codectables_test.cpp.
  const std::string other = dir.file("texture.dat");
  codectest::writeFile(other, data);
  TestImage unknown;
  EXPECT_EQ(LoadImageFileSimple(other.c_str(), &unknown, nullptr).getErrorCode(), 3);
}
