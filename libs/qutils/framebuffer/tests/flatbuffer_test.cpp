/*
 * Writes regions into one flat block of bytes with getBuffer, reads them back with setBuffer and
 * checks the layout, the round trip, the handling of damaged input and the producer name drawn
 * into a label channel on reading. Pixels are filled with a computed pattern so that a misplaced
 * word shows up. A block is obtained in two calls, first for the size and then for the bytes. The
 * label tests use two regions, because the name travels inside the block from one to the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/labelplacement.h"
#include "qutils/framebuffer/labeltext.h"
#include "qutils/framebuffer/regiondata.h"
#include "testchannel.h"

namespace {

using QUtils::ImageRect;
using QUtils::QLRegionData;
using regiontest::TestChannel;

constexpr int kFloat = 1, kColor = 2, kInt = 4;

struct Region {
  std::unique_ptr<QLRegionData> region{new QLRegionData};
  std::vector<std::unique_ptr<TestChannel>> handlers;

  // flags per channel (0x2: no buffer)
  Region(int x0, int y0, int x1, int y1, const std::vector<int>& types, const std::vector<int>& ids,
         const std::vector<int>& flags = {}) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      // ids needs an entry for every type, while flags may be shorter, with 0 for the rest.
      handlers.push_back(std::make_unique<TestChannel>(types[i], ids[i], "c", i < flags.size() ? flags[i] : 0));
      region->addChannel(handlers.back().get());
    }
    ImageRect r;
    r.set(x0, y0, x1, y1);
    region->setRegion(r);
    region->allocateBuffers();
  }
  // Every word of channel i's pixel p becomes a pattern value.
  void pattern(int seed) {
    const int pixels = region->width * region->height;
    for (int c = 0; c < region->channels.count; ++c) {
      auto* b = region->channels[c].buffer;
      // Channels made with flag 0x2 have no storage to fill.
      if (!b) continue;
      for (int p = 0; p < pixels; ++p)
        for (int k = 0; k < b->bytesPerPixel / 4; ++k) {
          // Neighbouring pixels are 4 apart, which leaves room for up to four words each without
          // repeats inside a channel. With seed 9, word 0 of pixel 2 in channel 1 is 9 + 1000003 +
          // 8 = 1000020.
          const std::uint32_t v = static_cast<std::uint32_t>(seed + c * 1000003 + p * 4 + k);
          std::memcpy(b->element(p) + 4 * k, &v, 4);
        }
    }
  }
  std::vector<unsigned char> flat() {
    // A null target asks for the size. It can exceed what is then written, in which case the tail
    // keeps 0xEE.
    const int size = region->getBuffer(nullptr, 0);
    std::vector<unsigned char> out(size, 0xEE);
    EXPECT_EQ(region->getBuffer(out.data(), size), 1);
    return out;
  }
};

std::uint32_t wordAt(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Expects both regions to have the same size and pixel width, as it takes these from the first. It
// goes pixel by pixel because the storage is split into blocks. A missing buffer on either side
// counts as different.
bool samePixels(QLRegionData& a, QLRegionData& b, int channel) {
  auto* x = a.channels[channel].buffer;
  auto* y = b.channels[channel].buffer;
  if (!x || !y) return false;
  for (int p = 0; p < a.width * a.height; ++p)
    if (std::memcmp(x->element(p), y->element(p), x->bytesPerPixel) != 0) return false;
  return true;
}

TEST(FlatBuffer, LayoutSizeAndMessage) {
  Region r(10, 20, 14, 22, {kColor, kFloat}, {126, 1}, {0, 0x2});
  r.pattern(1);
  // Fourteen characters and the terminator.
  std::memcpy(r.region->hostName, "render-node-07", 15);
  // Not the number of bytes written. The header takes 56 bytes, and each section starts with a
  // 4-byte type. The colour section adds 4 + 8 * 12 = 100, and the float channel without a buffer
  // adds just its type, which ends at 160.
  ASSERT_EQ(r.region->getBuffer(nullptr, 0), 196);
  std::vector<unsigned char> out(196, 0xEE);
  ASSERT_EQ(r.region->getBuffer(out.data(), 196), 1);
  EXPECT_EQ(wordAt(out, 0), 0x0F000002u);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 4), "render-node-07");
  EXPECT_EQ(wordAt(out, 36), 10u);
  EXPECT_EQ(wordAt(out, 40), 20u);
  EXPECT_EQ(wordAt(out, 44), 14u);
  EXPECT_EQ(wordAt(out, 48), 22u);
  EXPECT_EQ(wordAt(out, 52), 2u);
  EXPECT_EQ(wordAt(out, 56), 2u);
  EXPECT_EQ(std::memcmp(out.data() + 60, r.region->channels[0].buffer->element(0), 96), 0);
  EXPECT_EQ(wordAt(out, 156), 1u);
  for (std::size_t i = 160; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "160 bytes are written";

  QUtilsTest::EnvGuard debug("QUTILS_DEBUG_OUTPUT", "1");
  std::vector<unsigned char> small(195, 0xEE);
  // Capturing has to start before the call that prints.
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.region->getBuffer(small.data(), 195), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QLRegionData::getBuffer] buffer not large enough\n");
  for (unsigned char b : small) ASSERT_EQ(b, 0xEE);

  // Beyond an int the size query and the write both answer 0 (no storage is needed to ask).
  ImageRect huge;
  // The colour channel alone would need 200 million pixels of 12 bytes, 2.4 billion, above the
  // largest int of 2147483647.
  huge.set(0, 0, 20000, 10000);
  r.region->setRegion(huge);
  EXPECT_EQ(r.region->getBuffer(nullptr, 0), 0);
  // The size claimed is far larger than the 195 bytes behind the pointer, so the refusal has to
  // come before anything is written.
  EXPECT_EQ(r.region->getBuffer(small.data(), 0x7fffffff), 0);
}

TEST(FlatBuffer, RoundTripAcrossBlocks) {
  // 1800 x 1800 colour pixels fill more than one 32 MiB block.
  Region a(0, 0, 1800, 1800, {kColor, kInt, kFloat}, {126, 7, 8});
  // Without a second block the copy would not cross a block border, and the test would prove
  // little.
  ASSERT_GT(a.region->channels[0].buffer->blocks.count, 1);
  a.pattern(5);
  const auto flat = a.flat();
  // The colour section is the pixels in order without gap or overlap.
  const std::size_t pixels = 1800 * 1800;
  // The 56-byte header and the 4-byte type of the first section.
  std::size_t at = 60;
  bool inOrder = true;
  for (std::size_t p = 0; p < pixels && inOrder; p += 997)
    inOrder = std::memcmp(flat.data() + at + 12 * p, a.region->channels[0].buffer->element(static_cast<int>(p)), 12) == 0;
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(wordAt(flat, 60 + 12 * pixels), 4u);  // the next section's type

  // Starts with another position and size, so the rectangle and the storage must both come from
  // the block.
  Region b(3, 3, 5, 5, {kColor, kInt, kFloat}, {126, 7, 8});
  b.region->setBuffer(flat.data(), static_cast<int>(flat.size()));
  EXPECT_EQ(b.region->width, 1800);
  EXPECT_EQ(b.region->x0, 0);
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(samePixels(*a.region, *b.region, c)) << c;
}

TEST(FlatBuffer, DamagedBuffers) {
  Region a(0, 0, 3, 2, {kColor, kFloat, kInt}, {126, 1, 2});
  a.pattern(9);
  const auto flat = a.flat();
  const int pixels = 6;
  const std::size_t end = 56 + 3 * 4 + pixels * (12 + 4 + 4);  // 128 bytes written

  struct Case {
    const char* what;
    std::vector<unsigned char> buffer;
    int size;
    bool changesRect;
    int channelsFilled;
  };
  // Returns a copy of the good block with one word replaced, leaving the original for the other
  // cases.
  auto with = [&](std::size_t at, std::uint32_t v) {
    auto b = flat;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  // The block needs 56 + 12 + 120 = 188 bytes. A size of 175 is below the 176 of header and pixels
  // alone and changes nothing. A size of 187 passes that check and takes the rectangle, but the
  // third section lacks a byte, so two channels are filled. Offset 132 holds the type of channel
  // 1, after 56 header bytes and a section of 4 + 72; the wrong type there also keeps channel 2
  // from being read.
  const std::vector<Case> cases = {
      {"whole", flat, static_cast<int>(end), true, 3},
      {"wrong header", with(0, 0x0F000003), static_cast<int>(end), false, 0},
      {"shorter than the header", flat, 55, false, 0},
      {"inverted rectangle", with(44, static_cast<std::uint32_t>(-1)), static_cast<int>(end), false, 0},
      {"pixels beyond the size", flat, static_cast<int>(end) - 1 - 12, false, 0},
      {"type mismatch in channel 1", with(56 + 4 + 72, 4), static_cast<int>(end), true, 1},
      {"last section cut", flat, static_cast<int>(end) - 1, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Region b(0, 0, 1, 1, {kColor, kFloat, kInt}, {126, 1, 2});
    // A seed other than 9 keeps old pixels from passing for ones that were read.
    b.pattern(77);
    // the buffer is copied to exactly its size so that ASan sees any read past it
    std::vector<unsigned char> exact(c.buffer.begin(), c.buffer.begin() + c.size);
    b.region->setBuffer(exact.data(), c.size);
    EXPECT_EQ(b.region->width, c.changesRect ? 3 : 1);
    if (!c.changesRect) {
      std::uint32_t v;
      std::memcpy(&v, b.region->channels[0].buffer->element(0), 4);
      EXPECT_EQ(v, 77u);
      continue;
    }
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(samePixels(*a.region, *b.region, ch), ch < c.channelsFilled) << ch;
  }
}

// Hands out its own placement object when asked for that interface id and null for other ids. The
// object is a member, so the pointer is good for as long as the handler lives.
class PlacementHandler : public TestChannel {
 public:
  class Placement : public QUtils::LabelPlacementInterface {
   public:
    int getInterfaceID() override { return ID; }
    PluginBase* getPlugin() override { return nullptr; }
    int getLabelMode() override { return mode; }
    int mode = 3;
  };
  PlacementHandler() : TestChannel(kColor, 134, "Label") {}
  PluginInterface* getInterface(int id) override { return id == Placement::ID ? &placement : nullptr; }
  Placement placement;
};

std::vector<float> labelPixels(QLRegionData& region, int channel) {
  const int n = region.width * region.height;
  std::vector<float> v(3 * n);
  // Copies 12 bytes per pixel, so the channel must hold three floats. Pixel x, y starts at 3 * (x
  // + width * y).
  for (int p = 0; p < n; ++p) std::memcpy(&v[3 * p], region.channels[channel].buffer->element(p), 12);
  return v;
}

// The producer name stamped into a 100 x 12 region's label channel.
std::vector<float> stamp(const char* name, QUtils::RegionChannelCallback* labelHandler, int labelType = kColor) {
  Region a(0, 0, 100, 12, {kColor, labelType}, {126, 134});
  std::memset(a.region->hostName, 0, sizeof a.region->hostName);
  // The name must fit into hostName together with its terminator.
  std::strcpy(a.region->hostName, name);
  const auto flat = a.flat();
  Region b(0, 0, 100, 12, {kColor, labelType}, {126, 134});
  // Has to be in place before setBuffer, which draws the label.
  if (labelHandler) b.region->channels[1].handler = labelHandler;
  b.region->setBuffer(flat.data(), static_cast<int>(flat.size()));
  if (b.region->channels[1].buffer->bytesPerPixel != 12) {
    // not three floats: the pixels as read, the handler's fill bytes
    float v;
    std::memcpy(&v, b.region->channels[1].buffer->element(0), 4);
    return {v};
  }
  return labelPixels(*b.region, 1);
}

TEST(FlatBuffer, ProducerLabel) {
  // An empty name: only the background.
  const auto empty = stamp("", nullptr);
  for (std::size_t p = 0; p < empty.size(); p += 3) {
    ASSERT_FLOAT_EQ(empty[p], 0.18f);
    ASSERT_FLOAT_EQ(empty[p + 1], 0.0f);
    ASSERT_NEAR(empty[p + 2], 0.0165f, 1e-4);
  }

  // Mode 1: the text's last column lands two columns before the right edge, starting at row 2.
  const char* name = "WWW";  // three 7-wide glyphs and gaps: 24 columns
  int tw = 0, th = 0;
  // The huge width limit keeps the text on one line. The mask has tw * th bytes, is nonzero where
  // a glyph covers the pixel, and must be released with delete[].
  unsigned char* text = QUtils::renderLabelText(name, &tw, &th, 0xFFFFFF);
  ASSERT_NE(text, nullptr);
  const auto right = stamp(name, nullptr);
  for (int ty = 0; ty < th; ++ty)
    for (int tx = 0; tx < tw; ++tx) {
      // With 24 columns the text covers x = 75 to 98.
      const int x = tx + 100 - tw - 1, y = ty + 2;
      const float r = right[3 * (x + 100 * y)];
      if (text[ty * tw + tx]) ASSERT_EQ(r, 1.0f) << tx << "," << ty;
      else ASSERT_LT(r, 1.0f);
    }
  delete[] text;

  // A handler answering the placement interface with mode 3: left, within w - 4.
  PlacementHandler handler;
  const char* longName = "abcdefghijklmnopqrstuvwxyz";  // 114 columns: wraps within 96
  text = QUtils::renderLabelText(longName, &tw, &th, 96);
  const auto left = stamp(longName, &handler);
  // The wrapped text may be taller than the region, so rows from 12 on are left out of the
  // comparison.
  for (int ty = 0; ty < th && 2 + ty < 12; ++ty)
    for (int tx = 0; tx < tw; ++tx)
      ASSERT_EQ(left[3 * (tx + 2 + 100 * (ty + 2))] == 1.0f, text[ty * tw + tx] != 0) << tx << "," << ty;
  delete[] text;

  // A label channel that is not three floats stays as sized.
  std::uint32_t fill = 0x5a5a5a5a;
  float filled;
  std::memcpy(&filled, &fill, 4);
  const auto single = stamp("x", nullptr, kFloat);
  ASSERT_EQ(single.size(), 1u);
  // Compares the bytes, since it is the bit pattern that must survive, not a numeric value.
  EXPECT_EQ(std::memcmp(&single[0], &filled, 4), 0);
}

}  // namespace
