// The engine: OpenCL state and fallback driven by a fake implementation, timing, and the passes
// over the render elements of small regions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "denoise/denoiserimpl.h"
#include "denoisetestsupport.h"
#include "qutils/chunkedbuffer.h"

using denoisetest::at;
using denoisetest::ChannelSpec;
using denoisetest::fill;
using denoisetest::makeRegion;
using denoisetest::RecordingProgress;

namespace {

// Records the pass descriptions besides the log lines.
class PassProgress : public RecordingProgress {
 public:
  // Copies the text into a std::string, so the caller's buffer need not outlive the call.
  void setDescription(const char* text) override { passes.push_back(text); }
  std::vector<std::string> passes;
};

// Script and counters of the fakes. The factory and its backends hold references to one instance
// owned by the test, so the counts can be read whatever the engine does with its backend. Declare
// it before the engine, so that it is destroyed after it.
struct FakeBehaviour {
  int bindCalls = 0;
  bool bindable = true;
  enum { Ready, InitError, InitThrows } init = Ready;
  int failFromPass = -1;  // the first failing pass (0-based), -1 never
  int passCalls = 0;
  int64_t passMs = 0;
};

// Plays a device without touching a pixel: init() follows the script, denoise() reports a scripted
// time and status, and the remaining calls do nothing. A test that lets a pass succeed can
// therefore check state and timing, but not the image.
class FakeBackend : public OCLDenoiseBackend {
 public:
  explicit FakeBackend(FakeBehaviour& b) : behaviour(b) {}
  QUtils::ErrorChain init(int, const char*, float, QUtils::ProgressCallback*) override {
    // A thrown exception and a returned error are separate failure routes, and the engine logs a
    // different line for each.
    if (behaviour.init == FakeBehaviour::InitThrows) throw std::runtime_error("no devices");
    if (behaviour.init == FakeBehaviour::InitError) return QUtils::makeError("fake", -1, "no platform");
    return {};
  }
  void prepare(DenoiseImage*) override {}
  int denoise(QUtils::ThreadManager*, int, DenoiseFrame*, DenoiseImage**, DenoiseImage*, DenoiseCallContext&, int,
              int64_t* elapsedMs, DenoiseImage**, int, PreviewTarget*) override {
    *elapsedMs = behaviour.passMs;
    // The post-increment gives the 0-based number of this pass. With failFromPass = 1, pass 0
    // returns 0 and pass 1 returns -5; with -1 the first condition is false and no pass fails.
    const int pass = behaviour.passCalls++;
    return behaviour.failFromPass >= 0 && pass >= behaviour.failFromPass ? -5 : 0;
  }
  void readBack(DenoiseImage*) override {}
  void addBackground(DenoiseImage*) override {}
  void finish() override {}
  FakeBehaviour& behaviour;
};

class FakeFactory : public OCLBackendFactory {
 public:
  explicit FakeFactory(FakeBehaviour& b) : behaviour(b) {}
  bool bindLibrary() override {
    ++behaviour.bindCalls;
    return behaviour.bindable;
  }
  // The factory keeps no pointer to the backend, so the caller has to own it.
  OCLDenoiseBackend* make() override { return new FakeBackend(behaviour); }
  FakeBehaviour& behaviour;
};

// Repeatable noise in [0, 1): the coordinates are hashed in wrapping unsigned arithmetic and the
// low 16 bits scaled, so the largest value is 65535/65536 and noiseAt(0, 0, 0) is 0. Equal
// arguments give equal values, which the exact comparisons between separately built regions rely
// on.
float noiseAt(int x, int y, int c) {
  uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c) * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return float(v & 0xffff) / 65536.0f;
}

