/*
 * Checks RGBE reading and writing from single pixels up to whole files: header text, float-to-byte
 * conversion, flat and run-length rows, and agreement with oiiotool and ImageMagick. Most round
 * trips write into a memory stream, take its bytes out as a string and give that string to a fresh
 * reading stream, so each decoder starts at the first byte. Expected pixels first go through the
 * four-byte form, which drops precision; after that they can be compared exactly. Failure tests
 * capture stderr and compare the start of the message.
 */
#include "qutils/image/rgbe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codectools.h"
#include "qutils/bufstream.h"
#include "qutils/memstream.h"
#include "testimage.h"

using codectest::streamBytes;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Reading stream over a copy of the bytes.
class ByteSource {
 public:
  // The body runs once both members exist, so the stream gets the address of the member string and
  // not of the moved-from parameter. The string has to live as long as the stream reads from it.
  explicit ByteSource(std::string data) : bytes(std::move(data)) { stream.setBuffer(bytes.data(), bytes.size()); }
  PBufStream stream;

 private:
  std::string bytes;
};

// The length is passed explicitly because a pixel may contain zero bytes, at which a C string
// would end. Black consists of four of them.
std::string rgbeBytes(float r, float g, float b) {
  uint8_t out[4];
  floatToRGBE(r, g, b, out);
  return std::string(reinterpret_cast<char*>(out), 4);
}

// Gives the values a decoder must return for these inputs, by converting each pixel to four bytes
// and back. For example 0.99, 0.3, 0 becomes 253, 76, 0, 128 and returns as 0.98828125, 0.296875,
// 0. The size must be a multiple of 3.
std::vector<float> decodeFlat(const std::vector<float>& rgb) {
  std::vector<float> out(rgb.size());
  for (size_t i = 0; i < rgb.size(); i += 3) {
    uint8_t bytes[4];
    floatToRGBE(rgb[i], rgb[i + 1], rgb[i + 2], bytes);
    rgbeToFloat(bytes, out[i], out[i + 1], out[i + 2]);
  }
  return out;
}

// A picture with long runs (over 127), short runs of 2 and 3, and literal stretches over 128 bytes.
std::vector<float> mixedPicture(int width, int height) {
  std::vector<float> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // Columns 0 to 149 are constant, so a run here has to be split into several packets. A
      // picture 8 wide consists of this part alone.
      if (x < 150) {
        p[0] = 0.5f, p[1] = 0.25f, p[2] = 0.125f;
      } else if (x < 160) {
        // Red changes every 2 columns and green every 3, which gives the short runs, while blue
        // stays constant.
        p[0] = static_cast<float>((x / 2) % 2) + 0.5f, p[1] = static_cast<float>((x / 3) % 2), p[2] = 0.75f;
      } else {
        // Green steps through 4 to 14 and so differs between neighbours, which prevents runs in
        // that channel. Blue is too small beside it: with a maximum of 4 the factor is 32, and
        // 0.001 * 32 truncates to byte 0, so the blue bytes still form long runs.
        p[0] = 0.001f * static_cast<float>(x * 7 + y), p[1] = 4.0f + static_cast<float>(x % 11), p[2] = 1e-3f;
      }
    }
  }
  return rgb;
}

void expectImageEquals(const TestImage& image, const std::vector<float>& rgb, int width, int height) {
  // A picture of the right values could still have been set too often or not completely, so the
  // count comes first. A failing ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(image.setCount, static_cast<int64_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      const TestImage::Pixel& q = image.at(x, y);
      ASSERT_EQ(q.r, p[0]) << x << "," << y;
      ASSERT_EQ(q.g, p[1]) << x << "," << y;
      ASSERT_EQ(q.b, p[2]) << x << "," << y;
      ASSERT_EQ(q.a, 1.0f);
    }
  }
}

// The image belongs to the caller, who can still look at the pixels set before a failure. The size
// is set before allocating, and both come before decoding. EXPECT is used because ASSERT needs a
// function returning void.
int readInto(TestImage& image, const std::string& bytes, int width, int height) {
  ByteSource source(bytes);
  image.setSize(width, height);
  EXPECT_TRUE(image.allocate());
  return readRGBEImage(&source.stream, &image, width, height);
}

}  // namespace

