// The option table, the presets and the boost, and the settings line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "app/paramlist.h"
#include "settledoptions.h"

namespace {

using grainwashtest::Settled;

// Reads the options and settles the preset as the start-up does.
void settle(const std::vector<const char*>& args, Settled& out) {
  // A failed ASSERT returns only from this helper, so the calling test goes on with whatever out
  // holds by then.
  ASSERT_TRUE(grainwashtest::settleOptions(args, out));
}

std::string label(const std::vector<const char*>& args) {
  std::string text;
  for (const char* a : args) text += std::string(a) + " ";
  return text;
}

}  // namespace

// The expected strengths follow strength * (1 + boost / 2): strong gives 2, and -boost=2 doubles
// it to 4, while -strength=2 with -boost=1 gives 2 * 1.5 = 3. A radius or strength on the command
// line wins over the preset in either order, even when its text is unreadable: -radius=abc keeps
// the default 10 while strong still sets the strength to 2. -strength and -noiseLevelMultiplier
// set the same value, so the later one counts.
TEST(Options, PresetsBoostAndValues) {
  struct Case {
    std::vector<const char*> args;
    float radius, strength, threshold;
  } cases[] = {
      {{}, 10, 1, 0.001f},
      {{"-mode=strong"}, 15, 2, 0.001f},
      {{"-mode=STRONG"}, 15, 2, 0.001f},
      {{"-mode=strong", "-boost=2"}, 15, 4, 0.001f},
      {{"-mode=mild"}, 5, 0.5f, 0.001f},
      {{"-mode=mild", "-strength=3"}, 5, 3, 0.001f},
      {{"-mode=Default", "-boost=1"}, 10, 1.5f, 0.001f},
      {{"-mode=harsh", "-boost=3"}, 10, 1, 0.001f},
      {{"-strength=2", "-boost=1"}, 10, 3, 0.001f},
      {{"-radius=abc", "-mode=strong"}, 10, 2, 0.001f},
      {{"-radius=7", "-mode=mild", "-threshold=0.01"}, 7, 0.5f, 0.01f},
      {{"-noiseLevelMultiplier=0.5"}, 10, 0.5f, 0.001f},
      {{"-strength=0.5", "-noiseLevelMultiplier=4"}, 10, 4, 0.001f},
      {{"-noiseLevelMultiplier=4", "-strength=0.5"}, 10, 0.5f, 0.001f},
      {{"-strength=x", "-mode=strong"}, 15, 1, 0.001f},
  };
  for (const Case& c : cases) {
    // A fresh Settled for each row keeps one row's options from reaching the next.
    Settled s;
    settle(c.args, s);
    EXPECT_FLOAT_EQ(s.params.radius, c.radius) << label(c.args);
    EXPECT_FLOAT_EQ(s.params.strength, c.strength) << label(c.args);
    EXPECT_FLOAT_EQ(s.params.threshold, c.threshold) << label(c.args);
  }
}

