/*
 * Exercises TIFF loading, header reading, open retries, saving and checksum lookup by writing
 * small files to a temporary folder and comparing the outcome with independently computed values.
 * For generated images a TiffSpec holds both the layout and a sample function; the writer turns it
 * into a file, while expectedPixel or a lambda predicts the decoded floats from the same samples.
 * expectImage loads that file into two kinds of sink and compares both with the prediction.
 * Malformed files are assembled from raw bytes or patched after writing, then judged by error
 * code, message and the sink's allocation count. Two fixtures look after state that outlives a
 * single test: the retry sleeper with its recorded waits, and the image writer settings.
 */
#include "qutils/image/tiff.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "imagetestsupport.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/loaders.h"
#include "qutils/image/savers.h"
#include "qutils/image/tiffopen.h"
#include "qutils/image/writersettings.h"
#include "tifftestfiles.h"

using namespace imagetest;
using tifftest::TiffSpec;

namespace {

using Pixel = std::array<float, 4>;

// A sample pattern that reaches 0 and the largest value of b bits.
uint64_t patternSample(int x, int y, int k, int bits) {
  // Shifting a 64-bit value by 64 is undefined in C++, so the full mask needs a case of its own.
  // For 12 bits the other branch gives 0xFFF.
  uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  // The first two pixels of row 0 pin the extremes in all their channels, because k is not looked
  // at before the hash below.
  if (y == 0 && x == 0) return mask;
  if (y == 0 && x == 1) return 0;
  // Each coordinate is multiplied by a different odd constant, so swapped axes, planes or rows
  // change the result. k + 1 keeps channel 0 contributing to the mix. The arithmetic is unsigned
  // and wraps by definition, which makes the pattern the same on each run.
  uint64_t h = (uint64_t(x) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(y) * 0xC2B2AE3D27D4EB4Full) ^ (uint64_t(k + 1) * 0x165667B19E3779F9ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h & mask;
}

// These values have exact binary representations in half, float and double, so one table serves
// the three depths without rounding. They include negatives and values above 1, which shows that
// float samples load without clamping.
const float kFloats[] = {0.0f, 0.5f, -2.25f, 1.0f, 3.75f, -0.125f, 100.0f};
// The order must match kFloats index by index: floatSample picks from either table with the same
// index, and sampleValue uses a position found here to look up kFloats. For example 0xC080 is
// third, as is -2.25.
const uint16_t kHalves[] = {0x0000, 0x3800, 0xC080, 0x3C00, 0x4380, 0xB000, 0x5640};  // the same values

// Gives the raw bits of a table value for the requested depth. The index steps by 1 along x, 2
// along y and 3 per channel, so neighbours differ: x = 1, y = 1, k = 1 gives index 6, the value
// 100. A depth other than 16 or 32 is taken as 64.
uint64_t floatSample(int x, int y, int k, int bits) {
  size_t i = size_t(x + 2 * y + 3 * k) % 7;
  if (bits == 16) return kHalves[i];
  if (bits == 32) return tifftest::floatBits(kFloats[i]);
  return tifftest::doubleBits(double(kFloats[i]));
}

// The value of one raw sample after decoding.
double sampleValue(const TiffSpec& s, uint64_t raw) {
  // This is a second, independent implementation of the loader's scaling: integers are divided by
  // their largest value, floats pass unchanged. It works in double so that 32-bit integers keep
  // their precision until the caller narrows the result to float.
  int b = s.bits;
  if (s.format == SAMPLEFORMAT_IEEEFP) {
    // Halves are decoded by searching the table instead of converting bits, so a test with 16-bit
    // floats must take its samples from kHalves.
    if (b == 16) {
      for (int i = 0; i < 7; ++i)
        if (kHalves[i] == raw) return kFloats[i];
      // NAN fails a nearness check against any value, so a raw half outside the table shows up as
      // a failure and cannot pass by accident.
      return NAN;
    }
    if (b == 32) {
      // memcpy reinterprets the bits without breaking the aliasing rules, which a pointer cast
      // would.
      float f;
      uint32_t r = uint32_t(raw);
      std::memcpy(&f, &r, 4);
      return f;
    }
    double d;
    std::memcpy(&d, &raw, 8);
    return d;
  }
  if (s.format == SAMPLEFORMAT_INT) {
    int64_t v = int64_t(raw);
    // Sign extension by hand: if the top bit of a b-bit sample is set, 2^b is subtracted. For 8
    // bits 0xFF is 255 - 256 = -1. At 64 bits the cast above has already done it, and the shift by
    // b would be undefined.
    if (b < 64 && (raw >> (b - 1)) & 1) v = int64_t(raw) - (int64_t(1) << b);
    double maximum = std::ldexp(1.0, b - 1) - 1;
    // Two's complement has one more negative value than positive ones. For 8 bits -128 is raised
    // to -127, so that dividing by 127 gives -1 and the result stays within -1 to 1.
    if (v == -int64_t(maximum) - 1) v += 1;
    return double(v) / maximum;
  }
  return double(raw) / (std::ldexp(1.0, b) - 1);
}

// Predicts the RGBA floats for a pixel from the spec that wrote the file. Grey is repeated in
// three channels, min-is-white is inverted, and alpha is 1 unless an RGB file has four samples.
// The palette branch comes first because its sample is an index, not an intensity.
Pixel expectedPixel(const TiffSpec& s, int x, int y) {
  auto v = [&](int k) { return float(sampleValue(s, s.sample(x, y, k))); };
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    // A TIFF ColorMap holds all reds, then all greens, then all blues, so n is a third of its
    // length. With 16 entries, index 3 takes elements 3, 19 and 35. Entries are 16-bit whatever
    // the sample depth, hence the division by 65535.
    size_t n = s.colormap.size() / 3, i = size_t(s.sample(x, y, 0));
    return {s.colormap[i] / 65535.0f, s.colormap[n + i] / 65535.0f, s.colormap[2 * n + i] / 65535.0f, 1.0f};
  }
  if (s.photometric == PHOTOMETRIC_RGB) return {v(0), v(1), v(2), s.samples == 4 ? v(3) : 1.0f};
  float g = s.photometric == PHOTOMETRIC_MINISWHITE ? 1.0f - v(0) : v(0);
  return {g, g, g, 1.0f};
}

// The recorded floats are indexed as rows from the top with four floats per pixel and no padding
// between rows.
Pixel pixelOf(const RecordingBuffer& image, int x, int y) {
  const float* p = &image.floats[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Overload for the library's own image type, so that expectImage can read both sinks in the same
// way.
Pixel pixelOf(const FPImage& image, int x, int y) {
  const float* p = image.getPixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Every pixel of both sinks against the expectation; the first difference is reported.
template <class Expect>
void expectImage(const std::string& path, int width, int height, Expect expect, double tolerance,
                 const std::string& label) {
  // Two sinks are used so that a loader which treats the recording buffer and FPImage differently
  // is caught. The ASSERT macros return from this function alone: after a failure the calling test
  // carries on with its next case, which is why the label is part of each message.
  RecordingBuffer recorded;
  FPImage image;
  // The load result is checked before any pixel is read, since a failed load may leave the sinks
  // without the expected size and the indexing below would run outside them.
  ASSERT_EQ(code(LoadTIFFile(path.c_str(), &recorded, nullptr)), 0) << label;
  ASSERT_EQ(code(LoadTIFFile(path.c_str(), &image, nullptr)), 0) << label;
  ASSERT_EQ(recorded.width, width) << label;
  ASSERT_EQ(recorded.height, height) << label;
  ASSERT_EQ(image.getWidth(), width) << label;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      Pixel want = expect(x, y);
      Pixel a = pixelOf(recorded, x, y), b = pixelOf(image, x, y);
      for (int c = 0; c < 4; ++c) {
        // Only this comparison uses the tolerance. A tolerance of 0 demands the exact float, which
        // callers use where the quotient is fully determined.
        ASSERT_NEAR(a[c], want[c], tolerance) << label << " at " << x << "," << y << " channel " << c;
        // The sinks must agree bit for value even where the expectation allows a tolerance, as
        // both come from the same file.
        ASSERT_EQ(a[c], b[c]) << label << " float image differs at " << x << "," << y;
      }
    }
}

// Builds a ColorMap with 2^bits entries per channel in the red, green, blue block order that
// expectedPixel reads. The three ramps differ, so mixed-up channels show: entry 1 is 7919, 65504,
// 257. The modulo keeps values in 16 bits for deep palettes, where they start to repeat.
std::vector<uint16_t> rampColormap(int bits) {
  size_t n = size_t(1) << bits;
  std::vector<uint16_t> map(3 * n);
  for (size_t i = 0; i < n; ++i) {
    map[i] = uint16_t(i * 7919 % 65536);
    map[n + i] = uint16_t(65535 - i * 31 % 65536);
    map[2 * n + i] = uint16_t(i * 257 % 65536);
  }
  return map;
}

// Shared by recordWait and the TiffRetries tests. It is a global because the sleeper is handed
// over as a plain function, which has no object to store its calls in.
std::vector<unsigned> waits;
// Notes the requested delay and returns at once, so tests can count the waits without spending the
// time.
void recordWait(unsigned ms) { waits.push_back(ms); }

// Replaces the sleeper for the length of one test. Tests built on it can prove that a failure was
// not retried by finding waits empty.
class TiffRetries : public ::testing::Test {
 protected:
  void SetUp() override {
    waits.clear();
    QUtils::setImageRetrySleeper(recordWait);
  }
  // Passing null takes recordWait out again, so later tests do not add to waits. gtest runs
  // TearDown even if the test body stopped at a failed ASSERT.
  void TearDown() override { QUtils::setImageRetrySleeper(nullptr); }
};

// Tests here change the writer settings through static calls, so the values would carry over to
// later tests. Resetting in TearDown covers the case where an ASSERT leaves the test early.
class TiffSaving : public ::testing::Test {
 protected:
  void TearDown() override { QUtils::ImageWriterSettings::reset(); }
};

}  // namespace

TEST(TiffLoad, NativeLayoutsDecodeEverySample) {
  // The numeric columns hold TIFF tag values: format 1 is unsigned, 2 signed and 3 floating point;
  // photometric 0 is min-is-white, 1 min-is-black, 2 RGB and 3 palette; compression 1 is none.
  struct Case {
    const char* name;
    int bits, samples, format, photometric;
    bool separate;
    int tile;  // tile side, 0 for strips
    int compression;
    bool bigEndian;
  };
  const Case cases[] = {
      {"grey 1-bit", 1, 1, 1, 1, false, 0, 1, false},
      {"grey 2-bit", 2, 1, 1, 1, false, 0, 1, false},
      {"grey 4-bit tiles", 4, 1, 1, 1, false, 16, 1, false},
      {"grey 8-bit lzw", 8, 1, 1, 1, false, 0, COMPRESSION_LZW, false},
      {"grey 12-bit", 12, 1, 1, 1, false, 0, 1, false},
      {"grey 16-bit big-endian", 16, 1, 1, 1, false, 0, 1, true},
      {"grey 24-bit", 24, 1, 1, 1, false, 0, 1, false},
      {"grey 24-bit big-endian", 24, 1, 1, 1, false, 0, 1, true},
      {"grey 32-bit tiles big-endian", 32, 1, 1, 1, false, 16, 1, true},
      {"rgb 5-bit", 5, 3, 1, 2, false, 0, 1, false},
      {"rgb 8-bit", 8, 3, 1, 2, false, 0, 1, false},
      {"rgb 8-bit separate", 8, 3, 1, 2, true, 0, 1, false},
      {"rgb 8-bit tiles deflate", 8, 3, 1, 2, false, 16, COMPRESSION_ADOBE_DEFLATE, false},
      {"rgb 16-bit separate tiles big-endian", 16, 3, 1, 2, true, 16, 1, true},
      {"rgba 8-bit", 8, 4, 1, 2, false, 0, 1, false},
      {"rgba 16-bit separate lzw", 16, 4, 1, 2, true, 0, COMPRESSION_LZW, false},
      {"rgb 32-bit", 32, 3, 1, 2, false, 0, 1, false},
      {"grey signed 8-bit", 8, 1, 2, 1, false, 0, 1, false},
      {"rgb signed 16-bit big-endian", 16, 3, 2, 2, false, 0, 1, true},
      {"grey signed 32-bit tiles", 32, 1, 2, 1, false, 16, 1, false},
      {"grey half", 16, 1, 3, 1, false, 0, 1, false},
      {"rgb half big-endian", 16, 3, 3, 2, false, 0, 1, true},
      {"rgb float", 32, 3, 3, 2, false, 0, 1, false},
      {"rgba float separate tiles", 32, 4, 3, 2, true, 16, 1, false},
      {"grey double big-endian", 64, 1, 3, 1, false, 0, 1, true},
      {"palette 4-bit", 4, 1, 1, 3, false, 0, 1, false},
      {"palette 8-bit tiles", 8, 1, 1, 3, false, 16, 1, false},
      {"palette 16-bit big-endian", 16, 1, 1, 3, false, 0, 1, true},
      {"min-is-white 8-bit", 8, 1, 1, 0, false, 0, 1, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    TiffSpec s;
    // The size is chosen to leave remainders. 37 pixels at 1 bit fill 5 bytes with 3 bits unused,
    // 21 rows in strips of 4 leave a last strip of one row, and 16-pixel tiles stick out past the
    // right and bottom edges.
    s.width = 37;
    s.height = 21;
    s.rowsPerStrip = 4;
    s.bits = c.bits;
    s.samples = c.samples;
    s.format = c.format;
    s.photometric = c.photometric;
    s.separate = c.separate;
    // One number sets both sides, so the tiles are square; 0 selects strips, where rowsPerStrip
    // applies.
    s.tileWidth = s.tileLength = c.tile;
    s.compression = c.compression;
    s.bigEndian = c.bigEndian;
    // RGB has three colour samples, so a fourth must be declared as an extra sample. Marking it
    // unassociated means the colours are not multiplied by it, and the expectation can use them as
    // they are.
    if (c.samples == 4) s.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    if (c.photometric == PHOTOMETRIC_PALETTE) s.colormap = rampColormap(c.bits);
    // A local copy lets the sample lambdas capture a plain int by value.
    int bits = c.bits;
    // Float layouts need floatSample because arbitrary bit patterns could be NaN or infinity,
    // which cannot be compared, and because halves are decoded by table lookup.
    if (c.format == SAMPLEFORMAT_IEEEFP)
      s.sample = [bits](int x, int y, int k) { return floatSample(x, y, k, bits); };
    else
      s.sample = [bits](int x, int y, int k) { return patternSample(x, y, k, bits); };
    std::string path = dir.file("native.tif");
    ASSERT_TRUE(tifftest::writeTiff(path, s)) << c.name;
    // The small tolerance allows for rounding, as the prediction is computed in double and then
    // narrowed.
    expectImage(path, s.width, s.height, [&](int x, int y) { return expectedPixel(s, x, y); }, 1e-6, c.name);

    IMGINFO info{};
    ASSERT_EQ(code(LoadTIFHeader(path.c_str(), &info)), 0) << c.name;
    EXPECT_EQ(info.width, 37) << c.name;
    EXPECT_EQ(info.height, 21) << c.name;
    // The header reports bits per pixel, not per sample: RGB with 8 bits gives 24.
    EXPECT_EQ(info.bits, c.bits * c.samples) << c.name;
    EXPECT_EQ(info.channels, c.samples) << c.name;
    // Integer division rounds down, so a 1-bit grey image reports 0 bytes per pixel and 5-bit RGB
    // reports 15 / 8 = 1. Code that uses this field as a buffer stride has to allow for that.
    EXPECT_EQ(info.bytesPerPixel, c.bits * c.samples / 8) << c.name;
    // The record counts sample formats from 0 and TIFF from 1, so unsigned is 0, signed 1 and
    // floating point 2.
    EXPECT_EQ(info.sampleFormat, c.format - 1) << c.name;
    IMGINFO loaded{};
    RecordingBuffer sink;
    ASSERT_EQ(code(LoadTIFFile(path.c_str(), &sink, &loaded)), 0);
    // Loading pixels and reading the header alone must describe the file identically. Comparing
    // the bytes covers the fields not named above, and both records start zeroed so that untouched
    // fields match.
    EXPECT_EQ(std::memcmp(&loaded, &info, sizeof info), 0) << c.name;
  }
}

TEST(TiffLoad, SampleEndValues) {
  TempDir dir;
  std::string path = dir.file("ends.tif");
  // raw and grey run in parallel: the image is one row, and element x of each describes pixel x.
  // The vectors must therefore have equal length.
  struct Case {
    const char* name;
    int bits, format, photometric;
    std::vector<uint64_t> raw;
    std::vector<float> grey;
  };
  const Case cases[] = {
      // The most negative value maps like the one above it.
      {"signed 16-bit", 16, 2, 1, {0x8000, 0x8001, 0x7FFF, 0, 0xFFFF}, {-1.0f, -1.0f, 1.0f, 0.0f, -1.0f / 32767}},
      {"signed 8-bit", 8, 2, 1, {0x80, 0x81, 0x7F, 0, 0x40}, {-1.0f, -1.0f, 1.0f, 0.0f, 64.0f / 127}},
      // Min-is-white: 0 bits load white.
      {"min-is-white 1-bit", 1, 1, 0, {0, 1, 0, 1, 1}, {1.0f, 0.0f, 1.0f, 0.0f, 0.0f}},
      {"unsigned 16-bit", 16, 1, 1, {65535, 0, 32768, 1, 65534}, {1.0f, 0.0f, 32768.0f / 65535, 1.0f / 65535, 65534.0f / 65535}},
  };
  for (const Case& c : cases) {
    // The expected numbers are literals, not results of sampleValue, so this test does not depend
    // on that helper being right. For 16 signed bits 0xFFFF is -1 and loads as -1 / 32767.
    TiffSpec s;
    s.width = int(c.raw.size());
    s.height = 1;
    s.bits = c.bits;
    s.format = c.format;
    s.photometric = c.photometric;
    s.sample = [&](int x, int, int) { return c.raw[size_t(x)]; };
    ASSERT_TRUE(tifftest::writeTiff(path, s));
    expectImage(path, s.width, 1, [&](int x, int) { float g = c.grey[size_t(x)]; return Pixel{g, g, g, 1.0f}; },
                0.0, c.name);
  }
}

// 8-bit RGB takes a path of its own: every byte value, at every position in a group of pixels,
// must load as exactly v / 255, in the last pixels of a strip as well.
TEST(TiffLoad, EightBitColourLoadsExactQuotients) {
  TempDir dir;
  std::string path = dir.file("rgb8.tif");
  for (int samples : {3, 4}) {
    TiffSpec s;
    // 37 is prime, so a row never divides evenly into groups of 2 to 36 pixels and leftovers are
    // always processed. 29 rows in strips of 5 leave a last strip of 4.
    s.width = 37;
    s.height = 29;
    s.rowsPerStrip = 5;
    s.samples = samples;
    s.photometric = PHOTOMETRIC_RGB;
    // Gives an empty list for three samples and one alpha entry for four.
    s.extraSamples.assign(size_t(samples - 3), EXTRASAMPLE_UNASSALPHA);
    // Bytes count upwards along a row and each row starts 97 further on. As 97 is odd, the
    // starting value shifts against the pixel grouping from row to row. With three samples, x = 1,
    // y = 1, k = 0 gives 3 + 97 = 100.
    s.sample = [&](int x, int y, int k) { return uint64_t((x * samples + k + y * 97) % 256); };
    ASSERT_TRUE(tifftest::writeTiff(path, s));
    expectImage(path, s.width, s.height,
                [&](int x, int y) {
                  auto v = [&](int k) { return float(s.sample(x, y, k)) / 255.0f; };
                  return Pixel{v(0), v(1), v(2), samples >= 4 ? v(3) : 1.0f};
                },
                0.0, std::to_string(samples) + " samples");
  }
}

TEST(TiffLoad, OrientationsMirrorWithoutTransposing) {
  TempDir dir;
  std::string path = dir.file("orient.tif");
  // Unequal sides make a transposed result visible in the size check, and six distinct samples
  // identify each pixel's source.
  const int w = 3, h = 2;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    TiffSpec s;
    s.width = w;
    s.height = h;
    s.orientation = orientation;
    s.sample = [](int x, int y, int) { return uint64_t(10 * y + x); };
    ASSERT_TRUE(tifftest::writeTiff(path, s));
    // Orientations 5 to 8 would swap rows and columns in a viewer that honours them fully. Here
    // they are expected to act like 1 to 4: 5 changes nothing, 6 mirrors x, 7 mirrors both and 8
    // mirrors y, with width and height kept.
    bool flipX = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
    bool flipY = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
    expectImage(path, w, h,
                [&](int x, int y) {
                  // Maps a loaded pixel back to where it was stored. For orientation 3, pixel (0,
                  // 0) comes from (2, 1), whose sample is 12.
                  int sx = flipX ? w - 1 - x : x, sy = flipY ? h - 1 - y : y;
                  float g = float(10 * sy + sx) / 255.0f;
                  return Pixel{g, g, g, 1.0f};
                },
                0.0, "orientation " + std::to_string(orientation));
  }
}

TEST(TiffLoad, GreyWithExtraSamplesAndTaglessSampleCount) {
  TempDir dir;
  std::string path = dir.file("grey.tif");
  // Three samples per grey pixel: only the first of each pixel counts.
  TiffSpec three;
  three.width = 4;
  three.height = 2;
  three.samples = 3;
  three.extraSamples = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED};
  // The extra samples are 255 while the grey ones reach at most 160, so a loader that averaged the
  // channels or stepped by one sample instead of three would give visibly wrong pixels.
  three.sample = [](int x, int y, int k) { return uint64_t(k == 0 ? 50 * x + 10 * y : 255); };
  ASSERT_TRUE(tifftest::writeTiff(path, three));
  expectImage(path, 4, 2, [](int x, int y) { float g = float(50 * x + 10 * y) / 255.0f; return Pixel{g, g, g, 1.0f}; },
              0.0, "grey with 3 samples");

  // Without a SamplesPerPixel tag the file has one sample per pixel.
  TiffSpec tagless;
  // The writer leaves the tag out, and TIFF defines 1 as its default. The size is not set here
  // either, so the 5 x 3 expected below is the spec's own default.
  tagless.samplesTag = false;
  tagless.sample = [](int x, int y, int) { return uint64_t(40 * x + y); };
  ASSERT_TRUE(tifftest::writeTiff(path, tagless));
  IMGINFO info{};
  ASSERT_EQ(code(LoadTIFHeader(path.c_str(), &info)), 0);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.bits, 8);
  expectImage(path, 5, 3, [](int x, int y) { float g = float(40 * x + y) / 255.0f; return Pixel{g, g, g, 1.0f}; },
              0.0, "tagless samples");
}

