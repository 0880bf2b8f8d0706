// ctest-labels: renderimage;threads
// ctest-timeout: 120
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "../../tests/recordingcallback.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/interfaces/progress.h"
#include "qutils/processors.h"
#include "qutils/threadmanager.h"
#include "renderimage/RIFile.h"
#include "renderimage/preview/previewconvert.h"

using QUtils::ChunkedBuffer;

namespace {

// A mask with every bit set, so the expected bytes show the conversion alone.
const unsigned char kWhite[3] = {255, 255, 255};

// A buffer of n pixels of `floats` floats each.
struct Pixels {
  ChunkedBuffer buffer;
  // The buffer gets 4 * floats bytes per pixel, and rowLength is passed on to allocate. The pixel
  // count is an integer division, so values beyond the last whole pixel are dropped.
  Pixels(const std::vector<float>& values, int floats, int rowLength)
      : buffer(4 * floats, 1 << 20) {
    int n = int(values.size()) / floats;
    buffer.allocate(n, 4 * floats, 1 << 20, rowLength);
    buffer.pixelCount = n;
    buffer.copyFromMemory(values.data(), 0, n);
  }
};

// Converts a 1 x 1 source to a 1 x 1 target at place 0, without corrections or a thread manager,
// so only type, id, flags and mask shape the bytes. The target starts as 0xAA: a call that draws
// nothing returns three 0xAA bytes.
std::vector<unsigned char> convert(int type, int id, const std::vector<float>& values, int floats, int flags,
                                   const unsigned char* mask = kWhite, int* result = nullptr) {
  Pixels p(values, floats, 1);
  std::vector<unsigned char> out(3, 0xAA);
  int r = convertChannelForPreview(0, 0, type, id, &p.buffer, nullptr, 1, 1, 0, 0, 1, 1, out.data(), 1, 1, mask, flags,
                                   nullptr, 0, 0, nullptr);
  if (result) *result = r;
  return out;
}

// Copies the bits instead of converting the value: intAsFloat(7) holds the integer's bit pattern,
// where a cast would give 7.0f with other bits. Type 4 cases need this because the Pixels helper
// takes only floats.
float intAsFloat(uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

TEST(PreviewConvert, BytesByTypeAndFlags) {
  const unsigned char redBlue[3] = {255, 0, 255};
  const unsigned char low[3] = {0x0F, 0xFF, 0xF0};
  // Plain bytes are the value times 256 cut to a byte: 0.5 gives 128, while 1.0 gives 256 and
  // wraps to 0 unless clamped to 255. Masks are ANDed onto the result, so 0.25 (0x40) under 0x0F
  // becomes 0. Grey instead uses the mask to choose what is averaged: with green masked out, (0.2
  // + 0.6) / 2 = 0.4 gives 102 in all three bytes. With the marker, one component out of range
  // turns the whole pixel black or white.
  struct Case {
    const char* what;
    int type, id;
    std::vector<float> v;
    int floats, flags;
    const unsigned char* mask;
    std::vector<unsigned char> want;
  } cases[] = {
      {"float 1.0 clamped", 1, 0, {1.0f}, 1, 2, kWhite, {255, 255, 255}},
      {"float 1.0 plain wraps", 1, 0, {1.0f}, 1, 0, kWhite, {0, 0, 0}},
      {"float 0.5 plain", 1, 0, {0.5f}, 1, 0, kWhite, {128, 128, 128}},
      {"float -0.5 clamped", 1, 0, {-0.5f}, 1, 2, kWhite, {0, 0, 0}},
      {"marker below 0", 2, 0, {-0.1f, 0.5f, 0.5f}, 3, 4, kWhite, {0, 0, 0}},
      {"marker at 1", 2, 0, {0.5f, 1.2f, 0.5f}, 3, 4, kWhite, {255, 255, 255}},
      {"marker inside", 2, 0, {0.5f, 0.5f, 0.5f}, 3, 4, kWhite, {127, 127, 127}},
      {"marker then mask", 2, 0, {0.5f, 1.2f, 0.5f}, 3, 4, low, {0x0F, 0xFF, 0xF0}},
      {"int 7", 4, 0, {intAsFloat(7)}, 1, 0, kWhite, {127, 127, 127}},
      {"int bit 3 to red's second bit", 4, 0, {intAsFloat(8)}, 1, 0, kWhite, {63, 0, 0}},
      {"vector c/2+1/2 clamped", 5, 0, {-1.0f, 0.0f, 0.5f}, 3, 2, kWhite, {0, 128, 192}},
      {"vector masked", 5, 0, {0.0f, 0.0f, 0.0f}, 3, 2, low, {0x00, 128, 0x80}},
      {"colour masked plain", 2, 0, {0.25f, 0.5f, 0.75f}, 3, 0, low, {0x00, 128, 0xC0}},
      {"grey of all three", 2, 0, {0.3f, 0.6f, 0.9f}, 3, 3, kWhite, {153, 153, 153}},
      {"grey of red and blue", 2, 0, {0.2f, 0.9f, 0.6f}, 3, 3, redBlue, {102, 102, 102}},
      {"type 6 uses its first three", 6, 0, {0.25f, 0.5f, 0.75f, 0.1f}, 4, 2, kWhite, {64, 128, 192}},
      {"id 125 forces clamping", 2, 125, {1.0f, 1.5f, -1.0f}, 3, 4, kWhite, {255, 255, 0}},
      {"id 2 forces clamping, no grey", 2, 2, {1.0f, 0.5f, 0.0f}, 3, 1, kWhite, {255, 128, 0}},
  };
  for (const Case& c : cases) {
    // 99 is an answer no case expects, so a result that was not stored shows up.
    int r = 99;
    EXPECT_EQ(convert(c.type, c.id, c.v, c.floats, c.flags, c.mask, &r), c.want) << c.what;
    EXPECT_EQ(r, 0) << c.what;
  }
  // Answers without drawing.
  struct Refusal {
    // Types 3 and 7 are errors, while 0 and below count as success with nothing to draw. The 0xAA
    // fill must survive in both groups.
    int type;
    int want;
  } refusals[] = {{3, -1}, {7, -1}, {0, 0}, {-2, 0}};
  for (const Refusal& c : refusals) {
    int r = 99;
    EXPECT_EQ(convert(c.type, 0, {0.5f, 0.5f}, 2, 2, kWhite, &r), std::vector<unsigned char>(3, 0xAA)) << c.type;
    EXPECT_EQ(r, c.want) << c.type;
  }
  // Shared by the three refused calls below. The check on its first byte at the end shows that
  // none of them wrote there.
  unsigned char out[3] = {1, 2, 3};
  EXPECT_EQ(convertChannelForPreview(0, 0, 1, 0, nullptr, nullptr, 1, 1, 0, 0, 1, 1, out, 1, 1, kWhite, 2, nullptr, 0,
                                     0, nullptr),
            -1);
  Pixels p({0.5f}, 1, 1);
  // The source is valid here and only the target size of 0 x 0 causes the refusal.
  EXPECT_EQ(convertChannelForPreview(0, 0, 1, 0, &p.buffer, nullptr, 1, 1, 0, 0, 1, 1, out, 0, 0, kWhite, 2, nullptr,
                                     0, 0, nullptr),
            -1);
  // A colour channel's conversion refuses a buffer of one float per pixel.
  EXPECT_EQ(convertChannelForPreview(0, 0, 2, 0, &p.buffer, nullptr, 1, 1, 0, 0, 1, 1, out, 1, 1, kWhite, 2, nullptr,
                                     0, 0, nullptr),
            -1);
  EXPECT_EQ(out[0], 1);
}

// A W x H float channel whose value encodes its coordinates: (x + 16 y) / 256.
std::vector<float> coordinates(int w, int h) {
  // Dividing by 256 is exact in float, so the byte rule value * 256 gives back x + 16 y without
  // rounding. Position (2, 3) is stored as 50 / 256 and comes out as byte 50.
  std::vector<float> v;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v.push_back(float(x + 16 * y) / 256.0f);
  return v;
}

// The target's red bytes as source coordinates x + 16 y, -1 for untouched (0xAA) pixels.
std::vector<int> decoded(const std::vector<unsigned char>& t) {
  // 0xAA is 170, so a source holding the code 170 would read as untouched. The largest code in the
  // 8 x 8 source is 7 + 16 * 7 = 119, which keeps the marker unambiguous.
  std::vector<int> out;
  for (size_t i = 0; i < t.size(); i += 3) out.push_back(t[i] == 0xAA ? -1 : t[i]);
  return out;
}

TEST(PreviewConvert, Geometry) {
  Pixels src(coordinates(8, 8), 1, 8);
  // Place 0: the 4 x 4 rectangle at (2, 3) into 2 x 2: scale 2, samples at (2 + 2 tx, 3 + 2 ty).
  std::vector<unsigned char> t(2 * 2 * 3, 0xAA);
  ASSERT_EQ(convertChannelForPreview(0, 0, 1, 0, &src.buffer, nullptr, 8, 8, 2, 3, 4, 4, t.data(), 2, 2, kWhite, 2,
                                     nullptr, 0, 0, nullptr),
            0);
  EXPECT_EQ(decoded(t), (std::vector<int>{2 + 48, 4 + 48, 2 + 80, 4 + 80}));
  // A rectangle reaching past the source: outside positions are black.
  t.assign(2 * 2 * 3, 0xAA);
  convertChannelForPreview(0, 0, 1, 0, &src.buffer, nullptr, 8, 8, 6, 6, 4, 4, t.data(), 2, 2, kWhite, 2, nullptr, 0,
                           0, nullptr);
  // The four samples fall at (6, 6), (8, 6), (6, 8) and (8, 8). Only the first lies inside the 8 x
  // 8 source, and it gives 6 + 16 * 6 = 102.
  EXPECT_EQ(decoded(t), (std::vector<int>{6 + 96, 0, 0, 0}));

  // Placed: a 4 x 2 region at (4, 2) of an 8 x 8 canvas into a 4 x 4 target: scale 2, target
  // rectangle x 2..3, y 1..1, sample (2 tx - 4, 2 ty - 2).
  Pixels region(coordinates(4, 2), 1, 4);
  t.assign(4 * 4 * 3, 0xAA);
  ASSERT_EQ(convertChannelForPreview(1, 0, 1, 0, &region.buffer, nullptr, 8, 8, 4, 2, 4, 2, t.data(), 4, 4, kWhite, 2,
                                     nullptr, 0, 0, nullptr),
            0);
  // Fourteen of the sixteen target pixels must keep their fill, because a placed region draws its
  // footprint and no black around it. The two drawn pixels sample (0, 0) and (2, 0) of the region.
  std::vector<int> want(16, -1);
  want[1 * 4 + 2] = 0;
  want[1 * 4 + 3] = 2;
  EXPECT_EQ(decoded(t), want);
  // Wholly outside the target: untouched, 0.
  t.assign(4 * 4 * 3, 0xAA);
  // The region starts at 9, beyond the 8 x 8 canvas. An empty footprint is a success, not an
  // error.
  EXPECT_EQ(convertChannelForPreview(1, 0, 1, 0, &region.buffer, nullptr, 8, 8, 9, 9, 4, 2, t.data(), 4, 4, kWhite, 2,
                                     nullptr, 0, 0, nullptr),
            0);
  EXPECT_EQ(decoded(t), std::vector<int>(16, -1));
}

TEST(PreviewConvert, BoxFilterWhenShrinking) {
  // 5 x 2 into 2 x 2: scale 2.5 across, window 3 x 1; the last column stays a point sample.
  Pixels src({0.0f, 0.25f, 0.5f, 0.75f, 0.125f, 0.0f, 0.25f, 0.5f, 0.75f, 0.125f}, 1, 5);
  std::vector<unsigned char> t(12, 0xAA);
  convertChannelForPreview(0, 0, 1, 0, &src.buffer, nullptr, 5, 2, 0, 0, 5, 2, t.data(), 2, 2, kWhite, 2 | 8, nullptr,
                           0, 0, nullptr);
  EXPECT_EQ(t[0], 64);   // mean of 0, 0.25, 0.5
  EXPECT_EQ(t[3], 128);  // point sample at column 2
  EXPECT_EQ(t[6], 0);    // last row: point sample at column 0
  // A 1 x 2 target: every pixel is in the last column, so no filter although scale y is 1.5.
  Pixels tall({0.5f, 0.0f, 0.25f, 0.0f, 0.75f, 0.0f}, 1, 2);
  std::vector<unsigned char> u(6, 0xAA);
  convertChannelForPreview(0, 0, 1, 0, &tall.buffer, nullptr, 2, 3, 0, 0, 1, 3, u.data(), 1, 2, kWhite, 2 | 8, nullptr,
                           0, 0, nullptr);
  // The samples are rows 0 and 1 of column 0 (1.5 is cut to 1): 0.5 gives 128 and 0.25 gives 64.
  // Averaging those two rows would give 96 for the first pixel instead.
  EXPECT_EQ(u[0], 128);
  EXPECT_EQ(u[3], 64);
  // 3 x 3 into 2 x 2: a 2 x 2 window, and one at (2, 2) clamped to the raster's last pixel.
  Pixels square({0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.75f}, 1, 3);
  std::vector<unsigned char> v(2 * 2 * 3);
  convertChannelForPreview(0, 0, 1, 0, &square.buffer, nullptr, 3, 3, 0, 0, 3, 3, v.data(), 2, 2, kWhite, 2 | 8,
                           nullptr, 0, 0, nullptr);
  // The window covers 0, 1, 1, 0, whose mean 0.5 gives 128. A point sample at (0, 0) would give 0.
  EXPECT_EQ(v[0], 128);
  convertChannelForPreview(0, 0, 1, 0, &square.buffer, nullptr, 3, 3, 2, 2, 3, 3, v.data(), 2, 2, kWhite, 2 | 8,
                           nullptr, 0, 0, nullptr);
  // The window at (2, 2) has just one pixel left inside the raster, 0.75, which gives 192.
  // Counting outside positions as black would lower the mean.
  EXPECT_EQ(v[0], 192);
}

// The view number sits in the flags from bit 4 up. View 1 takes red from the left half and green
// and blue from the right half; view 2 takes green from the left and the rest from the right; view
// 3 shows the left pixel in column 0 and the right one in column 1. At column 1 the left red is
// 1/8, which gives 32, and the right pixel is read at column 1 + 4.
TEST(PreviewConvert, StereoViews) {
  // 8 x 1 colour row: left pixel x has (x/8, 0.5, 0.25), right pixel x + 4 has (0.75, x/8, 0.125).
  std::vector<float> row;
  for (int x = 0; x < 4; ++x) row.insert(row.end(), {float(x) / 8, 0.5f, 0.25f});
  for (int x = 0; x < 4; ++x) row.insert(row.end(), {0.75f, float(x) / 8, 0.125f});
  Pixels src(row, 3, 8);
  struct Case {
    int view;
    std::vector<unsigned char> want;  // columns 0, 1 then 4 (right half: black for views 1 to 3)
  } cases[] = {
      {0, {0, 128, 64, 32, 128, 64, 192, 0, 32}},
      {1, {0, 0, 32, 32, 32, 32, 0, 0, 0}},
      {2, {192, 128, 32, 192, 128, 32, 0, 0, 0}},
      {3, {0, 128, 64, 192, 32, 32, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> t(8 * 3, 0xAA);
    convertChannelForPreview(0, 0, 2, 0, &src.buffer, nullptr, 8, 1, 0, 0, 8, 1, t.data(), 8, 1, kWhite, 2 | (c.view << 4),
                             nullptr, 0, 0, nullptr);
    // Bytes 0 to 5 are columns 0 and 1; bytes 12 to 14 are column 4, the first of the right half.
    std::vector<unsigned char> got(t.begin(), t.begin() + 6);
    got.insert(got.end(), t.begin() + 12, t.begin() + 15);
    EXPECT_EQ(got, c.want) << "view " << c.view;
  }
}

// Deterministic corrector: scales red by 0.5 and adds the pixel's column / 64 to green.
class TestCorrector : public PixelCorrector {
 public:
  // The result depends on the start column x, so a run handed over with a wrong position changes
  // the green bytes. It touches no members, so concurrent runs need no lock.
  void correctRun(float* colour, float*, int count, int x, int, int) override {
    for (int i = 0; i < count; ++i) {
      colour[3 * i] *= 0.5f;
      colour[3 * i + 1] += float(x + i) / 64.0f;
    }
  }
  // The counters are guarded because this test class makes no assumption about the calling thread.
  void beginCorrection(int, int threaded) override {
    std::lock_guard<std::mutex> g(lock);
    ++begins;
    lastThreaded = threaded;
  }
  void endCorrection(int) override {
    std::lock_guard<std::mutex> g(lock);
    ++ends;
  }
  std::mutex lock;
  int begins = 0, ends = 0, lastThreaded = -1;
};

TEST(PreviewConvert, CorrectionsThreadedAndNot) {
  // 512 x 256 source into a 512 x 256 target: with parts of the processor count, rows per part
  // stay at least 2 and a part's source span is at least 4096 pixels for up to 16 processors.
  const int w = 512, h = 256;
  std::vector<float> v;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v.insert(v.end(), {float(x) / w, float(y) / h, 0.5f});
  Pixels src(v, 3, w);
  auto run = [&](QUtils::ThreadManager* manager, int& threaded) {
    // A new corrector for each run starts the counters at zero. One begin and one end are expected
    // for the whole conversion, however many bands it is split into.
    TestCorrector c;
    PixelCorrector* list[1] = {&c};
    std::vector<unsigned char> t(size_t(w) * h * 3);
    EXPECT_EQ(convertChannelForPreview(0, 0, 2, 0, &src.buffer, nullptr, w, h, 0, 0, w, h, t.data(), w, h, kWhite, 0,
                                       list, 1, 0, manager),
              0);
    EXPECT_EQ(c.begins, 1);
    EXPECT_EQ(c.ends, 1);
    threaded = c.lastThreaded;
    return t;
  };
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  int t1 = -1, t2 = -1;
  // The two runs differ only in the manager, so the images must match byte for byte. Green reaches
  // almost 9 at the right edge and flags 0 does not clamp, so wrapped bytes are compared as well.
  std::vector<unsigned char> alone = run(nullptr, t1), shared = run(manager, t2);
  // The manager is deleted only after the last conversion that uses it has returned.
  QUtils::deleteThreadManager(manager);
  EXPECT_EQ(t1, 0);
  // With 16 parts a band has 256 / 16 = 16 rows, or 16 * 512 = 8192 source pixels, enough for
  // threading. More processors make the bands smaller, so the check is limited to this range.
  if (QUtils::getNumProcessors() <= 16) EXPECT_EQ(t2, 1);
  EXPECT_EQ(alone, shared);
  // Pixel (10, 0): red 10/128 x 0.5, green 0 + 10/64, plain bytes.
  EXPECT_EQ(alone[30], (unsigned char)(int(10.0f / w * 0.5f * 256)));
  // Pixel 10 starts at byte 30, so this is its green: 10 / 64 * 256 = 40.
  EXPECT_EQ(alone[31], (unsigned char)(int(10.0f / 64 * 256)));
  // Ids 2 and 125 skip the corrections altogether.
  TestCorrector c;
  PixelCorrector* list[1] = {&c};
  std::vector<unsigned char> t(size_t(w) * h * 3);
  convertChannelForPreview(0, 0, 2, 125, &src.buffer, nullptr, w, h, 0, 0, w, h, t.data(), w, h, kWhite, 0, list, 1,
                           0, nullptr);
  // Not even beginCorrection may be called, although a corrector list was passed.
  EXPECT_EQ(c.begins, 0);
}

// With corrections on, the two coloured views blend components instead of picking them. In view 1
// red is half the left red plus a quarter of left green and blue: 0.1 + 0.25 = 0.35, byte 89. Its
// green is 0.7 of the right green plus 0.3 of the right red: 0.07 + 0.24 = 0.31, byte 79. View 3
// shows whole pixels, left then right, without blending.
TEST(PreviewConvert, CorrectedStereoMerges) {
  // 8 x 1: left (0.2, 0.4, 0.6), right (0.8, 0.1, 0.3); an identity corrector.
  class Identity : public PixelCorrector {
   public:
    void correctRun(float*, float*, int, int, int, int) override {}
    void beginCorrection(int, int) override {}
    void endCorrection(int) override {}
  } identity;
  PixelCorrector* list[1] = {&identity};
  std::vector<float> row;
  for (int x = 0; x < 4; ++x) row.insert(row.end(), {0.2f, 0.4f, 0.6f});
  for (int x = 0; x < 4; ++x) row.insert(row.end(), {0.8f, 0.1f, 0.3f});
  Pixels src(row, 3, 8);
  // The clamped byte rule: scale by 256, cut, cap at 255. It has no lower bound, which suffices
  // because the expected values are all positive.
  auto b = [](float f) { return (unsigned char)std::min(int(f * 256.0f), 255); };
  struct Case {
    int view;
    std::vector<unsigned char> want;  // columns 0 and 1
  } cases[] = {
      {1,
       {b(0.5f * 0.2f + 0.25f * (0.4f + 0.6f)), b(0.7f * 0.1f + 0.3f * 0.8f), b(0.7f * 0.3f + 0.3f * 0.8f),
        b(0.5f * 0.2f + 0.25f * (0.4f + 0.6f)), b(0.7f * 0.1f + 0.3f * 0.8f), b(0.7f * 0.3f + 0.3f * 0.8f)}},
      {2,
       {b(0.7f * 0.8f + 0.3f * 0.1f), b(0.5f * 0.4f + 0.25f * (0.2f + 0.6f)), b(0.7f * 0.3f + 0.3f * 0.1f),
        b(0.7f * 0.8f + 0.3f * 0.1f), b(0.5f * 0.4f + 0.25f * (0.2f + 0.6f)), b(0.7f * 0.3f + 0.3f * 0.1f)}},
      {3, {b(0.2f), b(0.4f), b(0.6f), b(0.8f), b(0.1f), b(0.3f)}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> t(8 * 3, 0xAA);
    convertChannelForPreview(0, 0, 2, 0, &src.buffer, nullptr, 8, 1, 0, 0, 8, 1, t.data(), 8, 1, kWhite,
                             2 | (c.view << 4), list, 1, 0, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(t.begin(), t.begin() + 6), c.want) << "view " << c.view;
    // Byte 12 is the red of column 4, the first column of the right half.
    EXPECT_EQ(t[4 * 3], 0) << "right half black, view " << c.view;
  }
}

TEST(PreviewConvert, ScaleBilinear) {
  // Blending equal pixels must return the same pixel at any scale, so weights that do not add up
  // to one would show as a colour drift.
  std::vector<uint32_t> uniform(5 * 3, 0xFF336699u), out(7 * 2);
  scaleRGBA32Bilinear(5, 3, 7, 2, uniform.data(), out.data());
  EXPECT_EQ(out, std::vector<uint32_t>(7 * 2, 0xFF336699u));
  uint32_t blackWhite[2] = {0xFF000000u, 0xFFFFFFFFu}, one = 0;
  scaleRGBA32Bilinear(2, 1, 1, 1, blackWhite, &one);
  // The exact mean of 0 and 255 is 127.5; the tolerance of 2 leaves room for fixed-point rounding.
  // Alpha is 0xFF in both sources and must stay exactly that.
  EXPECT_NEAR(int(one & 0xFF), 128, 2);
  EXPECT_NEAR(int((one >> 8) & 0xFF), 128, 2);
  EXPECT_EQ(one >> 24, 0xFFu);
}

class RecordingProgress : public QUtils::ProgressCallback {
 public:
  void log(int, int, const char*, ...) override {}
  void setTotal(int t) override { total = t; }
  void setCurrent(int c) override { positions.push_back(c); }
  // Cancels once the last reported position has reached cancelAt. With the default of -1, or
  // before the first position is reported, it lets the work go on.
  int checkAbort() override { return cancelAt >= 0 && !positions.empty() && positions.back() >= cancelAt; }
  int total = -1, cancelAt = -1;
  std::vector<int> positions;
};

// The floats' bytes in host order, as the payload of a channel record before any packing.
std::vector<uint8_t> floatBytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(PreviewConvert, ColorCorrectedPreviewFromRecords) {
  // The same image is built with deflated payloads and with raw ones, and both must give the same
  // bitmap.
  for (uint32_t packed : {1u, 0u}) {
    // 4 x 2 image: two float records (one per row) and one colour record the walk skips.
    auto payload = [&](const std::vector<float>& v) { return packed ? ritest::deflate(floatBytes(v)) : floatBytes(v); };
    ritest::Builder b(packed);
    // Record 256 carries the image size and 257 the value 9 that is expected back as
    // info.tileValue.
    b.rec(256, {4, 2}).rec(257, {16, 16, 0, 9});
    // The third parameter tells the rows apart, 0 here and 1 in the last record; the fourth is the
    // number of pixels.
    b.rec(260, {1, 0, 0, 4, 1, 0, 0, 0}, payload({0.25f, 0.5f, 0.75f, 1.0f}));
    b.rec(258, {2, 0, 0, 1, 1, 0, 0, 1}, payload({1.0f, 1.0f, 1.0f}));
    b.rec(260, {1, 0, 1, 4, 1, 0, 0, 0}, payload({1.0f, 0.0f, 0.0f, 0.5f}));
    ritest::VecStream stream(b.b);
    RIFile file;
    ASSERT_FALSE(file.Open("mem", &stream).isError());
    ASSERT_EQ(file.ReadInfoTags(), 0);
    CCPreviewInfo info;
    RecordingProgress progress;
    uint32_t* bitmap = CreateColorCorrectedPreview(file, 4, 2, 1, &info, &progress);
    ASSERT_NE(bitmap, nullptr);
    std::vector<uint32_t> got(bitmap, bitmap + 8);
    delete[] bitmap;
    // 0.25 gives byte 64, so the pixel is 0xFF404040. 1.0 gives 0xFF and not 0, so the values are
    // clamped.
    EXPECT_EQ(got, (std::vector<uint32_t>{0xFF404040u, 0xFF808080u, 0xFFC0C0C0u, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                          0xFF000000u, 0xFF000000u, 0xFF808080u}))
        << "packed " << packed;
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, 2);
    // Only the two float records count; the colour record of type 2 does not.
    EXPECT_EQ(info.records, 2);
    EXPECT_EQ(info.streamSize, int64_t(b.b.size()));
    EXPECT_EQ(info.tileValue, 9u);
    // Progress counts all five records of the file, including those the walk skips.
    EXPECT_EQ(progress.total, 5);
    EXPECT_EQ(progress.positions, (std::vector<int>{0, 1, 2, 3, 4}));

    // A cancel answer at the first channel record ends the walk before anything is drawn.
    ASSERT_EQ(file.ReadInfoTags(), 0);
    RecordingProgress cancelling;
    // Position 2 is the third record, the first one with channel data. The caller still gets a
    // bitmap of opaque black that it must free, with a record count of 0.
    cancelling.cancelAt = 2;
    bitmap = CreateColorCorrectedPreview(file, 4, 2, 1, &info, &cancelling);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap[0], 0xFF000000u);
    EXPECT_EQ(info.records, 0);
    delete[] bitmap;
  }
  // Without a resolution record: nothing, and the stream is closed.
  ritest::Builder b;
  // The stream holds channel data but no record 256, so the image size is unknown.
  b.rec(260, {1, 0, 0, 1, 1, 0, 0, 0}, ritest::deflate(floatBytes({1.0f})));
  ritest::VecStream stream(b.b);
  RIFile file;
  ASSERT_FALSE(file.Open("mem", &stream).isError());
  ASSERT_EQ(file.ReadInfoTags(), 0);
  // The info and progress arguments may be null.
  EXPECT_EQ(CreateColorCorrectedPreview(file, 2, 2, 1, nullptr, nullptr), nullptr);
  EXPECT_FALSE(stream.opened);
}

}  // namespace