TEST(RGBEHeader, ReadsTheHeaderCases) {
  // The line has 126 + 10 + 64 = 200 characters before its newline. The expected exposure of 4
  // requires the reader to end one piece right after the 126 letters, so that the next piece
  // begins with EXPOSURE=.
  const std::string longLine = std::string(126, 'A') + "EXPOSURE=4" + std::string(64, ' ') + "\n";
  struct Case {
    const char* name;
    // A std::string and not a C string, so that the NUL line case keeps its zero byte and the text
    // after it.
    std::string text;
    int result;
    // In valid, 1 marks the program type, 2 gamma and 4 exposure, so 7 means that all three were
    // found. Width and height are compared only when the result is 0.
    int width, height, valid;
    const char* program;
    float gamma, exposure;
    const char* message;  // start of the stderr line of a failure
  } cases[] = {
      {"program type", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n", 0, 640, 480, 1, "RADIANCE", 1, 1, ""},
      {"no FORMAT line", "#?RGBE\n\n-Y 3 +X 5\n", 0, 5, 3, 1, "RGBE", 1, 1, ""},
      {"x first", "#?RGBE\n\n+X 640 -Y 480\n", 0, 480, 640, 1, "RGBE", 1, 1, ""},
      {"signs ignored", "#?RGBE\n\n+Y 480 -X 640\n", 0, 640, 480, 1, "RGBE", 1, 1, ""},
      {"gamma and exposure", "#?RGBE\nGAMMA=2.2\nEXPOSURE= 0.5\n\n-Y 1 +X 2\n", 0, 2, 1, 7, "RGBE", 2.2f, 0.5f, ""},
      {"first line without #?", "GAMMA=3\n\n-Y 1 +X 2\n", 0, 2, 1, 2, "", 3, 1, ""},
      {"program type cut at blank", "#?ABC DEF\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "ABC", 1, 1, ""},
      {"program type of 15", "#?ABCDEFGHIJKLMNOPQ\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "ABCDEFGHIJKLMNO", 1, 1, ""},
      {"200-character line is two", "#?RGBE\n" + longLine + "\n-Y 1 +X 1\n", 0, 1, 1, 5, "RGBE", 1, 4, ""},
      {"CRLF lines", "#?RADIANCE\r\nGAMMA=2\r\nFORMAT=32-bit_rle_rgbe\r\n\r\n-Y 2 +X 3\r\n", 0, 3, 2, 3, "RADIANCE", 2,
       1, ""},
      {"lone CR lines", "#?RGBE\rGAMMA=2\r\r-Y 2 +X 3\n", 0, 3, 2, 3, "RGBE", 2, 1, ""},
      {"no empty line", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n-Y 2 +X 3\n", -1, 0, 0, 1, "RGBE", 1, 1,
       "RGBE read error: unexpected end of file"},
      {"NUL line", std::string("#?RGBE\n") + '\0' + "\n\n-Y 2 +X 3\n", -1, 0, 0, 1, "RGBE", 1, 1,
       "RGBE bad file format: no FORMAT specifier found"},
      {"no resolution", "#?RGBE\n\n-Y 480\n", -1, 0, 0, 1, "RGBE", 1, 1,
       "RGBE bad file format: missing image size specifier"},
      {"zero height", "#?RGBE\n\n-Y 0 +X 5\n", -1, 0, 0, 1, "RGBE", 1, 1, "RGBE bad file format"},
      {"negative width", "#?RGBE\n\n-Y 4 +X -5\n", -1, 0, 0, 1, "RGBE", 1, 1, "RGBE bad file format"},
      {"beyond int", "#?RGBE\n\n-Y 99999999999 +X 5\n", -1, 0, 0, 1, "RGBE", 1, 1, "RGBE bad file format"},
      {"empty stream", "", -1, 0, 0, 0, "", 1, 1, "RGBE read error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource source(c.text);
    int width = 0, height = 0;
    RGBEHeaderInfo info;
    // Fills the record with a nonzero pattern, so that the defaults expected below (empty program
    // type, gamma 1, exposure 1) can only come from the reader. This also holds for the failing
    // cases, where the record is checked as well.
    std::memset(&info, 0x55, sizeof info);
    CaptureStderr();
    // A stale error number must not find its way into the message: the end of the stream has to be
    // reported as such, not as a missing file.
    errno = ENOENT;
    int result = readRGBEHeader(&source.stream, width, height, &info);
    std::string err = GetCapturedStderr();
    ASSERT_EQ(result, c.result);
    EXPECT_EQ(info.valid, c.valid);
    EXPECT_STREQ(info.programType, c.program);
    EXPECT_FLOAT_EQ(info.gamma, c.gamma);
    EXPECT_FLOAT_EQ(info.exposure, c.exposure);
    if (c.result == 0) {
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
      EXPECT_EQ(err, "");
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the line is free.
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
      // One newline means one message per failure, with no second report from a caller further up.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

TEST(RGBEHeader, ReadsWithoutRecordAndStopsAfterTheResolutionLine) {
  ByteSource source("#?RADIANCE\nGAMMA=2\n\n-Y 2 +X 9\nPIXELS");
  int width = 0, height = 0;
  ASSERT_EQ(readRGBEHeader(&source.stream, width, height, nullptr), 0);
  EXPECT_EQ(width, 9);
  EXPECT_EQ(height, 2);
  // The lines take 11 + 8 + 1 + 10 = 30 bytes, so the stream stands on the P of PIXELS. Pixel
  // decoding continues on the same stream and would be shifted if the header reader took more.
  EXPECT_EQ(source.stream.tell(), 30);
}

TEST(RGBEHeader, WritesTheLinesTheRecordMarks) {
  struct Case {
    const char* name;
    // When false, a null record is passed and the writer must fall back to its default program
    // type with no GAMMA or EXPOSURE line.
    bool withInfo;
    RGBEHeaderInfo info;
    const char* text;
  } cases[] = {
      {"all marked", true, {7, "RGBE", 1.0f, 1.0f}, "#?RGBE\nGAMMA=1\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n"},
      {"no record", false, {}, "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n"},
      {"nothing marked", true, {0, "XYZ", 2.0f, 3.0f}, "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n"},
      {"own program, gamma", true, {3, "RADIANCE", 2.2f, 1.0f}, "#?RADIANCE\nGAMMA=2.2\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n"},
      {"exposure only", true, {4, "", 1.0f, 0.125f}, "#?RGBE\nEXPOSURE=0.125\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PMemStream out(64);
    out.open();
    ASSERT_EQ(writeRGBEHeader(&out, 640, 480, c.withInfo ? &c.info : nullptr), 0);
    std::string text = streamBytes(out);
    // Values present in the record but not marked must not appear: the case with valid 0 holds
    // XYZ, 2 and 3, yet gives the same text as no record.
    EXPECT_EQ(text, c.text);

    ByteSource source(text);
    int width = 0, height = 0;
    RGBEHeaderInfo back;
    ASSERT_EQ(readRGBEHeader(&source.stream, width, height, &back), 0);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    // The first line is written even when the program type is not marked, so reading back adds
    // that bit: a record with valid 4 returns as 4 | 1 = 5.
    if (c.withInfo) EXPECT_EQ(back.valid, c.info.valid | RGBE_VALID_PROGRAMTYPE);
  }
}

TEST(RGBEHeader, WriteFailureIsReported) {
  // The full header takes 64 bytes. Room for 0 or 5 ends in the program line, 20 in the EXPOSURE
  // line and 40 in the FORMAT line, so the failure is met at different writes.
  for (int room : {0, 5, 20, 40}) {
    SCOPED_TRACE(room);
    PBufStream small;
    small.allocate(room);
    RGBEHeaderInfo info{7, "RGBE", 1.0f, 1.0f};
    CaptureStderr();
    EXPECT_EQ(writeRGBEHeader(&small, 640, 480, &info), -1);
    EXPECT_EQ(GetCapturedStderr().rfind("RGBE write error", 0), 0u);
  }
}

TEST(RGBEStreamPrintf, RefusesLongTextsAndShortWrites) {
  PMemStream out(256);
  out.open();
  // 1023 characters is the longest text accepted; one more returns -1.
  std::string limit(1023, 'x');
  EXPECT_EQ(streamPrintf(&out, "%s", limit.c_str()), 1023);
  EXPECT_EQ(streamPrintf(&out, "%s", (limit + "y").c_str()), -1);
  EXPECT_EQ(streamPrintf(&out, "%s", ""), 0);
  // Still just the first text: the refused one left nothing behind, not even a truncated part.
  EXPECT_EQ(streamBytes(out), limit);

  PBufStream small;
  small.allocate(3);
  // The number needs four bytes and the stream has three, so the short write is reported as -1 and
  // not as a count.
  EXPECT_EQ(streamPrintf(&small, "%d", 1234), -1);
}

TEST(RGBEPixel, ConvertsFloatsToDefinedBytes) {
  const float inf = INFINITY;
  struct Case {
    const char* name;
    float r, g, b;
    // Red, green, blue, then the exponent byte e; a channel stands for byte * 2^(e - 136). For 1,
    // 0.5, 0.25 the maximum is 0.5 * 2^1, so e is 128 + 1 = 129 and the factor 128, giving 128,
    // 64, 32. From 2^127 on, the exponent would need 256, so e stays at 255 and the channel is
    // limited to 255.
    uint8_t bytes[4];
  } cases[] = {
      {"black", 0, 0, 0, {0, 0, 0, 0}},
      {"below 1e-32", 1e-33f, 0, 0, {0, 0, 0, 0}},
      {"halves", 1.0f, 0.5f, 0.25f, {128, 64, 32, 129}},
      {"small exponent", 0x1p-100f, 0, 0, {128, 0, 0, 29}},
      {"truncated product", 0.99f, 0.3f, 0.0f, {253, 76, 0, 128}},
      {"NaN counts as 0", NAN, 0.5f, 0.0f, {0, 128, 0, 128}},
      {"negative counts as 0", -4.0f, 0.5f, -0.0f, {0, 128, 0, 128}},
      {"all NaN", NAN, NAN, NAN, {0, 0, 0, 0}},
      {"infinity", inf, 1.0f, 0.0f, {255, 0, 0, 255}},
      {"largest float", FLT_MAX, FLT_MAX, 0.0f, {255, 255, 0, 255}},
      {"2^127", 0x1p127f, 0x1p126f, 0.0f, {255, 128, 0, 255}},
      {"largest exact", 0x1.fep126f, 0.0f, 0.0f, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t bytes[4];
    floatToRGBE(c.r, c.g, c.b, bytes);
    EXPECT_EQ(bytes[0], c.bytes[0]);
    EXPECT_EQ(bytes[1], c.bytes[1]);
    EXPECT_EQ(bytes[2], c.bytes[2]);
    EXPECT_EQ(bytes[3], c.bytes[3]);
  }

  // No half-step offset when decoding.
  float r, g, b;
  const uint8_t halves[4] = {128, 64, 32, 129};
  rgbeToFloat(halves, r, g, b);
  EXPECT_EQ(r, 1.0f);
  EXPECT_EQ(g, 0.5f);
  EXPECT_EQ(b, 0.25f);
  // The checked entries follow 2^(e - 136), 128 for the exponent bias and 8 for the mantissa bits:
  // 129 gives 2^-7, and 128 * 2^-7 is 1. Entry 0 is the exception, an exact 0, so that exponent
  // byte 0 means black.
  EXPECT_EQ(rgbeExponentTable[0], 0.0f);
  EXPECT_EQ(rgbeExponentTable[136], 1.0f);
  EXPECT_EQ(rgbeExponentTable[1], std::ldexp(1.0f, -135));
  EXPECT_EQ(rgbeExponentTable[255], std::ldexp(1.0f, 119));
}

TEST(RGBEPixel, FlatWriteAndReadBack) {
  std::vector<float> rgb = {0, 0, 0, 1.0f, 0.5f, 0.25f, 100.0f, 3.0f, 0.001f};
  PMemStream out(64);
  out.open();
  ASSERT_EQ(writeRGBEPixels(&out, rgb.data(), 3), 0);
  std::string bytes = streamBytes(out);
  // The black pixel is built by count because a literal would end at its first zero byte. The
  // second pixel has no zero byte and can be written as a literal.
  EXPECT_EQ(bytes, std::string(4, '\0') + "\x80\x40\x20\x81" + rgbeBytes(100.0f, 3.0f, 0.001f));

  std::vector<float> expected = decodeFlat(rgb);
  for (int alpha : {0, 1}) {
    ByteSource source(bytes);
    // Prefilled with -1, which none of the decoded values can be, so a float that was never
    // written is noticed.
    std::vector<float> back(alpha ? 12 : 9, -1.0f);
    ASSERT_EQ(readRGBEPixels(&source.stream, back.data(), 3, alpha), 0);
    for (int i = 0; i < 3; ++i) {
      int stride = alpha ? 4 : 3;
      EXPECT_EQ(back[i * stride], expected[i * 3]);
      EXPECT_EQ(back[i * stride + 1], expected[i * 3 + 1]);
      EXPECT_EQ(back[i * stride + 2], expected[i * 3 + 2]);
      if (alpha) EXPECT_EQ(back[i * stride + 3], 1.0f);
    }
  }
  ByteSource raw(bytes);
  uint32_t words[3] = {};
  ASSERT_EQ(readRGBEPixelsRaw(&raw.stream, words, 3), 0);
  EXPECT_EQ(words[0], 0u);
  // Red is in the lowest byte and the exponent in the highest: bytes 80 40 20 81 become
  // 0x81204080.
  EXPECT_EQ(words[1], 0x81204080u);

  PBufStream small;
  // Six bytes hold one and a half of the three pixels, so the write fails partway through the
  // data.
  small.allocate(6);
  CaptureStderr();
  EXPECT_EQ(writeRGBEPixels(&small, rgb.data(), 3), -1);
  EXPECT_EQ(GetCapturedStderr().rfind("RGBE write error", 0), 0u);
}

TEST(RGBEScanlines, WidthsOutsideTheEncodedRangeAreFlat) {
  // The neighbours of the encoded range 8 to 32767. In the start bytes of an encoded row the top
  // bit of the third byte must be clear, and 32768 >> 8 is 0x80, so this width could not be
  // expressed.
  for (int width : {7, 32768}) {
    SCOPED_TRACE(width);
    const int height = 2;
    std::vector<float> rgb(static_cast<size_t>(width) * height * 3, 0.5f);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<float>(i % 17) * 0.25f;
    PMemStream out(1 << 16);
    out.open();
    ASSERT_EQ(writeRGBEPixelsRLE(&out, rgb.data(), width, height), 0);
    std::string bytes = streamBytes(out);
    // Four bytes per pixel and nothing else, so no start bytes or packets were written: 7 * 2 * 4
    // = 56 for the small picture.
    ASSERT_EQ(bytes.size(), static_cast<size_t>(width) * height * 4);
    EXPECT_EQ(bytes.substr(0, 4), rgbeBytes(rgb[0], rgb[1], rgb[2]));

    TestImage image;
    ASSERT_EQ(readInto(image, bytes, width, height), 0);
    expectImageEquals(image, decodeFlat(rgb), width, height);
  }
}

TEST(RGBEScanlines, EncodedOutputReadsBackThroughEveryDecoder) {
  // Both ends of the encoded range, and 300 as a width that contains all three parts of the
  // picture.
  for (int width : {8, 300, 32767}) {
    SCOPED_TRACE(width);
    const int height = 3;
    std::vector<float> rgb = mixedPicture(width, height);
    std::vector<float> expected = decodeFlat(rgb);
    PMemStream out(1 << 16);
    out.open();
    ASSERT_EQ(writeRGBEPixelsRLE(&out, rgb.data(), width, height), 0);
    std::string bytes = streamBytes(out);
    ASSERT_GE(bytes.size(), 4u);
    // An encoded row starts with 2, 2 and the width, high byte first: 300 gives 1 and 0x2C.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x02", 2) + char(width >> 8) + char(width & 0xFF));
    if (width >= 300) EXPECT_LT(bytes.size(), static_cast<size_t>(width) * height * 4);

    TestImage image;
    ASSERT_EQ(readInto(image, bytes, width, height), 0);
    expectImageEquals(image, expected, width, height);

    // Reading uses up a stream, so each decoder gets its own over the same bytes.
    ByteSource floats(bytes);
    std::vector<float> four(static_cast<size_t>(width) * height * 4);
    ASSERT_EQ(readRGBEPixelsRLE(&floats.stream, four.data(), width, height, 1), 0);
    ByteSource three(bytes);
    std::vector<float> plain(static_cast<size_t>(width) * height * 3);
    ASSERT_EQ(readRGBEPixelsRLE(&three.stream, plain.data(), width, height, 0), 0);
    ByteSource raw(bytes);
    std::vector<uint32_t> words(static_cast<size_t>(width) * height);
    ASSERT_EQ(readRGBEPixelsRawRLE(&raw.stream, words.data(), width, height), 0);
    for (size_t i = 0; i < words.size(); ++i) {
      ASSERT_EQ(four[i * 4], expected[i * 3]);
      ASSERT_EQ(four[i * 4 + 1], expected[i * 3 + 1]);
      ASSERT_EQ(four[i * 4 + 2], expected[i * 3 + 2]);
      ASSERT_EQ(four[i * 4 + 3], 1.0f);
      ASSERT_EQ(plain[i * 3], expected[i * 3]);
      ASSERT_EQ(plain[i * 3 + 2], expected[i * 3 + 2]);
      uint8_t b[4];
      floatToRGBE(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], b);
      // The exponent byte is widened before the shift: from 128 upwards, shifting it by 24 as an
      // int would reach the sign bit.
      ASSERT_EQ(words[i], b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
    }
  }
}

TEST(RGBEScanlines, FlatDataAfterEncodedRows) {
  const int width = 8, height = 3;
  std::vector<float> rgb = mixedPicture(width, height);
  PMemStream out(256);
  out.open();
  // Encodes row 0 only; the two remaining rows are appended by hand below.
  ASSERT_EQ(writeRGBEPixelsRLE(&out, rgb.data(), width, 1), 0);
  std::string bytes = streamBytes(out);
  // Row 1 starts 2, 2, 0x80: flat from here, to the end of the picture.
  std::string flat = std::string("\x02\x02\x80\x01", 4);
  // Together with the four bytes above, these 15 pixels make 16, exactly two rows of 8. Blue 2
  // gives a factor of 64, so red becomes 8 * i and decodes without loss.
  for (int i = 1; i < width * 2; ++i) flat += rgbeBytes(0.125f * static_cast<float>(i), 1.0f, 2.0f);
  bytes += flat;

  TestImage image;
  ASSERT_EQ(readInto(image, bytes, width, height), 0);
  EXPECT_EQ(image.setCount, width * height);
  float r, g, b;
  // The bytes that showed row 1 to be flat are themselves its first pixel and must not be lost.
  const uint8_t first[4] = {2, 2, 0x80, 1};
  rgbeToFloat(first, r, g, b);
  EXPECT_EQ(image.at(0, 1).r, r);
  EXPECT_EQ(image.at(0, 1).b, b);
  // Column 7 of row 2 is flat pixel 8 + 7 = 15, the last one appended.
  EXPECT_EQ(image.at(7, 2).r, 0.125f * 15);
  EXPECT_EQ(image.at(3, 0).r, rgb[9]);

  // The array decoders stop at the picture's last pixel.
  ByteSource source(bytes);
  std::vector<float> out4(static_cast<size_t>(width) * height * 4);
  EXPECT_EQ(readRGBEPixelsRLE(&source.stream, out4.data(), width, height, 1), 0);
  EXPECT_EQ(out4.back(), 1.0f);
  EXPECT_EQ(out4[out4.size() - 4], 0.125f * 15);
}

TEST(RGBEScanlines, FailuresKeepThePixelsSetSoFar) {
  const int width = 8;
  std::vector<float> row = mixedPicture(width, 1);
  PMemStream out(256);
  out.open();
  ASSERT_EQ(writeRGBEPixelsRLE(&out, row.data(), width, 1), 0);
  const std::string good = streamBytes(out);
  // Valid start bytes for width 8, so that the cases using them fail in the packets and not
  // earlier.
  const std::string start = std::string("\x02\x02\x00\x08", 4);
  struct Case {
    const char* name;
    // Follows a good row 0. A packet byte above 128 repeats the next byte (value - 128) times, a
    // smaller one counts literals: after 5 literals, 0x85 asks for 5 more where 3 fit. The
    // literals are split after each hex escape, since letters such as a to e would otherwise be
    // read as part of it.
    std::string row1;
    const char* message;
  } cases[] = {
      {"run longer than the room", start + std::string("\x05" "abcde" "\x85" "z", 8), "RGBE bad scanline data"},
      {"literal longer than the room", start + std::string("\x09" "abcdefghi", 10), "RGBE bad scanline data"},
      {"literal count 0", start + std::string("\x00" "a", 2), "RGBE bad scanline data"},
      {"wrong width", std::string("\x02\x02\x00\x09", 4), "RGBE bad file format: wrong scanline width"},
      {"cut in the packets", start + std::string("\x88" "a" "\x04" "ab", 5), "RGBE read error: unexpected end of file"},
      {"cut in the start bytes", std::string("\x02\x02", 2), "RGBE read error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image;
    CaptureStderr();
    errno = ENOENT;  // left from before: a short read is no system error
    EXPECT_EQ(readInto(image, good + c.row1, width, 2), -1);
    std::string err = GetCapturedStderr();
    std::string expected = c.message;
    // The table holds a short form of this message; the full text is put in before comparing.
    if (expected == "RGBE bad scanline data") expected = "RGBE bad file format: bad scanline data";
    EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // Nothing of the bad row is set, not even in the case cut in the packets, where the red bytes
    // were already complete.
    EXPECT_EQ(image.setCount, width);
    EXPECT_EQ(image.at(7, 0).r, decodeFlat(row)[21]);
  }

  // A flat picture cut inside a pixel keeps the whole pixels before the cut.
  TestImage flat;
  // Width 3 is below the encoded range, so the data is read as flat: two whole pixels and two
  // bytes of a third.
  std::string bytes = rgbeBytes(1, 1, 1) + rgbeBytes(2, 2, 2) + "ab";
  CaptureStderr();
  EXPECT_EQ(readInto(flat, bytes, 3, 1), -1);
  // Ends the capture, which has to happen before another one can start; the text itself is not
  // checked here.
  GetCapturedStderr();
  EXPECT_EQ(flat.setCount, 2);
}

namespace {

// Pixels as oiiotool --dumpdata prints them, one "x y r g b" text per pixel, in file order.
std::vector<std::string> oiioDump(const std::string& tool, const std::string& file, const std::string& log) {
  std::vector<std::string> pixels;
  // If the tool fails the list is empty, which the callers notice because they compare it with a
  // picture that has pixels.
  if (!codectest::run(tool + " --dumpdata " + file, log)) return pixels;
  std::istringstream in(codectest::readFile(log));
  std::string line;
  while (std::getline(in, line)) {
    int x, y;
    char r[64], g[64], b[64];
    // The colours stay text, so no second conversion can hide a difference. Lines without all five
    // fields are skipped, and the width of 63 leaves room for the final zero in each buffer.
    if (std::sscanf(line.c_str(), " Pixel (%d, %d): %63s %63s %63s", &x, &y, r, g, b) == 5) {
      pixels.push_back(std::to_string(x) + " " + std::to_string(y) + " " + r + " " + g + " " + b);
    }
  }
  return pixels;
}

std::vector<std::string> dumpLike(const TestImage& image) {
  std::vector<std::string> pixels;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const TestImage::Pixel& p = image.at(x, y);
      char text[128];
      // Nine decimals, in the layout built by oiioDump, so both lists can be compared as strings.
      std::snprintf(text, sizeof text, "%d %d %.9f %.9f %.9f", x, y, p.r, p.g, p.b);
      pixels.push_back(text);
    }
  }
  return pixels;
}

bool decodeFile(const std::string& path, TestImage& image) {
  // One stream serves header and pixels, which works because the header reader stops right after
  // the resolution line.
  ByteSource source(codectest::readFile(path));
  int width = 0, height = 0;
  if (readRGBEHeader(&source.stream, width, height, nullptr) != 0) return false;
  image.setSize(width, height);
  return image.allocate() && readRGBEImage(&source.stream, &image, width, height) == 0;
}

}  // namespace

TEST(RGBEInterop, DecodesOiiotoolFilesToItsOwnValues) {
  const std::string tool = codectest::oiiotool();
  if (tool.empty()) GTEST_SKIP() << "oiiotool is not installed";
  codectest::ScratchDir dir;
  const std::string log = dir.file("log.txt");
  const std::string exr = dir.file("m.exr");
  const std::string hdr = dir.file("m.hdr");
  // Adds a checkerboard, which repeats values over several columns, to a gradient, which changes
  // them slowly, and keeps the result as floats. The conversion to RGBE is left to the second
  // command.
  ASSERT_TRUE(codectest::run(tool + " --pattern checker:width=16:height=4:color1=0.1,0.2,0.3:color2=5,0.5,0 300x9 3"
                                    " --pattern fill:topleft=0,0,0:topright=0.002,0,1e-4:bottomleft=0,0,0:"
                                    "bottomright=0.001,20,0.25 300x9 3 --add -d float -o " + exr,
                             log));
  ASSERT_TRUE(codectest::run(tool + " " + exr + " -o " + hdr, log));
  std::string bytes = codectest::readFile(hdr);
  size_t data = bytes.find("\n-Y 9 +X 300\n");
  ASSERT_NE(data, std::string::npos);
  // The searched text is 13 bytes long, so this is the start of the pixel data. 0x01 0x2C is width
  // 300; without this check the test might pass on a flat file.
  EXPECT_EQ(bytes.substr(data + 13, 4), std::string("\x02\x02\x01\x2C", 4)) << "run-length encoded";

  TestImage image;
  ASSERT_TRUE(decodeFile(hdr, image));
  std::vector<std::string> theirs = oiioDump(tool, hdr, log);
  ASSERT_EQ(theirs.size(), 300u * 9u);
  EXPECT_EQ(dumpLike(image), theirs);
}

TEST(RGBEInterop, OtherToolsReadOurFiles) {
  const std::string oiio = codectest::oiiotool();
  const std::string magick = codectest::imageMagick();
  if (oiio.empty() || magick.empty()) GTEST_SKIP() << "oiiotool or ImageMagick is not installed";
  codectest::ScratchDir dir;
  const std::string log = dir.file("log.txt");
  const int width = 300, height = 5;
  std::vector<float> rgb = mixedPicture(width, height);
  for (float& v : rgb) v = std::min(v * 0.1f, 1.0f);  // within ImageMagick's 16-bit range
  // The same pixels in both layouts. Width 300 is inside the encoded range, so the flat file also
  // shows that such a width may be stored without packets.
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "encoded" : "flat");
    PMemStream out(1 << 16);
    out.open();
    RGBEHeaderInfo info{7, "RGBE", 1.0f, 1.0f};
    ASSERT_EQ(writeRGBEHeader(&out, width, height, &info), 0);
    ASSERT_EQ(encoded ? writeRGBEPixelsRLE(&out, rgb.data(), width, height)
                      : writeRGBEPixels(&out, rgb.data(), static_cast<int64_t>(width) * height),
              0);
    const std::string hdr = dir.file(encoded ? "rle.hdr" : "flat.hdr");
    codectest::writeFile(hdr, streamBytes(out));

    TestImage image;
    ASSERT_TRUE(decodeFile(hdr, image));
    EXPECT_EQ(dumpLike(image), oiioDump(oiio, hdr, log));

    ASSERT_TRUE(codectest::run(magick + " " + hdr + " -depth 16 txt:-", log));
    std::istringstream in(codectest::readFile(log));
    std::string line;
    int compared = 0, worst = 0;
    while (std::getline(in, line)) {
      int x, y, r, g, b;
      // Skips lines that are not pixels, such as the heading of the text output.
      if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &y, &r, &g, &b) != 5) continue;
      const TestImage::Pixel& p = image.at(x, y);
      const int theirs[3] = {r, g, b};
      const float ours[3] = {p.r, p.g, p.b};
      for (int k = 0; k < 3; ++k) {
        // Scales our floats to 0 to 65535 and keeps the largest difference over all channels; a
        // difference of 1 is allowed for rounding.
        worst = std::max(worst, std::abs(static_cast<int>(std::lround(std::min(ours[k], 1.0f) * 65535.0f)) - theirs[k]));
      }
      ++compared;
    }
    // Guards against an output format that matches no line, in which case worst would stay 0 and
    // prove nothing.
    EXPECT_EQ(compared, width * height);
    EXPECT_LE(worst, 1);
  }
}