TEST(TiffLoad, LogLuvDecodesThroughTheXyzMatrix) {
  TempDir dir;
  struct Case {
    const char* name;
    int photometric, compression, samples;
  };
  const Case cases[] = {
      {"LogLuv 32-bit", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 3},
      {"LogLuv 24-bit", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, 3},
      {"LogL", PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, 1},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("logluv.tif");
    const int w = 9, h = 5;
    TIFF* out = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression);
    // This pseudo-tag tells libtiff's SGILog codec that rows are passed as floats. It belongs to
    // that codec, so it can be set only after the compression, and it must come before the first
    // row.
    TIFFSetField(out, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    // Five rows in strips of 2 leave a last strip with a single row.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 2);
    for (int y = 0; y < h; ++y) {
      std::vector<float> row;
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c.samples; ++k) row.push_back(0.05f + 0.3f * float(x) + 0.2f * float(y) + 0.1f * float(k));
      ASSERT_EQ(TIFFWriteScanline(out, row.data(), uint32_t(y), 0), 1) << c.name;
    }
    TIFFClose(out);

    // libtiff's own float decoding of the same file is the reference.
    std::vector<float> xyz(size_t(w) * h * c.samples);
    TIFF* in = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    // The data format is a setting of the open handle and is not stored in the file, so the reader
    // has to ask for floats again before its first row.
    TIFFSetField(in, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    for (int y = 0; y < h; ++y) ASSERT_EQ(TIFFReadScanline(in, &xyz[size_t(y) * w * c.samples], uint32_t(y), 0), 1);
    TIFFClose(in);
    expectImage(path, w, h,
                [&](int x, int y) {
                  const float* p = &xyz[(size_t(y) * w + x) * c.samples];
                  // LogL stores luminance alone. Using it for X, Y and Z makes each output the sum
                  // of a matrix row times that value; the sums are about 1.0001, 1.0000 and
                  // 0.9996, so the result is nearly neutral grey.
                  float X = p[0], Y = c.samples == 3 ? p[1] : p[0], Z = c.samples == 3 ? p[2] : p[0];
                  return Pixel{2.5656195f * X - 1.1669891f * Y - 0.39851087f * Z,
                               -1.0220947f * X + 1.9782606f * Y + 0.04382098f * Z,
                               0.07469799f * X - 0.2518506f * Y + 1.1767995f * Z, 1.0f};
                },
                1e-5, c.name);
  }
}

