// ctest-labels: display;opencl
// ctest-timeout: 240
// The preview window's start-up choices under an X server: headless runs and the CPU line.
#include "previewharness.h"

namespace {

using namespace previewtest;

// Without a usable display the run is headless and never waits; "Forcing CPU implementation."
// comes only with the display and the CPU mode.
TEST_F(Preview, HeadlessRunsAndTheCpuLine) {
  struct Case {
    const char* name;
    const char* display;  // null: unset
    const char* option;
    bool headless;
    bool forcing;
    const char* result;  // the output's name: OpenCL results carry "_ocl"
  };
  const Case cases[] = {
      {"DISPLAY unset", nullptr, "-useGpu=0", true, false, "f_0000_denoised.qlimg"},
      {"DISPLAY unreachable", ":987", "-useGpu=0", true, false, "f_0000_denoised.qlimg"},
      {"-display=0", std::getenv("DISPLAY"), "-display=0", false, false, "f_0000_denoised.qlimg"},
      {"OpenCL mode 1", std::getenv("DISPLAY"), "-useGpu=1", false, false, "f_0000_denoised_ocl.qlimg"},
      {"CPU mode", std::getenv("DISPLAY"), "-useCpu=1", false, true, "f_0000_denoised.qlimg"},
  };
  writeFrame(frameName(folder, 0), 8, 6, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = folder / c.result;
    std::remove(output.c_str());
    std::string display = c.display != nullptr ? c.display : "";
    EnvGuard guard("DISPLAY", c.display != nullptr ? display.c_str() : nullptr);
    ProgramRun run({"-inputFile=" + folder.path() + "/f_????.qlimg", c.option, "-autoClose=1"});
    ASSERT_TRUE(run.waitEnd(secondsLeft()));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.has("Could not register window class, not using display."), c.headless);
    EXPECT_EQ(run.has("Forcing CPU implementation."), c.forcing);
    EXPECT_TRUE(exists(output)) << run.end();
  }
}

}  // namespace
