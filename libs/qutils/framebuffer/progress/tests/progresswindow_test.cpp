// ctest-labels: display
// The progress window on a real X server, observed through a connection of the test's own.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qutils/framebuffer/defaultprogress.h"

namespace {

using QUtils::DefaultProgress;

constexpr uint32_t kButtonFace = 0xF0F0F0;
constexpr uint32_t kCaption = 0x99B4D1;
constexpr uint32_t kWindow = 0xFFFFFF;

class ProgressWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv("DISPLAY");
    display = name != nullptr && name[0] != 0 ? XOpenDisplay(name) : nullptr;
    if (display == nullptr) {
      if (std::getenv("QUTILS_TEST_DISPLAY")) FAIL() << "no X display, though the test run started one";
      GTEST_SKIP() << "no X display";
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (display != nullptr) XCloseDisplay(display);
  }

  // The top-level windows titled "Progress" that were not there at rememberExistingWindows.
  std::vector<Window> progressWindows() {
    std::vector<Window> found;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      char* title = nullptr;
      if (XFetchName(display, children[i], &title) && title != nullptr) {
        if (std::string(title) == "Progress" && !known.count(children[i])) found.push_back(children[i]);
        XFree(title);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  void rememberExistingWindows() {
    known.clear();
    for (Window w : progressWindows()) known.insert(w);
  }

  // Polls until the condition holds (the sink's requests travel on another connection).
  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
      XSync(display, False);
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool isMapped(Window w) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable;
  }

  // One row of the window's pixels as 0xRRGGBB.
  std::vector<uint32_t> row(Window w, int y, int width) {
    std::vector<uint32_t> pixels;
    XImage* image = XGetImage(display, w, 0, y, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, 0);
      auto channel = [p](unsigned long mask) {
        int shift = 0;
        while (mask != 0 && ((mask >> shift) & 1) == 0) ++shift;
        const unsigned long top = mask >> shift;
        return top == 0 ? 0u : static_cast<uint32_t>(((p & mask) >> shift) * 255 / top);
      };
      pixels.push_back(channel(image->red_mask) << 16 | channel(image->green_mask) << 8 | channel(image->blue_mask));
    }
    XDestroyImage(image);
    return pixels;
  }

  // True when the bar row shows the caption colour from 10 to barEnd, the window colour on to
  // 390 and the button face around it.
  bool barRowShows(Window w, int barEnd) {
    const std::vector<uint32_t> pixels = row(w, 51, 400);  // bar top is 50; the text starts lower
    if (pixels.size() != 400) return false;
    for (int x = 0; x < 400; ++x) {
      const uint32_t expected = x < 10 || x >= 390 ? kButtonFace : x < barEnd ? kCaption : kWindow;
      if (pixels[x] != expected) return false;
    }
    return true;
  }

  // Moves the window to a place of its own, so that windows of tests running beside this one
  // on the same server do not cover it.
  void placeApart(Window w) {
    const int slot = static_cast<int>(getpid() % 36);
    XMoveWindow(display, w, (slot % 3) * 420, (slot / 3) * 84);
    XRaiseWindow(display, w);
    XSync(display, False);
  }

  Display* display = nullptr;
  std::set<Window> known;
};

TEST_F(ProgressWindowTest, ShownByTheDescriptionHiddenByHideWindow) {
  rememberExistingWindows();
  DefaultProgress sink(QUtils::kProgressWindow | QUtils::kProgressConsole);
  int token = 0;
  sink.openWindow(&token);
  ASSERT_TRUE(sink.hasWindow());
  std::vector<Window> made;
  ASSERT_TRUE(eventually([&] { return (made = progressWindows()).size() == 1; }));
  const Window w = made[0];
  EXPECT_FALSE(isMapped(w));

  testing::internal::CaptureStdout();
  sink.setDescription("task");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "task\n");
  EXPECT_TRUE(eventually([&] { return isMapped(w); }));
  EXPECT_EQ(sink.hideWindow(), 1);
  EXPECT_TRUE(eventually([&] { return !isMapped(w); }));

  sink.openWindow(&token);  // keeps the window
  EXPECT_TRUE(eventually([&] { return progressWindows().size() == 1; }));
}

TEST_F(ProgressWindowTest, WithoutTheFlagOrTheInstanceNoWindow) {
  DefaultProgress noFlag(QUtils::kProgressConsole);
  int token = 0;
  noFlag.openWindow(&token);
  EXPECT_FALSE(noFlag.hasWindow());
  DefaultProgress noInstance(QUtils::kProgressWindow);
  noInstance.openWindow(nullptr);
  EXPECT_FALSE(noInstance.hasWindow());
}

TEST_F(ProgressWindowTest, BarFollowsTheCount) {
  rememberExistingWindows();
  DefaultProgress sink(QUtils::kProgressWindow);
  int token = 0;
  sink.openWindow(&token);
  std::vector<Window> made;
  ASSERT_TRUE(eventually([&] { return (made = progressWindows()).size() == 1; }));
  const Window w = made[0];
  sink.setDescription("task");
  ASSERT_TRUE(eventually([&] { return isMapped(w); }));
  placeApart(w);
  sink.pumpMessages();  // repaints on the expose of the move

  sink.setTotal(100);
  EXPECT_TRUE(eventually([&] { sink.pumpMessages(); return barRowShows(w, 10); }));
  sink.setCurrent(50);  // crosses a step: repaints at once
  EXPECT_TRUE(eventually([&] { return barRowShows(w, 200); }));
  sink.setCurrent(150);
  EXPECT_TRUE(eventually([&] { return barRowShows(w, 390); }));

  // Below a step the count only shows at a pump once the 120 ms timer has run out.
  sink.setTotal(1000);
  sink.setCurrent(20);
  std::this_thread::sleep_for(std::chrono::milliseconds(130));
  sink.setCurrent(20);
  EXPECT_TRUE(eventually([&] { return barRowShows(w, 17); }));

  sink.setTitle("Renamed");
  EXPECT_TRUE(eventually([&] {
    char* title = nullptr;
    const bool renamed = XFetchName(display, w, &title) && title != nullptr && std::string(title) == "Renamed";
    if (title != nullptr) XFree(title);
    return renamed;
  }));
}

}  // namespace
