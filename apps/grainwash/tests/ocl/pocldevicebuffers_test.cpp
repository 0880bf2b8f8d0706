// ctest-labels: opencl
// ctest-timeout: 240
// Memory planning and the region transfers on the system's OpenCL runtime (PoCL in CI), with the
// buffer calls counted on their way to the runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "denoise/denoiseimage.h"
#include "denoise/denoiseparams.h"
#include "ocl/memoryplan.h"
#include "ocl/ocldenoiseimpl.h"
#include "ocl/openclbinding.h"
#include "recordingprogress.h"

namespace {

using grainwashtest::RecordingProgress;

// Checks on a live device how a frame is cut into strips, how region pixels travel to and from
// buffers, and when those buffers are reused or freed. The fixture keeps a copy of the loaded
// entry table in runtime and puts two counting wrappers into openCL, which forward to that copy.
// The tests then compare created and released with exact totals. The table and counters are
// global, so SetUp zeroes the counts and TearDown puts the table back.
OpenCLEntryPoints runtime;
int created = 0, released = 0;

cl_mem countCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void *host, cl_int *code) {
  created++;
  return runtime.clCreateBuffer(context, flags, size, host, code);
}
cl_int countRelease(cl_mem memory) {
  released++;
  return runtime.clReleaseMemObject(memory);
}

class RuntimeBuffers : public ::testing::Test {
protected:
  void SetUp() override {
    if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) {
      if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";
      FAIL() << "libOpenCL.so.1 did not load";
    }
    // The copy has to be taken after loading and before the two replacements, or the wrappers
    // would call themselves.
    runtime = openCL;
    openCL.clCreateBuffer = countCreateBuffer;
    openCL.clReleaseMemObject = countRelease;
    created = released = 0;
    ASSERT_FALSE(impl.init(1, QUtils::CharString(), 0.45f, &sink).isError()) << sink.joined();
    device = &impl.devices[0];
  }
  void TearDown() override {
    // This also runs after a skipped SetUp, when runtime may still be all null and copying it
    // would wipe the table.
    if (runtime.clCreateBuffer) openCL = runtime;
  }

  // Declared before impl, which is given its address, so it is destroyed after impl.
  RecordingProgress sink;
  OCLDenoiseImpl impl;
  OCLDevice *device = nullptr;
};

TEST_F(RuntimeBuffers, PlanUsesGlobalMemoryOnTheRuntimesDevice) {
  DenoiseImage result;
  ASSERT_TRUE(result.allocate(1920, 1080, 2));
  device->setResultImage(&result);
  const DeviceFigures figures = device->queryFigures();
  ASSERT_GT(figures.globalMemSize, 0u);
  ASSERT_GT(figures.maxAllocSize, 0u);
  DenoiseParams params;
  params.progress = &sink;
  QUtils::Table<RegionRect> list;
  sink.lines.clear();
  ASSERT_EQ(device->planMemory(params, 7, list, 0.0f), 1) << sink.joined();
  EXPECT_EQ(list.count, 30);
  if (figures.localMemType != 1) {
    EXPECT_EQ(device->useSharedMemory, 0);
    EXPECT_EQ(device->localBytes, 1);
    EXPECT_TRUE(sink.has("Grainwash: Could not find dedicated shared memory.")) << sink.joined();
    EXPECT_TRUE(sink.has("Grainwash: Using global memory.")) << sink.joined();
  }
  EXPECT_TRUE(sink.has("Grainwash: Image split in 30 strips with size [1920x36]")) << sink.joined();
  // The device belongs to the fixture and outlives the local result image.
  device->setResultImage(nullptr);
}

TEST_F(RuntimeBuffers, RegionsRoundTripThroughReusedDeviceBuffers) {
  DenoiseImage colour, noise, result;
  ASSERT_TRUE(colour.allocate(64, 48, 2) && noise.allocate(64, 48, 1) && result.allocate(64, 48, 2));
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 64; x++) {
      // Each value is distinct and exact in a float, such as 507.5 for x 7, y 5, channel 2, so
      // plain equality works below.
      for (int c = 0; c < 3; c++) colour.rowPtr(y)[3 * x + c] = float(y * 100 + x) + 0.25f * c;
      noise.rowPtr(y)[x] = float(x);
    }
  for (int k = 0; k < 3; k++) {
    RegionRect r;
    r.innerX0 = 0, r.innerX1 = 64, r.innerY0 = k * 16, r.innerY1 = k * 16 + 16;
    r.outerX = 0, r.outerWidth = 64;
    // With a border of 4 clipped to the image, the outer heights are 20, 24 and 20 rows.
    r.outerY = std::max(0, r.innerY0 - 4);
    r.outerHeight = std::min(48, r.innerY1 + 4) - r.outerY;
    ASSERT_NE(device->uploadRegion(r, &colour), nullptr);
    ASSERT_NE(device->uploadRegion(r, &noise), nullptr);
    // Read the colour buffer back into the result: its inner rows equal the colour's.
    BufferRecord *record = device->bufferCache->find(BufferKey(r, &colour));
    ASSERT_NE(record, nullptr);
    BufferKey resultKey(r, &result);
    // Files the colour's record under the result's key too, so readRegion copies the colour's
    // buffer into result.
    device->bufferCache->insert(resultKey, record);
    ASSERT_EQ(device->readRegion(r, &result), record);
    // The noise buffer holds each value three times.
    float px[3];
    // Row 5, column 7 at 12 bytes a pixel is byte 3924, where the noise is 7.
    ASSERT_EQ(device->readBuffer(*device->bufferCache->find(BufferKey(r, &noise)), 1, (5 * 64 + 7) * 12, 12, px),
              0);
    EXPECT_EQ(px[0], 7.0f);
    EXPECT_EQ(px[2], 7.0f);
    // Without this the third region would find no free buffers and created would pass 4.
    device->bufferCache->recycleAll();
  }
  // The first region, clipped at the top, is smaller than the second: new buffers for the second,
  // and the third reuses them.
  EXPECT_EQ(created, 4);
  EXPECT_EQ(released, 0);
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 64; x++) ASSERT_EQ(result.rowPtr(y)[3 * x + 2], colour.rowPtr(y)[3 * x + 2]) << x << "," << y;
  device->releaseCacheBuffers();
  EXPECT_EQ(released, 4);
}

TEST_F(RuntimeBuffers, EmptyAndZeroUploads) {
  BufferRecord record;
  ASSERT_EQ(device->uploadBuffer("empty", record, BufferRecord::READ_WRITE, 0, nullptr), 0);
  EXPECT_NE(record.memory, nullptr);
  const uint32_t zero = 0;
  ASSERT_EQ(device->uploadBuffer("zero", record, BufferRecord::READ_WRITE, 4, &zero), 0);
  // Starts nonzero so that a read which writes nothing is noticed.
  uint32_t back = 7;
  EXPECT_EQ(device->readBuffer(record, 1, 0, 4, &back), 0);
  EXPECT_EQ(back, 0u);
  EXPECT_EQ(releaseBufferRecord(record), 0);
  // The second upload into the same record makes a new buffer, and both are released by the end.
  EXPECT_EQ(created, 2);
  EXPECT_EQ(released, 2);
}

} // namespace
