// The CPU filter on small images whose result is known, and its invariants.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "denoise/denoisefilter.h"
#include "denoise/filterrowlanes.h"
#include "denoise/nonfinite.h"
#include "denoisetestsupport.h"
#include "qutils/threadmanager.h"

using denoisetest::makeImage;
using Fill = std::function<float(int, int, int)>;

namespace {

// One pass of the filter over frame slots built from fill functions.
struct FilterRun {
  int w, h;
  std::vector<std::unique_ptr<DenoiseImage>> colours, guides, normals, positions, noise, defocus, diffuse;
  std::vector<float> offsets;
  DenoiseParams params;
  int remap = 0;
  float outputStart = 0.0f;
  bool vectorPatches = true;
  int laneCount = 0;
  int rowsPerIndex = 1;

  FilterRun(int width, int height) : w(width), h(height) { params.threshold = 0.1f; }

  void addFrame(const Fill& colour, float offset = 0.0f) {
    colours.push_back(makeImage(w, h, colour));
    offsets.push_back(offset);
  }
  static void put(std::vector<std::unique_ptr<DenoiseImage>>& list, std::unique_ptr<DenoiseImage> image) {
    list.push_back(std::move(image));
  }
  // A one-float image.
  std::unique_ptr<DenoiseImage> scalar(const Fill& f) const {
    auto image = std::make_unique<DenoiseImage>();
    image->allocate(w, h, 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) image->rowPtr(y)[x] = f(x, y, 0);
    return image;
  }

  std::unique_ptr<DenoiseImage> run(int threads = 0) {
    auto output = makeImage(w, h, [&](int, int, int) { return outputStart; });
    DenoiseFrame frames[kMaxDenoiseFrames];
    DenoiseImage* colourSlots[kMaxDenoiseFrames] = {};
    DenoiseImage* guideSlots[kMaxDenoiseFrames] = {};
    DenoiseMultithreaded job;
    job.frameCount = int(colours.size());
    for (int k = 0; k < job.frameCount; ++k) {
      frames[k].offset = offsets[size_t(k)];
      colourSlots[k] = colours[size_t(k)].get();
      if (colourSlots[k]->markedPixels) job.leaveOutMarked = true;
      auto slot = [k](std::vector<std::unique_ptr<DenoiseImage>>& list) {
        return size_t(k) < list.size() ? list[size_t(k)].get() : nullptr;
      };
      guideSlots[k] = slot(guides);
      job.normals[k] = slot(normals);
      job.positions[k] = slot(positions);
      job.noiseLevels[k] = slot(noise);
      job.defocusAmounts[k] = slot(defocus);
      job.diffuseFilters[k] = slot(diffuse);
    }
    job.colourImages = colourSlots;
    job.guideImages = guideSlots;
    job.outputImage = output.get();
    job.frames = frames;
    job.remap = remap;
    job.params = &params;
    job.vectorPatches = vectorPatches;
    job.laneCount = laneCount;
    job.rowsPerIndex = rowsPerIndex;
    QUtils::ThreadManager* manager = QUtils::newThreadManager();
    job.run(manager, job.indexCount(params.subRegion ? params.height : h), threads, nullptr, 0);
    QUtils::deleteThreadManager(manager);
    return output;
  }
};

float px(const DenoiseImage& image, int x, int y, int c = 0) { return image.rowPtr(y)[3 * x + c]; }

bool sameBits(const DenoiseImage& a, const DenoiseImage& b) {
  for (int y = 0; y < a.height; ++y)
    if (std::memcmp(a.rowPtr(y), b.rowPtr(y), size_t(a.width) * 12) != 0) return false;
  return true;
}

float noiseAt(int x, int y, int c, unsigned seed) {
  uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c) * 83492791u ^ seed * 2654435761u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return float(v & 0xffff) / 65536.0f;
}

