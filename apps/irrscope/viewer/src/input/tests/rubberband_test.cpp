// ctest-labels: display
// The canvas on a shown window: the selection rectangle drawn over the software frame (inverting
// with XOR) and, with OpenGL, on the front buffer restored from the picture the press put in the
// back buffer; the wheel relabelling the Selection menu's items.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <thread>

#include "viewer/canvas.h"
#include "viewer/mainwindow.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"
// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

void runEvents(int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class RubberBand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("GDK_BACKEND", "x11", 0);
    int argc = 1;
    static char name[] = "rubberband_test";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv));
  }
  void SetUp() override {
    ViewerState& v = viewerState;
    v.useOpenGL = true;
    v.xorRectangle = false;
    for (float& c : v.selectionColour) c = 1.0f;
    window = new IrrscopeMainWindow("Irradiance map viewer");
    window->Show(true);
    for (int i = 0; i < 100 && !window->canvas->IsShownOnScreen(); ++i) runEvents(20);
    runEvents(300);
    ASSERT_TRUE(window->canvas->IsShownOnScreen());
  }
  void TearDown() override {
    window->Destroy();
    wxTheApp->ProcessIdle();
    delete viewerState.rasterizer;
    viewerState.rasterizer = nullptr;
  }
  void send(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetInt(1);
    window->ProcessWindowEvent(event);
  }
  // The canvas's pixel as 0xRRGGBB, read from the X server.
  std::uint32_t screenPixel(int x, int y) {
    Display* d = wxGetX11Display();
    XSync(d, False);
    XImage* image = XGetImage(d, Window(window->canvas->GetXWindow()), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFF000000u;
    const std::uint32_t p = std::uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
    XDestroyImage(image);
    return p;
  }
  IrrscopeMainWindow* window = nullptr;
};

TEST_F(RubberBand, SoftwareFrameInvertedUnderTheOutline) {
  ViewerState& v = viewerState;
  send(kIdSoftware);
  runEvents(300);
  auto* sw = dynamic_cast<QUtils::RasterizerSW*>(v.rasterizer);
  ASSERT_NE(sw, nullptr);
  ASSERT_GT(sw->width, 200);
  ASSERT_GT(sw->height, 100);
  std::fill_n(sw->colorBuffer, size_t(sw->width) * size_t(sw->height), 0xABCDEFu);
  v.xorRectangle = true;
  window->canvas->drawRubberBand(110, 70, 10, 20);
  EXPECT_EQ(v.rubberBand[0], 10);
  EXPECT_EQ(v.rubberBand[3], 50);
  EXPECT_EQ(screenPixel(60, 20), 0x543210u);
  EXPECT_EQ(screenPixel(10, 45), 0x543210u);
  EXPECT_EQ(screenPixel(60, 45), 0xABCDEFu);
  // Without XOR the outline takes the selection colour.
  v.xorRectangle = false;
  v.selectionColour[1] = v.selectionColour[2] = 0.0f;
  window->canvas->drawRubberBand(10, 20, 60, 40);
  EXPECT_EQ(screenPixel(30, 20), 0xFF0000u);
  EXPECT_EQ(screenPixel(100, 20), 0xABCDEFu);  // the earlier band is gone
  // After a release the frame shows no rectangle.
  v.rubberBand[2] = -1;
  window->canvas->showSoftwareFrame();
  EXPECT_EQ(screenPixel(30, 20), 0xABCDEFu);
}

TEST_F(RubberBand, OpenGLBandOverThePictureRedrawnAtThePress) {
  ViewerState& v = viewerState;
  IrrscopeOpenGLCanvas& canvas = *window->canvas;
  ASSERT_TRUE(canvas.makeCurrent());
  const int h = v.rasterizer->height;
  ASSERT_GT(h, 100);
  auto front = [&](int x, int y) {
    GLubyte p[4] = {0, 0, 0, 0};
    glFinish();
    glReadBuffer(GL_FRONT);
    glReadPixels(x, h - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
  };
  // Somewhere along the top edge (the line may fall on either row at the boundary).
  auto onEdge = [&](int x, int y, std::uint32_t want) {
    for (int r = y - 1; r <= y + 1; ++r)
      if (front(x, r) == want) return true;
    return false;
  };
  // Something else on the screen than the scene (which is the grey clear colour, no map).
  const std::uint32_t grey = 0x404040u, inverse = 0xBFBFBFu;
  glDrawBuffer(GL_FRONT);
  glClearColor(0xAB / 255.0f, 0xCD / 255.0f, 0xEF / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glFlush();
  ASSERT_EQ(front(60, 45), 0xABCDEFu);
  glDrawBuffer(GL_BACK);

  canvas.saveScreenPicture();  // the press: the picture into the back buffer
  v.xorRectangle = true;
  canvas.drawRubberBand(10, 20, 110, 70);
  EXPECT_TRUE(onEdge(60, 20, inverse));
  EXPECT_EQ(front(60, 45), grey);  // inside: the picture copied from the back buffer
  EXPECT_EQ(screenPixel(60, 45), grey);
  canvas.drawRubberBand(10, 20, 60, 40);
  EXPECT_TRUE(onEdge(30, 20, inverse));
  for (int r = 19; r <= 21; ++r) EXPECT_EQ(front(100, r), grey) << r;  // the first band is gone
  // Without XOR, the selection colour.
  v.xorRectangle = false;
  v.selectionColour[1] = v.selectionColour[2] = 0.0f;
  canvas.drawRubberBand(10, 20, 60, 40);
  EXPECT_TRUE(onEdge(30, 20, 0xFF0000u));
  GLint drawBuffer = 0;
  glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
  EXPECT_EQ(drawBuffer, GL_BACK);
  EXPECT_FALSE(glIsEnabled(GL_COLOR_LOGIC_OP));
}

TEST_F(RubberBand, WheelRelabelsTheSelectionItems) {
  ViewerState& v = viewerState;
  v.brushRadius = 2;
  v.selectionDepth = 1.0f;
  auto wheel = [&](int rotation, bool alt) {
    wxMouseEvent e(wxEVT_MOUSEWHEEL);
    e.m_wheelRotation = rotation;
    e.m_wheelDelta = 120;
    e.SetAltDown(alt);
    window->canvas->ProcessWindowEvent(e);
  };
  wheel(120, false);
  EXPECT_EQ(window->radiusItem->GetItemLabel(), "Selection Radius: 3");
  wheel(120, true);
  EXPECT_EQ(v.selectionDepth, 1.25f);
  EXPECT_EQ(window->depthItem->GetItemLabel(), "Selection Depth: 1.250000");
  wheel(-240, true);
  EXPECT_EQ(window->depthItem->GetItemLabel(), "Selection Depth: 0.800000");
}

}  // namespace
