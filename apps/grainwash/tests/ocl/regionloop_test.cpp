// ctest-labels: threads
// The region loop of an OpenCL pass on emulated devices: against the CPU filter, shared by two
// devices, aborted, with missing inputs, with a device that throws; the choice among the devices'
// plans, the largest noise level and the result image.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "denoise/denoisefilter.h"
#include "recordingprogress.h"
#include "regionpass_support.h"
#include "qutils/threadmanager.h"

namespace {

using kerneltest::PassInputs;

// Every test gets its own thread manager, made before the body and deleted after it, so no worker
// threads carry over from one test to the next.
class RegionLoop : public ::testing::Test {
protected:
  void SetUp() override { manager = QUtils::newThreadManager(); }
  void TearDown() override { QUtils::deleteThreadManager(manager); }
  QUtils::ThreadManager *manager = nullptr;
};

// The scene is returned by value, so a test can change it, for example clear the guides or set
// strips to 0, before the pass and the CPU filter both read it.
PassInputs scene(int frames, int width, int height) {
  PassInputs in(width, height);
  in.addScene(frames, 7u);
  in.params.radius = 3.0f;
  in.params.strength = 1.0f;
  in.remap = 1;
  return in;
}

// Runs the pass and the CPU filter on the same altered scene and compares the images bit by bit,
// so even a difference in the last bit of a float fails.
TEST_F(RegionLoop, OneDeviceEqualsTheCpuFilter) {
  struct Case {
    const char *name;
    int frames;
    bool guides;
    int singlePass;
  };
  const Case cases[] = {{"one frame, every element", 1, true, 1},
                        {"three frames", 3, true, 1},
                        {"one frame, no guide, filters off", 1, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in = scene(c.frames, 40, 30);
    // With no guides PassFrames leaves hasGuides false, and runPass then hands denoise a null
    // guide array instead of an array of null pointers.
    if (!c.guides) in.guides.clear();
    in.params.singlePass = c.singlePass;
    OCLDenoiseImpl impl;
    kerneltest::addEmulatedDevices(impl, 1);
    // The start value -1 is neither success nor an expected error, so a 0 afterwards must have
    // come from the pass.
    int code = -1;
    auto out = kerneltest::runPass(impl, manager, in, code);
    EXPECT_EQ(code, 0);
    // The strips of the default plan: one region per row group.
    EXPECT_EQ(impl.devices[0].regionList.count, 30);
    auto cpu = kerneltest::runFilter(in);
    EXPECT_TRUE(kerneltest::sameBits(*out, *cpu));
  }
}

// Which device takes which region may differ from run to run, so the test checks only that each
// region is picked once and that the image matches the one from a single device.
TEST_F(RegionLoop, TwoDevicesShareTheRegionsAndGiveTheSameImage) {
  PassInputs in = scene(1, 24, 30);
  OCLDenoiseImpl one;
  kerneltest::addEmulatedDevices(one, 1);
  int code = -1;
  auto single = kerneltest::runPass(one, manager, in, code);
  ASSERT_EQ(code, 0);

  OCLDenoiseImpl two;
  kerneltest::addEmulatedDevices(two, 2);
  grainwashtest::RecordingProgress sink;
  auto shared = kerneltest::runPass(two, manager, in, code, &sink);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(kerneltest::sameBits(*single, *shared));
  for (int i = 0; i < 30; i++) {
    // The text after the number keeps the search exact: without it, "region 1" would also match
    // the lines of regions 10 to 19.
    const std::string picked = "Grainwash: region " + std::to_string(i) + " picked for device ";
    EXPECT_EQ(sink.count(picked), 1) << i;
  }
  // With one pick for each of the 30 indices, this total leaves no room for a pick with an index
  // outside 0 to 29.
  EXPECT_EQ(sink.count("picked for device"), 30);
}

TEST_F(RegionLoop, AFailingRegionStopsEveryDevice) {
  // The colour covers rows 0 to 9 only: the region of row 10 lacks its input.
  PassInputs in = scene(1, 16, 30);
  // The pass is set up by hand because runPass builds its frames internally and offers no chance
  // to swap in the short colour image.
  kerneltest::PassFrames pass(in);
  DenoiseImage shortColour;
  shortColour.allocate(16, 10, 2);
  // passImages holds plain pointers, so shortColour has to stay alive until denoise returns.
  pass.passImages[0] = &shortColour;
  DenoiseCallContext context;
  context.params = in.params;
  grainwashtest::RecordingProgress sink;
  context.params.progress = &sink;
  OCLDenoiseImpl impl;
  kerneltest::addEmulatedDevices(impl, 2);
  // The result takes its size from the full colour image, so all 30 rows have an output and only
  // the input is short.
  impl.prepareResult(*in.colours[0]);
  int64_t elapsed = 0;
  const int code = impl.denoise(manager, 1, pass.frames, pass.passImages, context, 1, &elapsed, nullptr, 1, nullptr);
  EXPECT_EQ(code, -50);
  EXPECT_TRUE(sink.has("Aborting OpenCL denoising, input RGB not found"));
  EXPECT_TRUE(sink.has("Grainwash: Hardware acclerated denoising failed with error -50"));
  // Rows 0 to 9, then at most one failing region per device.
  EXPECT_LE(sink.count("picked for device"), 12);
}

// Throws from the first abort query, as a device whose region loop fails with an exception.
class ThrowingSink : public grainwashtest::RecordingProgress {
public:
  int getAbort() override {
    // fetch_add returns the old count atomically, so exactly one query throws even when two
    // devices ask at the same moment; later queries answer 0, no abort.
    if (queries.fetch_add(1) == 0) throw std::runtime_error("device lost");
    return 0;
  }
  std::atomic<int> queries{0};
};

// The exception must not leave denoise: it has to come back as code 1, also when a second device
// goes on without throwing.
TEST_F(RegionLoop, ADeviceThrowingFailsThePassWithOne) {
  PassInputs in = scene(1, 16, 30);
  for (int devices : {1, 2}) {
    SCOPED_TRACE(devices);
    OCLDenoiseImpl impl;
    kerneltest::addEmulatedDevices(impl, devices);
    // A new sink for each device count restarts the query counter, so the second round throws as
    // well.
    ThrowingSink sink;
    int code = -1;
    kerneltest::runPass(impl, manager, in, code, &sink);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(sink.has("Grainwash: Hardware acclerated denoising failed with error 1"));
    impl.releaseBuffers();
  }
}

// Two of the three devices find no region left and have to return instead of waiting, while the
// single region still gives the complete image.
TEST_F(RegionLoop, MoreDevicesThanRegionsReturn) {
  PassInputs in = scene(1, 16, 4);
  in.params.strips = 0;  // one region
  OCLDenoiseImpl impl;
  kerneltest::addEmulatedDevices(impl, 3);
  grainwashtest::RecordingProgress sink;
  int code = -1;
  auto out = kerneltest::runPass(impl, manager, in, code, &sink);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sink.count("picked for device"), 1);
  EXPECT_TRUE(kerneltest::sameBits(*out, *kerneltest::runFilter(in)));
}

// An abort is not an error: the code is 0, and the result keeps the zeros that prepareResult left
// in it.
TEST_F(RegionLoop, AbortBeforeTheFirstLaunchDenoisesNothing) {
  PassInputs in = scene(1, 16, 30);
  OCLDenoiseImpl impl;
  kerneltest::addEmulatedDevices(impl, 1);
  grainwashtest::RecordingProgress sink;
  // Set before the pass starts, so even the first abort query sees it.
  sink.abortAnswer = 1;
  int code = -1;
  auto out = kerneltest::runPass(impl, manager, in, code, &sink);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sink.count("Grainwash: Denoising aborted"), 1);
  EXPECT_TRUE(kerneltest::sameBits(*out, *in.image([](int, int, int) { return 0.0f; })));
}

