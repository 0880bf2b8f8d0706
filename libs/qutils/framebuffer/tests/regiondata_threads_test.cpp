// ctest-labels: threads
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/criticalsection.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/parallelfor.h"
#include "qutils/threadmanager.h"

namespace {

using QUtils::ChunkedBuffer;
using QUtils::QLRegionData;

constexpr int kWidth = 512, kHeight = 256, kChannels = 8, kStrips = 16;
// With 256 rows in 16 strips, each strip holds 16 rows. kHeight must stay a multiple of kStrips,
// or the rows left over would belong to no strip and the check after a round would read unwritten
// pixels.
constexpr int kStripRows = kHeight / kStrips;
constexpr int kBlock = 32 * 1024 * 1024;

// Packs the position into one word, so a misplaced write shows up as a wrong number: channel from
// bit 28, pixel from bit 2, k in the low two bits. Channel 1, pixel 3, k 2 gives 0x1000000E. The
// largest pixel index, 131071, ends well below bit 28, and k must stay below 4.
std::uint32_t value(int channel, int pixel, int k) {
  return static_cast<std::uint32_t>(channel) << 28 | static_cast<std::uint32_t>(pixel) << 2 | k;
}

// The render image reader's pattern: strips of every channel arrive in any order on any
// thread, each channel's strips under that channel's lock, buffers made on demand.
class StripWriter : public QUtils::MultiThreadedFor {
 public:
  // Prepares all strips before any thread starts, channel by channel, so the jobs only read them
  // and every round can reuse them.
  explicit StripWriter(QLRegionData* region) : region_(region) {
    for (int c = 0; c < kChannels; ++c) {
      const int bpp = QUtils::bytesPerChannelType(typeOf(c));
      for (int s = 0; s < kStrips; ++s) {
        auto strip = std::make_unique<ChunkedBuffer>(bpp, kBlock);
        EXPECT_TRUE(strip->allocate(kWidth * kStripRows, bpp, kBlock, kWidth));
        for (int i = 0; i < kWidth * kStripRows; ++i)
          for (int k = 0; k < bpp / 4; ++k) {
            // The pixel index counts through the whole region, not the strip: strip s starts at s
            // * 8192, which is what the test later looks up.
            const std::uint32_t v = value(c, s * kWidth * kStripRows + i, k);
            std::memcpy(strip->element(i) + 4 * k, &v, 4);
          }
        strips_.push_back(std::move(strip));
      }
    }
  }

  // Cycles through types 1 to 6, so channels 6 and 7 repeat types 1 and 2.
  static int typeOf(int channel) { return 1 + channel % 6; }

  int processIndex(int index, std::atomic<int>*, int, int) override {
    // The channel changes fastest: index 9 is channel 1, strip 1. Neighbouring jobs thus write to
    // different channels and can overlap in time.
    const int channel = index % kChannels, strip = index / kChannels;
    // Held until the return, so two strips of one channel never write together, not even when the
    // first of them has to create the buffer.
    QUtils::CriticalSectionLock hold(&locks_[channel]);
    region_->writeChannelPixels(strips_[static_cast<std::size_t>(channel * kStrips + strip)].get(),
                                typeOf(channel), channel, 0, strip * kStripRows, kWidth, kStripRows);
    return 0;
  }

 private:
  QLRegionData* region_;
  std::vector<std::unique_ptr<ChunkedBuffer>> strips_;
  QUtils::CriticalSection locks_[kChannels];
};

TEST(RegionThreads, ChannelsFilledFromSeveralThreads) {
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  std::unique_ptr<QLRegionData> region(new QLRegionData);
  StripWriter writer(region.get());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Dropping the channels makes each round set up its buffers from the threads again.
    region->freeChannels();
    QUtils::ImageRect rect;
    rect.set(0, 0, kWidth, kHeight);
    region->setRegion(rect);
    region->setNumChannels(kChannels);
    for (int c = 0; c < kChannels; ++c) region->setChannelInfo(c, StripWriter::typeOf(c), 100 + c, "channel");
    ASSERT_EQ(writer.run(manager, kChannels * kStrips, 8, nullptr, 0), 0);

    EXPECT_EQ(region->pixelCapacity, kWidth * kHeight);
    for (int c = 0; c < kChannels; ++c) {
      const ChunkedBuffer* b = region->channels[c].buffer;
      ASSERT_NE(b, nullptr) << c;
      const int words = QUtils::bytesPerChannelType(StripWriter::typeOf(c)) / 4;
      // The step 37 shares no factor with the width 512, so the samples fall in every column, and
      // in each strip of 8192 pixels.
      for (int p = 0; p < kWidth * kHeight; p += 37)
        for (int k = 0; k < words; ++k) {
          std::uint32_t v;
          std::memcpy(&v, b->element(p) + 4 * k, 4);
          ASSERT_EQ(v, value(c, p, k)) << "channel " << c << " pixel " << p;
        }
    }
  }
  region.reset();
  QUtils::deleteThreadManager(manager);
}

}  // namespace