TEST(TiffLoad, OtherLayoutsDecodeLikeLibtiffsRgbaReader) {
  // The reference comes from an external tool, so the test is skipped where the tool is not
  // installed instead of failing.
  if (run("command -v tiff2rgba >/dev/null") != 0) GTEST_SKIP() << "tiff2rgba missing";
  TempDir dir;
  struct Case {
    const char* name;
    bool jpeg;
  };
  for (const Case& c : {Case{"YCbCr JPEG", true}, Case{"grey and alpha", false}}) {
    std::string path = dir.file("rgba.tif"), reference = dir.file("reference.tif");
    const int w = 40, h = 24;
    TIFF* out = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    // JPEG strips need a row count that is a multiple of the coded block height, which is 16 for
    // libtiff's default 2 x 2 chroma subsampling. 24 rows then give one full strip and one of 8
    // rows.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 16);
    int samples = c.jpeg ? 3 : 2;
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, samples);
    if (c.jpeg) {
      TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      // Makes libtiff convert between RGB rows and stored YCbCr, so RGB bytes can be written
      // directly. The tag exists only once JPEG compression has been chosen, hence the order of
      // these calls.
      TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    } else {
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<uint8_t> pattern = testPattern(w, h, 7);
    for (int y = 0; y < h; ++y) {
      std::vector<uint8_t> row;
      // The pattern has three bytes per pixel whatever the file stores. The two-sample case takes
      // the first byte as grey and the second as alpha.
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < samples; ++k) row.push_back(pattern[(size_t(y) * w + x) * 3 + size_t(k)]);
      ASSERT_EQ(TIFFWriteScanline(out, row.data(), uint32_t(y), 0), 1);
    }
    TIFFClose(out);
    // Without compression the reference holds plain bytes, and 40 x 24 pixels with four channels
    // must come to 3840 of them, which the size check confirms before indexing.
    ASSERT_EQ(run("tiff2rgba -c none '" + path + "' '" + reference + "'"), 0);
    std::vector<uint8_t> rgba = tifftest::readAllStrips(reference);
    ASSERT_EQ(rgba.size(), size_t(w) * h * 4);
    // Only four-sample files keep their alpha.
    expectImage(path, w, h,
                [&](int x, int y) {
                  const uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
                  return Pixel{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, 1.0f};
                },
                0.0, c.name);
  }
}