// Calls denoiseRegions on the device directly and supplies one more input at each step, so each
// call fails at a later point than the one before or for a different missing image.
TEST_F(RegionLoop, MissingColourOrOutputFailsWithMinus50) {
  PassInputs in = scene(1, 16, 30);
  kerneltest::PassFrames pass(in);
  DenoiseCallContext context;
  context.params = in.params;
  grainwashtest::RecordingProgress sink;
  OCLDenoiseImpl impl;
  kerneltest::addEmulatedDevices(impl, 1);
  impl.prepareResult(*in.colours[0]);
  OCLDevice &device = impl.devices[0];
  QUtils::Table<RegionRect> regions;
  ASSERT_TRUE(device.planMemory(context.params, 10, regions, 0.0f));

  OCLPassInputs inputs;
  inputs.manager = manager;
  inputs.frameCount = 1;
  inputs.frames = pass.frames;
  inputs.context = &context;
  inputs.sink = &sink;
  EXPECT_EQ(device.denoiseRegions(inputs, nullptr, regions), -50);  // no pass-image array

  // The array now exists but its entries are null, which has to fail like the missing array.
  DenoiseImage *none[kMaxDenoiseFrames] = {};
  inputs.passImages = none;
  EXPECT_EQ(device.denoiseRegions(inputs, nullptr, regions), -50);
  EXPECT_TRUE(sink.has("Aborting OpenCL denoising, input RGB not found"));

  // A result image too small for the regions: no output buffer.
  inputs.passImages = pass.passImages;
  DenoiseImage small;
  small.allocate(2, 2, 2);
  device.setResultImage(&small);
  EXPECT_EQ(device.denoiseRegions(inputs, nullptr, regions), -50);
  EXPECT_TRUE(sink.has("Aborting OpenCL denoising, output RGB not found"));
  // small is declared after impl and is destroyed first, so the device gets its former image back
  // before its pointer would dangle.
  device.setResultImage(impl.resultImage);
}

