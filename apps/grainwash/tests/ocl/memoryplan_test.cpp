// Memory planning without a device: the border, the shared-memory choice, the memory limit and
// the strips of a frame, from device figures the tests give.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "denoise/denoiseparams.h"
#include "ocl/memoryplan.h"
#include "recordingprogress.h"

namespace {

using grainwashtest::RecordingProgress;

constexpr uint64_t GiB = 1ull << 30;

DeviceFigures bigDevice() {
  DeviceFigures f;
  f.maxAllocSize = 16 * GiB;
  f.globalMemSize = 64 * GiB;
  f.localMemSize = 32768;
  f.localMemType = 1;
  f.computeUnits = 8;
  return f;
}

// The regions cover the area once, top to bottom, each outer rectangle the inner one grown by the
// border and clipped to the frame.
void expectCovers(const QUtils::Table<RegionRect> &list, int x0, int y0, int w, int h, int border, int W, int H) {
  ASSERT_GT(list.count, 0);
  int top = y0;
  for (int k = 0; k < list.count; k++) {
    const RegionRect &r = list[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(r.innerY0, top);
    EXPECT_GT(r.innerY1, r.innerY0);
    EXPECT_EQ(r.innerX0, x0);
    EXPECT_EQ(r.innerX1, x0 + w);
    EXPECT_EQ(r.outerX, std::max(0, x0 - border));
    EXPECT_EQ(r.outerY, std::max(0, r.innerY0 - border));
    EXPECT_EQ(r.outerX + r.outerWidth, std::min(W, r.innerX1 + border));
    EXPECT_EQ(r.outerY + r.outerHeight, std::min(H, r.innerY1 + border));
    top = r.innerY1;
  }
  EXPECT_EQ(top, y0 + h);
}

TEST(FilterBorder, CoversTheFiltersRadius) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    float radius, noise;
    int autoRadius;
    float strength, threshold;
    int border;
  } cases[] = {
      {10, 0.08f, 0, 1, 0.001f, 12},  // fixed radius: noise does not count
      {10, 0.08f, 1, 1, 0.001f, 22},  // sqrt(4 x 100) + 2
      {10, 0.04f, 1, 2, 0.001f, 22},  // strength scales the noise as in the filter
      {10, 0.0f, 1, 1, 0.08f, 22},    // a threshold above the noise counts
      {10, 0.5f, 1, 1, 0.001f, 25},   // noise clamped to 0.1: ceil(22.36) + 2
      {10, 0.001f, 1, 1, 0.001f, 7},  // at least a radius of 5
      {2.5f, 0, 0, 1, 0, 5},
      // No window for a radius of 0 or less or NaN, none beyond the frame (here 100 pixels).
      {0, 0, 0, 1, 0.001f, 2},
      {-3, 0, 0, 1, 0.001f, 2},
      {nan, 0, 0, 1, 0.001f, 2},
      {nan, 0.08f, 1, 1, 0.001f, 7},  // the radius of 5 at least
      {99.5f, 0, 0, 1, 0.001f, 102},
      {1e30f, 0, 0, 1, 0.001f, 102},
      {inf, 0, 0, 1, 0.001f, 102},
      {inf, 0.08f, 1, 1, 0.001f, 102},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.radius << " " << c.noise << " " << c.strength << " " << c.threshold);
    EXPECT_EQ(filterBorder(c.radius, c.noise, c.autoRadius, c.strength, c.threshold, 100), c.border);
  }
}

