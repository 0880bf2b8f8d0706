// ctest-labels: display
// ctest-timeout: 240
// The preview window of the real program under an X server: the program runs in a thread of its
// own while this test watches its window through a second connection, and closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/denoiseapp.h"
#include "core/tests/support/scratchfolder.h"
#include "denoise/denoisefilter.h"
#include "denoisetestsupport.h"
#include "io/renderimageio.h"
#include "qutils/filequery.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;
constexpr int kColour = 126;

// A noisy frame of width x height with a noise level; the seed changes the pattern.
void writeFrame(const std::string& path, int width, int height, int seed) {
  auto region = denoisetest::makeRegion(width, height, {{2, kColour, "RGB color"}, {1, 142, "noiseLevel"}});
  denoisetest::fill(*region, 0, [&](int x, int y, int c) {
    const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(c + seed) * 83492791u;
    return 0.1f + 0.3f * float(c) + 0.2f * float(h % 1000) / 1000.0f;
  });
  denoisetest::fill(*region, 1, [](int, int, int) { return 0.05f; });
  ASSERT_TRUE(denoisetest::writeRegion(path, *region)) << path;
}

std::string frameName(const ScratchFolder& folder, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "f_%04d.qlimg", i);
  return folder / text;
}

std::string outputName(const ScratchFolder& folder, int i) {
  char text[40];
  std::snprintf(text, sizeof text, "f_denoised_%04d.qlimg", i);
  return folder / text;
}

bool exists(const std::string& path) { return QUtils::uniFileExists(path.c_str()); }

// The program, run on a thread of its own with its standard output captured.
struct ProgramRun {
  explicit ProgramRun(std::vector<std::string> arguments) : args(std::move(arguments)) {
    testing::internal::CaptureStdout();
    thread = std::thread([this] {
      std::vector<char*> argv = {const_cast<char*>("grainwash")};
      for (std::string& a : args) argv.push_back(a.data());
      code = app->run(int(argv.size()), argv.data());
      finished = true;
    });
  }
  ~ProgramRun() { end(); }
  // Waits for the end; false when it takes longer than the limit.
  bool waitEnd(double seconds) {
    const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
    while (!finished && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return finished;
  }
  const std::string& end() {
    if (thread.joinable()) {
      thread.join();
      output = testing::internal::GetCapturedStdout();
    }
    return output;
  }
  bool has(const char* text) { return end().find(text) != std::string::npos; }

  std::vector<std::string> args;
  std::unique_ptr<DenoiseApp> app = std::make_unique<DenoiseApp>();
  std::thread thread;
  std::atomic<bool> finished{false};
  std::atomic<int> code{-1};
  std::string output;
};

// A second client: sees every top-level window made, mapped and sized, closes and destroys them.
struct Watcher {
  Watcher() : display(XOpenDisplay(nullptr)) {
    if (display != nullptr) {
      XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
      XSync(display, False);
    }
  }
  ~Watcher() {
    if (display != nullptr) XCloseDisplay(display);
  }

  // Takes the root's events until pred holds or the time is up.
  template <typename Pred>
  bool pump(double seconds, Pred pred) {
    const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && created == 0) {
          created = event.xcreatewindow.window;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == created) {
          width = event.xconfigure.width;
          height = event.xconfigure.height;
        } else if (event.type == MapNotify && event.xmap.window == created && !mapped) {
          mapped = true;
          mappedWidth = width;
          mappedHeight = height;
        }
      }
      if (pred()) return true;
      if (Clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void sendClose() {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = created;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, created, False, NoEventMask, &event);
    XFlush(display);
  }

  // The client area as 0x00RRGGBB words read from the server.
  std::vector<uint32_t> screenshot(int w, int h) {
    std::vector<uint32_t> words;
    XImage* image = XGetImage(display, created, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (image == nullptr) return words;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const auto part = [&](unsigned long mask) {
          int shift = 0;
          while (mask && !((mask >> shift) & 1)) ++shift;
          return uint32_t((p & mask) >> shift);
        };
        words.push_back(part(image->red_mask) << 16 | part(image->green_mask) << 8 | part(image->blue_mask));
      }
    XDestroyImage(image);
    return words;
  }

  Display* display;
  Window created = 0;
  bool mapped = false;
  int width = 0, height = 0, mappedWidth = 0, mappedHeight = 0;
};