TEST_F(RegionLoop, PreviewHoldsTheResultAfterEachRegion) {
  PassInputs in = scene(1, 16, 30);
  OCLDenoiseImpl impl;
  kerneltest::addEmulatedDevices(impl, 1);
  std::vector<std::atomic<uint32_t>> words(16 * 30);
  // A pixel the pass never writes keeps this pattern and shows up as a mismatch below.
  for (auto &w : words) w.store(0xdeadbeefu);
  PreviewTarget preview;
  preview.buffer = words.data();
  preview.width = 16, preview.height = 30;
  int code = -1;
  auto out = kerneltest::runPass(impl, manager, in, code, nullptr, &preview);
  ASSERT_EQ(code, 0);
  std::vector<std::atomic<uint32_t>> expected(16 * 30);
  PreviewTarget reference;
  reference.buffer = expected.data();
  reference.width = 16, reference.height = 30;
  // The reference preview is converted from the fetched image, three floats per pixel, so each
  // word must match the final result and not an intermediate value.
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 16; x++) writePreviewPixel(&reference, x, y, out->rowPtr(y) + 3 * x);
  for (int i = 0; i < 16 * 30; i++) EXPECT_EQ(words[size_t(i)].load(), expected[size_t(i)].load()) << i;
}

TEST_F(RegionLoop, LargestNoiseLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<float> pixels;
    float largest;
  };
  // In the first case the rows have maxima 0.08 and 0.07, so returning just the last row's maximum
  // would fail. In the second, both rows begin with NaN, which must not become the starting
  // maximum. The third shows that the result never falls below 0.
  const Case cases[] = {{"largest row value", {0.01f, 0.08f, 0.03f, 0.05f, 0.02f, 0.07f}, 0.08f},
                        {"NaN never wins", {nan, 0.02f, nan, nan, 0.01f, nan}, 0.02f},
                        {"negatives give 0", {-1.0f, -0.5f, -2.0f, -3.0f, -0.1f, -4.0f}, 0.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DenoiseImage image;
    image.allocate(3, 2, 1);
    // The values fill the 3 x 2 image row by row: i = 4 goes to row 1, column 1.
    for (int i = 0; i < 6; i++) image.rowPtr(i / 3)[i % 3] = c.pixels[size_t(i)];
    EXPECT_EQ(OCLDenoiseImpl::findMaxNoise(&image, manager), c.largest);
  }
}