// A noisy render-like image with normals, positions and noise levels.
void addNoisyScene(FilterRun& run, unsigned seed, float offset = 0.0f) {
  run.addFrame([=](int x, int y, int c) { return 0.2f + 0.02f * float(x % 7) + 0.05f * noiseAt(x, y, c, seed); },
               offset);
  run.normals.push_back(makeImage(run.w, run.h, [](int x, int, int c) {
    return x < 9 ? (c == 2 ? 1.0f : 0.0f) : (c == 0 ? 1.0f : 0.0f);
  }));
  run.positions.push_back(
      makeImage(run.w, run.h, [=](int x, int y, int c) { return c == 0 ? float(x) : (c == 1 ? float(y) : noiseAt(x, y, 9, seed)); }));
  run.noise.push_back(run.scalar([=](int x, int y, int) { return 0.01f + 0.02f * noiseAt(x, y, 5, seed); }));
}

}  // namespace

TEST(DenoiseFilter, ConstantImageComesBackUnchanged) {
  FilterRun run(12, 9);
  const float value = 0.3f;
  run.addFrame([&](int, int, int) { return toFilterValue(value); });
  run.remap = 1;
  auto out = run.run();
  for (int y = 0; y < run.h; ++y)
    for (int x = 0; x < run.w; ++x) ASSERT_NEAR(px(*out, x, y, 1), value, 2e-6f) << x << "," << y;
}