TEST(TiffLoad, BadInput) {
  TempDir dir;
  std::string path = dir.file("bad.tif");
  RecordingBuffer sink;

  QUtils::ErrorChain missing = LoadTIFFile(dir.file("missing.tif").c_str(), &sink, nullptr);
  // The number is errno: 2 is ENOENT on the platforms that use these values. The header call below
  // reports the same kind of failure as code 1.
  EXPECT_EQ(text(missing), "[LoadTIFFile] Failed to open file: 2 (2)");
  EXPECT_EQ(code(LoadTIFHeader(dir.file("missing.tif").c_str(), nullptr)), 1);

  // Not a TIFF, and a directory without ImageWidth: libtiff refuses the content.
  writeFile(path, std::vector<uint8_t>(64, 'x'));
  EXPECT_EQ(code(LoadTIFFile(path.c_str(), &sink, nullptr)), 3);
  // A little-endian file by hand: byte order mark, 42, the directory offset 8, then the entry
  // count. An entry is 12 bytes: tag, type, value count, and the value itself if it fits in four
  // bytes. Tag bytes 1, 1 read as 257.
  std::vector<uint8_t> noWidth = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,
                                  1, 1, 3, 0, 1, 0, 0, 0, 4, 0, 0, 0,    // ImageLength 4
                                  2, 1, 3, 0, 1, 0, 0, 0, 8, 0, 0, 0,    // BitsPerSample 8
                                  0, 0, 0, 0};
  writeFile(path, noWidth);
  EXPECT_EQ(code(LoadTIFFile(path.c_str(), &sink, nullptr)), 3);
  EXPECT_EQ(code(LoadTIFHeader(path.c_str(), nullptr)), 3);

  // Bits per pixel past an int: 40964 bits times 65535 samples.
  std::vector<uint8_t> wide = {'I', 'I', 42, 0, 8, 0, 0, 0, 6, 0,
                               0, 1, 3, 0, 1, 0, 0, 0, 4, 0, 0, 0,            // ImageWidth 4
                               1, 1, 3, 0, 1, 0, 0, 0, 4, 0, 0, 0,            // ImageLength 4
                               2, 1, 3, 0, 1, 0, 0, 0, 0x04, 0xA0, 0, 0,      // BitsPerSample 40964
                               0x11, 1, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0,         // StripOffsets 8
                               0x15, 1, 3, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0,   // SamplesPerPixel 65535
                               0x17, 1, 4, 0, 1, 0, 0, 0, 16, 0, 0, 0,        // StripByteCounts 16
                               0, 0, 0, 0};
  writeFile(path, wide);
  EXPECT_EQ(code(LoadTIFHeader(path.c_str(), nullptr)), 3);
  EXPECT_NE(code(LoadTIFFile(path.c_str(), &sink, nullptr)), 0);

  // Float samples of 24 bits leave the native path and libtiff's RGBA reader refuses them.
  TiffSpec f24;
  f24.bits = 24;
  f24.format = SAMPLEFORMAT_IEEEFP;
  f24.sample = [](int, int, int) { return uint64_t(0x3F0000); };
  ASSERT_TRUE(tifftest::writeTiff(path, f24));
  EXPECT_EQ(code(LoadTIFFile(path.c_str(), &sink, nullptr)), 5);

  // A palette deeper than 16 bits goes to the RGBA reader, which refuses it: no misread.
  TiffSpec deep;
  deep.bits = 17;
  deep.photometric = PHOTOMETRIC_PALETTE;
  // 17 bits need 131072 entries per channel, so the map is complete and the refusal is due to the
  // depth, not to missing colours.
  deep.colormap = rampColormap(17);
  deep.sample = [](int x, int, int) { return uint64_t(x); };
  ASSERT_TRUE(tifftest::writeTiff(path, deep));
  EXPECT_EQ(code(LoadTIFFile(path.c_str(), &sink, nullptr)), 5);

  // Strips and tiles cut short.
  TiffSpec cut;
  cut.width = 64;
  cut.height = 48;
  cut.rowsPerStrip = 8;
  cut.sample = [](int x, int y, int) { return uint64_t(x + y); };
  for (int tile : {0, 16}) {
    // Tile 0 selects strips. 64 x 48 pixels give 6 strips of 8 rows, or 12 tiles of 16 x 16.
    cut.tileWidth = cut.tileLength = tile;
    ASSERT_TRUE(tifftest::writeTiff(path, cut));
    // The image data lies before the directory: drop the data of the last strips or tiles by
    // moving the directory over it is hard; cut the file's image bytes to zero length instead.
    std::vector<uint8_t> bytes = readFile(path);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint64_t* offsets = nullptr;
    TIFFGetField(tif, tile ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
    uint32_t count = tile ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // The offsets array belongs to the open handle, so the number has to be copied before
    // TIFFClose releases it.
    uint64_t lastOffset = offsets[count - 1];
    TIFFClose(tif);
    // Point the last block past the end of the file.
    bool patched = false;
    // Looks for the last block's offset as a little-endian 32-bit number. Requiring a position
    // after the block's start skips the header and earlier blocks, because the offset table is
    // written behind the image data. The first match is replaced and the search stops.
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
      uint32_t v = uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 | uint32_t(bytes[i + 3]) << 24;
      if (v == lastOffset && i > lastOffset) {
        uint32_t past = uint32_t(bytes.size() + 1000);
        for (int b = 0; b < 4; ++b) bytes[i + size_t(b)] = uint8_t(past >> (8 * b));
        patched = true;
        break;
      }
    }
    // Without this check a change in how the writer lays out offsets would leave the file intact,
    // and the failure below would point at the loader instead.
    ASSERT_TRUE(patched);
    writeFile(path, bytes);
    EXPECT_EQ(code(LoadTIFFile(path.c_str(), &sink, nullptr)), 2) << "tile " << tile;
  }

  // A sink that cannot be allocated.
  cut.tileWidth = cut.tileLength = 0;
  ASSERT_TRUE(tifftest::writeTiff(path, cut));
  RecordingBuffer full(false);
  EXPECT_EQ(code(LoadTIFFile(path.c_str(), &full, nullptr)), 4);
}

