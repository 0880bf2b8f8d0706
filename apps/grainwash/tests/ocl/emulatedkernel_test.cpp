// The host form of "denoiseRegion" against the CPU filter: the same bits wherever the inputs
// avoid the kernel's listed differences, and each difference shown on its own.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "denoise/denoiseimage.h"
#include "kernelrun_support.h"
#include "ocl/ocldevice.h"
#include "qutils/threadmanager.h"

namespace {

using kerneltest::PassInputs;

class EmulatedKernel : public ::testing::Test {
protected:
  void SetUp() override {
    device.emulationMode = -1;
    device.createContext(nullptr, 0.45f, nullptr);
    manager = QUtils::newThreadManager();
  }
  void TearDown() override {
    device.release();
    QUtils::deleteThreadManager(manager);
  }
  // The whole image as one region.
  std::unique_ptr<DenoiseImage> emulate(const PassInputs &in, float outputStart = 0.0f) {
    return strips(in, in.height, 0, outputStart);
  }
  std::unique_ptr<DenoiseImage> strips(const PassInputs &in, int stripHeight, int border, float outputStart = 0.0f) {
    kerneltest::KernelRun run;
    auto out = kerneltest::runRegions(device, manager, in, kerneltest::cutRegions(in.width, in.height, 0, stripHeight, border),
                                      run, outputStart);
    EXPECT_EQ(run.code, 0);
    return out;
  }

  OCLDevice device;
  QUtils::ThreadManager *manager = nullptr;
};

bool samePixel(const DenoiseImage &a, const DenoiseImage &b, int x, int y) {
  return std::memcmp(a.rowPtr(y) + 3 * x, b.rowPtr(y) + 3 * x, 12) == 0;
}

// Pixels whose bits differ.
int differingPixels(const DenoiseImage &a, const DenoiseImage &b) {
  int count = 0;
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) count += samePixel(a, b, x, y) ? 0 : 1;
  return count;
}

void dropElement(PassInputs &in, int kind) {
  for (auto &image : in.table(kind)) image.reset();
}