// takeLargestPlan gets its plans through a callback, so the choice is tested with made-up lists
// and needs neither devices nor the fixture.
TEST(PlanChoice, TheListWithTheMostRegionsServesEveryDevice) {
  struct Case {
    const char *name;
    std::vector<int> regions;  // per device; -1: the device cannot plan
    bool planned;
    int owner;  // device whose list is taken
    int count;
    int asked;  // devices asked to plan
  };
  // A later list wins only with strictly more regions. For {30, -1, 40} the second device fails,
  // so two devices are asked and the 40 regions of the third are never considered.
  const Case cases[] = {{"30 and 31", {30, 31}, true, 1, 31, 2},
                        {"31 and 30", {31, 30}, true, 0, 31, 2},
                        {"a tie keeps the earlier device's", {31, 31, 31}, true, 0, 31, 3},
                        {"one device", {30}, true, 0, 30, 1},
                        {"a failed plan ends the choice", {30, -1, 40}, false, -1, 0, 2},
                        {"the first device failing", {-1, 31}, false, -1, 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const auto plan = [&](int d, QUtils::Table<RegionRect> &list) {
      asked++;
      if (c.regions[size_t(d)] < 0) return false;
      list.setCount(c.regions[size_t(d)]);
      // Each region carries the index of the device that planned it, which later tells whose list
      // was taken.
      for (int i = 0; i < list.count; i++) list[i].outerX = d;
      return true;
    };
    QUtils::Table<RegionRect> taken;
    EXPECT_EQ(takeLargestPlan(int(c.regions.size()), plan, taken), c.planned);
    EXPECT_EQ(asked, c.asked);
    // After a failed choice the content of taken is left unchecked.
    if (!c.planned) continue;
    ASSERT_EQ(taken.count, c.count);
    for (int i = 0; i < taken.count; i++) EXPECT_EQ(taken[i].outerX, c.owner);
  }
}

TEST_F(RegionLoop, PrepareResultReplacesOnASizeChangeAndClearsOtherwise) {
  OCLDenoiseImpl impl;
  kerneltest::addEmulatedDevices(impl, 2);
  DenoiseImage a, b;
  a.allocate(8, 4, 2);
  b.allocate(9, 4, 2);
  impl.prepareResult(a);
  DenoiseImage *first = impl.resultImage;
  ASSERT_TRUE(first);
  const float one[3] = {1.0f, 1.0f, 1.0f};
  first->setPixel(3, 2, one);
  impl.prepareResult(a);
  EXPECT_EQ(impl.resultImage, first);
  // Pixel 3 of a three-float row starts at float 3 * 3 = 9, so this is the first component of the
  // pixel set above, cleared although the image object stayed the same.
  EXPECT_EQ(first->rowPtr(2)[9], 0.0f);
  impl.prepareResult(b);
  // The width is compared rather than the pointer, because a new image may be allocated at the old
  // address.
  EXPECT_EQ(impl.resultImage->width, 9);
  // The devices keep their own pointers to the result, so a replacement has to reach both of them.
  for (int d = 0; d < 2; d++) EXPECT_EQ(impl.devices[d].resultImage, impl.resultImage);

  DenoiseImage background;
  background.allocate(9, 4, 2);
  background.setPixel(1, 1, one);
  impl.addToResult(background);
  DenoiseImage fetched;
  impl.fetchResult(fetched, 0);
  // The result held 0 at this pixel, so adding the background's 1 gives exactly 1; float 3 is the
  // first component of pixel 1.
  EXPECT_EQ(fetched.rowPtr(1)[3], 1.0f);
}

} // namespace