// Colour, noise level and (per element) specular, lighting, background and the diffuse filter,
// the elements summing to the colour.
std::unique_ptr<QUtils::QLRegionData> elementRegion(int w, int h, bool blackSpecular = false) {
  // The order of this list sets the channel indices: 0 colour, 1 noise level, 2 specular, 3
  // lighting, 4 background, 5 filter. The fills below and the tests address channels by these
  // numbers, so a reordering has to be carried through to both.
  auto region = makeRegion(w, h,
                           {{2, 126, "RGB color"}, {1, 142, "noiseLevel"}, {2, 106, "specular"}, {2, 107, "lighting"},
                            {2, 124, "background"}, {2, 101, "diffuseFilter"}});
  fill(*region, 1, [](int, int, int) { return 0.02f; });
  fill(*region, 2, [=](int x, int y, int c) { return blackSpecular ? 0.0f : 0.1f + 0.05f * noiseAt(x, y, c); });
  // The offset of 50 in x gives lighting another pattern than specular at the same pixel.
  fill(*region, 3, [](int x, int y, int c) { return 0.2f + 0.1f * noiseAt(x + 50, y, c); });
  fill(*region, 4, [](int, int, int) { return 0.05f; });
  fill(*region, 5, [](int x, int, int) { return x < 4 ? 0.5f : 0.8f; });
  // Filled last, because it reads the three elements written above. The colour lies between about
  // 0.35 and 0.5, or between 0.25 and 0.35 when specular is black.
  fill(*region, 0, [&](int x, int y, int c) {
    return at(*region, 2, x, y, c) + at(*region, 3, x, y, c) + at(*region, 4, x, y, c);
  });
  return region;
}

// Channel 0 is the colour, from level up to level + 0.1, and channel 1 a constant noise level.
// With no lighting elements present, there is nothing to split the colour into.
std::unique_ptr<QUtils::QLRegionData> colourRegion(int w, int h, float level = 0.3f) {
  auto region = makeRegion(w, h, {{2, 126, "RGB color"}, {1, 142, "noiseLevel"}});
  fill(*region, 0, [=](int x, int y, int c) { return level + 0.1f * noiseAt(x, y, c); });
  fill(*region, 1, [](int, int, int) { return 0.02f; });
  return region;
}

// Flattens a channel row by row, so that regions of equal size can be compared float by float. The
// count per pixel comes from the byte size: 12 bytes give 3 floats. The channel's buffer must be
// allocated.
std::vector<float> channelFloats(QUtils::QLRegionData& region, int channel) {
  std::vector<float> out;
  const int floats = region.channels[channel].buffer->bytesPerPixel / 4;
  for (int y = 0; y < region.getHeight(); ++y)
    for (int x = 0; x < region.getWidth(); ++x)
      for (int c = 0; c < floats; ++c) out.push_back(at(region, channel, x, y, c));
  return out;
}

// With singlePass 1 the colour is filtered as a whole; with 0 the elements get passes of their
// own. resultIntoColour puts the result into the colour element, where most tests look for it.
DenoiseParams paramsFor(QUtils::ProgressCallback* progress, int singlePass = 1) {
  DenoiseParams p;
  p.progress = progress;
  p.singlePass = singlePass;
  p.resultIntoColour = 1;
  p.radius = 3.0f;
  return p;
}

// The colour after denoising a copy of the region on the CPU.
std::vector<float> cpuResult(QUtils::QLRegionData* (*make)(), const DenoiseParams& params) {
  // Takes ownership of the raw pointer from make(). The engine is a fresh one in mode 0 without a
  // factory, so the reference cannot reach the fake, though it still logs to the sink in params.
  std::unique_ptr<QUtils::QLRegionData> region(make());
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, nullptr));
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, params, region.get());
  return channelFloats(*region, 0);
}

// Matches the plain function pointer cpuResult takes. release() hands the region over, so each
// caller has to wrap it again.
QUtils::QLRegionData* makeElements() { return elementRegion(10, 8).release(); }

}  // namespace