TEST(DenoiseFilter, GradientLinearInFilterSpaceIsReproducedInTheInterior) {
  FilterRun run(24, 16);
  run.params.radius = 3.0f;
  auto value = [](int x, int y, int c) { return 0.2f + 0.004f * float(x) + 0.002f * float(y) + 0.01f * float(c); };
  run.addFrame(value);
  auto out = run.run();
  for (int y = 3; y < run.h - 3; ++y)
    for (int x = 3; x < run.w - 3; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(px(*out, x, y, c), value(x, y, c), 2e-5f) << x << "," << y;
}

TEST(DenoiseFilter, GuideBelowLimitAddsNothing) {
  FilterRun run(6, 5);
  run.addFrame([](int x, int, int) { return 0.1f * float(x); });
  run.guides.push_back(makeImage(6, 5, [](int x, int y, int) { return x == 2 && y == 2 ? 3e-7f : 1.0f; }));
  run.outputStart = 5.0f;
  auto out = run.run();
  for (int c = 0; c < 3; ++c) EXPECT_EQ(px(*out, 2, 2, c), 5.0f);
  EXPECT_NE(px(*out, 3, 2), 5.0f);
}

TEST(DenoiseFilter, FireflyRejectionAndClampedMeanOfOneRow) {
  // 2 x 1: no patch tap lies inside the image, so both samples have D = 0; one row gives det3 = 0.
  struct Case {
    float centre;
    float expected;
  } cases[] = {{0.5f, 0.5f}, {0.7f, (0.7f + 2.0f) / 2.0f}};
  for (const Case& c : cases) {
    FilterRun run(2, 1);
    run.addFrame([&](int x, int, int) { return x == 0 ? c.centre : 2.0f; });
    auto out = run.run();
    EXPECT_NEAR(px(*out, 0, 0), c.expected, 1e-6f) << c.centre;
  }
}

TEST(DenoiseFilter, EqualOffsetsUseTheSpatialFitDistinctOnesTheFitInTime) {
  auto make = [](float o1, float o2) {
    FilterRun run(9, 9);
    run.params.radius = 2.0f;
    run.addFrame([](int, int, int) { return 0.300f; }, 0.0f);
    run.addFrame([](int, int, int) { return 0.301f; }, o1);
    run.addFrame([](int, int, int) { return 0.302f; }, o2);
    return run.run();
  };
  auto equal = make(0.0f, 0.0f);
  auto timed = make(1.0f, 2.0f);
  EXPECT_NEAR(px(*equal, 4, 4), 0.301f, 2e-5f);  // the weighted mean of the three frames
  EXPECT_NEAR(px(*timed, 4, 4), 0.300f, 2e-5f);  // the linear fit in time, at slot 0's time
}

TEST(DenoiseFilter, AutoRadiusFollowsTheNoise) {
  auto make = [](float radius, int autoRadius, float noise) {
    FilterRun run(40, 12);
    addNoisyScene(run, 3);
    run.noise[0] = run.scalar([=](int, int, int) { return noise; });
    run.params.threshold = 0.001f;
    run.params.radius = radius;
    run.params.autoRadius = autoRadius;
    return run.run();
  };
  // Low noise: never below 5.
  EXPECT_TRUE(sameBits(*make(3.0f, 1, 0.001f), *make(5.0f, 0, 0.001f)));
  // The capped noise 0.1 with radius 10: sqrt(500).
  const float grown = std::sqrt(std::max(25.0f, (0.1f / 0.02f) * 10.0f * 10.0f));
  EXPECT_NEAR(grown, std::sqrt(500.0f), 1e-4f);
  auto autoOut = make(10.0f, 1, 0.5f);
  EXPECT_TRUE(sameBits(*autoOut, *make(grown, 0, 0.5f)));
  EXPECT_FALSE(sameBits(*autoOut, *make(10.0f, 0, 0.5f)));
}

TEST(DenoiseFilter, InfiniteOrNaNDefocusCountsAsZero) {
  auto make = [](float defocus) {
    FilterRun run(16, 10);
    addNoisyScene(run, 7);
    run.defocus.push_back(run.scalar([=](int, int, int) { return defocus; }));
    return run.run();
  };
  auto sharp = make(0.0f);
  EXPECT_TRUE(sameBits(*sharp, *make(std::numeric_limits<float>::infinity())));
  EXPECT_TRUE(sameBits(*sharp, *make(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_FALSE(sameBits(*sharp, *make(5.0f)));
}

TEST(DenoiseFilter, NegativeSamplesStayAtOrBelowZero) {
  FilterRun run(5, 5);
  run.addFrame([](int, int, int c) { return c == 1 ? 0.2f : -0.5f; });
  auto out = run.run();
  // Mean band to 1.04 x mean, then lifted to the sample minimum; the sample maximum starts at 0.
  EXPECT_FLOAT_EQ(px(*out, 2, 2, 0), -0.5f);
  EXPECT_NEAR(px(*out, 2, 2, 1), 0.2f, 1e-6f);
  run.remap = 1;
  auto remapped = run.run();
  EXPECT_EQ(px(*remapped, 2, 2, 0), 0.0f);
}

TEST(DenoiseFilter, NaNInputsDoNotCrash) {
  FilterRun run(8, 6);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  run.addFrame([=](int x, int y, int) { return x == 3 && y == 2 ? nan : 0.4f; });
  run.guides.push_back(makeImage(8, 6, [=](int x, int, int) { return x == 5 ? nan : 1.0f; }));
  run.noise.push_back(run.scalar([=](int x, int, int) { return x == 1 ? nan : 0.01f; }));
  run.params.radius = 1.0f;
  run.remap = 1;
  auto out = run.run();
  // Pixels whose window and patches miss the NaNs are denoised as usual.
  EXPECT_NEAR(px(*out, 7, 5), fromFilterValue(0.4f), 1e-5f);
  run.params.autoRadius = 1;
  run.run();
}

// A radius of 0 or less (or NaN) leaves a window of the centre alone, whose value comes back as it
// was; one below the finest scale of the fit (2^-20) fits as that scale does, where 1 / r would
// overflow the sums; one beyond the image takes the whole image. None gives NaN or black.
TEST(DenoiseFilter, EdgeRadiiGiveTheCentreTheFinestFitOrTheWholeImage) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto make = [](float radius) {
    FilterRun run(14, 10);
    addNoisyScene(run, 5);
    run.params.radius = radius;
    return run;
  };
  auto finite = [](const DenoiseImage& image) {
    for (int y = 0; y < image.height; ++y)
      for (int i = 0; i < 3 * image.width; ++i)
        if (!std::isfinite(image.rowPtr(y)[i]) || image.rowPtr(y)[i] <= 0.0f) return false;
    return true;
  };
  for (float radius : {0.0f, -0.0f, -1.0f, -1e-45f, nan}) {
    SCOPED_TRACE(radius);
    FilterRun run = make(radius);
    EXPECT_TRUE(sameBits(*run.run(), *run.colours[0]));
  }
  const auto finest = make(1.0f / 1048576.0f).run();
  EXPECT_TRUE(finite(*finest));
  for (float radius : {1e-45f, 1e-30f, 1e-7f}) {
    SCOPED_TRACE(radius);
    EXPECT_TRUE(sameBits(*make(radius).run(), *finest));
  }
  const auto whole = make(inf).run();
  EXPECT_TRUE(finite(*whole));
  EXPECT_TRUE(sameBits(*make(1e30f).run(), *whole));
}

// A noise estimate of 0 or less (a threshold of 0, a negative or a denormal one, over noise levels
// of 0) counts as the smallest normal float: the samples' distances are never divided by 0.
TEST(DenoiseFilter, NoiseEstimateNeverFallsToZero) {
  auto make = [](float threshold, float strength) {
    FilterRun run(12, 8);
    addNoisyScene(run, 9);
    run.noise[0] = run.scalar([](int x, int, int) { return x < 6 ? 0.0f : 0.02f; });
    run.params.threshold = threshold;
    run.params.strength = strength;
    run.remap = 1;
    return run.run();
  };
  const auto least = make(1.17549435e-38f, 1.0f);
  for (int y = 0; y < least->height; ++y)
    for (int i = 0; i < 3 * least->width; ++i) ASSERT_GT(least->rowPtr(y)[i], 0.0f) << i / 3 << "," << y;
  for (float threshold : {0.0f, -1.0f, 1e-45f}) {
    SCOPED_TRACE(threshold);
    EXPECT_TRUE(sameBits(*make(threshold, 1.0f), *least));
  }
  // A negative strength with a negative threshold gives negative estimates everywhere.
  const auto negative = make(-1.0f, -1.0f);
  for (int y = 0; y < negative->height; ++y)
    for (int i = 0; i < 3 * negative->width; ++i) ASSERT_GT(negative->rowPtr(y)[i], 0.0f) << i / 3 << "," << y;
}

TEST(DenoiseFilter, OneAndManyThreadsGiveIdenticalBits) {
  FilterRun run(30, 20);
  addNoisyScene(run, 11, 0.0f);
  addNoisyScene(run, 12, 1.0f);
  run.params.radius = 4.0f;
  EXPECT_TRUE(sameBits(*run.run(1), *run.run(4)));
}

namespace {

// The run's output by the vector loop, at every lane count the processor has, one row or a band
// of rows at a time, against the plain loop's.
void expectLaneLoopsGiveThePlainLoopsBits(FilterRun& run) {
  run.vectorPatches = false;
  const auto plain = run.run(2);
  run.vectorPatches = true;
  for (int lanes : {4, 8, 16}) {
    if (!laneWidthAvailable(lanes)) continue;
    for (int band : {1, 3, kLaneBandRows}) {
      SCOPED_TRACE(testing::Message() << "lanes " << lanes << " band " << band);
      run.laneCount = lanes;
      run.rowsPerIndex = band;
      EXPECT_TRUE(sameBits(*plain, *run.run(2)));
    }
  }
}

}  // namespace

// The vector loop, at every lane count the processor has, one row or a band of rows at a time,
// must give the bits of the plain loop: at the image borders, with and without normals, with
// filter and pass guides (some below the limit), filter colours zero in some rows, fireflies and
// NaNs, one to three frames, fixed and automatic radius (one the same everywhere, one that
// differs between neighbouring centres), a sub-rectangle.
TEST(DenoiseFilter, LaneLoopsGiveThePlainLoopsBits) {
  struct Case {
    int w, h, frames;
    float radius;
    int autoRadius;
    bool normals, guides, oddValues, subRegion;
    // FilterRun's 0.1 unless given; one below the noise levels makes an automatic radius differ
    // from centre to centre.
    float threshold = 0.1f;
  };
  const Case cases[] = {{37, 23, 1, 3.0f, 0, true, false, false, false}, {37, 23, 3, 5.0f, 0, true, true, false, false},
                        {41, 19, 1, 2.0f, 1, true, false, true, false},  {29, 31, 2, 4.0f, 0, false, true, true, false},
                        {12, 9, 1, 20.0f, 0, true, false, false, false}, {70, 13, 1, 6.0f, 0, true, true, true, true},
                        {3, 2, 2, 1.0f, 0, true, false, false, false},   {50, 8, 1, 0.5f, 1, false, false, true, false},
                        {45, 27, 1, 8.0f, 1, true, false, false, false, 0.001f}};
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const Case& c : cases) {
    FilterRun run(c.w, c.h);
    for (int k = 0; k < c.frames; ++k) {
      addNoisyScene(run, 21 + unsigned(k), float(k));
      // Rows of zero filter colour (none refracts, say), other rows in each frame.
      run.diffuse.push_back(makeImage(
          c.w, c.h, [k](int x, int y, int ch) { return y % 4 == 1 + k % 2 ? 0.0f : noiseAt(x, y, ch, 40 + unsigned(k)); }));
      if (c.guides)
        run.guides.push_back(makeImage(c.w, c.h, [k](int x, int y, int) { return (x + y + k) % 11 == 0 ? 1e-7f : 0.5f; }));
    }
    if (c.oddValues) {
      // A firefly, a NaN colour and a NaN noise level, an infinite position.
      run.colours[0]->rowPtr(c.h / 2)[3 * (c.w / 2)] = 30.0f;
      run.colours[0]->rowPtr(1)[3] = nan;
      run.noise[0]->rowPtr(0)[c.w - 1] = nan;
      run.positions[0]->rowPtr(c.h - 1)[0] = inf;
    }
    if (!c.normals) run.normals.clear();
    run.params.radius = c.radius;
    run.params.autoRadius = c.autoRadius;
    run.params.threshold = c.threshold;
    if (c.subRegion) {
      run.params.subRegion = 1;
      run.params.x0 = 5, run.params.width = 40, run.params.y0 = 2, run.params.height = 9;
    }
    run.remap = 1;
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " frames " << c.frames << " radius " << c.radius);
    expectLaneLoopsGiveThePlainLoopsBits(run);
  }
}

// Rows that reach marked pixels take the lane loop with the marked-pixel rule: the bits of the
// plain loop with it, marks inside, at the borders, in a neighbouring frame, from the colour or
// from a guide.
TEST(DenoiseFilter, LaneLoopsLeaveOutMarkedPixelsAsThePlainLoop) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    int w, h, frames;
    float radius;
    bool normals;
  };
  for (const Case& c : {Case{45, 29, 1, 6.0f, true}, Case{38, 21, 2, 3.0f, true}, Case{33, 26, 3, 4.0f, false}}) {
    FilterRun run(c.w, c.h);
    for (int k = 0; k < c.frames; ++k) addNoisyScene(run, 61 + unsigned(k), float(k));
    run.colours[0]->rowPtr(c.h / 2)[3 * (c.w / 2) + 1] = nan;
    run.colours[0]->rowPtr(0)[3 * 2] = inf;
    run.colours[0]->rowPtr(c.h - 2)[3 * (c.w - 1) + 2] = -inf;
    run.normals[0]->rowPtr(9)[3 * 11] = nan;
    run.positions[0]->rowPtr(c.h - 9)[3 * 20 + 2] = inf;
    if (c.frames > 1) run.colours[1]->rowPtr(5)[3 * 7] = nan;
    if (!c.normals) run.normals.clear();
    for (int k = 0; k < c.frames; ++k) {
      const DenoiseImage* inputs[] = {size_t(k) < run.normals.size() ? run.normals[size_t(k)].get() : nullptr,
                                      run.positions[size_t(k)].get(), run.noise[size_t(k)].get()};
      markNonFinitePixels(*run.colours[size_t(k)], inputs, 3, nullptr, nullptr);
    }
    ASSERT_TRUE(run.colours[0]->markedPixels);
    run.params.radius = c.radius;
    run.remap = 1;
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " frames " << c.frames);
    expectLaneLoopsGiveThePlainLoopsBits(run);
  }
}

// The lanes' exp is the C library's bit for bit (here over a spread of inputs; the lanes check a
// sample of their own before they take it over).
TEST(DenoiseFilter, LaneExpGivesTheLibrarysBits) {
  std::vector<float> in, out;
  for (uint32_t bits = 0; bits < 0xffffffffu - 4093u; bits += 4093u) {
    float v;
    std::memcpy(&v, &bits, 4);
    in.push_back(v);
  }
  out.resize(in.size());
  if (lanesExp(in.data(), out.data(), int(in.size())) == 0) GTEST_SKIP() << "the lanes leave exp to the library here";
  size_t differ = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const float want = std::exp(in[i]);
    if (std::memcmp(&want, &out[i], 4) != 0 && !(std::isnan(want) && std::isnan(out[i]))) ++differ;
  }
  EXPECT_EQ(differ, 0u);
}
