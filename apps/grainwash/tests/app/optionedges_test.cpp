// ctest-labels: opencl
// ctest-timeout: 600
// The edge values of every numeric option that reaches the engine (0, the smallest positive,
// negative, very large, infinite and NaN where the parser takes them), read by the option table
// and run by the CPU engine and the OpenCL engine on the system's runtime (PoCL in CI) over a small
// noisy scene, alone and with its two neighbours: the output is finite wherever the input is,
// never black where the input is not, and both engines agree within the project's bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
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

constexpr int kWidth = 40, kHeight = 24;

using grainwashtest::Settled;

// As the start-up settles them, with the result into the colour.
bool settle(const std::vector<const char*>& args, Settled& out) {
  if (!grainwashtest::settleOptions(args, out)) return false;
  out.params.resultIntoColour = 1;
  return true;
}

// What of the settled options reaches the engine, bit for bit.
bool sameEngineSettings(const Settled& a, const Settled& b) {
  const DenoiseParams &p = a.params, &q = b.params;
  auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  return same(p.radius, q.radius) && same(p.threshold, q.threshold) && same(p.strength, q.strength) &&
         same(p.memLimit, q.memLimit) && p.autoRadius == q.autoRadius && p.singlePass == q.singlePass &&
         p.strips == q.strips && a.options.frameBlend == b.options.frameBlend;
}

using Frames = std::vector<std::unique_ptr<QUtils::QLRegionData>>;

// The scene's frame 1, then its neighbours 0 and 2, with the lighting elements.
Frames makeFrames(int count) {
  Frames frames;
  const int order[3] = {1, 0, 2};
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<QUtils::QLRegionData> noisy, clean;
    EXPECT_TRUE(gwscene::makeFrame(kWidth, kHeight, order[i], 3, 11, true, noisy, clean));
    frames.push_back(std::move(noisy));
  }
  return frames;
}

std::vector<float> colourOf(QUtils::QLRegionData& region) {
  std::vector<float> out;
  const int channel = region.findChannel(126);
  if (channel < 0) return out;
  for (int k = 0; k < region.width * region.height; ++k) {
    const float* p = reinterpret_cast<const float*>(region.channels[channel].buffer->element(k));
    out.insert(out.end(), p, p + 3);
  }
  return out;
}

// Frame 1 denoised by the engine, alone or with its neighbours as the frame loop hands them over.
std::vector<float> denoised(QUtils::Denoiser& engine, const DenoiseParams& params, int frameCount) {
  Frames frames = makeFrames(frameCount);
  std::vector<QUtils::QLRegionData*> pointers;
  const int indices[3] = {1, 0, 2};
  for (auto& f : frames) pointers.push_back(f.get());
  QUtils::ErrorChain e;
  engine.denoise(e, params, frameCount, pointers.data(), indices);
  EXPECT_FALSE(e.isError());
  return colourOf(*frames[0]);
}

// The share of components within the tolerance relative (1e-6 absolute) of the reference; the
// project's bound of the OpenCL engine against the CPU is 99.9 % within 2e-3.
double closeShare(const std::vector<float>& a, const std::vector<float>& b, float tolerance = 2e-3f) {
  size_t close = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::fabs(a[i] - b[i]) <= std::max(1e-6f, tolerance * std::fabs(b[i]))) ++close;
  return a.empty() ? 0.0 : double(close) / double(a.size());
}

// Pixels whose input is finite but whose output is not, and pixels black in the output only.
void checkImage(const std::vector<float>& out, const std::vector<float>& in, const char* engine) {
  ASSERT_EQ(out.size(), in.size()) << engine;
  int notFinite = 0, black = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    bool finiteIn = true, finiteOut = true, blackIn = true, blackOut = true;
    for (size_t c = i; c < i + 3; ++c) {
      finiteIn = finiteIn && std::isfinite(in[c]);
      finiteOut = finiteOut && std::isfinite(out[c]);
      blackIn = blackIn && in[c] == 0.0f;
      blackOut = blackOut && out[c] == 0.0f;
    }
    if (finiteIn && !finiteOut) ++notFinite;
    if (blackOut && !blackIn) ++black;
  }
  EXPECT_EQ(notFinite, 0) << engine << ": pixels not finite";
  EXPECT_EQ(black, 0) << engine << ": pixels black";
}

struct Case {
  std::vector<const char*> args;
  // Alone, the output is the input (the window holds the centre only).
  bool aloneGivesInput;
};