TEST_F(EmulatedKernel, SameBitsAsTheCpuFilterWhereTheInputsAvoidTheDifferences) {
  struct Case {
    const char *name;
    int frames, width, height;
    float radius;
    int singlePass, remap;
    std::vector<int> dropped;  // elements left out
    int stripHeight;  // 0: the whole image as one region, else strips with a border of ceil(r) + 2
  } cases[] = {
      {"one frame, every element", 1, 23, 17, 3.0f, 1, 1, {}, 0},
      {"three frames, every element", 3, 19, 13, 2.5f, 1, 1, {}, 0},
      {"three frames in strips", 3, 19, 13, 2.5f, 1, 0, {}, 4},
      {"colour only", 1, 21, 9, 4.0f, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
      {"two frames, no guide, no filters", 2, 17, 11, 3.0f, 0, 1, {1}, 0},
      {"21 frames", 21, 9, 7, 1.5f, 1, 1, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in(c.width, c.height);
    in.addScene(c.frames, 3);
    in.params.radius = c.radius;
    in.params.singlePass = c.singlePass;
    in.remap = c.remap;
    for (int kind : c.dropped) dropElement(in, kind);
    auto cpu = kerneltest::runFilter(in, 0.5f);
    auto emulated = c.stripHeight ? strips(in, c.stripHeight, int(std::ceil(c.radius)) + 2, 0.5f) : emulate(in, 0.5f);
    EXPECT_EQ(differingPixels(*cpu, *emulated), 0);
    // Not trivially so: the filter changed the image.
    EXPECT_NE(cpu->rowPtr(3)[3 * 4], 0.5f + in.colours[0]->rowPtr(3)[3 * 4]);
  }
}

// Radii of 0 and less, NaN, below the finest scale and beyond the image: the window and the fit's
// scale as the CPU filter's, so the same bits, alone and blended.
TEST_F(EmulatedKernel, EdgeRadiiGiveTheCpuFiltersBits) {
  const float radii[] = {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e-45f, 1e-20f, 1e30f,
                         std::numeric_limits<float>::infinity()};
  for (int frames : {1, 3})
    for (float radius : radii) {
      SCOPED_TRACE(testing::Message() << frames << " frames, radius " << radius);
      PassInputs in(13, 9);
      in.addScene(frames, 5);
      in.params.radius = radius;
      in.remap = 1;
      auto cpu = kerneltest::runFilter(in);
      EXPECT_EQ(differingPixels(*cpu, *emulate(in)), 0);
      for (int y = 0; y < in.height; y++)
        for (int i = 0; i < 3 * in.width; i++) ASSERT_TRUE(std::isfinite(cpu->rowPtr(y)[i])) << i / 3 << "," << y;
    }
}

TEST_F(EmulatedKernel, MarkedPixelsTakeNoPartAndTheRestKeepsTheCpuFiltersBits) {
  // Marked pixels in both frames, one at the border: the kernel gives the CPU filter's bits; a
  // marked pixel gets nothing added; a pixel whose window and patches reach no mark keeps the bits
  // of the run without marks (on the CPU the plain loops, with marks the job's own row body).
  for (int singlePass : {0, 1}) {
    SCOPED_TRACE(singlePass ? "single pass" : "per element");
    PassInputs in(30, 14);
    in.addScene(2, 13);
    in.params.radius = 3.0f;
    in.params.singlePass = singlePass;
    in.remap = 1;
    auto unmarked = kerneltest::runFilter(in, 0.5f);
    const int marks[][3] = {{0, 4, 3}, {0, 0, 13}, {1, 6, 5}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto &m : marks) {
      float *p = in.colours[size_t(m[0])]->rowPtr(m[2]) + 3 * m[1];
      p[0] = p[1] = p[2] = nan;
      in.colours[size_t(m[0])]->markedPixels = true;
    }
    ASSERT_NE(kerneltest::inputFlagsOf(in) & INPUT_MARKS, 0);
    auto cpu = kerneltest::runFilter(in, 0.5f), emulated = emulate(in, 0.5f);
    EXPECT_EQ(differingPixels(*cpu, *emulated), 0);
    for (int y = 0; y < in.height; y++)
      for (int x = 0; x < in.width; x++) {
        const float *out = cpu->rowPtr(y) + 3 * x;
        ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2])) << x << "," << y;
        bool reaches = false;
        for (const auto &m : marks) reaches = reaches || (std::abs(m[1] - x) <= 5 && std::abs(m[2] - y) <= 5);
        if (!reaches) EXPECT_TRUE(samePixel(*cpu, *unmarked, x, y)) << x << "," << y;
      }
    EXPECT_EQ(cpu->rowPtr(3)[3 * 4], 0.5f);
    EXPECT_EQ(cpu->rowPtr(13)[0], 0.5f);
  }
}

TEST_F(EmulatedKernel, WithoutNormalsTheColourBufferInTheirTableIsNeverRead) {
  // Bit 5 clear: the normals table holds frame 0's colour buffer, which differs from (0, 0, 1);
  // reading it anywhere (spread, patch term, geometry) would change the result.
  PassInputs in(20, 12);
  in.addScene(2, 8);
  dropElement(in, TABLE_NORMALS);
  ASSERT_EQ(kerneltest::inputFlagsOf(in) & INPUT_NORMALS, 0);
  EXPECT_EQ(differingPixels(*kerneltest::runFilter(in), *emulate(in)), 0);
}

// Each listed difference: a change of the inputs that the CPU filter and the kernel answer apart.
TEST_F(EmulatedKernel, DefocusNaNCountsAsZeroButInfinityGivesWeightZero) {
  PassInputs in(16, 12);
  in.addScene(1, 4);
  in.defocus[0]->rowPtr(5)[6] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(differingPixels(*kerneltest::runFilter(in), *emulate(in)), 0);

  in.defocus[0]->rowPtr(5)[6] = std::numeric_limits<float>::infinity();
  auto cpu = kerneltest::runFilter(in), emulated = emulate(in);
  EXPECT_FALSE(samePixel(*cpu, *emulated, 6, 5));
  EXPECT_EQ(differingPixels(*cpu, *emulated), 1);
  // Weight 0 is what a defocus far past the threshold gives too.
  in.defocus[0]->rowPtr(5)[6] = 1e30f;
  EXPECT_TRUE(samePixel(*emulate(in), *emulated, 6, 5));
}