// libtiff reads an 8-bit palette image whose ColorMap it cannot read as grey (or RGB): without
// its colours such a file is a format error, not grey pixels.
TEST(TiffLoad, PaletteWithoutItsColorMapIsAFormatError) {
  TempDir dir;
  std::string path = dir.file("palette.tif");
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    TiffSpec palette;
    palette.width = 16;
    palette.height = 8;
    palette.photometric = PHOTOMETRIC_PALETTE;
    palette.colormap = rampColormap(8);
    palette.bigEndian = bigEndian;
    palette.sample = [](int x, int y, int) { return uint64_t(x * 16 + y); };
    ASSERT_TRUE(tifftest::writeTiff(path, palette));
    std::vector<uint8_t> bytes = readFile(path);
    RecordingBuffer intact;
    // The unpatched file must load first, which shows that the later errors come from the damage
    // to the ColorMap.
    ASSERT_EQ(code(LoadTIFFile(path.c_str(), &intact, nullptr)), 0);

    // Reads n bytes as an unsigned number in the file's byte order. For big-endian and n = 4, the
    // lowest byte comes from position 3. It captures bytes by reference and so reads the intact
    // copy, even while past is being patched.
    auto number = [&](size_t at, int n) {
      uint64_t v = 0;
      for (int i = 0; i < n; ++i) v |= uint64_t(bytes[at + size_t(bigEndian ? n - 1 - i : i)]) << (8 * i);
      return v;
    };
    // The header stores the directory's offset at byte 4. The directory starts with a 2-byte count
    // followed by 12-byte entries, and an entry's value field sits 8 bytes in.
    const size_t ifd = size_t(number(4, 4));
    size_t colormapAt = 0;
    // 256 colours take 3 x 256 x 2 = 1536 bytes, far more than the four of a value field, so the
    // field holds the map's offset.
    for (size_t e = 0; e < number(ifd, 2); ++e)
      if (number(ifd + 2 + 12 * e, 2) == TIFFTAG_COLORMAP) colormapAt = size_t(number(ifd + 2 + 12 * e + 8, 4));
    ASSERT_NE(colormapAt, 0u);
    struct Case {
      const char* what;
      std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> past = bytes;
    for (size_t e = 0; e < number(ifd, 2); ++e) {
      if (number(ifd + 2 + 12 * e, 2) != TIFFTAG_COLORMAP) continue;
      const uint32_t beyond = uint32_t(bytes.size() + 4096);
      for (int i = 0; i < 4; ++i)
        past[ifd + 2 + 12 * e + 8 + size_t(i)] = uint8_t(beyond >> (8 * (bigEndian ? 3 - i : i)));
    }
    const Case cases[] = {
        {"ColorMap past the end of the file", past},
        {"file cut inside the ColorMap",
         colormapAt > ifd ? std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(colormapAt + 100)) : past},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      writeFile(path, c.bytes);
      RecordingBuffer image;
      const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
      EXPECT_EQ(code(result), 3);
      EXPECT_EQ(message(result), "Palette image without a readable ColorMap");
      // The missing colours must be noticed before the sink is asked for memory, so no grey pixels
      // can reach it.
      EXPECT_EQ(image.allocations, 0);
      IMGINFO header{};
      EXPECT_EQ(code(LoadTIFHeader(path.c_str(), &header)), 0);  // the header is all there
      EXPECT_EQ(header.width, 16);
    }
  }
}

namespace {

using Bytes = std::vector<uint8_t>;

// A JPEG made by cjpeg from an image of random samples.
std::vector<uint8_t> noiseJpeg(const TempDir& dir, int side, const std::string& options) {
  std::vector<uint8_t> rgb(size_t(side) * side * 3);
  // A fixed seed gives the same noise on each run. The top byte is taken because the low bits of
  // this kind of generator repeat after short cycles. Noise compresses badly, which leaves plenty
  // of scan data to cut.
  uint32_t state = 12345;
  for (uint8_t& b : rgb) b = uint8_t((state = state * 1103515245u + 12345u) >> 24);
  const std::string ppm = dir.file("noise.ppm"), jpg = dir.file("noise.jpg");
  writePpm(ppm, side, side, rgb);
  // EXPECT is used because ASSERT cannot return from a function with a result. The output is read
  // into memory, so the next call may overwrite the same two file names.
  EXPECT_EQ(run("cjpeg " + options + " -outfile " + jpg + " " + ppm), 0);
  return readFile(jpg);
}

// A JPEG split as TIFF writers store it: its quantisation and Huffman tables in a tables-only
// datastream, the rest in an abbreviated one.
void splitJpeg(const Bytes& jpeg, Bytes& tables, Bytes& image) {
  // Both streams start with the start-of-image marker. The outputs are overwritten before the
  // input is read, so neither may be the same object as jpeg.
  tables = image = {0xFF, 0xD8};
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const int marker = jpeg[i + 1];
    // 0xDA starts the scan. The entropy-coded bytes after it are not made of length-prefixed
    // segments, so the walk has to end here.
    if (marker == 0xDA) break;
    // The length counts its own two bytes but not the two of the marker. A segment with length 67
    // therefore takes 69 bytes, and both the copy and the step add 2.
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    // 0xDB marks quantisation tables and 0xC4 Huffman tables; other segments stay with the image.
    Bytes& to = marker == 0xDB || marker == 0xC4 ? tables : image;
    to.insert(to.end(), jpeg.begin() + long(i), jpeg.begin() + long(i + 2 + length));
    i += 2 + length;
  }
  // The remainder already ends with its own end-of-image marker, while the tables stream needs one
  // added.
  image.insert(image.end(), jpeg.begin() + long(i), jpeg.end());
  tables.insert(tables.end(), {0xFF, 0xD9});
}

// The frame header's size set to side x side.
std::vector<uint8_t> withJpegFrame(std::vector<uint8_t> jpeg, int side) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const int m = jpeg[i + 1];
    // Frame headers use the markers 0xC0 to 0xCF except three: 0xC4 is Huffman tables, 0xC8 is
    // reserved and 0xCC is arithmetic conditioning. Accepting the range covers baseline,
    // progressive and arithmetic files.
    if (jpeg[i] == 0xFF && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // After marker, length and precision come height and width, two bytes each with the high
      // byte first. A side of 8000 is 0x1F40, so 0x1F goes to offsets 5 and 7 and 0x40 to 6 and 8.
      // The scan data is left as it was.
      jpeg[i + 5] = jpeg[i + 7] = uint8_t(side >> 8);
      jpeg[i + 6] = jpeg[i + 8] = uint8_t(side);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

}  // namespace

