/*
 * Exercises QLRegionData as a store of pixels: channel records and lookups, buffer allocation,
 * clipped writes, resetting, and use through its pixel buffer interface. The usual path is to
 * describe the channels, set the rectangle, allocate the buffers and then write. Allocation serves
 * the channels known at that time, so a channel added later waits for growth or for its first
 * write. Pixel tests write numbered sources from patternSource and read them back with word, so a
 * misplaced pixel shows up as a wrong number.
 */
#include "qutils/framebuffer/regiondata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/sysinfo.h"
#include "testchannel.h"

namespace {

using QUtils::ChannelRecord;
using QUtils::ChunkedBuffer;
using QUtils::ImageRect;
using QUtils::QLRegionData;
using regiontest::TestChannel;

// A pixel takes 12 bytes for kColor and kVector and 4 bytes for kFloat and kInt.
constexpr int kColor = 2, kFloat = 1, kInt = 4, kVector = 5;
// Block size limit for the test sources. The region's own 3840 x 2160 colour blocks come out just
// below it, cut down to whole rows.
constexpr int kBlock = 32 * 1024 * 1024;

std::unique_ptr<QLRegionData> newRegion() { return std::unique_ptr<QLRegionData>(new QLRegionData); }

// Changes the rectangle only. The buffers keep their size until allocateBuffers runs, and one test
// below depends on that gap.
void setRect(QLRegionData& region, int x0, int y0, int x1, int y1) {
  ImageRect rect;
  rect.set(x0, y0, x1, y1);
  region.setRegion(rect);
}

// The order matters: allocateBuffers sizes by the current rectangle, so calling it first would use
// the old one.
void sizeRegion(QLRegionData& region, int x0, int y0, int x1, int y1) {
  setRect(region, x0, y0, x1, y1);
  region.allocateBuffers();
}

// A source of w x h pixels whose value at index i is pattern(i, component).
std::uint32_t pattern(std::int64_t i, int k) { return static_cast<std::uint32_t>(i * 4 + k + 1); }

// Rows are packed without gaps, so pixel (x, y) of the source has index x + y * w. blockBytes and
// rowLength decide where the source is split into blocks, so that copies can be tested against
// different splits. The pattern starts at 1, so a 0 read back means the pixel was not written.
std::unique_ptr<ChunkedBuffer> patternSource(int w, int h, int bytesPerPixel, int blockBytes, int rowLength) {
  auto source = std::make_unique<ChunkedBuffer>(bytesPerPixel, blockBytes);
  EXPECT_TRUE(source->allocate(w * h, bytesPerPixel, blockBytes, rowLength));
  const int words = bytesPerPixel / 4;
  for (int i = 0; i < w * h; ++i)
    for (int k = 0; k < words; ++k) {
      const std::uint32_t v = pattern(i, k);
      // The address is asked for at each pixel, because neighbouring pixels may lie in different
      // blocks.
      std::memcpy(source->element(i) + 4 * k, &v, 4);
    }
  return source;
}

// Reads component k of a pixel as raw bits, whatever the channel type. The index is narrowed to
// int, so it must fit one.
std::uint32_t word(const ChunkedBuffer& buffer, std::int64_t pixel, int k) {
  std::uint32_t v;
  std::memcpy(&v, buffer.element(static_cast<int>(pixel)) + 4 * k, 4);
  return v;
}

TEST(RegionChannels, SetNumChannelsGivesDefaultRecords) {
  auto region = newRegion();
  TestChannel color(kColor, 126, "RGB color");
  region->addChannel(&color);
  sizeRegion(*region, 0, 0, 4, 4);
  ASSERT_NE(region->channels[0].buffer, nullptr);

  // Setting the count replaces every record, including the colour channel already there. Its
  // buffer goes, and the capacity drops to 0 with it.
  region->setNumChannels(3);
  ASSERT_EQ(region->getChannelCount(), 3);
  EXPECT_EQ(region->pixelCapacity, 0);
  EXPECT_EQ(region->fragmentBytes, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ChannelRecord& r = region->channels[i];
    EXPECT_EQ(r.type, 1);
    EXPECT_STREQ(r.name, "");
    EXPECT_EQ(r.id, -1);
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(r.handler, nullptr);
    EXPECT_EQ(r.fragmentOffset, 0);
    EXPECT_EQ(r.fragmentSize, 0);
    EXPECT_EQ(r.flags, 0);
  }
}

TEST(RegionChannels, SetChannelInfoCutsNamesAndIgnoresBadIndexes) {
  auto region = newRegion();
  region->setNumChannels(2);
  const std::string longName(100, 'n');
  region->setChannelInfo(1, kVector, 130, longName.c_str());
  // A stored name has at most 63 characters before its terminator, so the 100 letters are cut.
  EXPECT_EQ(std::string(region->channels[1].name), longName.substr(0, 63));
  EXPECT_EQ(region->channels[1].type, kVector);
  EXPECT_EQ(region->channels[1].id, 130);

  // A null name is stored as an empty one, so readers of the record need no null check.
  region->setChannelInfo(0, kFloat, 7, nullptr);
  EXPECT_STREQ(region->channels[0].name, "");

  // With two channels the valid indexes are 0 and 1; the calls just outside that range must change
  // nothing and add nothing.
  region->setChannelInfo(-1, kColor, 1, "bad");
  region->setChannelInfo(2, kColor, 1, "bad");
  EXPECT_EQ(region->getChannelCount(), 2);
  EXPECT_EQ(region->findChannelByName("bad"), -1);
}

TEST(RegionChannels, AddChannelLaysOutFragmentValues) {
  auto region = newRegion();
  TestChannel color(kColor, 126, "RGB color");
  TestChannel level(kFloat, 142, "Noise level", QUtils::ChannelFlags::NoFragmentValue);
  TestChannel normal(kVector, 130, nullptr, QUtils::ChannelFlags::FullFloat);
  EXPECT_EQ(region->addChannel(&color), 0);
  EXPECT_EQ(region->addChannel(&level), 1);
  EXPECT_EQ(region->addChannel(&normal), 2);
  EXPECT_EQ(region->addChannel(nullptr), -1);

  // Each offset is the sum of the sizes before it. The level has no fragment value, so its size is
  // 0 and the normals share its offset 12; the total is 12 + 0 + 12 = 24.
  const int offsets[] = {0, 12, 12}, sizes[] = {12, 0, 12};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(region->channels[i].fragmentOffset, offsets[i]) << i;
    EXPECT_EQ(region->channels[i].fragmentSize, sizes[i]) << i;
    // Adding a channel only describes it; storage comes with allocateBuffers or a first write.
    EXPECT_EQ(region->channels[i].buffer, nullptr) << i;
  }
  EXPECT_EQ(region->fragmentBytes, 24);
  EXPECT_STREQ(region->channels[2].name, "");
  EXPECT_EQ(region->channels[2].flags, QUtils::ChannelFlags::FullFloat);
  EXPECT_EQ(region->channels[1].handler, &level);
}