TEST_F(EmulatedKernel, NaNCentrePositionBecomes1e18) {
  PassInputs in(16, 12);
  in.addScene(1, 5);
  float *p = in.positions[0]->rowPtr(4) + 3 * 7;
  p[1] = std::numeric_limits<float>::quiet_NaN();
  auto cpu = kerneltest::runFilter(in), emulated = emulate(in);
  EXPECT_FALSE(samePixel(*cpu, *emulated, 7, 4));
  p[0] = p[1] = p[2] = 1e18f;
  EXPECT_TRUE(samePixel(*emulate(in), *emulated, 7, 4));
}

TEST_F(EmulatedKernel, FilterColourRootsSkipThePositiveSumTest) {
  PassInputs in(16, 12);
  in.addScene(1, 6);
  float *f = in.diffuse[0]->rowPtr(6) + 3 * 8;
  f[0] = f[1] = f[2] = 0.0f;
  EXPECT_EQ(differingPixels(*kerneltest::runFilter(in), *emulate(in)), 0);
  // A negative sum: the CPU keeps the values, the kernel takes their roots.
  f[0] = -0.04f, f[1] = 0.01f, f[2] = 0.01f;
  auto cpu = kerneltest::runFilter(in), emulated = emulate(in);
  EXPECT_FALSE(samePixel(*cpu, *emulated, 8, 6));
}

TEST_F(EmulatedKernel, RemapTakesTheTransformConstant) {
  PassInputs in(12, 9);
  in.addScene(1, 7);
  in.remap = 1;
  auto cpu = kerneltest::runFilter(in);
  in.transformConstant = 0.3f;
  auto emulated = emulate(in);
  EXPECT_EQ(differingPixels(*cpu, *emulated), 12 * 9);
  // Undoing the compression with a = 0.3 by hand from the unmapped result.
  in.remap = 0;
  auto plain = emulate(in);
  const float x = plain->rowPtr(4)[3 * 5] / in.guides[0]->rowPtr(4)[3 * 5];
  const float y = ((x - 1.0f) + std::sqrt((x - 1.0f) * (x - 1.0f) + 1.2f * x)) / 0.6f;
  EXPECT_NEAR(emulated->rowPtr(4)[3 * 5], std::pow(y, 1.6f) * in.guides[0]->rowPtr(4)[3 * 5], 1e-5f);
}

TEST_F(EmulatedKernel, ClampOrderIsTheCpuFiltersForANegativeMean) {
  // A constant -0.2: mean and sample minimum -0.2, sample maximum 0 (it starts there). Both apply
  // the upper bound of the band last (1.04 mean), which the sample minimum lifts back to -0.2;
  // with the lower one last the kernel would give 0.96 mean.
  PassInputs in(12, 9);
  in.addScene(1, 9);
  for (int y = 0; y < 9; y++)
    for (int x = 0; x < 12; x++)
      for (int c = 0; c < 3; c++) in.colours[0]->rowPtr(y)[3 * x + c] = -0.2f;
  auto cpu = kerneltest::runFilter(in), emulated = emulate(in);
  for (int y = 0; y < 9; y++)
    for (int x = 0; x < 12; x++) {
      const float g = in.guides[0]->rowPtr(y)[3 * x];
      ASSERT_EQ(cpu->rowPtr(y)[3 * x], -0.2f * g) << x << "," << y;
      ASSERT_EQ(emulated->rowPtr(y)[3 * x], -0.2f * g) << x << "," << y;
    }
}

