// ctest-labels: opencl
// ctest-timeout: 600
// Renders as renderers write them, on the CPU engine and the OpenCL engine on the system's runtime
// (PoCL in CI). A few NaN and infinite samples in any buffer the engine reads, in the frame being
// denoised and in a blended neighbour, harm no other pixel: every pixel with a finite colour comes
// out finite and not black, the image stays as close to the clean frame as without the bad
// samples, a bad pixel comes out as it went in. Neighbours that lack an element are blended alike.
// Both engines agree within the project's bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "denoise/denoiser.h"
#include "ocl/oclbackendimpl.h"
#include "ocl/openclbinding.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/threadmanager.h"
#include "recordingprogress.h"
#include "scene.h"
#include "settledoptions.h"

namespace {

constexpr int kWidth = 97, kHeight = 61;
// The bad samples of the frame being denoised, and those of its first neighbour.
constexpr int kBad[5][2] = {{10, 10}, {48, 30}, {96, 0}, {0, 60}, {70, 45}};
constexpr int kBadNeighbour[5][2] = {{20, 40}, {60, 12}, {47, 30}, {90, 58}, {5, 2}};

using Frames = std::vector<std::unique_ptr<QUtils::QLRegionData>>;

// The scene's frame 1 (noisy, and clean), then its neighbours 0 and 2.
Frames makeFrames(int count, bool elements, std::unique_ptr<QUtils::QLRegionData>* clean = nullptr) {
  Frames frames;
  const int order[3] = {1, 0, 2};
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<QUtils::QLRegionData> noisy, reference;
    EXPECT_TRUE(gwscene::makeFrame(kWidth, kHeight, order[i], 4, 3, elements, noisy, reference));
    if (i == 0 && clean) *clean = std::move(reference);
    frames.push_back(std::move(noisy));
  }
  return frames;
}

std::vector<float> colourOf(QUtils::QLRegionData& region) {
  std::vector<float> out;
  const int channel = region.findChannel(126);
  if (channel < 0) return out;
  for (int k = 0; k < kWidth * kHeight; ++k) {
    const float* p = reinterpret_cast<const float*>(region.channels[channel].buffer->element(k));
    out.insert(out.end(), p, p + 3);
  }
  return out;
}

// A float of a channel that a run changed, and its value before.
struct Saved {
  float* at;
  float value;
};

// Sets one float of each listed pixel of the named channel (the first for a one-float channel).
void spoil(QUtils::QLRegionData& region, const char* channel, const int (*pixels)[2], float value,
           std::vector<Saved>& saved) {
  const int c = region.findChannelByName(channel);
  ASSERT_GE(c, 0) << channel;
  const int floats = region.channels[c].buffer->bytesPerPixel / 4;
  for (int i = 0; i < 5; ++i) {
    float* p = reinterpret_cast<float*>(region.channels[c].buffer->element(pixels[i][1] * kWidth + pixels[i][0]));
    float* at = &p[floats == 1 ? 0 : i % 3];
    saved.push_back({at, *at});
    *at = value;
  }
}

// The three frames of each mode, made once; each run restores what it changed.
Frames& scene(bool elements) {
  static Frames frames[2];
  if (frames[elements].empty()) frames[elements] = makeFrames(3, elements);
  return frames[elements];
}

bool isBad(int k) {
  for (const auto& b : kBad)
    if (b[1] * kWidth + b[0] == k) return true;
  return false;
}

// PSNR (peak 1) of the image against the clean one over the pixels that are not bad.
double psnr(const std::vector<float>& image, const std::vector<float>& clean) {
  double sum = 0.0;
  size_t n = 0;
  for (int k = 0; k < kWidth * kHeight; ++k) {
    if (isBad(k)) continue;
    for (int c = 0; c < 3; ++c) {
      const double d = double(image[size_t(3 * k + c)]) - double(clean[size_t(3 * k + c)]);
      sum += d * d;
      ++n;
    }
  }
  return 10.0 * std::log10(1.0 / (sum / double(n)));
}

// The share of components of the pixels that are not bad within the project's bound of the
// OpenCL engine against the CPU: 2e-3 relative (1e-6 absolute).
double closeShare(const std::vector<float>& a, const std::vector<float>& b) {
  size_t close = 0, n = 0;
  for (int k = 0; k < kWidth * kHeight; ++k) {
    if (isBad(k)) continue;
    for (int c = 3 * k; c < 3 * k + 3; ++c, ++n)
      if (std::fabs(a[size_t(c)] - b[size_t(c)]) <= std::max(1e-6f, 2e-3f * std::fabs(b[size_t(c)]))) ++close;
  }
  return double(close) / double(n);
}

struct Denoised {
  std::vector<float> input, output;
};