TEST(RegionChannels, LookupsAnswerTheHighestIndex) {
  auto region = newRegion();
  region->setNumChannels(4);
  region->setChannelInfo(0, kColor, 126, "RGB color");
  region->setChannelInfo(1, kFloat, 142, "Noise");
  // Same id as channel 0 and the same name in other case, so both lookups have two candidates and
  // must answer 2.
  region->setChannelInfo(2, kColor, 126, "rgb COLOR");
  region->setChannelInfo(3, kFloat, 5, "z");
  region->channels[2].flags = 0x40;

  EXPECT_EQ(region->findChannel(126), 2);
  EXPECT_EQ(region->findChannel(142), 1);
  EXPECT_EQ(region->findChannel(99), -1);
  EXPECT_EQ(region->findChannelByName("RGB color"), 2);
  EXPECT_EQ(region->findChannelByName("NOISE"), 1);
  // The whole name must match: "Noise" is only the beginning of the name asked for.
  EXPECT_EQ(region->findChannelByName("noise level"), -1);
  EXPECT_EQ(region->findChannelByName(nullptr), -1);
  EXPECT_EQ(region->getChannelFlags(2), 0x40);
  EXPECT_EQ(region->getChannelFlags(-1), 0);
  EXPECT_EQ(region->getChannelFlags(4), 0);

  // Recognisable contents, to show that a bad index leaves the caller's structure untouched.
  ChannelInfo info{77, "untouched", 88};
  EXPECT_EQ(region->getChannelInfo(-1, info), 0);
  EXPECT_EQ(region->getChannelInfo(4, info), 0);
  EXPECT_EQ(info.type, 77);
  EXPECT_STREQ(info.name, "untouched");
  EXPECT_EQ(info.id, 88);
  EXPECT_EQ(region->getChannelInfo(3, info), 1);
  EXPECT_EQ(info.type, kFloat);
  // Pointers are compared here. The caller gets the address of the record's own name, which is
  // valid only as long as the record is.
  EXPECT_EQ(info.name, region->channels[3].name);
  EXPECT_EQ(info.id, 5);

  auto empty = newRegion();
  EXPECT_EQ(empty->findChannelByName("z"), -1);
  EXPECT_EQ(empty->findChannel(-1), -1);
}