TEST_F(EmulatedKernel, AutoRadiusRoundsItsProductInAnotherOrder) {
  // A noise level at which (n / 0.02) r r and r r (n / 0.02) round to radii apart.
  const float radius = 3.0f;
  float level = 0.0f;
  for (float n = 0.06f; n < 0.1f && level == 0.0f; n = std::nextafter(n, 1.0f)) {
    const float cpuR = std::sqrt(std::max(25.0f, (n / 0.02f) * radius * radius));
    const float kernelR = std::sqrt(std::max(25.0f, radius * radius * (n / 0.02f)));
    if (cpuR != kernelR) level = n;
  }
  ASSERT_GT(level, 0.0f);
  PassInputs in(14, 10);
  in.addScene(1, 10);
  in.params.radius = radius;
  in.params.autoRadius = 1;
  in.params.threshold = 0.001f;
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 14; x++) in.noise[0]->rowPtr(y)[x] = level;
  auto cpu = kerneltest::runFilter(in), emulated = emulate(in);
  EXPECT_GT(differingPixels(*cpu, *emulated), 0);
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 14; x++) EXPECT_NEAR(emulated->rowPtr(y)[3 * x], cpu->rowPtr(y)[3 * x], 1e-4f);
}

TEST_F(EmulatedKernel, NormalPatchTermWheneverTheFlagIsSet) {
  // Slot 1 without normals on the CPU; the kernel, flag set, compares slot 0's normals with slot
  // 1's buffer, here upright normals, which the CPU's geometry uses too.
  PassInputs in(14, 10);
  in.addScene(2, 12);
  in.normals[1] = in.image([](int, int, int c) { return c == 2 ? 1.0f : 0.0f; });
  auto emulated = emulate(in);
  in.normals[1].reset();
  auto cpu = kerneltest::runFilter(in);
  EXPECT_GT(differingPixels(*cpu, *emulated), 0);
}

TEST_F(EmulatedKernel, BatchedRowsGiveThePlainBodysBits) {
  // Values where the kernel and the CPU filter differ, so that the batched rows are held to the
  // work items' own steps: NaN and infinite defocus, a NaN position, a negative filter sum.
  auto oddValues = [](PassInputs &in) {
    in.defocus[0]->rowPtr(3)[9] = std::numeric_limits<float>::quiet_NaN();
    in.defocus[0]->rowPtr(6)[20] = std::numeric_limits<float>::infinity();
    in.positions[0]->rowPtr(9)[3 * 30 + 1] = std::numeric_limits<float>::quiet_NaN();
    float *f = in.diffuse[0]->rowPtr(12) + 3 * 14;
    f[0] = -0.04f, f[1] = 0.01f, f[2] = 0.01f;
  };
  struct Case {
    const char *name;
    int frames;
    float radius;
    int autoRadius, stripHeight;
    std::vector<int> dropped;
  } cases[] = {
      {"one frame, one region", 1, 4.0f, 0, 0, {}},
      {"three frames in strips", 3, 3.0f, 0, 5, {}},
      {"auto radius", 1, 3.0f, 1, 0, {}},
      {"two frames, no normals, no guide", 2, 2.5f, 0, 6, {TABLE_NORMALS, TABLE_GUIDES}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in(41, 17);
    in.addScene(c.frames, 21);
    oddValues(in);
    in.params.radius = c.radius;
    in.params.autoRadius = c.autoRadius;
    in.params.singlePass = 1;
    in.remap = 1;
    for (int kind : c.dropped) dropElement(in, kind);
    const int stripHeight = c.stripHeight ? c.stripHeight : in.height;
    const auto regions = kerneltest::cutRegions(in.width, in.height, 0, stripHeight, int(std::ceil(c.radius)) + 4);
    kerneltest::KernelRun batched, plain;
    plain.batchedRows = false;
    auto fast = kerneltest::runRegions(device, manager, in, regions, batched, 0.5f);
    auto slow = kerneltest::runRegions(device, manager, in, regions, plain, 0.5f);
    EXPECT_EQ(batched.code | plain.code, 0);
    EXPECT_EQ(differingPixels(*fast, *slow), 0);
  }
}

} // namespace