// Every compression and container the loader takes, each a file under 1 kB that claims an
// 8000 x 8000 frame: data that cannot hold the frame is refused before the image, the strip
// buffer or libjpeg's buffers are made; compressions that can hold it in so few bytes are held
// by the pixel limit.
TEST(TiffLoad, TinyFilesOfEveryCompressionAndContainerAreRefusedBeforeAllocating) {
  TempDir dir;
  const std::vector<uint8_t> some(200, 0x5A);
  const std::vector<uint8_t> grey = withJpegFrame(noiseJpeg(dir, 16, "-grayscale -quality 50"), 8000);
  const std::vector<uint8_t> colour = withJpegFrame(noiseJpeg(dir, 16, "-quality 50"), 8000);
  std::vector<uint8_t> acFirst = withJpegFrame(noiseJpeg(dir, 16, "-grayscale -progressive"), 8000);
  for (size_t i = 2; i + 10 < acFirst.size(); ++i)
    if (acFirst[i] == 0xFF && acFirst[i + 1] == 0xDA) {
      // In a scan header with one component, these bytes are the first coefficient, the last one
      // and the bit position. Setting 1, 5, 0 turns the opening DC scan into an AC scan, which a
      // progressive file may not start with.
      acFirst[i + 7] = 1, acFirst[i + 8] = 5, acFirst[i + 9] = 0;
      break;
    }
  const std::vector<uint8_t> arithmetic = withJpegFrame(noiseJpeg(dir, 16, "-grayscale -arithmetic"), 8000);
  const std::string cut = "Premature end of JPEG file";
  const std::string limit =
      "Image of 8000 x 8000 pixels is larger than the limit of 1000000 pixels per load "
      "(QUTILS_MAX_IMAGE_PIXELS; 0: no limit)";
  // Fills in what varies between the cases and leaves the rest of RawTiff at its defaults,
  // including the size. The blocks are taken by value and moved, so the shared byte vectors stay
  // usable for later cases.
  auto raw = [](int compression, int bits, std::vector<std::vector<uint8_t>> blocks) {
    tifftest::RawTiff r;
    r.compression = compression;
    r.bits = bits;
    r.blocks = std::move(blocks);
    return r;
  };
  struct Case {
    std::string what;
    tifftest::RawTiff tiff;
    const char* limit;  // QUTILS_MAX_IMAGE_PIXELS, null: unset
    int code;
    std::string message;  // empty: the code's text
  };
  // The claimed frame is 64000000 pixels. 200 stored bytes cannot hold that, and Deflate, at
  // roughly 1032 to 1, could reach only about 206000 bytes. Arithmetic JPEG is listed with a pixel
  // limit, because there the data size is not what refuses it.
  std::vector<Case> cases = {
      {"uncompressed", raw(COMPRESSION_NONE, 8, {some}), nullptr, 2, ""},
      {"PackBits", raw(COMPRESSION_PACKBITS, 8, {some}), nullptr, 2, ""},
      {"LZW", raw(COMPRESSION_LZW, 16, {some}), nullptr, 2, ""},
      {"Deflate", raw(COMPRESSION_ADOBE_DEFLATE, 8, {some}), nullptr, 2, ""},
      {"old Deflate", raw(COMPRESSION_DEFLATE, 8, {some}), nullptr, 2, ""},
      {"CCITT run-length", raw(COMPRESSION_CCITTRLE, 1, {some}), nullptr, 2, ""},
      {"CCITT group 3", raw(COMPRESSION_CCITTFAX3, 1, {some}), nullptr, 2, ""},
      {"CCITT group 4", raw(COMPRESSION_CCITTFAX4, 1, {some}), nullptr, 2, ""},
      {"JPEG strip", raw(COMPRESSION_JPEG, 8, {grey}), nullptr, 2, cut},
      {"JPEG progressive, an AC scan first", raw(COMPRESSION_JPEG, 8, {acFirst}), nullptr, 3,
       "Progressive JPEG does not start with its DC scan"},
      {"JPEG arithmetic", raw(COMPRESSION_JPEG, 8, {arithmetic}), "1000000", 4, limit},
  };
  {
    tifftest::RawTiff r = raw(COMPRESSION_NONE, 8, {some, some, some});
    r.samples = 3;
    r.photometric = PHOTOMETRIC_RGB;
    r.planar = PLANARCONFIG_SEPARATE;
    cases.push_back({"separate planes", r, nullptr, 2, ""});
    r = raw(COMPRESSION_ADOBE_DEFLATE, 8, {some});
    r.tile = 8000;
    cases.push_back({"Deflate tile", r, nullptr, 2, ""});
    r = raw(COMPRESSION_JPEG, 8, {grey});
    r.tile = 8000;
    cases.push_back({"JPEG tile", r, nullptr, 2, cut});
    r = raw(COMPRESSION_JPEG, 8, {colour});
    r.samples = 3;
    r.photometric = PHOTOMETRIC_YCBCR;
    cases.push_back({"JPEG YCbCr through the RGBA path", r, nullptr, 2, cut});
    // The inner braces make one empty block, which splitJpeg then fills along with the tables.
    r = raw(COMPRESSION_JPEG, 8, {{}});
    splitJpeg(grey, r.jpegTables, r.blocks[0]);
    cases.push_back({"JPEG strip with its tables apart", r, nullptr, 2, cut});
    // Tiles of 2048 x 2048 with no bytes, or none but the first, which holds no JPEG header.
    for (int compression : {COMPRESSION_NONE, COMPRESSION_JPEG, COMPRESSION_ZSTD}) {
      // Which codecs exist depends on how libtiff was built, so a missing one is passed over. The
      // check also protects the name lookup below, where TIFFFindCODEC would return null for an
      // unknown scheme.
      if (!TIFFIsCODECConfigured(uint16_t(compression))) continue;
      r = raw(compression, 8, {});
      r.tile = 2048;
      cases.push_back({std::string("tiles without bytes, ") + TIFFFindCODEC(uint16_t(compression))->name, r,
                       nullptr, 2, ""});
    }
    r = raw(COMPRESSION_JPEG, 8, {Bytes(10, 0xFF)});
    r.tile = 2048;
    cases.push_back({"JPEG tiles without a header", r, nullptr, 2, ""});
  }
  // Compressions without a bound on what a byte gives.
  for (int compression : {COMPRESSION_LZMA, COMPRESSION_ZSTD, COMPRESSION_WEBP, COMPRESSION_JBIG, COMPRESSION_LERC,
                          COMPRESSION_PIXARLOG, COMPRESSION_NEXT, COMPRESSION_THUNDERSCAN}) {
    if (!TIFFIsCODECConfigured(uint16_t(compression))) continue;
    tifftest::RawTiff r = raw(compression, compression == COMPRESSION_JBIG ? 1 : 8, {some});
    if (compression == COMPRESSION_WEBP) {
      r.samples = 3;
      r.photometric = PHOTOMETRIC_RGB;
    }
    // These codecs are defined for particular depths, so the spec is adapted: 2 bits for NeXT, 4
    // for ThunderScan, 1 for JBIG above.
    if (compression == COMPRESSION_NEXT) r.bits = 2;
    if (compression == COMPRESSION_THUNDERSCAN) r.bits = 4;
    cases.push_back({TIFFFindCODEC(uint16_t(compression))->name, r, "1000000", 4, limit});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so each case runs with its own limit or with the variable unset.
    QUtilsTest::EnvGuard guard("QUTILS_MAX_IMAGE_PIXELS", c.limit);
    const std::string path = dir.file("tiny" + std::to_string(n++) + ".tif");
    ASSERT_TRUE(tifftest::writeRawTiff(path, c.tiff));
    EXPECT_LT(std::filesystem::file_size(path), 1024u);
    RecordingBuffer image;
    QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), c.code);
    if (!c.message.empty()) EXPECT_EQ(message(result), c.message);
    // The central check: whatever the error was, the sink must not have been asked for an image.
    EXPECT_EQ(image.allocations, 0);
  }
}

// JPEG data whose first scan fits but which ends early inside a strip or tile: libtiff's JPEG
// codec only warns and hands over grey rows; the load is a read error with libjpeg's text. Whole
// data load alike with the tables in the strip or apart.
TEST(TiffLoad, JpegDataEndingEarlyInsideAStripOrTileIsAReadError) {
  TempDir dir;
  const std::vector<uint8_t> whole = noiseJpeg(dir, 64, "-grayscale -quality 95");
  // Two thirds of the bytes keep the headers and the start of the scan, so decoding begins
  // normally and runs out part of the way.
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(whole.size() * 2 / 3));
  Bytes tables, abbreviated;
  splitJpeg(whole, tables, abbreviated);
  for (uint32_t tile : {0u, 64u}) {
    SCOPED_TRACE(tile ? "tile" : "strip");
    tifftest::RawTiff r;
    r.width = r.height = 64;
    r.compression = COMPRESSION_JPEG;
    r.tile = tile;
    // The same pixels with the tables apart.
    r.blocks = {abbreviated};
    r.jpegTables = tables;
    const std::string apart = dir.file("apart.tif");
    ASSERT_TRUE(tifftest::writeRawTiff(apart, r));
    FPImage split;
    EXPECT_EQ(code(LoadTIFFile(apart.c_str(), &split, nullptr)), 0);
    // The whole JPEG carries its own tables, so the separate ones are removed before it becomes
    // the block.
    r.jpegTables.clear();
    r.blocks = {whole};
    const std::string good = dir.file("whole.tif"), bad = dir.file("cut.tif");
    ASSERT_TRUE(tifftest::writeRawTiff(good, r));
    FPImage image;
    EXPECT_EQ(code(LoadTIFFile(good.c_str(), &image, nullptr)), 0);
    // Both files hold the same coded pixels, so the 64 x 64 images must match in all their 65536
    // bytes. Comparing from the first pixel relies on FPImage keeping its rows in one continuous
    // block.
    EXPECT_EQ(std::memcmp(split.getPixel(0, 0), image.getPixel(0, 0), 64 * 64 * 4 * sizeof(float)), 0);
    r.blocks = {cut};
    ASSERT_TRUE(tifftest::writeRawTiff(bad, r));
    QUtils::ErrorChain result = LoadTIFFile(bad.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), 2);
    EXPECT_EQ(message(result), "Premature end of JPEG file");
  }
}

TEST(TiffLoad, HugeImageIsRefusedBeforeAllocating) {
  TempDir dir;
  std::string path = dir.file("huge.tif");
  // 65535 x 65535 RGBA: the header alone, with one strip for the whole image.
  TIFF* out = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 65535);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, 65535);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 65535);
  uint8_t byte = 0;
  // One byte is enough to make libtiff write a strip entry and a directory. As RGBA floats the
  // image would need 4294836225 x 16 bytes, about 69 GB.
  TIFFWriteRawStrip(out, 0, &byte, 1);
  TIFFClose(out);
  IMGINFO info{};
  ASSERT_EQ(code(LoadTIFHeader(path.c_str(), &info)), 0);
  EXPECT_EQ(info.width, 65535);
  EXPECT_EQ(info.bits, 32);
  RecordingBuffer sink;
  IMGINFO loaded{};
  // A stray value put in beforehand. The comparison at the end can match only if the loader clears
  // the record before filling it.
  loaded.dataX = 99;
  EXPECT_EQ(code(LoadTIFFile(path.c_str(), &sink, &loaded)), 4);
  EXPECT_EQ(sink.allocations, 0);
  // The header reaches the caller, in a record zeroed first, even though decoding failed.
  EXPECT_EQ(std::memcmp(&loaded, &info, sizeof info), 0);
}

TEST(TiffLoad, LibtiffPrintsNothingAndSetUpRunsOnceUnderConcurrentFirstCalls) {
  // In this style gtest starts the test program anew for the child instead of only forking. The
  // library's one-time set-up has therefore not run there, whatever earlier tests did. The final
  // pattern requires stderr to be empty.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the first TIFF calls race on the set-up; nothing reaches stderr.
  EXPECT_EXIT(
      {
        TempDir dir;
        std::string broken = dir.file("broken.tif");
        writeFile(broken, {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0, 1, 2, 3});
        std::string warned = dir.file("warned.tif");
        TiffSpec s;
        s.sample = [](int, int, int) { return uint64_t(1); };
        tifftest::writeTiff(warned, s);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
          threads.emplace_back([&] {
            // Each thread has a sink of its own and shares only the two path strings, which are
            // read and outlive the threads because all are joined. The broken file points its
            // directory at offset 65535, far beyond its 11 bytes.
            RecordingBuffer sink;
            LoadTIFFile(broken.c_str(), &sink, nullptr);
            LoadTIFHeader(warned.c_str(), nullptr);
          });
        for (std::thread& t : threads) t.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(TiffRetries, OnlyInvalidArgumentIsRetried) {
  TempDir dir;
  std::string path = dir.file("present.tif");
  writeFile(path, {1, 2, 3});
  // glibc refuses an unknown mode with EINVAL: ten attempts, each followed by a wait.
  EXPECT_EQ(OpenTIFFFileRetrying(path.c_str(), "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(waits.size(), 10u);

  // A missing file fails at once; so does content libtiff refuses (libtiff's EINVAL there
  // means "not a TIFF", not a file held elsewhere).
  waits.clear();
  // Starts as true so that the missing file proves the call clears the flag, and does not just
  // leave it alone.
  bool refused = true;
  EXPECT_EQ(OpenTIFFFileRetrying(dir.file("missing.tif").c_str(), "r", &refused), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(refused);
  EXPECT_EQ(OpenTIFFFileRetrying(path.c_str(), "r", &refused), nullptr);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(waits.empty());

  // The path still holds three bytes that are no TIFF, so the record comes back without a file.
  // After a proper TIFF is written there, the same call must succeed, again without a wait.
  TIFFFileRecord none = OpenTIFFWithRetry(path.c_str());
  EXPECT_EQ(none.file, nullptr);
  TiffSpec s;
  s.sample = [](int, int, int) { return uint64_t(9); };
  ASSERT_TRUE(tifftest::writeTiff(path, s));
  TIFFFileRecord record = OpenTIFFWithRetry(path.c_str());
  EXPECT_NE(record.file, nullptr);
  EXPECT_TRUE(waits.empty());
}

TEST_F(TiffRetries, LoaderTableReadsTiffAndSniffsMisnamedFilesWithoutWaiting) {
  TempDir dir;
  // The upper-case extension checks that the loader table matches names regardless of case.
  std::string tif = dir.file("photo.TIFF");
  TiffSpec s;
  s.samples = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.sample = [](int x, int y, int k) { return uint64_t(x * 40 + y * 5 + k); };
  ASSERT_TRUE(tifftest::writeTiff(tif, s));
  FPImage image;
  IMGINFO info{};
  ASSERT_EQ(code(LoadImageFileSimple(tif.c_str(), &image, &info)), 0);
  EXPECT_EQ(info.bits, 24);
  EXPECT_FLOAT_EQ(image.getPixel(2, 1)[2], float(2 * 40 + 5 + 2) / 255.0f);

  // A PNG named .tif: the TIFF loader refuses it at once and sniffing finds the PNG.
  PngLayout png;
  png.width = 2;
  png.height = 1;
  // A PNG row starts with a filter byte, 0 for none, followed here by two RGB pixels.
  png.data = {0, 10, 20, 30, 40, 50, 60};
  std::string misnamed = dir.file("really_png.tif");
  writeFile(misnamed, makePng(png));
  ASSERT_EQ(code(LoadImageFileSimple(misnamed.c_str(), &image, nullptr)), 0);
  EXPECT_EQ(image.getWidth(), 2);
  EXPECT_TRUE(waits.empty());
}

TEST_F(TiffSaving, PackedSaverWritesContiguousRgbaWithAlphaTag) {
  TempDir dir;
  std::string path = dir.file("packed.tif");
  // Pixels are packed as 0xAARRGGBB, while the file needs red, green, blue, alpha in byte order.
  // The first one, 0xFF102030, must therefore appear as 10 20 30 FF whatever the machine's own
  // byte order.
  const uint32_t pixels[] = {0xFF102030, 0x80FFFFFF, 0x00000000, 0x7F010203, 0x11223344, 0xFFFFFFFF};
  IMGINFO info{};
  info.width = 3;
  info.height = 2;
  ASSERT_EQ(code(SaveTIFFile(path.c_str(), &info, pixels)), 0);
  tifftest::TiffTags tags;
  ASSERT_TRUE(tifftest::readTags(path, tags));
  EXPECT_EQ(tags.width, 3u);
  EXPECT_EQ(tags.height, 2u);
  EXPECT_EQ(tags.bits, 8);
  EXPECT_EQ(tags.samples, 4);
  EXPECT_EQ(tags.planar, PLANARCONFIG_CONTIG);
  EXPECT_EQ(tags.photometric, PHOTOMETRIC_RGB);
  EXPECT_EQ(tags.compression, COMPRESSION_NONE);
  EXPECT_EQ(tags.format, SAMPLEFORMAT_UINT);
  EXPECT_EQ(tags.rowsPerStrip, 8u);
  EXPECT_EQ(tags.extraSamples, std::vector<uint16_t>{EXTRASAMPLE_UNASSALPHA});
  std::vector<uint8_t> data = tifftest::readAllStrips(path);
  ASSERT_EQ(data.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 8),
            (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}));

  // By extension through the writer table; it loads back with its alpha.
  std::string byName = dir.file("byname.tif");
  ASSERT_EQ(code(SaveByteImageFile(byName.c_str(), &info, pixels)), 0);
  FPImage image;
  ASSERT_EQ(code(LoadTIFFile(byName.c_str(), &image, nullptr)), 0);
  EXPECT_FLOAT_EQ(image.getPixel(1, 0)[3], 128.0f / 255.0f);
  // Pixel (0, 1) is the fourth in the array, 0x7F010203, so its red is 1. This also shows that the
  // second row starts after three pixels.
  EXPECT_FLOAT_EQ(image.getPixel(0, 1)[0], 1.0f / 255.0f);
}

TEST_F(TiffSaving, PixelBufferSaverFollowsTheSettings) {
  TempDir dir;
  FPImage source;
  ASSERT_TRUE(source.resize(3, 2));
  // Values below 0 and above 1 show the difference between the depths: integer files clamp them,
  // float files must give them back unchanged.
  source.setPixel(0, 0, 1.5f, -0.2f, 0.5f, 1.0f);
  source.setPixel(1, 0, 0.25f, 1.0f, 0.0f, 0.5f);
  source.setPixel(2, 1, 0.75f, 0.125f, 2.0f, 0.0f);
  struct Case {
    const char* name;
    int bitsSetting, interleaved;
    bool alpha;
    uint16_t bits, planar, format;
  };
  const Case cases[] = {
      {"defaults", 8, 0, false, 8, PLANARCONFIG_SEPARATE, SAMPLEFORMAT_UINT},
      {"defaults with alpha", 8, 0, true, 8, PLANARCONFIG_SEPARATE, SAMPLEFORMAT_UINT},
      {"24 bits write 8", 24, 0, true, 8, PLANARCONFIG_SEPARATE, SAMPLEFORMAT_UINT},
      {"16 bits interleaved", 16, 1, true, 16, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT},
      {"32 bits", 32, 0, false, 32, PLANARCONFIG_SEPARATE, SAMPLEFORMAT_IEEEFP},
      {"32 bits interleaved", 32, 1, true, 32, PLANARCONFIG_CONTIG, SAMPLEFORMAT_IEEEFP},
  };
  for (const Case& c : cases) {
    QUtils::ImageWriterSettings::setTiffBitsPerChannel(c.bitsSetting);
    QUtils::ImageWriterSettings::setTiffInterleaved(c.interleaved);
    std::string path = dir.file("pb.tif");
    // An alpha argument of 1 asks for a fourth channel and -1 for none, which the sample count and
    // the extra-sample tag below confirm.
    ASSERT_EQ(code(SaveTIFFile_pb(path.c_str(), &source, 0, c.alpha ? 1 : -1, 0)), 0) << c.name;
    tifftest::TiffTags tags;
    ASSERT_TRUE(tifftest::readTags(path, tags));
    int samples = c.alpha ? 4 : 3;
    EXPECT_EQ(tags.bits, c.bits) << c.name;
    EXPECT_EQ(tags.samples, samples) << c.name;
    EXPECT_EQ(tags.planar, c.planar) << c.name;
    EXPECT_EQ(tags.format, c.format) << c.name;
    EXPECT_EQ(tags.rowsPerStrip, 1u) << c.name;
    EXPECT_EQ(tags.compression, COMPRESSION_NONE) << c.name;
    EXPECT_EQ(tags.photometric, PHOTOMETRIC_RGB) << c.name;
    EXPECT_EQ(tags.extraSamples, c.alpha ? std::vector<uint16_t>{EXTRASAMPLE_UNASSALPHA} : std::vector<uint16_t>{})
        << c.name;
    // Loading the file back: 8 and 16 bits clamp and truncate, 32 bits keep the floats.
    FPImage back;
    ASSERT_EQ(code(LoadTIFFile(path.c_str(), &back, nullptr)), 0) << c.name;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        for (int k = 0; k < 4; ++k) {
          float v = source.getPixel(x, y)[k];
          float want;
          if (k == 3 && !c.alpha)
            want = 1.0f;
          else if (c.bits == 32)
            want = v;
          else {
            float maximum = c.bits == 8 ? 255.0f : 65535.0f;
            float clamped = v < 0 ? 0 : v > 1 ? 1 : v;
            // Truncation is visible with 0.25 at 8 bits: 63.75 is stored as 63, where rounding
            // would store 64. The division repeats what the loader does with the stored integer.
            want = std::floor(clamped * maximum) / maximum;
          }
          EXPECT_FLOAT_EQ(back.getPixel(x, y)[k], want) << c.name << " " << x << "," << y << "," << k;
        }
  }
  // The defaults as tiffdump shows them.
  QUtils::ImageWriterSettings::reset();
  std::string path = dir.file("dump.tif");
  ASSERT_EQ(code(SaveTIFFile_pb(path.c_str(), &source, 0, 1, 0)), 0);
  if (run("command -v tiffdump >/dev/null") == 0) {
    std::string dump = dir.file("dump.txt");
    ASSERT_EQ(run("tiffdump '" + path + "' > '" + dump + "'"), 0);
    std::vector<uint8_t> bytes = readFile(dump);
    std::string text(bytes.begin(), bytes.end());
    // tiffdump prints the count and then the value in angle brackets. A planar configuration of 2
    // means separate planes, and an extra sample of 2 means unassociated alpha.
    EXPECT_NE(text.find("PlanarConfig (284) SHORT (3) 1<2>"), std::string::npos) << text;
    EXPECT_NE(text.find("ExtraSamples (338) SHORT (3) 1<2>"), std::string::npos) << text;
    EXPECT_NE(text.find("RowsPerStrip (278)"), std::string::npos) << text;
  }
}

TEST_F(TiffSaving, PixelBufferSaverAsksForRowsAsTheConventionsSay) {
  TempDir dir;
  std::string path = dir.file("fake.tif");
  struct Case {
    int bits;
    bool converter;
    int flags;
    int convertCalls, plainCalls, mode;
  };
  // The second interface is not looked for at 32 bits.
  const Case cases[] = {{8, true, 0x200, 4, 0, 0}, {16, true, 0, 4, 0, 3}, {32, true, 0, 0, 4, -1}, {8, false, 0, 0, 4, -1}};
  for (const Case& c : cases) {
    QUtils::ImageWriterSettings::setTiffBitsPerChannel(c.bits);
    FakePixelSource source(5, 4, c.converter);
    ASSERT_EQ(code(SaveTIFFile_pb(path.c_str(), &source, 2, -1, c.flags)), 0);
    EXPECT_EQ(source.convertCalls, c.convertCalls) << c.bits;
    EXPECT_EQ(source.plainCalls, c.plainCalls) << c.bits;
    EXPECT_EQ(source.lastMode, c.mode) << c.bits;
    EXPECT_EQ(source.lastFormat, 203);
    EXPECT_EQ(source.lastOrder, 0);
    EXPECT_EQ(source.lastChannel, 2);
    ASSERT_EQ(source.rects.size(), 4u);
    // The last request covers row 3 alone. The end coordinates are exclusive, so y runs from 3 to
    // 4 and x ends at the width, 5.
    EXPECT_EQ(source.rects[3].y0, 3);
    EXPECT_EQ(source.rects[3].y1, 4);
    EXPECT_EQ(source.rects[3].x1, 5);
  }
  FakePixelSource failing(5, 4, false);
  failing.failAtRow = 2;
  QUtils::ErrorChain error = SaveTIFFile_pb(path.c_str(), &failing, 0, 1, 0);
  EXPECT_EQ(code(error), 7);
  EXPECT_EQ(message(error), "error writing file");
  // Rows 0, 1 and 2 were asked for and row 3 was not: the saver stops at the first failing row and
  // reports a write error.
  EXPECT_EQ(failing.rects.size(), 3u);
}

TEST_F(TiffSaving, WriteFailures) {
  TempDir dir;
  const uint32_t pixels[4] = {};
  IMGINFO info{};
  info.width = 2;
  info.height = 2;
  FakePixelSource source(2, 2, false);
  // On Linux this device opens normally but fails each write as if the disk were full, which
  // reaches the write errors that come after a successful open. Other systems lack it, so the
  // check is conditional.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(code(SaveTIFFile("/dev/full", &info, pixels)), 7);
    EXPECT_EQ(code(SaveTIFFile_pb("/dev/full", &source, 0, -1, 0)), 7);
  }
  QUtils::ErrorChain missingFolder = SaveTIFFile(dir.file("no/such/folder.tif").c_str(), &info, pixels);
  EXPECT_EQ(text(missingFolder), "[SaveTIFFile] Failed to open file: 2 (2)");
  EXPECT_EQ(functionName(SaveTIFFile_pb(dir.file("no/such/folder.tif").c_str(), &source, 0, -1, 0)),
            std::string("SaveTIFFile_pb"));
}

TEST(TiffChecksum, LastMarkerOfTheDescription) {
  TempDir dir;
  // Writes a 1 x 1 grey image with an optional description; null leaves the tag out entirely.
  // EXPECT is used because the lambda returns a path, which rules out ASSERT.
  auto write = [&](const std::string& name, const char* description) {
    std::string path = dir.file(name);
    TIFF* out = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(out, nullptr);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    if (description) TIFFSetField(out, TIFFTAG_IMAGEDESCRIPTION, description);
    uint8_t byte = 7;
    TIFFWriteScanline(out, &byte, 0, 0);
    TIFFClose(out);
    return path;
  };
  const std::string forty(40, 'f');
  // Two markers are present, and only the last is followed by the 40 characters, so a search that
  // stopped at the first would return the wrong text. The temporary string lives until the call
  // has returned.
  std::string marked = write("marked.tif", ("SHA-1=old SHA-1=" + forty).c_str());
  std::string plain = write("plain.tif", "no marker");
  std::string bare = write("bare.tif", nullptr);

  char dest[64] = {};
  EXPECT_EQ(GetTIFFileChecksum(marked.c_str(), dest, 41), 1);
  EXPECT_EQ(std::string(dest), forty.substr(0, 39));
  // A known text is put in the buffer so that the failing calls below can be shown to leave it
  // untouched: a buffer size of 40, no marker, no description, a missing file and a null path.
  std::strcpy(dest, "keep");
  EXPECT_EQ(GetTIFFileChecksum(marked.c_str(), dest, 40), 0);
  EXPECT_EQ(GetTIFFileChecksum(plain.c_str(), dest, 41), 0);
  EXPECT_EQ(GetTIFFileChecksum(bare.c_str(), dest, 41), 0);
  EXPECT_EQ(GetTIFFileChecksum(dir.file("missing.tif").c_str(), dest, 41), 0);
  EXPECT_EQ(GetTIFFileChecksum(nullptr, dest, 41), 0);
  EXPECT_STREQ(dest, "keep");

  // The loader table's TIFF row offers it.
  int row = FindLoaderByFormatId(IMAGE_FORMAT_TIFF);
  // Both ASSERTs guard the next step: a negative row must not index the table, and a loader
  // without a checksum function must not be called through a null pointer.
  ASSERT_GE(row, 0);
  ASSERT_NE(kImageLoaders[row].checksum, nullptr);
  EXPECT_EQ(kImageLoaders[row].checksum(marked.c_str(), dest, 41), 1);
}
