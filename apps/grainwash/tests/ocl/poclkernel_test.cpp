// ctest-labels: opencl
// ctest-timeout: 300
// The kernel program on the system's OpenCL runtime (PoCL in CI): built without options, its
// region kernel against the host kernels, the local-tile variant against the global one, and the
// pointer kernel's tables read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernelrun_support.h"
#include "ocl/clcheck.h"
#include "ocl/ocldenoiseimpl.h"
#include "ocl/openclbinding.h"
#include "qutils/threadmanager.h"
#include "recordingprogress.h"

namespace {

using kerneltest::PassInputs;

class RuntimeKernel : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) return;
    sink = new grainwashtest::RecordingProgress;
    impl = new OCLDenoiseImpl;
    built = !impl->init(1, QUtils::CharString(), 0.45f, sink).isError();
    manager = QUtils::newThreadManager();
    emulated = new OCLDevice;
    emulated->emulationMode = -1;
    emulated->createContext(nullptr, 0.45f, nullptr);
  }
  static void TearDownTestSuite() {
    delete emulated;
    delete impl;
    delete sink;
    QUtils::deleteThreadManager(manager);
    emulated = nullptr, impl = nullptr, sink = nullptr, manager = nullptr;
  }
  void SetUp() override {
    if (!impl) {
      if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";
      FAIL() << "libOpenCL.so.1 did not load";
    }
    ASSERT_TRUE(built) << sink->joined();
    ASSERT_GE(impl->deviceCount, 1);
    device = &impl->devices[0];
    ASSERT_FALSE(device->isEmulated());
  }
  std::unique_ptr<DenoiseImage> run(OCLDevice &on, const PassInputs &in, const std::vector<RegionRect> &regions,
                                    int useLocalMemory = 0, float outputStart = 0.25f) {
    kerneltest::KernelRun how;
    how.useLocalMemory = useLocalMemory;
    auto out = kerneltest::runRegions(on, manager, in, regions, how, outputStart);
    EXPECT_EQ(how.code, 0);
    return out;
  }

  static grainwashtest::RecordingProgress *sink;
  static OCLDenoiseImpl *impl;
  static bool built;
  static QUtils::ThreadManager *manager;
  static OCLDevice *emulated;
  OCLDevice *device = nullptr;
};

grainwashtest::RecordingProgress *RuntimeKernel::sink = nullptr;
OCLDenoiseImpl *RuntimeKernel::impl = nullptr;
bool RuntimeKernel::built = false;
QUtils::ThreadManager *RuntimeKernel::manager = nullptr;
OCLDevice *RuntimeKernel::emulated = nullptr;

TEST_F(RuntimeKernel, RegionKernelAgreesWithTheHostKernel) {
  struct Case {
    const char *name;
    int frames, width, height, stripWidth, stripHeight;
    float radius;
  } cases[] = {
      {"one frame, one region", 1, 40, 20, 0, 20, 3.0f},
      {"one frame, regions with borders", 1, 90, 21, 50, 8, 3.0f},
      {"three frames, regions with borders", 3, 70, 18, 0, 7, 2.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in(c.width, c.height);
    in.addScene(c.frames, 21);
    in.params.radius = c.radius;
    in.remap = 1;
    const auto regions = kerneltest::cutRegions(c.width, c.height, c.stripWidth, c.stripHeight,
                                                int(std::ceil(c.radius)) + 2);
    auto device_ = run(*device, in, regions), host = run(*emulated, in, regions);
    // Device exp, pow and sqrt may differ in the last bits and so flip a threshold now and then.
    int close = 0, total = 0;
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++)
        for (int ch = 0; ch < 3; ch++) {
          const float a = device_->rowPtr(y)[3 * x + ch], b = host->rowPtr(y)[3 * x + ch];
          const float diff = std::fabs(a - b);
          total++;
          if (diff <= 1e-4f * std::fabs(b) || diff <= 1e-6f) {
            close++;
            continue;
          }
          EXPECT_LE(diff, 1e-2f * std::max(std::fabs(b), 1e-4f)) << x << "," << y << " channel " << ch;
        }
    EXPECT_GE(double(close), 0.999 * double(total)) << close << " of " << total;
  }
}