// Frame 1 alone or with both neighbours, the listed channel spoilt in it and in neighbour 0.
Denoised denoise(QUtils::Denoiser& engine, const DenoiseParams& params, bool elements, int frameCount,
                 const char* channel, float value) {
  Frames& frames = scene(elements);
  std::vector<Saved> saved;
  const int colour = frames[0]->findChannel(126);
  for (int k = 0; k < kWidth * kHeight; ++k) {
    float* p = reinterpret_cast<float*>(frames[0]->channels[colour].buffer->element(k));
    for (int c = 0; c < 3; ++c) saved.push_back({p + c, p[c]});
  }
  if (channel) {
    spoil(*frames[0], channel, kBad, value, saved);
    if (frameCount > 1) spoil(*frames[1], channel, kBadNeighbour, value, saved);
  }
  Denoised run;
  run.input = colourOf(*frames[0]);
  std::vector<QUtils::QLRegionData*> pointers;
  for (int i = 0; i < frameCount; ++i) pointers.push_back(frames[size_t(i)].get());
  const int indices[3] = {1, 0, 2};
  QUtils::ErrorChain e;
  engine.denoise(e, params, frameCount, pointers.data(), indices);
  EXPECT_FALSE(e.isError());
  run.output = colourOf(*frames[0]);
  // Backwards, so that a float changed twice ends as it was first.
  for (auto i = saved.rbegin(); i != saved.rend(); ++i) *i->at = i->value;
  return run;
}

// Every pixel with a finite colour comes out finite and not black; a pixel with a bad colour
// comes out as it went in.
void checkPixels(const Denoised& run, const char* engine) {
  int notFinite = 0, black = 0, changedBad = 0;
  for (int k = 0; k < kWidth * kHeight; ++k) {
    const float* in = &run.input[size_t(3 * k)];
    const float* out = &run.output[size_t(3 * k)];
    const bool finiteIn = std::isfinite(in[0]) && std::isfinite(in[1]) && std::isfinite(in[2]);
    if (finiteIn && !(std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]))) ++notFinite;
    if (out[0] == 0.0f && out[1] == 0.0f && out[2] == 0.0f && !(in[0] == 0.0f && in[1] == 0.0f && in[2] == 0.0f))
      ++black;
    if (!finiteIn && std::memcmp(in, out, 12) != 0) ++changedBad;
  }
  EXPECT_EQ(notFinite, 0) << engine << ": pixels not finite";
  EXPECT_EQ(black, 0) << engine << ": black pixels";
  EXPECT_EQ(changedBad, 0) << engine << ": bad pixels not as read";
}

// The two engines and the thread manager of a test; skips without an OpenCL runtime outside CI.
struct Engines {
  grainwashtest::RecordingProgress sink;
  std::unique_ptr<QUtils::Denoiser> cpu, opencl;
  std::unique_ptr<QUtils::ThreadManager, void (*)(QUtils::ThreadManager*)> manager{QUtils::newThreadManager(),
                                                                                 QUtils::deleteThreadManager};
  // The settled options, with the result into the colour and a small radius (the cost of the
  // filter under the sanitizers).
  bool settle(std::vector<const char*> args, DenoiseParams& params) {
    args.push_back("-radius=3");
    grainwashtest::Settled s;
    if (!grainwashtest::settleOptions(args, s)) return false;
    params = s.params;
    params.resultIntoColour = 1;
    params.threadManager = manager.get();
    return true;
  }
};