class Preview : public testing::Test {
 protected:
  void SetUp() override {
    if (watcher.display == nullptr) {
      if (std::getenv("CI") != nullptr) FAIL() << "no X display in CI";
      GTEST_SKIP() << "no X display";
    }
  }
  ScratchFolder folder;
  Watcher watcher;
};

// What the preview shows of a written result, and an independent sRGB conversion of it.
std::vector<uint32_t> previewOf(const std::string& path, int viewWidth, int viewHeight, std::vector<uint32_t>* srgb) {
  QUtils::QLRegionData region;
  EXPECT_TRUE(readImageFile(nullptr, path.c_str(), &region)) << path;
  const int channel = region.findChannel(kColour);
  std::vector<std::atomic<uint32_t>> buffer(size_t(viewWidth) * viewHeight);
  PreviewTarget target;
  target.buffer = buffer.data();
  target.width = viewWidth;
  target.height = viewHeight;
  srgb->assign(buffer.size(), 0);
  for (int y = 0; y < region.getHeight(); ++y)
    for (int x = 0; x < region.getWidth(); ++x) {
      float rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = denoisetest::at(region, channel, x, y, c);
      writePreviewPixel(&target, x, y, rgb);
      if (x >= viewWidth || y >= viewHeight) continue;
      uint32_t word = 0;
      for (int c = 0; c < 3; ++c) {
        const double v = std::fmin(1.0, std::fmax(0.0, double(rgb[c])));
        const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        word = word << 8 | uint32_t(std::lround(s * 255));
      }
      (*srgb)[size_t(y) * viewWidth + x] = word;
    }
  std::vector<uint32_t> words;
  for (auto& w : buffer) words.push_back(w.load());
  return words;
}

bool withinOneLevel(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 1) return false;
  return true;
}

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

TEST_F(Preview, ClosingDuringALargeFrameStopsTheWorkerAndWritesNothing) {
  writeFrame(frameName(folder, 0), 900, 700, 1);
  writeFrame(frameName(folder, 1), 900, 700, 2);
  ProgramRun run({"-inputFile=" + folder.path() + "/f_????.qlimg", "-radius=12"});
  ASSERT_TRUE(watcher.pump(60, [&] { return watcher.mapped; }));
  watcher.sendClose();
  ASSERT_TRUE(run.waitEnd(60));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.app->progressSink.getAbort(), 1);
  // Closed while the first frame was denoised: neither is written.
  EXPECT_FALSE(exists(outputName(folder, 0)));
  EXPECT_FALSE(exists(outputName(folder, 1)));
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
  };
  const Case cases[] = {
      {"noise level missing", false, {}, false},
      {"every file outside -frames", true, {"-frames=50-60"}, false},
      {"every output present", true, {"-skipExisting=1"}, true},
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
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(watch.created, 0u);
    EXPECT_FALSE(watch.mapped);
    EXPECT_FALSE(run.has("Close the denoiser window to exit."));
  }
}

// Without a usable display the run is headless and never waits; "Forcing CPU implementation."
// comes only with the display and the CPU mode.
TEST_F(Preview, HeadlessRunsAndTheCpuLine) {
  struct Case {
    const char* name;
    const char* display;  // null: unset
    const char* option;
    bool headless;
    bool forcing;
  };
  const Case cases[] = {
      {"DISPLAY unset", nullptr, "-useGpu=0", true, false},
      {"DISPLAY unreachable", ":987", "-useGpu=0", true, false},
      {"-display=0", std::getenv("DISPLAY"), "-display=0", false, false},
      {"OpenCL mode 1", std::getenv("DISPLAY"), "-useGpu=1", false, false},
      {"CPU mode", std::getenv("DISPLAY"), "-useCpu=1", false, true},
  };
  const std::string output = folder / "f_0000_denoised.qlimg";
  writeFrame(frameName(folder, 0), 8, 6, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(output.c_str());
    std::string display = c.display != nullptr ? c.display : "";
    EnvGuard guard("DISPLAY", c.display != nullptr ? display.c_str() : nullptr);
    ProgramRun run({"-inputFile=" + folder.path() + "/f_????.qlimg", c.option, "-autoClose=1"});
    ASSERT_TRUE(run.waitEnd(30));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.has("Could not register window class, not using display."), c.headless);
    EXPECT_EQ(run.has("Forcing CPU implementation."), c.forcing);
    EXPECT_TRUE(exists(output));
  }
}

}  // namespace
