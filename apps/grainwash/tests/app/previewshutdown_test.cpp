// ctest-labels: display;threads
// ctest-timeout: 240
// The preview window's worker and shutdown: the window mapped at the first image, the program
// ending by itself, when closed or destroyed, while a large frame is denoised, and before any
// image. Also built and run with ThreadSanitizer.
#include "previewharness.h"

namespace {

using namespace previewtest;

TEST_F(Preview, AutoCloseMapsAtTheFirstImageWithItsSizeAndEnds) {
  for (int i = 0; i < 3; ++i) writeFrame(frameName(folder, i), 36, 20, i);
  ProgramRun run({"-inputFile=" + folder.path() + "/f_????.qlimg", "-autoClose=1"});
  ASSERT_TRUE(run.waitEnd(60));
  watcher.pump(1, [] { return false; });
  EXPECT_EQ(run.code, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(exists(outputName(folder, i)));
  ASSERT_NE(watcher.created, 0u);
  EXPECT_TRUE(watcher.mapped);
  EXPECT_EQ(watcher.mappedWidth, 36);
  EXPECT_EQ(watcher.mappedHeight, 20);
  EXPECT_TRUE(run.has("Forcing CPU implementation."));
  EXPECT_FALSE(run.has("Close the denoiser window to exit."));
}

// Sizes 24x16, then larger, then smaller: the window keeps the first size, the last image is
// shown at the top left and the rest stays black. Then the window is closed or destroyed.
TEST_F(Preview, WaitsShowsTheLastResultAndEndsWhenClosedOrDestroyed) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    ScratchFolder scratch;
    writeFrame(frameName(scratch, 0), 24, 16, 1);
    writeFrame(frameName(scratch, 1), 40, 30, 2);
    writeFrame(frameName(scratch, 2), 12, 8, 3);
    Watcher watch;
    ProgramRun run({"-inputFile=" + scratch.path() + "/f_????.qlimg"});
    ASSERT_TRUE(watch.pump(60, [&] { return watch.mapped && exists(outputName(scratch, 2)); }));
    EXPECT_EQ(watch.mappedWidth, 24);
    EXPECT_EQ(watch.mappedHeight, 16);

    char* title = nullptr;
    ASSERT_TRUE(XFetchName(watch.display, watch.created, &title));
    EXPECT_STREQ(title, "Grainwash");
    XFree(title);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(watch.display, watch.created, &hints, &supplied));
    EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
    EXPECT_EQ(hints.min_width, 24);
    EXPECT_EQ(hints.max_width, 24);
    EXPECT_EQ(hints.min_height, 16);
    EXPECT_EQ(hints.max_height, 16);

    std::vector<uint32_t> srgb;
    const std::vector<uint32_t> expected = previewOf(outputName(scratch, 2), 24, 16, &srgb);
    std::vector<uint32_t> shot;
    // The last paint may still be on its way.
    watch.pump(10, [&] {
      shot = watch.screenshot(24, 16);
      return shot == expected;
    });
    ASSERT_EQ(shot.size(), expected.size());
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x) {
        const size_t i = size_t(y) * 24 + x;
        ASSERT_EQ(shot[i], expected[i]) << x << "," << y;
        if (x < 12 && y < 8)
          EXPECT_TRUE(withinOneLevel(shot[i], srgb[i])) << x << "," << y << std::hex << " " << shot[i] << " " << srgb[i];
        else
          EXPECT_EQ(shot[i], 0u) << x << "," << y;
      }

    EXPECT_FALSE(run.finished);
    const auto closedAt = Clock::now();
    if (destroy) {
      XDestroyWindow(watch.display, watch.created);
      XFlush(watch.display);
    } else {
      watch.sendClose();
    }
    ASSERT_TRUE(run.waitEnd(5));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - closedAt).count(), 1.5);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.has("Close the denoiser window to exit."));
  }
}

// Closed while the first frame is denoised: neither frame is written, the run says it was
// cancelled (not done or complete) and ends with 5.
TEST_F(Preview, ClosingDuringALargeFrameCancelsTheRunAndWritesNothing) {
  writeFrame(frameName(folder, 0), 900, 700, 1);
  writeFrame(frameName(folder, 1), 900, 700, 2);
  ProgramRun run({"-inputFile=" + folder.path() + "/f_????.qlimg", "-radius=12"});
  ASSERT_TRUE(watcher.pump(60, [&] { return watcher.mapped; }));
  watcher.sendClose();
  ASSERT_TRUE(run.waitEnd(60));
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.app->progressSink.getAbort(), 1);
  EXPECT_FALSE(exists(outputName(folder, 0)));
  EXPECT_FALSE(exists(outputName(folder, 1)));
  EXPECT_TRUE(run.has("Denoising cancelled"));
  EXPECT_FALSE(run.has("... done"));
  EXPECT_FALSE(run.has("Denoising complete"));
  EXPECT_FALSE(run.has("Denoising took"));
  EXPECT_FALSE(run.has("Close the denoiser window to exit."));
}

// Loops that end before any image: the window is made but never mapped, and the program ends
// without -autoClose.
TEST_F(Preview, NoImageShownNeverMapsAndEnds) {
  struct Case {
    const char* name;
    bool noiseLevel;
    std::vector<std::string> options;
    bool outputsPresent;
    int code;
    bool windowMade;
  };
  const Case cases[] = {
      {"noise level missing", false, {}, false, 4, true},
      // No file has a frame of -frames: the run ends before its window.
      {"every file outside -frames", true, {"-frames=50-60"}, false, 3, false},
      {"every output present", true, {"-skipExisting=1"}, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    for (int i = 0; i < 2; ++i) {
      if (c.noiseLevel) {
        writeFrame(frameName(scratch, i), 8, 6, i);
      } else {
        auto region = denoisetest::makeRegion(8, 6, {{2, kColour, "RGB color"}});
        ASSERT_TRUE(denoisetest::writeRegion(frameName(scratch, i), *region));
      }
      if (c.outputsPresent) ScratchFolder::writeFile(outputName(scratch, i), "x");
    }
    Watcher watch;
    std::vector<std::string> args = c.options;
    args.push_back("-inputFile=" + scratch.path() + "/f_????.qlimg");
    ProgramRun run(args);
    ASSERT_TRUE(run.waitEnd(30));
    watch.pump(0.5, [] { return false; });
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(watch.created != 0u, c.windowMade);
    EXPECT_FALSE(watch.mapped);
    EXPECT_FALSE(run.has("Close the denoiser window to exit."));
  }
}

}  // namespace