#define MAKE_ENGINES(e)                                                                         \
  if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) {                          \
    if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";    \
    FAIL() << "libOpenCL.so.1 did not load";                                                    \
  }                                                                                             \
  unsetenv("QUILON_DENOISE_USE_CPU");                                                           \
  Engines e;                                                                                    \
  e.cpu.reset(QUtils::createDenoiser(0, "", nullptr, nullptr));                                 \
  e.opencl.reset(QUtils::createDenoiser(1, "", nullptr, &e.sink, openCLBackendFactory()));      \
  ASSERT_EQ(e.opencl->getState(), 1) << e.sink.joined()

// Every kind of buffer with a bad value, the values taken in turn, the colour with all three;
// blended, a value of each kind.
void runTable(Engines& e, int frames) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* channel;
    bool elements;  // per-element mode (-elements=1), with the lighting elements
    float value;
    const char* valueName;
    bool blended;
  } cases[] = {
      {"RGB color", false, nan, "NaN", true},          {"RGB color", false, inf, "+inf", true},
      {"RGB color", false, -inf, "-inf", true},        {"worldNormals", false, nan, "NaN", true},
      {"worldPositions", false, inf, "+inf", true},    {"defocusAmount", false, inf, "+inf", true},
      {"diffuseFilter", false, -inf, "-inf", true},    {"noiseLevel", false, inf, "+inf", true},
      {"worldNormals", false, -inf, "-inf", false},    {"worldPositions", false, nan, "NaN", false},
      {"defocusAmount", false, nan, "NaN", false},     {"refractionFilter", false, nan, "NaN", false},
      {"noiseLevel", false, nan, "NaN", false},        {"lighting", true, nan, "NaN", true},
      {"lighting", true, inf, "+inf", false},          {"specular", true, -inf, "-inf", false},
      {"reflectionFilter", true, inf, "+inf", true},   {"RGB color", true, -inf, "-inf", false},
  };

  std::unique_ptr<QUtils::QLRegionData> cleanFrame;
  makeFrames(1, false, &cleanFrame);
  const std::vector<float> clean = colourOf(*cleanFrame);
  // The PSNR of each mode without bad samples.
  std::map<bool, double> reference;
  for (const Case& c : cases) {
    if (frames > 1 && !c.blended) continue;
    SCOPED_TRACE(std::string(c.channel) + (c.elements ? " -elements=1 " : " ") + c.valueName);
    DenoiseParams params;
    std::vector<const char*> args;
    if (c.elements) args.push_back("-elements=1");
    if (frames > 1) args.push_back("-frameBlend=1");
    ASSERT_TRUE(e.settle(args, params));
    if (!reference.count(c.elements))
      reference[c.elements] = psnr(denoise(*e.cpu, params, c.elements, frames, nullptr, 0).output, clean);

    const Denoised onCpu = denoise(*e.cpu, params, c.elements, frames, c.channel, c.value);
    const Denoised onDevice = denoise(*e.opencl, params, c.elements, frames, c.channel, c.value);
    ASSERT_EQ(e.opencl->getState(), 1) << "fell back to the CPU: " << e.sink.joined();
    checkPixels(onCpu, "CPU");
    checkPixels(onDevice, "OpenCL");
    EXPECT_GE(psnr(onCpu.output, clean), reference[c.elements] - 0.5);
    EXPECT_GE(psnr(onDevice.output, clean), reference[c.elements] - 0.5);
    EXPECT_GE(closeShare(onDevice.output, onCpu.output), 0.999);
  }
}

}  // namespace

TEST(NonFiniteSamples, HarmNoOtherPixelOfAFrameAlone) {
  MAKE_ENGINES(e);
  runTable(e, 1);
}

TEST(NonFiniteSamples, HarmNoOtherPixelOfBlendedFrames) {
  MAKE_ENGINES(e);
  runTable(e, 3);
}

TEST(UnlikeNeighbours, AreLeftOutAlikeOnBothEnginesWithAWarning) {
  MAKE_ENGINES(e);
  DenoiseParams params;
  ASSERT_TRUE(e.settle({"-frameBlend=1"}, params));
  grainwashtest::RecordingProgress progress;
  params.progress = &progress;
  const std::vector<float> input = colourOf(*makeFrames(1, false)[0]);
  const struct {
    const char* channel;
    const char* warning;
  } cases[] = {{"noiseLevel", "Frame 0 lacks the noiseLevel render element; not blended"},
               {"worldNormals", "Frame 0 lacks the worldNormals render element; not blended"},
               {"diffuseFilter", "Frame 0 lacks the diffuseFilter render element; not blended"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    // Frame 1 with both neighbours, neighbour 0 without the element.
    auto run = [&](QUtils::Denoiser& engine, bool lacking) {
      Frames frames = makeFrames(3, false);
      if (lacking) {
        QUtils::QLRegionData& first = *frames[1];
        const int channel = first.findChannelByName(c.channel);
        EXPECT_GE(channel, 0);
        first.channels[channel].id = -1;
        std::strcpy(first.channels[channel].name, "unused");
      }
      std::vector<QUtils::QLRegionData*> pointers;
      for (auto& f : frames) pointers.push_back(f.get());
      const int indices[3] = {1, 0, 2};
      QUtils::ErrorChain error;
      engine.denoise(error, params, 3, pointers.data(), indices);
      EXPECT_FALSE(error.isError());
      return colourOf(*frames[0]);
    };
    const std::vector<float> onCpu = run(*e.cpu, true);
    EXPECT_EQ(progress.count(c.warning), 1);
    const std::vector<float> onDevice = run(*e.opencl, true);
    EXPECT_EQ(progress.count(c.warning), 2);
    ASSERT_EQ(e.opencl->getState(), 1) << "fell back to the CPU: " << e.sink.joined();
    // Denoised on both, as with frame 2 alone beside it.
    EXPECT_LT(closeShare(onCpu, input), 0.5);
    EXPECT_GE(closeShare(onDevice, onCpu), 0.999);
    EXPECT_NE(onCpu, run(*e.cpu, false));
  }
}