// With blended frames the time fit can turn a last-bit difference of one weight into a jump across
// a pixel's clamp band, so there the device takes the host's exp: without the remap (whose pow is
// the runtime's) the device gives the host kernel's bits, with it every pixel within a few units
// in the last place.
TEST_F(RuntimeKernel, BlendedFramesTakeTheHostsWeights) {
  struct Case {
    const char *name;
    int frames, width, height, stripHeight, singlePass;
    float radius;
  } cases[] = {
      {"two frames, the current one first in time", 2, 48, 30, 30, 0, 4.0f},
      {"three frames in strips", 3, 70, 26, 6, 0, 3.0f},
      {"five frames with the filter elements", 5, 40, 20, 9, 1, 2.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in(c.width, c.height);
    in.addScene(c.frames, 57);
    // Frame 0 at one end of the sequence, as the first frame of a run is.
    for (int k = 0; k < c.frames; k++) in.offsets[size_t(k)] = float(k);
    in.params.radius = c.radius;
    in.params.singlePass = c.singlePass;
    const auto regions =
        kerneltest::cutRegions(c.width, c.height, 0, c.stripHeight, int(std::ceil(c.radius)) + 2);
    for (int remap : {0, 1}) {
      in.remap = remap;
      auto onDevice = run(*device, in, regions), host = run(*emulated, in, regions);
      if (!remap) {
        EXPECT_TRUE(kerneltest::sameBits(*onDevice, *host));
        continue;
      }
      float largest = 0.0f;
      for (int y = 0; y < c.height; y++)
        for (int x = 0; x < c.width; x++)
          for (int ch = 0; ch < 3; ch++) {
            const float a = onDevice->rowPtr(y)[3 * x + ch], b = host->rowPtr(y)[3 * x + ch];
            largest = std::max(largest, std::fabs(a - b) / std::max(std::fabs(b), 1e-4f));
          }
      EXPECT_LE(largest, 1e-6f);
    }
  }
}

// The tiles' work items remap pixel by pixel, the global variant 16 pixels at a time: with the
// remap the colours span 1e-6 to 1e6 along each row.
TEST_F(RuntimeKernel, LocalTilesGiveTheGlobalResultAwayFromTheRegionEdges) {
  for (int remap : {0, 1}) {
    SCOPED_TRACE(remap ? "remapped, colours from 1e-6 to 1e6" : "not remapped");
    // Regions wider than one work group, the last group partly past the region.
    PassInputs in(80, 20);
    in.addScene(2, 31);
    in.params.radius = 2.0f;
    in.remap = remap;
    if (remap)
      for (auto &colour : in.colours)
        for (int y = 0; y < in.height; y++)
          for (int x = 0; x < in.width; x++)
            for (int c = 0; c < 3; c++) colour->rowPtr(y)[3 * x + c] *= std::pow(10.0f, float(x % 13 - 6));
    const int border = 4;
    const auto regions = kerneltest::cutRegions(80, 20, 0, 6, border);
    // An output that starts at 0 keeps every bit of the small results.
    const float start = remap ? 0.0f : 0.25f;
    auto global = run(*device, in, regions, 0, start), tiles = run(*device, in, regions, 1, start);
    int edgeDiffers = 0;
    for (const RegionRect &r : regions)
      for (int y = r.innerY0; y < r.innerY1; y++)
        for (int x = r.innerX0; x < r.innerX1; x++) {
          const int xr = x - r.outerX, yr = y - r.outerY;
          const bool inside = xr >= 2 && yr >= 2 && xr < r.outerWidth - 2 && yr < r.outerHeight - 2;
          const bool same = std::memcmp(global->rowPtr(y) + 3 * x, tiles->rowPtr(y) + 3 * x, 12) == 0;
          if (inside)
            ASSERT_TRUE(same) << x << "," << y;
          else
            edgeDiffers += same ? 0 : 1;
        }
    // Near the edges the tiles' zeros take part in the patch distance.
    EXPECT_GT(edgeDiffers, 0);
  }
}

TEST_F(RuntimeKernel, PointerKernelChangesOnlyEntryKOfEachTable) {
  BufferRecord inputs[KERNEL_TABLE_COUNT], tables[KERNEL_TABLE_COUNT];
  const BufferRecord *inputPointers[KERNEL_TABLE_COUNT], *tablePointers[KERNEL_TABLE_COUNT];
  uint64_t marker[KERNEL_FRAME_SLOTS];
  std::memset(marker, 0xab, sizeof marker);
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) {
    // The last input is the first one again: the same buffer, the same address.
    if (i < KERNEL_TABLE_COUNT - 1) ASSERT_EQ(device->uploadBuffer("input", inputs[i], 0, 48, nullptr), 0);
    inputPointers[i] = i < KERNEL_TABLE_COUNT - 1 ? &inputs[i] : &inputs[0];
    tablePointers[i] = &tables[i];
  }
  for (int k : {0, 13, 20}) {
    for (int i = 0; i < KERNEL_TABLE_COUNT; i++)
      ASSERT_EQ(device->uploadBuffer("table", tables[i], 0, KERNEL_TABLE_BYTES, marker), 0);
    std::unique_ptr<KernelLaunchInterface> launch = newPointerKernelLaunch(*device);
    ASSERT_EQ(setPointerKernelArguments(*launch, inputPointers, tablePointers, k), 0);
    const size_t one = 1;
    ASSERT_EQ(launch->launch(1, &one, &one, &device->queue, nullptr), 0);
    uint64_t read[KERNEL_TABLE_COUNT][KERNEL_FRAME_SLOTS];
    for (int i = 0; i < KERNEL_TABLE_COUNT; i++)
      ASSERT_EQ(device->readBuffer(tables[i], 1, 0, KERNEL_TABLE_BYTES, read[i]), 0);
    for (int i = 0; i < KERNEL_TABLE_COUNT; i++)
      for (int slot = 0; slot < KERNEL_FRAME_SLOTS; slot++) {
        if (slot != k) {
          EXPECT_EQ(read[i][slot], marker[0]) << "table " << i << " slot " << slot;
          continue;
        }
        EXPECT_NE(read[i][slot], marker[0]) << "table " << i;
        EXPECT_NE(read[i][slot], 0u) << "table " << i;
        for (int j = 0; j < i; j++)
          EXPECT_EQ(read[i][slot] == read[j][slot], inputPointers[i] == inputPointers[j]) << i << " " << j;
      }
  }
  for (BufferRecord &record : inputs) releaseBufferRecord(record);
  for (BufferRecord &record : tables) releaseBufferRecord(record);
}

} // namespace