TEST(RegionStorage, BufferShapes) {
  struct Case {
    int x0, y0, x1, y1;
    int type;
    int blocks;         // -1: no buffer
    int blockBytes;
    int pixelCapacity;
  };
  // At 12 bytes a pixel, 1920 x 1080 fits one block. A 3840-pixel row takes 46080 bytes, so a
  // block holds 728 rows, 33546240 bytes, and 2160 rows need three blocks. 65536 x 65536 is 2^32
  // pixels and gives capacity 0, while 46340 x 46340 still fits an int, so the capacity is
  // recorded although no buffer is made.
  const Case cases[] = {
      {0, 0, 0, 0, kColor, -1, 0, 0},
      {5, 5, 5, 9, kColor, -1, 0, 0},                           // no columns
      {10, 10, 0, 0, kColor, -1, 0, 0},                         // reversed
      {0, 0, 65536, 65536, kColor, -1, 0, 0},                   // more pixels than an int holds
      {0, 0, 46340, 46340, kColor, -1, 0, 46340 * 46340},       // a capacity the buffer refuses
      {0, 0, 1920, 1080, kColor, 1, 24883200, 1920 * 1080},
      {0, 0, 3840, 2160, kColor, 3, 33546240, 3840 * 2160},
      {100, 50, 740, 530, kInt, 1, 640 * 480 * 4, 640 * 480},
      {0, 0, 3840, 2160, 0, -1, 0, 3840 * 2160},                // type None stores nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x1 - c.x0 << " x " << c.y1 - c.y0 << " type " << c.type);
    auto region = newRegion();
    region->setNumChannels(1);
    region->setChannelInfo(0, c.type, 126, "RGB color");
    sizeRegion(*region, c.x0, c.y0, c.x1, c.y1);
    // The capacity describes the rectangle, not the storage, so it can be set while the channel
    // has no buffer.
    EXPECT_EQ(region->pixelCapacity, c.pixelCapacity);
    const ChunkedBuffer* buffer = region->channels[0].buffer;
    if (c.blocks < 0) {
      EXPECT_EQ(buffer, nullptr);
      // Writing to a bufferless channel does nothing.
      auto source = patternSource(4, 4, 12, kBlock, 4);
      region->writeChannelPixels(source.get(), 2, 0, c.x0, c.y0, 4, 4);
      region->clearPixels();
      EXPECT_EQ(region->channels[0].buffer, nullptr);
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->blocks.count, c.blocks);
    EXPECT_EQ(buffer->blockBytes, c.blockBytes);
    EXPECT_GE(buffer->blockPixelCapacity, c.pixelCapacity);
    // Without a handler the pixels start as zero bytes.
    const ChunkedBuffer& b = *buffer;
    EXPECT_EQ(word(b, 0, 0), 0u);
    EXPECT_EQ(word(b, c.pixelCapacity - 1, 0), 0u);
  }
}