// Mode 0 ignores the factory even when one is supplied. In these tests getState() is 0 when OpenCL
// is not in use, 1 when it is ready and 2 once it has failed.
TEST(Denoiser, ModeZeroNeverBindsOpenCL) {
  FakeBehaviour b;
  FakeFactory factory(b);
  RecordingProgress progress;
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, &progress, &factory));
  auto region = colourRegion(8, 6);
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, paramsFor(&progress), region.get());
  EXPECT_FALSE(e.isError());
  EXPECT_EQ(b.bindCalls, 0);
  EXPECT_EQ(engine->getState(), 0);
  EXPECT_FALSE(progress.has("OpenCL"));

  // Without an OpenCL implementation modes 1 and 2 work as without the library.
  for (int mode : {1, 2}) {
    std::unique_ptr<QUtils::Denoiser> plain(QUtils::createDenoiser(mode, "", nullptr, &progress));
    EXPECT_EQ(plain->getState(), 0);
  }
  b.bindable = false;
  std::unique_ptr<QUtils::Denoiser> unbound(QUtils::createDenoiser(1, "", nullptr, &progress, &factory));
  EXPECT_EQ(unbound->getState(), 0);
  // The count runs over the whole test: the mode 0 engine added nothing and the plain engines had
  // no factory, so the one call belongs to the engine just made. A failed bind gives state 0, not
  // 2.
  EXPECT_EQ(b.bindCalls, 1);
}

TEST(Denoiser, InitialisationFailuresLeaveTheEngineFailed) {
  struct Case {
    // The enum has no name, so decltype of the member is the way to spell its type.
    decltype(FakeBehaviour::init) init;
    const char* line;
  } cases[] = {{FakeBehaviour::InitError, "Failed finding OpenCL devices for Grainwash: "},
               {FakeBehaviour::InitThrows, "Failed initializing OpenCL devices for Grainwash"}};
  for (const Case& c : cases) {
    FakeBehaviour b;
    b.init = c.init;
    FakeFactory factory(b);
    RecordingProgress progress;
    std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(1, "", nullptr, &progress, &factory));
    EXPECT_EQ(engine->getState(), 2) << c.line;
    ASSERT_TRUE(progress.has(c.line)) << c.line;
    // Looks at the first line recorded, so a message of another level logged earlier during
    // creation would fail this.
    EXPECT_EQ(progress.lines[0].level, QUtils::ProgressCallback::LEVEL_INFO);
    if (c.init == FakeBehaviour::InitError) EXPECT_TRUE(progress.has("no platform"));
    // Reaches into the implementation, since a backend whose init() threw must not stay attached
    // to the engine.
    if (c.init == FakeBehaviour::InitThrows)
      EXPECT_EQ(static_cast<DenoiserImpl*>(engine.get())->opencl, nullptr);
    // The next frames run on the CPU.
    auto region = colourRegion(8, 6);
    QUtils::ErrorChain e;
    engine->denoiseSingle(e, paramsFor(&progress), region.get());
    EXPECT_FALSE(e.isError());
    // State 2 has to keep the frame away from the backend altogether, not just ignore its result.
    EXPECT_EQ(b.passCalls, 0);
  }
}

// Each region needs two passes, specular and lighting. The first pass of frame 0 fails and is
// repeated on the CPU; its second pass and all of frame 1 then go straight to the CPU.
TEST(Denoiser, FailingPassFallsBackToTheCpuForGood) {
  FakeBehaviour b;
  b.failFromPass = 0;
  FakeFactory factory(b);
  PassProgress progress;
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(1, "", nullptr, &progress, &factory));
  ASSERT_EQ(engine->getState(), 1);
  const DenoiseParams params = paramsFor(&progress, 0);
  for (int frame = 0; frame < 2; ++frame) {
    std::unique_ptr<QUtils::QLRegionData> region(makeElements());
    QUtils::ErrorChain e;
    engine->denoiseSingle(e, params, region.get());
    EXPECT_FALSE(e.isError());
    // Exact equality: the repeated pass must start from unchanged input, and a frame begun on
    // OpenCL must not differ from one done wholly on the CPU.
    EXPECT_EQ(channelFloats(*region, 0), cpuResult(makeElements, params)) << frame;
  }
  EXPECT_EQ(b.passCalls, 1);  // later passes and frames never try OpenCL again
  EXPECT_EQ(engine->getState(), 2);
  // The notice appears once for two frames. The reference runs share this sink but use mode 0
  // engines, which have nothing to fall back from.
  EXPECT_EQ(progress.count("Falling back to CPU denoising. The denoising might take longer than usual"), 1);
}