TEST(LocalMemory, SharedOnlyWithEnoughDedicatedLocalMemory) {
  struct Case {
    uint64_t size;
    uint32_t type;
    bool emulated;
    int shared, bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {8160, 1, false, 1, 4080, {"Grainwash: Using shared memory."}},
      {4096, 1, false, 0, 1, {"Grainwash: Shared memory: 4KB is insufficient.", "Grainwash: Using global memory."}},
      {524288, 2, false, 0, 1,
       {"Grainwash: Could not find dedicated shared memory.", "Grainwash: Using global memory."}},
      {8159, 2, false, 0, 1,
       {"Grainwash: Shared memory: 7KB is insufficient.", "Grainwash: Could not find dedicated shared memory.",
        "Grainwash: Using global memory."}},
      {65536, 1, true, 0, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    DeviceFigures f;
    f.localMemSize = c.size;
    f.localMemType = c.type;
    f.emulated = c.emulated;
    RecordingProgress sink;
    const LocalMemoryChoice choice = chooseLocalMemory(f, &sink);
    EXPECT_EQ(choice.useSharedMemory, c.shared);
    EXPECT_EQ(choice.localBytes, c.bytes);
    std::vector<std::string> texts;
    for (const auto &line : sink.lines) texts.push_back(line.text);
    EXPECT_EQ(texts, c.lines);
  }
}

TEST(PlanRegions, StripsOfTheFrame) {
  struct Case {
    int W, H, strips;
    int expectStrips, height, regions;
  } cases[] = {
      {1920, 1080, -1, 30, 36, 30},   {1921, 1081, -1, 31, 36, 31},    {7680, 4320, -1, 120, 36, 120},
      {15360, 8640, -1, 152, 57, 152}, {3841, 2160, -1, 30, 72, 30},   {1920, 1080, 0, 1, 1080, 1},
      {1920, 1080, 1081, 1, 1080, 1}, {1920, 1080, -5, 1, 1080, 1},    {1920, 1080, 100000, 1, 1080, 1},
      {640, 20, -1, 1, 20, 1},        {640, 100, 7, 8, 14, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " strips " << c.strips);
    DenoiseParams params;
    RecordingProgress sink;
    params.progress = &sink;
    params.strips = c.strips;
    QUtils::Table<RegionRect> list;
    ASSERT_EQ(planRegions(bigDevice(), params, 7, 0.0f, c.W, c.H, list), 1) << sink.joined();
    EXPECT_EQ(list.count, c.regions);
    EXPECT_EQ(list[0].innerY1 - list[0].innerY0, c.height);
    EXPECT_EQ(sink.count("Grainwash: Image split in " + std::to_string(c.expectStrips) + " strips with size [" +
                         std::to_string(c.W) + "x" + std::to_string(c.height) + "]"),
              1)
        << sink.joined();
    expectCovers(list, 0, 0, c.W, c.H, 12, c.W, c.H);
  }
  // The last region of 1081 rows is one row high.
  DenoiseParams params;
  QUtils::Table<RegionRect> list;
  planRegions(bigDevice(), params, 7, 0.0f, 1921, 1081, list);
  EXPECT_EQ(list[30].innerY1 - list[30].innerY0, 1);
}

TEST(PlanRegions, SubRegionIsClippedToTheFrame) {
  DenoiseParams params;
  params.subRegion = 1;
  params.x0 = -5;
  params.width = 3000;
  params.y0 = 100;
  params.height = 200;
  QUtils::Table<RegionRect> list;
  ASSERT_EQ(planRegions(bigDevice(), params, 7, 0.0f, 1920, 1080, list), 1);
  expectCovers(list, 0, 100, 1920, 200, 12, 1920, 1080);
  EXPECT_EQ(list[0].outerY, 88);

  // An origin past the frame starts at 0; the height is clipped at the frame's bottom.
  params.x0 = 1920;
  params.y0 = 1000;
  params.width = 100;
  params.height = 500;
  ASSERT_EQ(planRegions(bigDevice(), params, 7, 0.0f, 1920, 1080, list), 1);
  expectCovers(list, 0, 1000, 100, 80, 12, 1920, 1080);
}

TEST(PlanRegions, MemoryLimitAndPixelBytes) {
  struct Case {
    float limit;
    int elements;
    const char *global, *limitLine, *pixel;
  } cases[] = {
      {0.0001f, 7, "Grainwash: Device has 8.00 gb global mem", nullptr, "Grainwash: One pixel needs 84 bytes"},
      {2.0f, 10, "Grainwash: Device has 2.00 gb global mem", "Grainwash: Setting memory limit to: 2.00000 GB",
       "Grainwash: One pixel needs 120 bytes"},
      {16.0f, 7, "Grainwash: Device has 8.00 gb global mem", "Grainwash: Setting memory limit to: 16.00000 GB",
       "Grainwash: One pixel needs 84 bytes"},
      // Limits beyond what 64 bits count, and none at all.
      {1e30f, 7, "Grainwash: Device has 8.00 gb global mem",
       "Grainwash: Setting memory limit to: 1000000015047466219876688855040.00000 GB",
       "Grainwash: One pixel needs 84 bytes"},
      {std::numeric_limits<float>::infinity(), 7, "Grainwash: Device has 8.00 gb global mem",
       "Grainwash: Setting memory limit to: inf GB", "Grainwash: One pixel needs 84 bytes"},
      {-1.0f, 7, "Grainwash: Device has 8.00 gb global mem", nullptr, "Grainwash: One pixel needs 84 bytes"},
      {std::numeric_limits<float>::quiet_NaN(), 7, "Grainwash: Device has 8.00 gb global mem", nullptr,
       "Grainwash: One pixel needs 84 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    DeviceFigures f = bigDevice();
    f.globalMemSize = 8 * GiB;
    DenoiseParams params;
    RecordingProgress sink;
    params.progress = &sink;
    params.memLimit = c.limit;
    QUtils::Table<RegionRect> list;
    ASSERT_EQ(planRegions(f, params, c.elements, 0.0f, 1920, 1080, list), 1);
    EXPECT_TRUE(sink.has(c.global)) << sink.joined();
    EXPECT_TRUE(sink.has(c.pixel)) << sink.joined();
    EXPECT_EQ(sink.has("Setting memory limit"), c.limitLine != nullptr);
    if (c.limitLine) EXPECT_TRUE(sink.has(c.limitLine));
  }
}

TEST(PlanRegions, UsableMemoryFactor) {
  // Strips of 1920 x (36 + 24) pixels x 84 bytes need 9,797,760 bytes: 12 MiB of global memory fit
  // only at factor 1.0, which a limit above the device's memory gives.
  DeviceFigures f = bigDevice();
  f.globalMemSize = 12 * 1048576;
  DenoiseParams params;
  QUtils::Table<RegionRect> list;
  params.memLimit = 0;
  RecordingProgress sink;
  params.progress = &sink;
  // Factor 0.75: the strip does not fit, the whole frame does not either.
  EXPECT_EQ(planRegions(f, params, 7, 0.0f, 1920, 1080, list), 0);
  params.memLimit = 1.0f;
  EXPECT_EQ(planRegions(f, params, 7, 0.0f, 1920, 1080, list), 1);
  EXPECT_EQ(list.count, 30);
}

TEST(PlanRegions, FallbackStripsAndFailure) {
  // Strips of one row need (100 + 24) x 25 x 12 bytes, more than the largest allocation; the
  // fallback's strips of 29 - 24 = 5 rows are tested as the whole 100 x 10 area, which fits.
  DeviceFigures f;
  f.maxAllocSize = 20000;
  f.globalMemSize = 324800;  // usable 243,600 = 29 rows of 100 x 84 bytes
  DenoiseParams params;
  params.strips = 10;
  RecordingProgress sink;
  params.progress = &sink;
  QUtils::Table<RegionRect> list;
  ASSERT_EQ(planRegions(f, params, 7, 0.0f, 100, 10, list), 1) << sink.joined();
  EXPECT_TRUE(sink.has("Grainwash: Image split in 2 strips with size [100x5]")) << sink.joined();
  expectCovers(list, 0, 0, 100, 10, 12, 100, 10);

  // No room for one row plus the borders: the warning, 0, and the list as it was.
  f.globalMemSize = 200000;
  EXPECT_EQ(planRegions(f, params, 7, 0.0f, 100, 10, list), 0);
  EXPECT_EQ(list.count, 2);

  params = DenoiseParams();
  params.progress = &sink;
  params.memLimit = 0.001f;
  sink.lines.clear();
  EXPECT_EQ(planRegions(bigDevice(), params, 7, 0.0f, 1920, 1080, list), 0);
  EXPECT_EQ(sink.count("Grainwash: Cannot fit any region in memory!"), 1);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(list[1].innerY1, 10);

  // A failed memory query leaves 0 bytes: nothing fits.
  EXPECT_EQ(planRegions(DeviceFigures(), DenoiseParams(), 7, 0.0f, 64, 64, list), 0);
}

TEST(PlanRegions, MessagesInOrder) {
  DeviceFigures f = bigDevice();
  f.globalMemSize = 8 * GiB;
  DenoiseParams params;
  RecordingProgress sink;
  params.progress = &sink;
  params.memLimit = 4;
  QUtils::Table<RegionRect> list;
  ASSERT_EQ(planRegions(f, params, 7, 0.0f, 1920, 1080, list), 1);
  const std::vector<std::string> expected = {
      "Grainwash: Setting memory limit to: 4.00000 GB",
      "Grainwash: Image size: 1920x1080",
      "Grainwash: Single RE mem usage: 0.02317 GB",
      "Grainwash: Device has 4.00 gb global mem",
      "Grainwash: Device has 32.00 kb local mem",
      "Grainwash: Device has 8 MCU",
      "Grainwash: One pixel needs 84 bytes",
      "Grainwash: 390 pixels fit in local mem",
      "Grainwash: Filter area width is 19.75 pixels",
      "Grainwash: Trying to split image in 30 strips",
      "Grainwash: Each image region needs: 0.0091 GB",
      "Grainwash: Image split in 30 strips with size [1920x36]",
  };
  std::vector<std::string> texts;
  for (const auto &line : sink.lines) texts.push_back(line.text);
  EXPECT_EQ(texts, expected);
}

} // namespace