TEST(RegionStorage, GrowingRecreatesAndShrinkingReuses) {
  auto region = newRegion();
  TestChannel color(kColor, 126, "RGB color");
  TestChannel level(kFloat, 142, "Noise level");
  region->addChannel(&color);
  region->addChannel(&level);
  sizeRegion(*region, 0, 0, 640, 480);
  // Used only until the region grows; growing deletes this buffer and leaves the pointer dangling.
  ChunkedBuffer* small = region->channels[0].buffer;
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->blockBytes, 640 * 480 * 12);
  // Each block is given its initial value by the handler.
  EXPECT_EQ(color.initCounts, std::vector<int>{640 * 480});
  EXPECT_EQ(small->blocks[0][0], 0x5a);

  // The new pixel count exceeds the capacity, so the buffers of both channels are made anew, not
  // just the first one.
  sizeRegion(*region, 0, 0, 1920, 1080);
  EXPECT_EQ(region->pixelCapacity, 1920 * 1080);
  for (int i = 0; i < 2; ++i) {
    ChunkedBuffer* b = region->channels[i].buffer;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pixelCount, 1920 * 1080) << i;
    EXPECT_EQ(b->blockBytes, 1920 * 1080 * (i == 0 ? 12 : 4)) << i;
  }
  ChunkedBuffer* big = region->channels[0].buffer;
  unsigned char* bigBlock = big->blocks[0];
  ChunkedBuffer* bigLevel = region->channels[1].buffer;

  // Emptied so that an initialisation caused by shrinking would be seen.
  color.initCounts.clear();
  sizeRegion(*region, 0, 0, 640, 480);
  // A smaller rectangle keeps the capacity, the buffers and even the block addresses. The handler
  // is not asked for initial values again, so callers that want a clean image have to clear the
  // pixels themselves.
  EXPECT_EQ(region->pixelCapacity, 1920 * 1080);
  EXPECT_EQ(region->channels[0].buffer, big);
  EXPECT_EQ(region->channels[0].buffer->blocks[0], bigBlock);
  EXPECT_EQ(region->channels[1].buffer, bigLevel);
  EXPECT_TRUE(color.initCounts.empty());

  region->freeBuffers();
  EXPECT_EQ(region->channels[0].buffer, nullptr);
  // The capacity has to fall with the buffers, because a later sizing compares against it to
  // decide whether they can be reused.
  EXPECT_EQ(region->pixelCapacity, 0);
}

TEST(RegionStorage, ChannelAddedAfterSizing) {
  auto region = newRegion();
  TestChannel color(kColor, 126, "RGB color");
  TestChannel alpha(kFloat, 125, "Alpha");
  TestChannel depth(kFloat, 5, "Z");
  region->addChannel(&color);
  sizeRegion(*region, 0, 0, 64, 32);

  region->addChannel(&alpha);
  // The rectangle still fits the capacity of 64 * 32 = 2048 pixels, so nothing is allocated and
  // the new channel stays without a buffer.
  sizeRegion(*region, 0, 0, 64, 32);
  EXPECT_EQ(region->channels[1].buffer, nullptr);
  // One more row makes 2112 pixels, which exceeds the capacity, so buffers are made again and
  // alpha gets one.
  sizeRegion(*region, 0, 0, 64, 33);
  EXPECT_NE(region->channels[1].buffer, nullptr);

  region->addChannel(&depth);
  sizeRegion(*region, 0, 0, 64, 33);
  EXPECT_EQ(region->channels[2].buffer, nullptr);
  auto source = patternSource(2, 2, 4, kBlock, 2);
  // A first write creates the missing buffer for the full capacity, not just for the 2 x 2
  // rectangle. Pixel (10, 10) then lies at 10 + 10 * 64 = 650.
  region->writeChannelPixels(source.get(), kFloat, 2, 10, 10, 2, 2);
  ASSERT_NE(region->channels[2].buffer, nullptr);
  EXPECT_EQ(region->channels[2].buffer->pixelCount, 64 * 33);
  EXPECT_EQ(word(*region->channels[2].buffer, 10 + 10 * 64, 0), pattern(0, 0));
  EXPECT_EQ(word(*region->channels[2].buffer, 0, 0), 0x5a5a5a5au);  // the rest from the handler
}

