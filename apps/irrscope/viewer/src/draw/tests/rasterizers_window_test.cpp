// ctest-labels: display
// The same discs through both rasterizers, OpenGL on a bare X window through GLX.
#include <gtest/gtest.h>

#include <cstdlib>

#include "discscene.h"
#include "viewer/gldispatch.h"
#include "viewer/rasterizergl.h"
// Last: Xlib's macros (None, Status) clash with the headers above.
#include <X11/Xlib.h>

namespace {

std::vector<uint32_t> backBuffer(QUtils::RasterizerGL& gl) {
  int w = gl.holder.width, h = gl.holder.height;
  std::vector<uint32_t> rows(size_t(w) * size_t(h)), frame(rows.size());
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, rows.data());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      frame[size_t(y) * size_t(w) + size_t(x)] = rows[size_t(h - 1 - y) * size_t(w) + size_t(x)] & 0xFFFFFFu;
  gl.present(nullptr);  // swaps
  return frame;
}

TEST(BothRasterizers, AgreeOnDiscsInAWindow) {
  if (!std::getenv("DISPLAY")) {
    if (std::getenv("QUTILS_TEST_DISPLAY")) FAIL() << "no X display, though the test run started one";
    GTEST_SKIP() << "no X display";
  }
  disctest::useSoftwareGL();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 512, 512, 0, 0, 0);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify) break;
  }

  {
    QUtils::RasterizerGL gl;
    gl.attachWindow(window);
    ASSERT_NE(gl.holder.context, nullptr);
    EXPECT_FALSE(gl.holder.offscreen);
    EXPECT_TRUE(gl.holder.genericFormat);
    EXPECT_EQ(gl.holder.width, 512);
    EXPECT_EQ(gl.holder.height, 512);
    gl.resizeToWindow();
    gl.width = gl.height = 512;
    disctest::checkAgainstSoftware(gl, 512, backBuffer, "discs_glx");
    // A window holder's present draws nothing of its own; walking the window configurations
    // answers 0.
    gl.holder.present(nullptr);
    EXPECT_TRUE(gl.holder.frame.empty());
    EXPECT_EQ(gl.holder.listPixelFormats(), 0);
    gl.holder.release();
    gl.holder.release();
    EXPECT_EQ(gl.holder.context, nullptr);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace
