/*
 * Fills regions with known pixel values, converts them to the output formats and compares the
 * result component by component. The first tests go through a helper that sizes the output exactly
 * and guards its end; the later ones call the conversion directly to control sizes, correctors and
 * the choice of code path. Unwritten bytes are recognised by the 0xEE they were filled with. The
 * last test feeds the same run to both code paths and then checks the 8-bit results against a
 * separately written rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/pixelconvert.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/imagestatus.h"
#include "qutils/interfaces/pixelcorrector.h"
#include "testchannel.h"

namespace {

using QUtils::ImageRect;
using QUtils::PixelFormat;
using QUtils::QLRegionData;
using regiontest::TestChannel;

constexpr int kFloat = 1, kColor = 2, kFloat2 = 3, kInt = 4, kVector = 5, kFloat4 = 6;

int fmt(PixelFormat f) { return static_cast<int>(f); }

// The second corner is exclusive: 0, 0, 4, 3 covers four columns and three rows.
ImageRect rectOf(int x0, int y0, int x1, int y1) {
  ImageRect r;
  r.set(x0, y0, x1, y1);
  return r;
}

// A region w x h whose channels have the given types; channel i's pixel p holds values[i] (repeated).
struct Region {
  std::unique_ptr<QLRegionData> region{new QLRegionData};
  std::vector<std::unique_ptr<TestChannel>> handlers;

  Region(int w, int h, const std::vector<int>& types, const std::vector<int>& ids = {}) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      // Channels without a given id get 200 plus their index. All share one name, so the tests
      // address them by index.
      handlers.push_back(std::make_unique<TestChannel>(types[i], i < ids.size() ? ids[i] : 200 + int(i), "c"));
      region->addChannel(handlers.back().get());
    }
    region->setRegion(rectOf(0, 0, w, h));
    // Comes after the channels are added and the rectangle is set, since the storage depends on
    // both.
    region->allocateBuffers();
  }
  void setPixel(int channel, int index, const void* value) {
    auto* b = region->channels[channel].buffer;
    // Reads bytesPerPixel bytes from value, so the caller must supply as many components as the
    // channel type has. The address is asked for anew for each pixel because the storage is split
    // into blocks.
    std::memcpy(b->element(index), value, b->bytesPerPixel);
  }
  void fill(int channel, const void* value) {
    for (int i = 0; i < region->width * region->height; ++i) setPixel(channel, i, value);
  }
};

// Converts the whole region and returns exactly its pixels. For 3 x 2 pixels of RGBA8 the size
// passed on is 24 bytes, while 25 are allocated; the extra one must still be 0xEE afterwards and
// is then cut off. Pixels that the conversion skips keep 0xEE, which callers can test for. The
// answer goes out through a pointer so that most callers can ignore it.
std::vector<unsigned char> convert(Region& r, int channel, int alpha, PixelFormat f, int order = 0, int mode = 1,
                                   int* answer = nullptr) {
  const int size = QUtils::getPixelFormatSize(fmt(f)) * r.region->width * r.region->height;
  std::vector<unsigned char> out(size + 1, 0xEE);
  const int a = r.region->convertPixels(channel, alpha, rectOf(0, 0, r.region->width, r.region->height), fmt(f),
                                        size, out.data(), order, 0, nullptr, mode);
  if (answer) *answer = a;
  EXPECT_EQ(out[size], 0xEE) << "written past the pixels";
  out.resize(size);
  return out;
}

template <class T>
std::vector<T> as(const std::vector<unsigned char>& bytes) {
  // Bytes that do not fill a whole T are dropped. Copying avoids reading the bytes through a
  // pointer of another type.
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

TEST(ConvertPixels, SourceKindsAndFormats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    int type;
    std::vector<float> value;  // or one integer in value[0]
    PixelFormat format;
    int mode;
    std::vector<double> expected;  // components of the first pixel
  };
  // Eight-bit results are floor(v * 256) held to 0..255: 0.5 gives 128, 0.999 gives 255 (from
  // 255.7), and NaN gives 0. At 16 bits 0.5 gives 32768. In mode 1 vector components are first
  // moved so that 0 becomes 0.5 and 1 stays 1, hence 128 and 255; mode 2 takes them as they are.
  // The third component that a two-float channel lacks comes out as 0 in 8 bits but as 0.5 in
  // floats.
  const std::vector<Case> cases = {
      {"float 1", kFloat, {1.0f}, PixelFormat::Gray8, 1, {255}},
      {"float 0.5", kFloat, {0.5f}, PixelFormat::Gray8, 1, {128}},
      {"float 0.999", kFloat, {0.999f}, PixelFormat::Gray8, 1, {255}},
      {"float -3", kFloat, {-3.0f}, PixelFormat::Gray8, 1, {0}},
      {"float NaN", kFloat, {nan}, PixelFormat::Gray8, 1, {0}},
      {"float 16-bit", kFloat, {1.0f}, PixelFormat::Gray16, 1, {65535}},
      {"float stays", kFloat, {7.0f}, PixelFormat::GrayFloat, 1, {7.0}},
      {"vector display", kVector, {0, 0, 1}, PixelFormat::RGB8, 1, {128, 128, 255}},
      {"vector raw", kVector, {0, 0, 1}, PixelFormat::RGB8, 2, {0, 0, 255}},
      {"float2 display 8-bit", kFloat2, {0, 0}, PixelFormat::RGB8, 1, {128, 128, 0}},
      {"float2 display float", kFloat2, {0, 0}, PixelFormat::RGBFloat, 1, {0.5, 0.5, 0.5}},
      {"float2 raw grey is the mean", kFloat2, {0.25f, 0.75f}, PixelFormat::GrayFloat, 2, {0.5}},
      {"colour grey", kColor, {0.25f, 0.5f, 0.75f}, PixelFormat::GrayFloat, 1, {(0.25f + 0.5f + 0.75f) * 0.33333334f}},
      {"colour rgba without alpha", kColor, {1, 0.5f, 0}, PixelFormat::RGBA8, 1, {255, 128, 0, 255}},
      {"colour rgba16 without alpha", kColor, {1, 0.5f, 0}, PixelFormat::RGBA16, 1, {65535, 32768, 0, 65535}},
      {"colour rgbaf without alpha", kColor, {2, 0.5f, -1}, PixelFormat::RGBAFloat, 1, {2, 0.5, -1, 1}},
      {"float4 own alpha", kFloat4, {0, 0, 0, 0.5f}, PixelFormat::RGBA8, 1, {0, 0, 0, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Region r(3, 2, {c.type});
    std::vector<float> v = c.value;
    r.fill(0, v.data());
    int answer = 0;
    const auto out = convert(r, 0, -1, c.format, 0, c.mode, &answer);
    EXPECT_EQ(answer, 1);
    // The component width is derived as bytes / comps, so expected must list every component of
    // the format: RGBA16 has 8 bytes and 4 entries, which gives 2 bytes each.
    const int comps = static_cast<int>(c.expected.size());
    const int bytes = QUtils::getPixelFormatSize(fmt(c.format));
    for (int p = 0; p < 6; ++p)
      for (int k = 0; k < comps; ++k) {
        // A double holds each 8-bit, 16-bit and float value exactly, so one comparison serves all
        // widths. The expected value is narrowed to float first, to carry the same rounding as the
        // output.
        double got;
        const unsigned char* at = out.data() + p * bytes;
        if (bytes / comps == 1) got = at[k];
        else if (bytes / comps == 2) { std::uint16_t s; std::memcpy(&s, at + 2 * k, 2); got = s; }
        else { float f; std::memcpy(&f, at + 4 * k, 4); got = f; }
        EXPECT_EQ(got, static_cast<double>(static_cast<float>(c.expected[k]))) << "pixel " << p << " component " << k;
      }
  }
}

TEST(ConvertPixels, IntegerIdsAndGrey) {
  struct Case {
    int id;
    PixelFormat format;
    std::vector<double> expected;
  };
  // In colour formats the bits of the id are dealt out to red, green and blue in turn, the first
  // round worth 0.5 and the second 0.25. So 5, bits 0 and 2, gives red and blue 0.5, or 128, and 8
  // gives red 0.25. Grey integer formats keep the low bits instead of clamping as floats do: 300
  // becomes 300 - 256 = 44, and 70000 becomes 4464.
  const std::vector<Case> cases = {
      {5, PixelFormat::RGB8, {128, 0, 128}},  {5, PixelFormat::Gray8, {5}},
      {300, PixelFormat::Gray8, {44}},        {70000, PixelFormat::Gray16, {70000 & 0xFFFF}},
      {-7, PixelFormat::Gray32, {-7}},        {-7, PixelFormat::GrayFloat, {-7}},
      {1, PixelFormat::RGBFloat, {0.5, 0, 0}}, {2, PixelFormat::RGBFloat, {0, 0.5, 0}},
      {4, PixelFormat::RGBFloat, {0, 0, 0.5}}, {8, PixelFormat::RGBFloat, {0.25, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SCOPED_TRACE(fmt(c.format));
    Region r(2, 1, {kInt});
    r.fill(0, &c.id);
    const auto out = convert(r, 0, -1, c.format);
    const int bytes = QUtils::getPixelFormatSize(fmt(c.format));
    const int comps = static_cast<int>(c.expected.size());
    for (int k = 0; k < comps; ++k) {
      double got;
      // Tested before the width, because Gray32 also has four bytes per component and would
      // otherwise be read as a float.
      if (c.format == PixelFormat::Gray32) { std::int32_t n; std::memcpy(&n, out.data(), 4); got = n; }
      else if (bytes / comps == 4) { float f; std::memcpy(&f, out.data() + 4 * k, 4); got = f; }
      else if (bytes / comps == 2) { std::uint16_t s; std::memcpy(&s, out.data(), 2); got = s; }
      else got = out[k];
      EXPECT_EQ(got, c.expected[k]) << k;
    }
  }
}

TEST(ConvertPixels, OrderAndAlphaSources) {
  Region r(2, 1, {kColor, kColor, kFloat}, {126, 125, 1});
  const float colour[3] = {1, 0.5f, 0};
  const float alpha[3] = {0.25f, 0.5f, 0.75f};
  const float grey = 1;
  r.fill(0, colour);
  r.fill(1, alpha);
  r.fill(2, &grey);
  // Order 1 swaps the first and third components and leaves alpha in fourth place. Red 1, green
  // 0.5 and blue 0 thus come out as 0, 128, 255, followed by an opaque 255.
  auto bgr = convert(r, 0, -1, PixelFormat::RGBA8, 1);
  EXPECT_EQ(bgr[0], 0);
  EXPECT_EQ(bgr[1], 128);
  EXPECT_EQ(bgr[2], 255);
  EXPECT_EQ(bgr[3], 255);
  auto bgr16 = as<std::uint16_t>(convert(r, 0, -1, PixelFormat::RGB16, 1));
  EXPECT_EQ(bgr16[0], 0);
  EXPECT_EQ(bgr16[2], 65535);
  // Float formats stay red first.
  auto fl = as<float>(convert(r, 0, -1, PixelFormat::RGBFloat, 1));
  EXPECT_EQ(fl[0], 1.0f);

  auto withAlpha = convert(r, 0, 1, PixelFormat::RGBA8);
  EXPECT_EQ(withAlpha[3], 128);  // mean 0.5
  // A one-float alpha channel, a negative or an out-of-range index: opaque.
  for (int a : {2, -1, 3}) EXPECT_EQ(convert(r, 0, a, PixelFormat::RGBA8)[3], 255) << a;

  // A Float4 channel takes its own alpha and ignores the alpha argument.
  Region f4(1, 1, {kFloat4, kColor});
  const float v[4] = {0, 0, 0, 1};
  f4.fill(0, v);
  f4.fill(1, alpha);
  // The channel's own alpha of 1 gives 255, whereas the mean of channel 1 is 0.5 and would give
  // 128, so the two sources cannot be confused.
  EXPECT_EQ(convert(f4, 0, 1, PixelFormat::RGBA8)[3], 255);
}

// An answer of 1 means that the request was accepted, not that pixels were written. Gray32 belongs
// here for a float channel, although an integer channel does fill it.
TEST(ConvertPixels, FormatsThatWriteNothingAnswerOne) {
  Region r(2, 2, {kFloat});
  const float v = 0.5f;
  r.fill(0, &v);
  for (PixelFormat f : {PixelFormat::Gray32, PixelFormat::GrayHalf, PixelFormat::RGBHalf, PixelFormat::RGBAHalf}) {
    SCOPED_TRACE(fmt(f));
    int answer = 0;
    const auto out = convert(r, 0, -1, f, 0, 1, &answer);
    EXPECT_EQ(answer, 1);
    for (unsigned char b : out) ASSERT_EQ(b, 0xEE);
  }
}

TEST(ConvertPixels, RefusedRequestsWriteNothing) {
  Region r(4, 3, {kColor, 0});
  // Written straight into the record once the buffers exist, so the number reaches the conversion
  // without passing through addChannel.
  r.region->channels[1].type = 7;
  std::vector<unsigned char> out(4 * 4 * 3, 0xEE);
  struct Case {
    const char* what;
    ImageRect rect;
    int channel;
    int size;
  };
  ImageRect inconsistent = rectOf(0, 0, 2, 2);
  // The corners still span two columns, so the stored width now contradicts them.
  inconsistent.width = 3;
  ImageRect reversed = rectOf(2, 2, 1, 1);
  const std::vector<Case> cases = {
      {"x1 past the width", rectOf(0, 0, 5, 3), 0, 1000},
      {"y1 past the height", rectOf(0, 0, 4, 4), 0, 1000},
      {"negative x0", rectOf(-1, 0, 3, 3), 0, 1000},
      {"inconsistent width", inconsistent, 0, 1000},
      {"reversed", reversed, 0, 1000},
      {"buffer one byte short", rectOf(0, 0, 4, 3), 0, 4 * 3 * 4 - 1},
      {"channel out of range", rectOf(0, 0, 4, 3), 2, 1000},
      {"negative channel", rectOf(0, 0, 4, 3), -1, 1000},
      {"type 7", rectOf(0, 0, 4, 3), 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 1000 in the table stands for the whole buffer: the minimum brings it down to 48, so the
    // call is not told of more bytes than out holds. The short case passes 47.
    EXPECT_EQ(r.region->convertPixels(c.channel, -1, c.rect, fmt(PixelFormat::RGBA8), std::min<int>(c.size, out.size()),
                                      out.data(), 0, 0, nullptr, 1),
              0);
    for (unsigned char b : out) ASSERT_EQ(b, 0xEE);
  }
  // Exactly the size needed is enough; a sub-rectangle lands at the start of the buffer.
  EXPECT_EQ(r.region->convertPixels(0, -1, rectOf(0, 0, 4, 3), fmt(PixelFormat::RGBA8), 48, out.data(), 0, 0, nullptr, 1), 1);
  // The size needed follows from the rectangle, not the region: 2 x 2 pixels of 4 bytes make 16.
  EXPECT_EQ(r.region->getChannelPixels(0, -1, rectOf(1, 1, 3, 3), fmt(PixelFormat::RGBA8), 16, out.data(), 0, 0, nullptr), 1);
}

// Notes each call it receives and overwrites the colours with 1, so that a test can see both how
// the work was split and whether the corrected values reached the output.
class RecordingCorrector : public PixelCorrector {
 public:
  struct Run {
    int count, x, y, flag;
    bool alpha;
  };
  void correctRun(float* colour, float* alpha, int count, int x, int y, int flag) override {
    // Keeps whether alpha was given, not the pointer, which points into the caller's memory.
    runs.push_back({count, x, y, flag, alpha != nullptr});
    for (int i = 0; i < 3 * count; ++i) colour[i] = 1.0f;  // changes only the scratch copy
  }
  // Packs both arguments into one number, so 10 stands for a = 1 and b = 0.
  void beginCorrection(int a, int b) override { begins.push_back(a * 10 + b); }
  void endCorrection(int a) override { ends.push_back(a); }
  std::vector<Run> runs;
  std::vector<int> begins, ends;
};

TEST(ConvertPixels, CorrectorsSeeChunksOfScratchCopies) {
  Region r(5000, 2, {kColor});
  const float zero[3] = {0, 0, 0};
  r.fill(0, zero);
  RecordingCorrector c;
  // The null first entry must be skipped without keeping the second from running.
  PixelCorrector* list[2] = {nullptr, &c};
  std::vector<unsigned char> out(5000 * 2 * 3);
  ASSERT_EQ(r.region->convertPixels(0, -1, rectOf(0, 0, 5000, 2), fmt(PixelFormat::RGB8), out.size(), out.data(), 0, 2,
                                    list, 7),
            1);
  // A run holds at most 4096 pixels and does not cross a row: 5000 splits into 4096 + 904, twice.
  // Row y therefore owns runs 2 * y and 2 * y + 1.
  ASSERT_EQ(c.runs.size(), 4u);
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(c.runs[2 * y].count, 4096);
    EXPECT_EQ(c.runs[2 * y].x, 0);
    EXPECT_EQ(c.runs[2 * y + 1].count, 904);
    EXPECT_EQ(c.runs[2 * y + 1].x, 4096);
    EXPECT_EQ(c.runs[2 * y].y, y);
    // The mode passed was 7, so the corrector receives a plain 1 for a nonzero mode, not the mode
    // itself.
    EXPECT_EQ(c.runs[2 * y].flag, 1);
    EXPECT_FALSE(c.runs[2 * y].alpha);
  }
  EXPECT_EQ(c.begins, std::vector<int>{10});
  EXPECT_EQ(c.ends, std::vector<int>{1});
  // The source is all zero and would convert to 0.
  EXPECT_EQ(out[0], 255);  // the corrected run is what is converted
  for (int i = 0; i < 5000 * 2; ++i) ASSERT_EQ(std::memcmp(r.region->channels[0].buffer->element(i), zero, 12), 0);

  // Mode 0 gives flag 0; an empty rectangle still begins and ends once.
  RecordingCorrector e;
  PixelCorrector* one[1] = {&e};
  EXPECT_EQ(r.region->convertPixels(0, -1, rectOf(3, 1, 3, 1), fmt(PixelFormat::RGB8), 0, out.data(), 0, 1, one, 0), 1);
  EXPECT_TRUE(e.runs.empty());
  EXPECT_EQ(e.begins.size(), 1u);
  EXPECT_EQ(e.ends.size(), 1u);
  // One pixel is enough to produce a run whose flag can be read, which the empty rectangle did
  // not.
  r.region->convertPixels(0, -1, rectOf(0, 0, 1, 1), fmt(PixelFormat::RGB8), 3, out.data(), 0, 1, one, 0);
  ASSERT_EQ(e.runs.size(), 1u);
  EXPECT_EQ(e.runs[0].flag, 0);

  // Raw-value channels and the alpha element see no corrector.
  for (auto [flags, id] : {std::pair{0x10, 126}, std::pair{0, 125}}) {
    Region q(3, 1, {kColor}, {id});
    q.region->channels[0].flags |= flags;
    RecordingCorrector n;
    PixelCorrector* l[1] = {&n};
    EXPECT_EQ(q.region->convertPixels(0, -1, rectOf(0, 0, 3, 1), fmt(PixelFormat::RGB8), 9, out.data(), 0, 1, l, 1), 1);
    // Not even the begin and end calls are made here, unlike for an empty rectangle.
    EXPECT_TRUE(n.runs.empty() && n.begins.empty() && n.ends.empty());
  }
}

// The per-pixel rules written out once more, independently of the library.
std::uint8_t reference8(float v) {
  // NaN compares false with everything. Without isnan it would pass both range checks, and
  // std::min would then return 255.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 1) return 255;
  return static_cast<std::uint8_t>(std::min(255.0f, std::floor(v * 256.0f)));
}

TEST(ConvertPixels, VectorPathMatchesThePerPixelRules) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-0.5f, 1.5f);
  std::vector<float> specials = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1.0f};
  // These are the edges between 8-bit steps, each with the float just below it: 128 / 256 must
  // give 128, its lower neighbour 127. A path that rounds instead of cutting off would differ
  // here.
  for (int k = 0; k <= 256; ++k) {
    specials.push_back(k / 256.0f);
    specials.push_back(std::nextafter(k / 256.0f, 0.0f));
  }
  // Samples edges of the 16-bit steps, every seventh one, with the float just above.
  for (int k = 0; k < 2000; k += 7) {
    specials.push_back(k / 65536.0f);
    specials.push_back(std::nextafter(k / 65536.0f, 1.0f));
  }
  const int n = 3 * 1031;  // not a multiple of four
  std::vector<float> values(4 * n);
  // Every third value is a special one, taken in turn and starting over at the end of the list;
  // the others are random and reach beyond 0..1 on both sides.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 3 == 0 ? specials[i / 3 % specials.size()] : uni(rng);
  // The second quarter of the values serves as alpha, three floats for each of the n / 3 pixels.
  const float* alpha = values.data() + n;

  using QUtils::pixelconvert::convertRun;
  using QUtils::pixelconvert::SourceKind;
  for (PixelFormat f : {PixelFormat::Gray8, PixelFormat::RGB8, PixelFormat::RGBA8, PixelFormat::Gray16,
                        PixelFormat::RGBA16}) {
    for (SourceKind kind : {SourceKind::Float, SourceKind::Color}) {
      for (int order : {0, 1}) {
        SCOPED_TRACE(fmt(f));
        // The runs start at pixel 5, so there is room for n / 3 + 5 pixels. Both outputs begin
        // filled with 1 and are compared whole, which also covers the five pixels in front of the
        // run.
        const std::size_t bytes = static_cast<std::size_t>(QUtils::getPixelFormatSize(fmt(f))) * (n / 3 + 5);
        std::vector<unsigned char> vec(bytes, 1), scalar(bytes, 1);
        // The two calls differ in the last argument, which selects the path.
        convertRun(kind, values.data(), alpha, vec.data(), fmt(f), 5, n / 3, order == 1, true);
        convertRun(kind, values.data(), alpha, scalar.data(), fmt(f), 5, n / 3, order == 1, false);
        ASSERT_EQ(vec, scalar);
      }
    }
  }
  // And the 8-bit results equal the independent reference.
  std::vector<unsigned char> grey(n);
  convertRun(SourceKind::Float, values.data(), nullptr, grey.data(), fmt(PixelFormat::Gray8), 0, n, false, true);
  for (int i = 0; i < n; ++i) ASSERT_EQ(grey[i], reference8(values[i])) << values[i];
  std::vector<unsigned char> rgba(4 * (n / 3));
  convertRun(SourceKind::Color, values.data(), alpha, rgba.data(), fmt(PixelFormat::RGBA8), 0, n / 3, false, true);
  for (int i = 0; i < n / 3; ++i) {
    for (int k = 0; k < 3; ++k) ASSERT_EQ(rgba[4 * i + k], reference8(values[3 * i + k])) << i;
    const float* a = alpha + 3 * i;
    // Sum and factor are taken in floats exactly as in the colour grey case above; dividing by 3
    // could round differently and land on a neighbouring step.
    ASSERT_EQ(rgba[4 * i + 3], reference8((a[0] + a[1] + a[2]) * 0.33333334f)) << i;
  }
}

}  // namespace
