// ctest-labels: display;irrscope
// ctest-timeout: 120
// Software frames shown in a window through a paint context, a client context, the attached
// window and the screen, as the X server shows them (ImageMagick's import).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/panel.h>

#include "viewer/rasterizersw.h"

using QUtils::RasterizerSW;

namespace {

constexpr int W = 256, H = 64;

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// A client area that shows `painted` on every paint and otherwise draws nothing.
class Canvas : public wxPanel {
 public:
  explicit Canvas(wxWindow* parent) : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(W, H)) {
    // With this style nothing erases the background first, so the pixels on screen come from the
    // paint handler alone.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
      // The paint context is created even when there is nothing to show, because a paint event has
      // to be answered with one or the area stays marked as needing a repaint.
      wxPaintDC dc(this);
      if (painted) painted->present(&dc);
    });
  }
  RasterizerSW* painted = nullptr;
};

// The tests never enter the main loop, so events are processed here by hand, about every 5 ms
// until the time is up.
void pump(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The screen's rectangle at origin, size W × H, as the X server holds it.
wxImage capture(wxPoint origin) {
  // Made once per process, so repeated captures overwrite one file and parallel runs do not share
  // it.
  static const std::string path = [] {
    char dir[] = "/tmp/irrscope-present-XXXXXX";
    return std::string(mkdtemp(dir)) + "/screen.png";
  }();
  if (std::system(("import -window root " + path).c_str()) != 0) return wxImage();
  wxImage screen;
  if (!screen.LoadFile(path, wxBITMAP_TYPE_PNG)) return wxImage();
  return screen.GetSubImage(wxRect(origin, wxSize(W, H)));
}

// Pixels that differ from expect(x, y); retries while the server catches up.
int mismatches(wxPoint origin, const std::function<uint32_t(int, int)>& expect) {
  // Starts at the full count of 16384, so that if no capture succeeds the result is a failure and
  // not zero differences.
  int bad = W * H;
  for (int attempt = 0; attempt < 20 && bad != 0; ++attempt) {
    pump(50);
    wxImage shot = capture(origin);
    // A failed capture uses up one of the 20 attempts and keeps the previous count.
    if (!shot.IsOk()) continue;
    bad = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        uint32_t p = uint32_t(shot.GetRed(x, y)) << 16 | uint32_t(shot.GetGreen(x, y)) << 8 | shot.GetBlue(x, y);
        bad += p != expect(x, y);
      }
  }
  return bad;
}

// No two pixels of the 256 × 64 frame are equal: red runs 0 to 255 with x and blue 0 to 252 with
// y. A shifted, mirrored or channel-swapped picture therefore gives mismatches.
uint32_t gradient(int x, int y) { return uint32_t(x) << 16 | uint32_t(255 - x) << 8 | uint32_t(y * 4); }

void fill(RasterizerSW& r, const std::function<uint32_t(int, int)>& f) {
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) r.colorBuffer[y * r.width + x] = f(x, y);
}

// Channel values c with floor(256 c) = v.
float level(int v) { return (float(v) + 0.5f) / 256.0f; }

struct Present : ::testing::Test {
  wxFrame* frame = nullptr;
  Canvas* canvas = nullptr;
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "present", wxPoint(300, 200), wxDefaultSize);
    canvas = new Canvas(frame);
    // The canvas is the frame's only child and is stretched over the client area, which makes it W
    // × H; the assertion below checks this after the events have run.
    frame->SetClientSize(W, H);
    frame->Show();
    pump(300);
    ASSERT_EQ(canvas->GetClientSize(), wxSize(W, H));
  }
  void TearDown() override {
    frame->Destroy();
    pump(50);
  }
  wxPoint origin() const { return canvas->ClientToScreen(wxPoint(0, 0)); }
};

TEST_F(Present, PaintContextShowsTheFrame) {
  RasterizerSW r;
  r.resize(W, H, 1);
  const float c[3] = {level(0x12), level(0x34), level(0x56)};
  r.setClearColor(c);
  r.beginFrame();
  canvas->painted = &r;
  canvas->Refresh();
  // Forces the paint now instead of at the next turn of the event loop.
  canvas->Update();
  EXPECT_EQ(mismatches(origin(), [](int, int) { return 0x123456u; }), 0);
  // r is about to go out of scope, and a later paint would otherwise go through a dangling
  // pointer.
  canvas->painted = nullptr;
}

TEST_F(Present, ClientContextShowsThePreSwapBuffer) {
  RasterizerSW r;
  r.resize(W, H, 3);
  const float c[3] = {level(0xAB), level(0xCD), level(0xEF)};
  r.setClearColor(c);
  r.beginFrame();
  r.swapBuffers();  // the #ABCDEF frame is now the one shown
  // Goes into the buffer that became colorBuffer with the swap, so any gradient pixel on screen
  // means the wrong buffer was shown.
  fill(r, gradient);
  {
    wxClientDC dc(canvas);
    r.present(&dc);
  }
  EXPECT_EQ(mismatches(origin(), [](int, int) { return 0xABCDEFu; }), 0);
}

TEST_F(Present, WithoutContextTheAttachedWindowShowsColorBuffer) {
  RasterizerSW r;
  // The window's client area supplies the size; there is no resize call here.
  r.attachWindow(canvas, 3);
  ASSERT_EQ(r.width, W);
  ASSERT_EQ(r.height, H);
  ASSERT_EQ(r.window, canvas);
  fill(r, gradient);
  // A different picture in the other buffer, so that showing it by mistake cannot pass.
  std::fill_n(r.displayBuffer, W * H, 0x123456u);
  r.present(nullptr);
  EXPECT_EQ(mismatches(origin(), gradient), 0);
}

TEST_F(Present, WithoutWindowTheScreenShowsColorBuffer) {
  frame->Move(400, 400);  // away from the screen's corner
  pump(100);
  RasterizerSW r;
  r.resize(W, H, 1);
  fill(r, gradient);
  r.present(nullptr);
  EXPECT_EQ(mismatches(wxPoint(0, 0), gradient), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be set before wxEntryStart brings up GTK. The captures read the X root window, so the
  // test window must be an X11 one.
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "skipped: no X display (run under xvfb-run)\n");
    // Without a display the run counts as passed on a desktop, but fails where CI or
    // QUTILS_TEST_DISPLAY is set, even to an empty value, so a missing display is not overlooked
    // there.
    return getenv("CI") || getenv("QUTILS_TEST_DISPLAY") ? 1 : 0;
  }
  wxApp::SetInstance(new TestApp);
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 1;
  // capture loads its screenshot as PNG, which needs this handler.
  wxImage::AddHandler(new wxPNGHandler);
  int rc = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return rc;
}