TEST(RegionStorage, NoBufferAndForeignBufferFlags) {
  auto region = newRegion();
  region->setNumChannels(3);
  region->setChannelInfo(0, kColor, 126, "RGB color");
  region->setChannelInfo(1, kFloat, 142, "Noise level");
  region->setChannelInfo(2, kFloat, 125, "Alpha");
  // Flags are set on the record itself, since setChannelInfo takes none.
  region->channels[1].flags = QUtils::ChannelFlags::NoBuffer;
  // A buffer the test owns; the region must neither replace nor free it.
  auto own = std::make_unique<ChunkedBuffer>(4, kBlock);
  ASSERT_TRUE(own->allocate(16, 4, kBlock, 4));
  region->channels[2].flags = QUtils::ChannelFlags::ForeignBuffer;
  region->channels[2].buffer = own.get();

  sizeRegion(*region, 0, 0, 4, 4);
  EXPECT_NE(region->channels[0].buffer, nullptr);
  EXPECT_EQ(region->channels[1].buffer, nullptr);
  EXPECT_EQ(region->channels[2].buffer, own.get());

  auto source = patternSource(4, 4, 4, kBlock, 4);
  // Unlike a channel added late, one marked NoBuffer must not be given storage by a write.
  region->writeChannelPixels(source.get(), kFloat, 1, 0, 0, 4, 4);
  EXPECT_EQ(region->channels[1].buffer, nullptr);
  // The flag concerns ownership only; pixels are written to a foreign buffer like any other.
  region->writeChannelPixels(source.get(), kFloat, 2, 0, 0, 4, 4);
  EXPECT_EQ(word(*own, 15, 0), pattern(15, 0));

  sizeRegion(*region, 0, 0, 8, 8);  // growth deletes the owned buffers only
  EXPECT_EQ(region->channels[2].buffer, own.get());
  region->setNumChannels(3);  // drops the record's pointer, not the buffer
  region->channels[2].flags = QUtils::ChannelFlags::ForeignBuffer;
  region->channels[2].buffer = own.get();
  // Describing a channel again also drops its buffer pointer, so the flag and pointer are set once
  // more below.
  region->setChannelInfo(2, kFloat, 125, "Alpha");
  EXPECT_EQ(region->channels[2].buffer, nullptr);
  region->channels[2].flags = QUtils::ChannelFlags::ForeignBuffer;
  region->channels[2].buffer = own.get();
  region->freeChannels();
  EXPECT_EQ(region->channels[2].buffer, nullptr);
  // The pointer is put back so that the destructor, too, meets a buffer it must not free.
  region->channels[2].buffer = own.get();
  region.reset();
  EXPECT_EQ(word(*own, 15, 0), pattern(15, 0));  // still ours and alive (ASan)
}

TEST(RegionStorage, ClearPixelsFillsEveryBlockPiece) {
  auto region = newRegion();
  TestChannel color(kColor, 126, "RGB color");
  region->addChannel(&color);
  // Replaces the record just added, so both channels are described by hand and only the second is
  // given the handler.
  region->setNumChannels(2);
  region->channels[0].handler = nullptr;  // a plain channel beside a handled one
  region->setChannelInfo(0, kFloat, 142, "Noise level");
  region->setChannelInfo(1, kColor, 126, "RGB color");
  region->channels[1].handler = &color;
  sizeRegion(*region, 0, 0, 3840, 2160);
  ASSERT_NE(region->channels[0].buffer, nullptr);
  ASSERT_NE(region->channels[1].buffer, nullptr);
  // Nonzero bytes, so that the zeros expected in the plain channel can only come from clearPixels.
  region->channels[0].buffer->fill(0xab);
  // Changed after sizing, so the fill made by clearPixels can be told from the one made at
  // allocation.
  color.initByte = 0x11;
  color.initCounts.clear();

  region->clearPixels();
  // The handler is called once for each block: 728 + 728 + 704 = 2160 rows. The last call must get
  // the shorter count, or the fill would run past the pixels in use.
  EXPECT_EQ(color.initCounts, (std::vector<int>{728 * 3840, 728 * 3840, 704 * 3840}));
  const ChunkedBuffer& plain = *region->channels[0].buffer;
  EXPECT_EQ(word(plain, 0, 0), 0u);
  EXPECT_EQ(word(plain, 3840 * 2160 - 1, 0), 0u);
  EXPECT_EQ(word(*region->channels[1].buffer, 3840 * 2160 - 1, 2), 0x11111111u);
}

