// The preview window tests' harness: the real program run in a thread of its own while a second
// X connection watches its window, reads it and closes or destroys it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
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


namespace previewtest {


using Clock = std::chrono::steady_clock;
using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;
inline constexpr int kColour = 126;

// A noisy frame of width x height with a noise level; the seed changes the pattern.
inline void writeFrame(const std::string& path, int width, int height, int seed) {
  auto region = denoisetest::makeRegion(width, height, {{2, kColour, "RGB color"}, {1, 142, "noiseLevel"}});
  denoisetest::fill(*region, 0, [&](int x, int y, int c) {
    const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(c + seed) * 83492791u;
    return 0.1f + 0.3f * float(c) + 0.2f * float(h % 1000) / 1000.0f;
  });
  denoisetest::fill(*region, 1, [](int, int, int) { return 0.05f; });
  ASSERT_TRUE(denoisetest::writeRegion(path, *region)) << path;
}

inline std::string frameName(const ScratchFolder& folder, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "f_%04d.qlimg", i);
  return folder / text;
}

inline std::string outputName(const ScratchFolder& folder, int i) {
  char text[40];
  std::snprintf(text, sizeof text, "f_denoised_%04d.qlimg", i);
  return folder / text;
}

inline bool exists(const std::string& path) { return QUtils::uniFileExists(path.c_str()); }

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
      if (std::getenv("CI") != nullptr || std::getenv("QUTILS_TEST_DISPLAY") != nullptr) FAIL() << "no X display in CI";
      GTEST_SKIP() << "no X display";
    }
  }
  // The seconds left of the test's one time limit, inside ctest's 240.
  double secondsLeft() const { return std::chrono::duration<double>(deadline - Clock::now()).count(); }

  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(200);
  ScratchFolder folder;
  Watcher watcher;
};

// What the preview shows of a written result, and an independent sRGB conversion of it.
inline std::vector<uint32_t> previewOf(const std::string& path, int viewWidth, int viewHeight, std::vector<uint32_t>* srgb) {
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

inline bool withinOneLevel(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 1) return false;
  return true;
}

}  // namespace previewtest