TEST(Denoiser, AbortOnOpenCLErrorSkipsThePasses) {
  FakeBehaviour b;
  b.failFromPass = 0;
  FakeFactory factory(b);
  RecordingProgress progress;
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(1, "", nullptr, &progress, &factory));
  DenoiseParams params = paramsFor(&progress, 0);
  params.abortOnOpenCLError = 1;
  std::unique_ptr<QUtils::QLRegionData> region(makeElements());
  const std::vector<float> before = channelFloats(*region, 0);
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, params, region.get());
  EXPECT_EQ(progress.count("OpenCL denoizing failed. Aborting CPU fallback, because of -abortOnOpenCLError=1"), 1);
  EXPECT_EQ(progress.count("OpenCL initializiation failed. Aborting CPU fallback, because of -abortOnOpenCLError=1"),
            1);  // the lighting pass after the failed specular pass
  // Neither pass produced a result, so the colour must keep its input values, with no partial sum
  // of elements written into it.
  EXPECT_EQ(channelFloats(*region, 0), before);
  char text[512];
  e.getErrorMessages(text, sizeof text);
  EXPECT_NE(std::string(text).find("Image not denoised: OpenCL failed"), std::string::npos) << text;
  EXPECT_FALSE(progress.has("Falling back"));
}

// One pass of 700 ms runs per call. Expecting 700 again after the second call, not 1400, shows
// that the total restarts with each call. It also runs the engine with no progress sink at all.
TEST(Denoiser, TotalTimeCoversOneCall) {
  FakeBehaviour b;
  b.passMs = 700;
  FakeFactory factory(b);
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(1, "", nullptr, nullptr, &factory));
  for (int call = 0; call < 2; ++call) {
    auto region = colourRegion(8, 6);
    QUtils::ErrorChain e;
    engine->denoiseSingle(e, paramsFor(nullptr), region.get());
    EXPECT_EQ(engine->getTotalTime(), 700);
  }
}

TEST(DenoisePasses, ColourAndNoiseOnlyRunOnePass) {
  PassProgress progress;
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, &progress));
  auto region = colourRegion(12, 8);
  const std::vector<float> before = channelFloats(*region, 0);
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, paramsFor(&progress), region.get());
  EXPECT_EQ(progress.passes, std::vector<std::string>{"Denoising RGB color"});
  EXPECT_TRUE(progress.has("worldPositions render element not found."));
  EXPECT_TRUE(progress.has("worldNormals render element not found."));
  EXPECT_FALSE(progress.has("Noise levels render element not found."));
  // The region has no background either, but a single pass over the colour does not report that.
  EXPECT_FALSE(progress.has("Background render element not found."));
  EXPECT_TRUE(progress.has("Denoising complete in "));
  // Guards against a pass that is announced but changes nothing.
  EXPECT_NE(channelFloats(*region, 0), before);
}

TEST(DenoisePasses, ElementsSummingToTheColourLeaveTheRemainderOut) {
  PassProgress progress;
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, &progress));
  DenoiseParams params = paramsFor(&progress, 0);
  params.strength = 0.0f;  // no smoothing: each pass gives back its element
  params.threshold = 1e-9f;
  auto region = elementRegion(10, 8);
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, params, region.get());
  EXPECT_EQ(progress.passes, (std::vector<std::string>{"Denoising specular", "Denoising lighting"}));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 3; ++c) {
        const float expected = at(*region, 2, x, y, c) + at(*region, 3, x, y, c) + at(*region, 4, x, y, c);
        ASSERT_NEAR(at(*region, 0, x, y, c), expected, 1e-5f) << x << "," << y;
      }

  PassProgress quiet;
  params.progress = &quiet;
  // An all-black specular must be skipped without even a log line, leaving lighting as the one
  // pass. The fresh sink keeps the first run's lines out of this check.
  auto dark = elementRegion(10, 8, true);
  engine->denoiseSingle(e, params, dark.get());
  EXPECT_EQ(quiet.passes, std::vector<std::string>{"Denoising lighting"});
  for (const auto& line : quiet.lines) EXPECT_EQ(line.text.find("specular"), std::string::npos) << line.text;
}

