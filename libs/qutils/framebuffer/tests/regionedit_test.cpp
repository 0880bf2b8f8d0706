/*
 * Checks how a region is edited in place: merging another region into it, filling spans and
 * rectangles, marking rectangles, and mapping a colour through a scale. The Region fixture builds
 * a region with test handlers and allocated buffers, then lets a test fill, set and read single
 * floats, so each case follows the pattern of preset, one call and a look at pixels inside and
 * just outside the affected area. Coverage and RecordingMapper stand in for the objects that the
 * merge and the mapping call back. The expected values are exact binary fractions or small
 * integers, which is why floats are compared with plain equality.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/coveragesource.h"
#include "qutils/framebuffer/regiondata.h"
#include "testchannel.h"

namespace {

using QUtils::ImageRect;
using QUtils::QLRegionData;
using regiontest::TestChannel;

constexpr int kFloat = 1, kColor = 2;

// Owns the handlers next to the region, because addChannel is given only a raw pointer and the
// channels go on using it.
struct Region {
  std::unique_ptr<QLRegionData> region{new QLRegionData};
  std::vector<std::unique_ptr<TestChannel>> handlers;

  // Channels are added first, then the rectangle is set, and the buffers are allocated last, when
  // both are known. ids needs at least as many entries as types.
  Region(int x0, int y0, int x1, int y1, const std::vector<int>& types, const std::vector<int>& ids) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      handlers.push_back(std::make_unique<TestChannel>(types[i], ids[i], "c"));
      region->addChannel(handlers.back().get());
    }
    ImageRect r;
    r.set(x0, y0, x1, y1);
    region->setRegion(r);
    region->allocateBuffers();
  }
  // Writes v into each 4-byte word of each pixel, so it suits channels of any number of floats.
  void fill(int c, float v) {
    auto* b = region->channels[c].buffer;
    for (int p = 0; p < region->width * region->height; ++p)
      for (int k = 0; k < b->bytesPerPixel / 4; ++k) std::memcpy(b->element(p) + 4 * k, &v, 4);
  }
  // x and y count from the region's own corner, not in image coordinates: in a region starting at
  // x 4, column 1 is image x 5.
  float at(int c, int x, int y, int k = 0) {
    float v;
    std::memcpy(&v, region->channels[c].buffer->element(x + y * region->width) + 4 * k, 4);
    return v;
  }
  // v must not hold more floats than a pixel of the channel, or the copy would run into the next
  // pixel.
  void set(int c, int x, int y, const std::vector<float>& v) {
    std::memcpy(region->channels[c].buffer->element(x + y * region->width), v.data(), 4 * v.size());
  }
};

class Coverage : public QUtils::CoverageSource {
 public:
  explicit Coverage(int mode) : mode_(mode) {}
  int mergeMode() override { return mode_; }
  // Takes x in image coordinates. Columns other than 5 return exactly the threshold 1e-6, which
  // pins down that a pixel must lie above it, not merely reach it.
  float coverageAt(int x, int) override { return x == 5 ? 0.5f : 1e-6f; }

 private:
  int mode_;
};

TEST(RegionEdit, MergeRegion) {
  // destination [0, 4) x [0, 2): colour 126, alpha 125, colour 7; source [2, 6) x [1, 3)
  auto make = [](int x0, int y0, std::vector<int> types) {
    return std::make_unique<Region>(x0, y0, x0 + 4, y0 + 2, types, std::vector<int>{126, 125, 7});
  };
  {
    SCOPED_TRACE("touching regions");
    // The destination ends before x 4 and the source begins there, so they share an edge but no
    // pixel, and the last column must keep its value.
    auto d = make(0, 0, {kColor, kColor, kColor});
    auto s = make(4, 0, {kColor, kColor, kColor});
    d->fill(0, 0.25f);
    s->fill(0, 1.0f);
    d->region->mergeRegion(s->region.get());
    EXPECT_EQ(d->at(0, 3, 0), 0.25f);
  }
  {
    SCOPED_TRACE("plain copy of the overlap; a Float facing a Color channel is skipped");
    auto d = make(0, 0, {kColor, kColor, kColor});
    auto s = make(2, 1, {kColor, kColor, kFloat});
    for (int c = 0; c < 3; ++c) d->fill(c, 0.25f), s->fill(c, 1.0f);
    d->region->mergeRegion(s->region.get());
    // The overlap is x 2 to 3 in row 1 only. The two pixels checked after these lie just left of
    // it and just above it.
    EXPECT_EQ(d->at(0, 2, 1), 1.0f);
    EXPECT_EQ(d->at(0, 3, 1), 1.0f);
    EXPECT_EQ(d->at(0, 1, 1), 0.25f);
    EXPECT_EQ(d->at(0, 2, 0), 0.25f);
    EXPECT_EQ(d->at(2, 2, 1), 0.25f);
  }
  {
    SCOPED_TRACE("coverage mode 1 copies pixels above 1e-6");
    // Both regions cover x 4 to 7, so the one covered image column is local column 1, and its
    // neighbours must stay as they were.
    auto d = make(4, 0, {kColor, kColor, kColor});
    auto s = make(4, 0, {kColor, kColor, kColor});
    Coverage cov(1);
    // The merge takes the coverage from the source region; the destination has none.
    s->region->coverage = &cov;
    d->fill(0, 0.25f);
    s->fill(0, 1.0f);
    d->region->mergeRegion(s->region.get());
    EXPECT_EQ(d->at(0, 1, 0), 1.0f);  // image x 5
    EXPECT_EQ(d->at(0, 0, 0), 0.25f);
    EXPECT_EQ(d->at(0, 2, 0), 0.25f);
  }
  {
    SCOPED_TRACE("coverage mode 2 composites by the source alpha");
    auto d = make(0, 0, {kColor, kColor, kColor});
    auto s = make(0, 0, {kColor, kColor, kColor});
    Coverage cov(2);
    s->region->coverage = &cov;
    for (int c = 0; c < 3; ++c) d->fill(c, 0.5f), s->fill(c, 0.25f);
    // Gives the source three kinds of pixel in row 0: alpha 1 at x 0, alpha 0.5 at x 1 and alpha 0
    // from x 2 on.
    s->fill(1, 0.0f);
    s->set(1, 0, 0, {1, 1, 1});
    s->set(1, 1, 0, {0.5f, 0.5f, 0.5f});
    d->region->mergeRegion(s->region.get());
    EXPECT_EQ(d->at(0, 0, 0), 0.25f);                  // opaque: the source colour
    EXPECT_EQ(d->at(0, 1, 0), 0.25f + 0.5f * 0.5f);    // source + (1 - a) x destination
    EXPECT_EQ(d->at(1, 1, 0), 0.5f + 0.5f * 0.5f);     // alpha over alpha
    // Channel 7 takes the source's 0.25 unblended although alpha is 0.5 here; only where alpha is
    // 0 is it left alone, as the last check shows.
    EXPECT_EQ(d->at(2, 1, 0), 0.25f);                  // other channels copied
    EXPECT_EQ(d->at(0, 2, 0), 0.5f);                   // alpha 0: unchanged
    EXPECT_EQ(d->at(2, 2, 0), 0.5f);
  }
  {
    SCOPED_TRACE("coverage mode 2 without a source Alpha channel");
    auto d = make(0, 0, {kColor, kColor, kColor});
    // The second channel has id 124, so the source has no channel 125 to composite by, and the
    // colour stays at 0.5 even though the source is filled with 1.
    Region s(0, 0, 4, 2, {kColor, kColor, kColor}, {126, 124, 7});
    Coverage cov(2);
    s.region->coverage = &cov;
    d->fill(0, 0.5f);
    s.fill(0, 1.0f);
    s.fill(1, 1.0f);
    d->region->mergeRegion(s.region.get());
    EXPECT_EQ(d->at(0, 0, 0), 0.5f);
  }
}

TEST(RegionEdit, FillsAndMarks) {
  const float v[3] = {1, 2, 3};
  const float w[3] = {4, 5, 6};
  Region r(0, 0, 100, 8, {kColor, kFloat, kColor}, {126, 1, 2});
  r.fill(0, 0.0f);
  r.fill(2, 0.0f);
  // The span reaches past both edges of the 100 columns and must be cut to columns 0 to 99 of row
  // 3.
  r.region->fillRowSpan(-5, 3, 10000, v, 0);
  EXPECT_EQ(r.at(0, 0, 3, 2), 3.0f);
  EXPECT_EQ(r.at(0, 99, 3, 0), 1.0f);
  EXPECT_EQ(r.at(0, 0, 2), 0.0f);
  // Column 200 is pulled back to the last column, 99, instead of being dropped. Rows -1 to 1
  // become 0 and 1: the end row is included, and row 2 stays 0.
  r.region->fillColumnSpan(200, -1, 1, w, 0);
  EXPECT_EQ(r.at(0, 99, 0, 1), 5.0f);
  EXPECT_EQ(r.at(0, 99, 1, 1), 5.0f);
  EXPECT_EQ(r.at(0, 99, 2, 1), 0.0f);
  r.region->fillRowSpan(0, 0, 5, v, 1);  // Float channel: nothing

  // The first channel index is in turn negative, a Float channel and one past the last channel.
  // Each must stop the whole call, so even the valid channel 2 stays empty.
  for (int a : {-1, 1, 3}) {
    r.region->fillRect2(0, 4, 10, 6, v, w, a, 2);
    EXPECT_EQ(r.at(2, 0, 4), 0.0f) << a;
  }
  // Here the end is excluded, unlike in fillColumnSpan: x -3 to 2 fills columns 0 and 1, and y is
  // cut to rows 4 to 7. v goes to channel 0 and w to channel 2.
  r.region->fillRect2(-3, 4, 2, 100, v, w, 0, 2);
  EXPECT_EQ(r.at(0, 1, 7, 0), 1.0f);
  EXPECT_EQ(r.at(0, 2, 7, 0), 0.0f);
  EXPECT_EQ(r.at(2, 0, 4, 0), 4.0f);

  struct Case {
    int x0, y0, x1, y1, mode;
    std::vector<std::pair<int, int>> zeroed, kept;
  };
  // Mode 1 zeroes a checkerboard, the pixels where x + y is even. Mode 2 zeroes even rows, counted
  // from the region and not from the rectangle: starting at row 3, it clears 4 and 6. An empty
  // rectangle and mode 0 change nothing.
  const std::vector<Case> cases = {
      {0, 0, 2, 2, 1, {{0, 0}, {1, 1}}, {{1, 0}, {0, 1}, {2, 2}}},
      {0, 3, 2, 8, 2, {{0, 4}, {1, 6}}, {{0, 3}, {0, 5}, {0, 7}, {2, 4}}},
      {5, 5, 5, 9, 1, {}, {{5, 5}}},
      {0, 0, 2, 2, 0, {}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new region for each case keeps earlier marks from showing up in later ones.
    Region m(0, 0, 4, 8, {kColor}, {126});
    m.fill(0, 0.5f);
    m.region->markRect(c.x0, c.y0, c.x1, c.y1, c.mode);
    for (auto [x, y] : c.zeroed) EXPECT_EQ(m.at(0, x, y), 0.0f) << x << "," << y;
    for (auto [x, y] : c.kept) EXPECT_EQ(m.at(0, x, y), 0.5f) << x << "," << y;
  }
  Region m(0, 0, 2, 1, {kColor, kFloat}, {126, 1});
  // Modes 3 and 4 are applied one after the other to this pixel. Mode 3 halves it to 0.25, 0.5,
  // 0.25. Mode 4 then halves red again to 0.125 and moves blue halfway to 1, giving 0.625.
  m.set(0, 0, 0, {0.5f, 1.0f, 0.5f});
  m.region->markRect(0, 0, 1, 1, 3);
  EXPECT_EQ(m.at(0, 0, 0, 1), 0.5f);
  m.region->markRect(0, 0, 1, 1, 4);
  EXPECT_EQ(m.at(0, 0, 0, 0), 0.125f);
  EXPECT_EQ(m.at(0, 0, 0, 2), 1.0f - (1.0f - 0.25f) * 0.5f);
  m.fill(1, 9.0f);
  m.region->channels[1].handler = nullptr;
  // The rectangle is cut to pixel 0 alone. Mode 5 resets that pixel in both channels, through the
  // handler where there is one, so pixel 1 keeps its 9.
  m.region->markRect(-4, 0, 1, 5, 5);
  EXPECT_EQ(m.at(1, 0, 0), 0.0f);  // no handler: zero bytes
  EXPECT_EQ(m.at(1, 1, 0), 9.0f);
  std::uint32_t init;
  std::memcpy(&init, m.region->channels[0].buffer->element(0), 4);
  EXPECT_EQ(init, 0x5a5a5a5au);  // the handler's initial value
}

// Keeps the arguments of the last mapColor call and returns the input plus 1, so the test can tell
// what was done before the mapper from what was done after it.
class RecordingMapper : public QUtils::ShadingContext {
 public:
  void mapColor(float out[3], const float in[3], double d, void* extra, int flags) override {
    for (int k = 0; k < 3; ++k) seen[k] = in[k], out[k] = in[k] + 1.0f;
    seenD = d, seenExtra = extra, seenFlags = flags;
  }
  int mapsAddedColor() override { return 0; }
  float seen[3] = {};
  double seenD = 0;
  void* seenExtra = nullptr;
  // Starts at -1 so that a recorded 0 proves the call was made.
  int seenFlags = -1;
};

TEST(RegionEdit, NormalisedMapping) {
  RecordingMapper mapper;
  const float colour[3] = {4, 6, 8};
  // The colour is divided by the scale before the mapper and multiplied by it afterwards, but a
  // zero scale leaves its component alone. Red: 4 / 2 = 2, mapped to 3, times 2 is 6. Green: 6
  // mapped to 7. Blue: 8 / -4 = -2, mapped to -1, times -4 is 4.
  const float scale[3] = {2, 0, -4};
  float out[3];
  int extra;
  EXPECT_EQ(QUtils::applyNormalisedMapping(out, colour, scale, &mapper, 0.5, &extra), out);
  EXPECT_EQ(mapper.seen[0], 2.0f);
  EXPECT_EQ(mapper.seen[1], 6.0f);
  EXPECT_EQ(mapper.seen[2], -2.0f);
  EXPECT_EQ(mapper.seenD, 0.5);
  EXPECT_EQ(mapper.seenExtra, &extra);
  EXPECT_EQ(mapper.seenFlags, 0);
  EXPECT_EQ(out[0], 6.0f);
  EXPECT_EQ(out[1], 7.0f);
  EXPECT_EQ(out[2], 4.0f);
}

}  // namespace