TEST(RegionPixels, WritesClipToTheRegion) {
  // Region (100, 50) - (108, 56), an 8 x 6 Float channel.
  struct Case {
    const char* what;
    int x, y, w, h;
  };
  // For "over the top left", only x 100 to 101 and y 50 to 51 fall inside. Pixel (100, 50) then
  // takes source index (50 - 47) * 4 + 2 = 14, which holds 57; clipping must move the start in the
  // source as well as in the region.
  const Case cases[] = {
      {"inside", 102, 51, 3, 2},        {"origin", 100, 50, 1, 1},
      {"over the top left", 98, 47, 4, 5}, {"over the bottom right", 105, 54, 6, 4},
      {"around everything", 90, 40, 30, 20}, {"left of it", 90, 50, 10, 6},
      {"below it", 100, 56, 8, 3},      {"empty", 101, 51, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto region = newRegion();
    region->setNumChannels(1);
    region->setChannelInfo(0, kFloat, 142, "Noise level");
    sizeRegion(*region, 100, 50, 108, 56);
    // The source is at least one pixel wide even for the empty rectangle, so that its allocation
    // succeeds and only the write is tested.
    auto source = patternSource(std::max(c.w, 1), c.h, 4, kBlock, std::max(c.w, 1));
    region->writeChannelPixels(source.get(), kFloat, 0, c.x, c.y, c.w, c.h);
    const ChunkedBuffer& b = *region->channels[0].buffer;
    for (int yy = 50; yy < 56; ++yy)
      for (int xx = 100; xx < 108; ++xx) {
        const bool covered = xx >= c.x && xx < c.x + c.w && yy >= c.y && yy < c.y + c.h;
        // There is no handler, so pixels outside the written rectangle keep their initial zero.
        const std::uint32_t expected = covered ? pattern((yy - c.y) * c.w + (xx - c.x), 0) : 0u;
        ASSERT_EQ(word(b, (xx - 100) + (yy - 50) * 8, 0), expected) << xx << ", " << yy;
      }
  }
}

TEST(RegionPixels, BadWritesChangeNothing) {
  auto region = newRegion();
  region->setNumChannels(1);
  region->setChannelInfo(0, kColor, 126, "RGB color");
  sizeRegion(*region, 0, 0, 8, 8);
  auto narrow = patternSource(8, 8, 4, kBlock, 8);
  region->writeChannelPixels(narrow.get(), kColor, 0, 0, 0, 8, 8);  // 4-byte pixels into a colour channel
  region->writeChannelPixels(nullptr, kColor, 0, 0, 0, 8, 8);
  auto wide = patternSource(8, 8, 12, kBlock, 8);
  region->writeChannelPixels(wide.get(), kColor, -1, 0, 0, 8, 8);
  region->writeChannelPixels(wide.get(), kColor, 1, 0, 0, 8, 8);
  // Adding 2000 to this start goes beyond the largest int, so the far edge cannot be worked out in
  // int arithmetic. The write must still be dropped.
  region->writeChannelPixels(wide.get(), kColor, 0, 2147483600, 2147483600, 2000, 2000);
  const ChunkedBuffer& b = *region->channels[0].buffer;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(word(b, i, 1), 0u) << i;

  // Fills the channel with a known pattern, so the rows left out by the next write can be
  // recognised by their old values.
  region->writeChannelPixels(wide.get(), kColor, 0, 0, 0, 8, 8);
  // A source too small for the rectangle gives only the rows it holds.
  auto shortSource = patternSource(4, 4, 12, kBlock, 4);
  // The 16 source pixels cover four of the eight rows asked for. Rows 0 to 3 of the right half
  // change and rows 4 to 7 keep the pattern written before.
  region->writeChannelPixels(shortSource.get(), kColor, 0, 4, 0, 4, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int p = x + 8 * y;
      ASSERT_EQ(word(b, p, 1), x >= 4 && y < 4 ? pattern((x - 4) + 4 * y, 1) : pattern(p, 1)) << x << ", " << y;
    }
  // A rectangle set larger than the buffers without sizing them: rows past the buffer are left out.
  setRect(*region, 0, 0, 100000, 100000);
  // Rows are now 100000 pixels apart while the buffer holds 64. Row 0 still lands at indexes 0 to
  // 7, but row 1 would start at 100000, past the end.
  region->writeChannelPixels(wide.get(), kColor, 0, 0, 0, 8, 8);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(word(b, i, 1), pattern(i, 1)) << i;

  // A region still at zero, where component 0 is checked: that is the part a copy of 4-byte pixels
  // would overwrite.
  auto fresh = newRegion();
  fresh->setNumChannels(1);
  fresh->setChannelInfo(0, kColor, 126, "RGB color");
  sizeRegion(*fresh, 0, 0, 8, 8);
  fresh->writeChannelPixels(narrow.get(), kColor, 0, 0, 0, 8, 8);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(word(*fresh->channels[0].buffer, i, 0), 0u) << i;
}

TEST(RegionPixels, LargeCopiesAcrossBlockBoundaries) {
  // The 4K colour channel has blocks of 728 rows; the sources are blocked differently again.
  struct Case {
    const char* what;
    int x, y, w, h;
    int sourceBlock, sourceRow;
  };
  // The region's blocks end after rows 728 and 1456. A source row length of 1 lets a source block
  // end inside a row: 1000000 / 12 gives 83333 pixels, which is 21 rows of 3840 and 2693 pixels
  // more. The copy then has to be split wherever either side changes block.
  const Case cases[] = {
      {"part rows over row 728", 2000, 700, 1000, 100, 1000000, 1000},
      {"whole rows over both boundaries", 0, 600, 3840, 1000, 1000000, 1},
      {"the whole image", 0, 0, 3840, 2160, kBlock, 3840},
      {"over the right edge", 3000, 1400, 1000, 200, 65536, 1},
  };
  auto region = newRegion();
  region->setNumChannels(1);
  region->setChannelInfo(0, kColor, 126, "RGB color");
  sizeRegion(*region, 0, 0, 3840, 2160);
  const ChunkedBuffer& b = *region->channels[0].buffer;
  // Pins the split that the cases are chosen around; with another block size they would no longer
  // cross a boundary where intended.
  ASSERT_EQ(b.pixelsPerBlock, 728 * 3840);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The region is shared by all cases because it is large, so the pixels of the previous case
    // are wiped first.
    region->channels[0].buffer->fill(0);
    auto source = patternSource(c.w, c.h, 12, c.sourceBlock, c.sourceRow);
    region->writeChannelPixels(source.get(), kColor, 0, c.x, c.y, c.w, c.h);
    // Only the right and bottom edges need clipping, as no case starts left of or above the
    // region.
    const int cx1 = std::min(c.x + c.w, 3840), cy1 = std::min(c.y + c.h, 2160);
    for (int yy = 0; yy < 2160; ++yy) {
      const bool rowCovered = yy >= c.y && yy < cy1;
      // Rows touched by the write are checked at every pixel, the others only at every 97th
      // column, which keeps the run time down.
      for (int xx = 0; xx < 3840; xx += (rowCovered ? 1 : 97)) {
        const bool covered = rowCovered && xx >= c.x && xx < cx1;
        const std::int64_t p = xx + static_cast<std::int64_t>(yy) * 3840;
        const std::int64_t s = (xx - c.x) + static_cast<std::int64_t>(yy - c.y) * c.w;
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(word(b, p, k), covered ? pattern(s, k) : 0u) << xx << ", " << yy << " component " << k;
      }
    }
  }
}