// -useCpu and -useGpu both write openclMode, so the later one decides: -useCpu=1 gives 0,
// -useCpu=0 or an unreadable value gives 1, and -useGpu gives its own number. An unreadable value
// for -useGpu, -elements or -abortOnOpenCLError brings back the default instead of keeping the
// earlier value, as in -useGpu=2 followed by -useGpu=x, which ends at 0.
TEST(Options, ModesElementsAndSettings) {
  struct Case {
    std::vector<const char*> args;
    int openclMode, singlePass, abortOnError;
  } cases[] = {
      {{}, 0, 1, 0},
      {{"-useCpu=0"}, 1, 1, 0},
      {{"-useCpu=x"}, 1, 1, 0},
      {{"-useCpu=1", "-useGpu=2"}, 2, 1, 0},
      {{"-useGpu=2", "-useCpu=1"}, 0, 1, 0},
      {{"-useGpu=2", "-useGpu=x"}, 0, 1, 0},
      {{"-elements=1"}, 0, 0, 0},
      {{"-elements=2"}, 0, 0, 0},
      {{"-elements=2", "-elements=zz"}, 0, 1, 0},
      {{"-abortOnOpenCLError=1"}, 0, 1, 1},
      {{"-abortOnOpenCLError=1", "-abortOnOpenCLError=x"}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    Settled s;
    settle(c.args, s);
    EXPECT_EQ(s.options.openclMode, c.openclMode) << label(c.args);
    EXPECT_EQ(s.params.singlePass, c.singlePass) << label(c.args);
    EXPECT_EQ(s.params.abortOnOpenCLError, c.abortOnError) << label(c.args);
  }

  Settled s;
  // One long command line shows that the options do not disturb each other and that an unknown
  // name does not make settling fail.
  settle({"-inputFile=" "shots/beauty_????.exr", "-display=0", "-autoClose=1", "-skipExisting=1", "-frameBlend=3",
          "-autoRadius=1", "-oclquery=nvidia fiji", "-memLimit=1.5", "-strips=4", "-verboseLevel=1",
          "-outputOffset=-4", "-threshold=abc", "-frames=3;1-2", "-unknown=5", "-display=maybe"},
         s);
  const GrainwashOptions& o = s.options;
  EXPECT_TRUE(o.inputGiven);
  EXPECT_STREQ(o.inputFile, "shots/beauty_????.exr");
  // The later -display=maybe is unreadable and leaves the earlier 0 in place; the default would be
  // 1.
  EXPECT_EQ(o.display, 0);
  EXPECT_EQ(o.autoClose, 1);
  EXPECT_EQ(o.skipExisting, 1);
  EXPECT_EQ(o.frameBlend, 3);
  EXPECT_EQ(s.params.autoRadius, 1);
  EXPECT_STREQ(o.deviceQuery.ptr(), "nvidia fiji");
  EXPECT_FLOAT_EQ(s.params.memLimit, 1.5f);
  EXPECT_EQ(s.params.strips, 4);
  EXPECT_EQ(o.verbosity, 1);
  EXPECT_EQ(o.outputOffset, -4);
  // thresholdSet tells that the option was given, not that it could be read: abc sets it while the
  // threshold stays at 0.001.
  EXPECT_EQ(o.thresholdSet, 1);
  EXPECT_FLOAT_EQ(s.params.threshold, 0.001f);
  // The single frame 3 and the range 1-2 make three frames.
  EXPECT_EQ(o.frames.frames.count, 3);
  EXPECT_FALSE(o.framesError);
  EXPECT_FALSE(o.help);

  Settled defaults;
  settle({"-help"}, defaults);
  EXPECT_TRUE(defaults.options.help);
  EXPECT_FALSE(defaults.options.inputGiven);
  EXPECT_EQ(defaults.options.display, 1);
  EXPECT_EQ(defaults.options.frameBlend, 1);
  EXPECT_EQ(defaults.options.verbosity, 3);
  EXPECT_EQ(defaults.options.thresholdSet, 0);
}

TEST(Options, LongTextsAreCut) {
  const std::string input(600, 'a'), mode = "strong" + std::string(100, 'x');
  // The arguments are passed on as bare pointers, so these strings need names that outlive the
  // call to settle.
  const std::string inputArg = "-inputFile=" + input, modeArg = "-mode=" + mode;
  Settled s;
  settle({inputArg.c_str(), modeArg.c_str()}, s);
  EXPECT_EQ(std::string(s.options.inputFile), input.substr(0, 511));
  EXPECT_EQ(std::string(s.options.mode), mode.substr(0, 63));
  // The cut mode still begins with "strong", yet the radius stays at the default 10, because a
  // preset's name must match as a whole.
  EXPECT_FLOAT_EQ(s.params.radius, 10);
}

// The lists fail on an end that is no number, an end above the largest 32-bit int (2147483647) and
// an empty item between two separators. A bad list does not make settling itself fail; it shows in
// framesError and in one message on standard output.
TEST(Options, BadFrameListsAreReported) {
  for (const char* frames : {"-frames=1-x", "-frames=0-3000000000", "-frames=1;;2"}) {
    Settled s;
    testing::internal::CaptureStdout();
    settle({frames}, s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(s.options.framesError) << frames;
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix.
    EXPECT_EQ(out.rfind("Error in -frames option: ", 0), 0u) << frames << ": " << out;
    EXPECT_EQ(out.back(), '\n') << frames;
  }
}

TEST(Options, SettingsLine) {
  Settled s;
  settle({"-mode=strong", "-boost=2"}, s);
  // Strength 4 is the preset's 2 doubled by the boost, and whole numbers are written without a
  // decimal point.
  EXPECT_EQ(settingsLine(s.params), "Using radius 15, strength 4 and threshold 0.001\n");
  Settled d;
  settle({"-threshold=0.25", "-radius=2.5"}, d);
  EXPECT_EQ(settingsLine(d.params), "Using radius 2.5, strength 1 and threshold 0.25\n");
}
