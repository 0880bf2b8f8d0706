// ctest-labels: display;opencl
// ctest-timeout: 240
// The preview window's start-up choices under an X server: headless runs and the CPU line.
#include "app/previewfit.h"
#include "previewharness.h"

namespace {

using namespace previewtest;

// Without a usable display the run is headless and never waits, saying so unless -display=0
// asked for no display; "Forcing CPU implementation." comes only with the display and the CPU mode.
TEST_F(Preview, HeadlessRunsAndTheCpuLine) {
  struct Case {
    const char* name;
    const char* display;  // null: unset
    const char* option;
    bool headless;  // the message that the display is not used
    bool forcing;
    const char* result;  // the output's name: OpenCL results carry "_ocl"
  };
  const Case cases[] = {
      {"DISPLAY unset", nullptr, "-useGpu=0", true, false, "f_0000_denoised.qlimg"},
      {"DISPLAY unreachable", ":987", "-useGpu=0", true, false, "f_0000_denoised.qlimg"},
      {"-display=0", std::getenv("DISPLAY"), "-display=0", false, false, "f_0000_denoised.qlimg"},
      {"-display=0, DISPLAY unset", nullptr, "-display=0", false, false, "f_0000_denoised.qlimg"},
      {"-display=0, DISPLAY unreachable", ":987", "-display=0", false, false, "f_0000_denoised.qlimg"},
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
    if (std::string(c.option) == "-display=0") EXPECT_FALSE(run.has("window")) << run.end();
    EXPECT_EQ(run.has("Forcing CPU implementation."), c.forcing);
    EXPECT_TRUE(exists(output)) << run.end();
  }
}

// A frame larger than the screen is shown scaled down to fit, its aspect kept: the window and
// its size hints take the fitted size, and the client area shows the frame's box-filtered image.
TEST_F(Preview, AFrameLargerThanTheScreenIsScaledToFit) {
  const Screen* screen = DefaultScreenOfDisplay(watcher.display);
  const int roomW = WidthOfScreen(screen) - kPreviewFrameWidth, roomH = HeightOfScreen(screen) - kPreviewFrameHeight;
  const int frameW = roomW + 300, frameH = 90;
  int fitW = 0, fitH = 0;
  fitPreviewSize(frameW, frameH, roomW, roomH, fitW, fitH);
  ASSERT_EQ(fitW, roomW);
  ASSERT_LT(fitH, frameH);
  writeFrame(frameName(folder, 0), frameW, frameH, 5);
  const std::string output = folder / "f_0000_denoised.qlimg";
  ProgramRun run({"-inputFile=" + folder.path() + "/f_????.qlimg", "-radius=2"});
  const bool shown = watcher.pump(secondsLeft(), [&] { return watcher.mapped && exists(output); });
  if (!shown && watcher.created != 0) watcher.sendClose();
  ASSERT_TRUE(shown) << run.end();
  EXPECT_EQ(watcher.mappedWidth, fitW);
  EXPECT_EQ(watcher.mappedHeight, fitH);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(watcher.display, watcher.created, &hints, &supplied));
  EXPECT_EQ(hints.max_width, fitW);
  EXPECT_EQ(hints.max_height, fitH);

  std::vector<uint32_t> srgb;
  const std::vector<uint32_t> frame = previewOf(output, frameW, frameH, &srgb);
  std::vector<uint32_t> expected(size_t(fitW) * fitH), shot;
  scalePreviewDown(frame.data(), frameW, frameH, expected.data(), fitW, fitH);
  watcher.pump(10, [&] {
    shot = watcher.screenshot(fitW, fitH);
    return shot == expected;
  });
  EXPECT_TRUE(shot == expected);
  watcher.sendClose();
  ASSERT_TRUE(run.waitEnd(secondsLeft()));
  EXPECT_EQ(run.code, 0);
}

}  // namespace