const Case kCases[] = {
    {{"-radius=0"}, true},
    {{"-radius=1e-45"}, false},
    {{"-radius=1e-20"}, false},
    {{"-radius=-1"}, true},
    {{"-radius=-1e-45"}, true},
    {{"-radius=1e39"}, false},  // inf, once narrowed to 32 bits
    {{"-radius=+inf"}, false},
    {{"-radius=+nan"}, true},
    {{"-radius=0", "-autoRadius=1"}, false},
    {{"-radius=+inf", "-autoRadius=1"}, false},
    {{"-radius=+nan", "-autoRadius=-1"}, false},
    {{"-autoRadius=2147483647"}, false},
    {{"-threshold=0"}, false},
    {{"-threshold=1e-45"}, false},
    {{"-threshold=-1"}, false},
    {{"-threshold=1e39"}, false},
    {{"-threshold=+inf"}, false},
    {{"-threshold=+nan"}, false},
    {{"-threshold=-1", "-strength=-1"}, false},
    {{"-strength=0"}, false},
    {{"-strength=1e-45"}, false},
    {{"-strength=-1"}, false},
    {{"-strength=1e39"}, false},
    {{"-strength=+inf"}, false},
    {{"-strength=+nan"}, false},
    {{"-strength=1e38", "-boost=2"}, false},
    {{"-elements=1"}, false},
    {{"-elements=-1", "-radius=0"}, true},
    {{"-elements=2147483647", "-threshold=0"}, false},
    {{"-frameBlend=0"}, false},
    {{"-frameBlend=-1"}, false},
    {{"-frameBlend=2147483647"}, false},
    {{"-strips=0"}, false},
    {{"-strips=1"}, false},
    {{"-strips=-2"}, false},
    {{"-strips=2147483647"}, false},
    {{"-strips=-2147483648"}, false},
    {{"-memLimit=1e-45"}, false},
    {{"-memLimit=-1"}, false},
    {{"-memLimit=1e39"}, false},
    {{"-memLimit=+inf"}, false},
    {{"-memLimit=+nan"}, false},
};

}  // namespace

TEST(OptionEdges, EveryAcceptedValueGivesAFiniteImageOnBothEngines) {
  if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) {
    if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";
    FAIL() << "libOpenCL.so.1 did not load";
  }
  unsetenv("QUILON_DENOISE_USE_CPU");
  grainwashtest::RecordingProgress sink;
  std::unique_ptr<QUtils::Denoiser> cpu(QUtils::createDenoiser(0, "", nullptr, nullptr));
  std::unique_ptr<QUtils::Denoiser> opencl(QUtils::createDenoiser(1, "", nullptr, &sink, openCLBackendFactory()));
  ASSERT_EQ(opencl->getState(), 1) << sink.joined();
  const std::unique_ptr<QUtils::ThreadManager, void (*)(QUtils::ThreadManager*)> manager(QUtils::newThreadManager(),
                                                                                     QUtils::deleteThreadManager);
  Settled defaults;
  ASSERT_TRUE(settle({}, defaults));
  const std::vector<float> inputAlone = colourOf(*makeFrames(1)[0]);

  for (const Case& c : kCases) {
    std::string name;
    for (const char* a : c.args) name += std::string(a) + " ";
    SCOPED_TRACE(name);
    Settled s;
    ASSERT_TRUE(settle(c.args, s));
    ASSERT_FALSE(sameEngineSettings(s, defaults)) << "the option table refused the value";
    s.params.threadManager = manager.get();
    // As the frame loop: neighbours only with frameBlend above 0, here at most the two there are.
    const bool blend = s.options.frameBlend > 0;
    for (int frames : {1, 3}) {
      if (frames == 3 && !blend) continue;
      SCOPED_TRACE(frames == 1 ? "alone" : "with both neighbours");
      const std::vector<float> onCpu = denoised(*cpu, s.params, frames);
      const std::vector<float> onDevice = denoised(*opencl, s.params, frames);
      ASSERT_EQ(opencl->getState(), 1) << "fell back to the CPU: " << sink.joined();
      checkImage(onCpu, inputAlone, "CPU");
      checkImage(onDevice, inputAlone, "OpenCL");
      EXPECT_GE(closeShare(onDevice, onCpu), 0.999);
      // Up to the rounding of the engine's compression and its inverse.
      if (frames == 1 && c.aloneGivesInput) EXPECT_EQ(closeShare(onCpu, inputAlone, 1e-5f), 1.0);
    }
  }
}