// Each case denoises the same frame beside a neighbour that can add nothing, so the result must
// equal that of the frame alone, bit for bit.
TEST(DenoisePasses, NeighbourLackingAnElementJoinsWithoutIt) {
  auto make = [](int w, int h) {
    auto region = makeRegion(w, h, {{2, 126, "RGB color"}, {2, 107, "lighting"}, {1, 142, "noiseLevel"}});
    fill(*region, 1, [](int x, int y, int c) { return 0.3f + 0.1f * noiseAt(x, y, c); });
    // Lighting equals the colour, so one element pass accounts for the whole image.
    fill(*region, 0, [&](int x, int y, int c) { return at(*region, 1, x, y, c); });
    fill(*region, 2, [](int, int, int) { return 0.02f; });
    return region;
  };
  DenoiseParams params = paramsFor(nullptr, 0);
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, nullptr));
  auto alone = make(10, 8);
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, params, alone.get());

  // Without the pass element (and with the guides of frame 0) it takes part with no image.
  auto current = make(10, 8);
  auto neighbour = colourRegion(10, 8);
  // The first region is the one denoised and written. The parallel frames array supplies the
  // numbers used in messages, hence "Frame 5" for the neighbour.
  QUtils::QLRegionData* regions[] = {current.get(), neighbour.get()};
  const int frames[] = {4, 5};
  RecordingProgress progress;
  params.progress = &progress;
  engine->denoise(e, params, 2, regions, frames);
  EXPECT_FALSE(e.isError());
  EXPECT_EQ(channelFloats(*current, 0), channelFloats(*alone, 0));
  // Has to come before the calls below, which add "not blended" lines to the same sink.
  EXPECT_FALSE(progress.has("not blended"));

  // Without a guide element frame 0 has it stays out of the call, on either engine.
  auto again0 = make(10, 8);
  auto bare = makeRegion(10, 8, {{2, 126, "RGB color"}});
  fill(*bare, 0, [](int x, int y, int c) { return 0.3f + 0.1f * noiseAt(x, y, c); });
  QUtils::QLRegionData* unlike[] = {again0.get(), bare.get()};
  engine->denoise(e, params, 2, unlike, frames);
  EXPECT_TRUE(progress.has("Frame 5 lacks the noiseLevel render element; not blended"));
  EXPECT_EQ(channelFloats(*again0, 0), channelFloats(*alone, 0));

  // A neighbour of another size stays out of the call.
  auto small = colourRegion(8, 6);
  auto again = make(10, 8);
  QUtils::QLRegionData* mixed[] = {again.get(), small.get()};
  engine->denoise(e, params, 2, mixed, frames);
  EXPECT_TRUE(progress.has("Frame 5 is 8x6, not 10x8; not blended"));
  EXPECT_EQ(channelFloats(*again, 0), channelFloats(*alone, 0));
}

TEST(DenoisePasses, DenoiserElementTakesTheResultWhenAsked) {
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, nullptr));
  auto region = makeRegion(8, 6, {{2, 126, "RGB color"}, {1, 142, "noiseLevel"}, {2, 144, "denoiser"}});
  fill(*region, 0, [](int x, int y, int c) { return 0.3f + 0.1f * noiseAt(x, y, c); });
  fill(*region, 1, [](int, int, int) { return 0.02f; });
  // A value far from any result, so an element left unwritten would show.
  fill(*region, 2, [](int, int, int) { return 9.0f; });
  const std::vector<float> colour = channelFloats(*region, 0);
  DenoiseParams params = paramsFor(nullptr);
  params.resultIntoColour = 0;
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, params, region.get());
  EXPECT_EQ(channelFloats(*region, 0), colour);

  auto reference = colourRegion(8, 6);
  // The same formula as the first region's colour, so both runs get identical input and their
  // results can be compared exactly.
  fill(*reference, 0, [](int x, int y, int c) { return 0.3f + 0.1f * noiseAt(x, y, c); });
  engine->denoiseSingle(e, paramsFor(nullptr), reference.get());
  EXPECT_EQ(channelFloats(*region, 2), channelFloats(*reference, 0));
}