TEST(RegionState, RectangleAndReset) {
  auto region = newRegion();
  sizeRegion(*region, 10, 20, 110, 70);
  ImageRect rect;
  // A marker: getRegion fills in the corners and size but must leave this field alone.
  rect.reserved0 = 9;
  region->getRegion(rect);
  EXPECT_EQ(rect.x0, 10);
  EXPECT_EQ(rect.y0, 20);
  EXPECT_EQ(rect.x1, 110);
  EXPECT_EQ(rect.y1, 70);
  EXPECT_EQ(rect.width, 100);
  EXPECT_EQ(rect.height, 50);
  EXPECT_EQ(rect.reserved0, 9);

  char name[QLRegionData::HOST_NAME_SIZE] = {};
  // The array starts zeroed and the size leaves out its last byte, so the name stays terminated. A
  // nonzero answer counts as failure, for which the region is expected to hold an empty host name.
  unsigned size = sizeof name - 1;
  if (QUtils::getComputerName(name, size) != 0) name[0] = 0;
  EXPECT_STREQ(region->hostName, name);

  // Every setting is moved off its default, so the checks after freeChannels show that it was
  // really restored.
  region->compareDepth = 1;
  region->depthThreshold = 3.0f;
  region->spareThreshold = 0.5f;
  region->resolveByDepthPerWeight = 1;
  int cover = 0;
  // Points at a local variable. The region does not own it and may only forget the pointer.
  region->coverage = &cover;
  region->freeChannels();
  region->getRegion(rect);
  EXPECT_EQ(rect.x1, 0);
  EXPECT_EQ(rect.width, 0);
  EXPECT_EQ(region->compareDepth, 0);
  EXPECT_EQ(region->depthThreshold, 10.0f);
  EXPECT_EQ(region->normalThreshold, 0.1f);
  EXPECT_EQ(region->spareThreshold, 0.15f);
  EXPECT_EQ(region->resolveByDepthPerWeight, 0);
  EXPECT_EQ(region->coverage, nullptr);
  EXPECT_EQ(region->templateBytes, 0);
  // The host name is not part of the reset and must survive it.
  EXPECT_STREQ(region->hostName, name);
}