// Three ways to end without a result: no colour element, an abort before the work and an abort
// during the pass. Each must report its reason in the error chain and leave the pixels alone.
TEST(DenoisePasses, UnusableInputsLeaveTheImageAsRead) {
  RecordingProgress progress;
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, &progress));
  auto noColour = makeRegion(6, 4, {{2, 107, "lighting"}, {1, 142, "noiseLevel"}});
  fill(*noColour, 0, [](int x, int, int) { return float(x); });
  const std::vector<float> before = channelFloats(*noColour, 0);
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, paramsFor(&progress), noColour.get());
  EXPECT_EQ(channelFloats(*noColour, 0), before);
  char text[512];
  e.getErrorMessages(text, sizeof text);
  EXPECT_NE(std::string(text).find("Image not denoised: no colour element"), std::string::npos) << text;

  progress.abortAnswer = 1;
  auto region = colourRegion(6, 4);
  const std::vector<float> colour = channelFloats(*region, 0);
  engine->denoiseSingle(e, paramsFor(&progress), region.get());
  EXPECT_EQ(channelFloats(*region, 0), colour);
  e.getErrorMessages(text, sizeof text);
  EXPECT_NE(std::string(text).find("Image not denoised: aborted"), std::string::npos) << text;

  // Aborted once the pass has started (the preview window closed): neither the pass nor the image
  // is reported as done.
  struct AbortAtStart : RecordingProgress {
    // Switches the abort on from inside the call, so the engine gets past its earlier checks and
    // has to notice it during the pass.
    void start() override { abortAnswer = 1; }
    void done() override { ++doneCalls; }
    int doneCalls = 0;
  } midPass;
  auto second = colourRegion(6, 4);
  // A fresh chain, so the text found below cannot come from the previous abort.
  QUtils::ErrorChain aborted;
  engine->denoiseSingle(aborted, paramsFor(&midPass), second.get());
  // region was built by the same call and shown above to be unchanged, so it serves as the
  // unfiltered reference.
  EXPECT_EQ(channelFloats(*second, 0), channelFloats(*region, 0));
  aborted.getErrorMessages(text, sizeof text);
  EXPECT_NE(std::string(text).find("Image not denoised: aborted"), std::string::npos) << text;
  EXPECT_EQ(midPass.doneCalls, 0);
  EXPECT_FALSE(midPass.has("Denoising complete"));
}

TEST(DenoisePasses, ElementsOfAnotherTypeAreConvertedOrLeftOut) {
  // A one-float "worldNormals" (as OpenEXR gives it) and a two-float filter.
  RecordingProgress progress;
  // worldNormals carries id -1, so its name is what identifies it.
  auto region = makeRegion(8, 6,
                           {{2, 126, "RGB color"}, {6, 142, "noiseLevel"}, {1, -1, "worldNormals"},
                            {3, 101, "diffuseFilter"}});
  fill(*region, 0, [](int x, int y, int c) { return 0.3f + 0.1f * noiseAt(x, y, c); });
  fill(*region, 1, [](int, int, int c) { return c == 0 ? 0.02f : 50.0f; });
  fill(*region, 2, [](int, int, int) { return 0.577f; });
  fill(*region, 3, [](int, int, int) { return 0.5f; });
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, &progress));
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, paramsFor(&progress), region.get());
  EXPECT_FALSE(e.isError());
  EXPECT_TRUE(progress.has("Render element \"worldNormals\" of type 1 converted"));
  EXPECT_TRUE(progress.has("Render element \"noiseLevel\" of type 6 converted"));
  EXPECT_TRUE(progress.has("Render element \"diffuseFilter\" of type 3 ignored"));
  // A converted element counts as present, so it must not be reported missing as well.
  EXPECT_FALSE(progress.has("worldNormals render element not found."));
}