TEST(RegionView, InterfacesAndIdentity) {
  auto region = newRegion();
  region->setNumChannels(1);
  region->setChannelInfo(0, kColor, 126, "RGB color");
  sizeRegion(*region, 0, 0, 32, 16);
  QUtils::PixelBufferInterface3* view = region.get();

  // Two interface ids lead to the same view. The third, 2016060856, is the one the view reports as
  // its own, yet asking for it gives null.
  EXPECT_EQ(region->getInterface(2005120901), view);
  EXPECT_EQ(region->getInterface(2010111001), view);
  EXPECT_EQ(region->getInterface(2016060856), nullptr);
  EXPECT_EQ(region->getInterface(0), nullptr);
  EXPECT_EQ(view->getInterfaceID(), 2016060856);
  EXPECT_STREQ(view->getInterfaceName(), "EXT_PIXEL_BUFFER_INTERFACE3");
  EXPECT_EQ(view->getPlugin(), static_cast<PluginBase*>(region.get()));

  // An added interface is listed but never answered.
  ASSERT_TRUE(region->addInterface(view, 0));
  EXPECT_EQ(region->getInterface(2016060856), nullptr);
  // Taken out again so that the region is not left listing its own view.
  EXPECT_TRUE(region->removeInterface(view));

  // Releasing the view must not destroy the region, since the calls that follow still go through
  // it.
  view->release();
  EXPECT_EQ(view->getWidth(), 32);
  EXPECT_EQ(view->getHeight(), 16);
  EXPECT_EQ(view->getChannelCount(), 1);
  EXPECT_EQ(view->findChannel(126), 0);
  EXPECT_EQ(view->findChannelByName("rgb color"), 0);
  ChannelInfo info{};
  EXPECT_EQ(view->getChannelInfo(0, info), 1);
  EXPECT_STREQ(info.name, "RGB color");
  EXPECT_EQ(view->getChannelInfo(-1, info), 0);
  // The view converts pixels: one RGBFloat pixel fits, a buffer one byte short does not.
  float pixels[4] = {};
  ImageRect rect;
  rect.set(0, 0, 1, 1);
  EXPECT_EQ(view->getChannelPixels(0, -1, rect, 203, 12, pixels, 0, 0, nullptr), 1);
  // The array has 16 bytes, so the refusal comes from the size argument alone.
  EXPECT_EQ(view->getChannelPixels(0, -1, rect, 203, 11, pixels, 0, 0, nullptr), 0);
}

TEST(RegionView, AllocationAndDeletionThroughTheView) {
  QLRegionData* region = new QLRegionData;
  // The object needs 128-byte alignment, more than a plain heap allocation has to provide.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region) % 128, 0u);
  region->setNumChannels(1);
  region->setChannelInfo(0, kFloat, 142, "Noise level");
  sizeRegion(*region, 0, 0, 16, 16);
  // A base class pointer, which need not equal the address of the object. Deleting through it
  // relies on a virtual destructor to find the whole region and release the original allocation.
  QUtils::PixelBufferInterface* view = region;
  delete view;  // frees the whole region once (ASan)

  // Every element must be aligned, not only the first, so the size of the object has to be a
  // multiple of 128 too.
  QLRegionData* slots = new QLRegionData[3];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&slots[i]) % 128, 0u) << i;
  delete[] slots;
}

}  // namespace
