// Showing a software frame in a window, and sizing the rasterizer from one.
#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/window.h>

#include <cstdlib>
#include <cstring>

#include "viewer/framepresenter.h"
#include "viewer/rasterizersw.h"

namespace QUtils {

// Expects w * h pixels packed as 0xRRGGBB, row by row from the top. The top byte is dropped, and
// nothing is drawn if the allocation fails.
void presentFrame(wxDC& dc, const uint32_t* pixels, int w, int h) {
  // wxImage takes ownership of a malloc'ed RGB array.
  auto* rgb = static_cast<unsigned char*>(std::malloc(size_t(w) * size_t(h) * 3));
  if (!rgb) return;
  for (size_t i = 0, n = size_t(w) * size_t(h); i < n; ++i) {
    uint32_t p = pixels[i];
    rgb[3 * i] = static_cast<unsigned char>(p >> 16);
    rgb[3 * i + 1] = static_cast<unsigned char>(p >> 8);
    rgb[3 * i + 2] = static_cast<unsigned char>(p);
  }
  wxImage image(w, h, rgb, false);
  dc.DrawBitmap(wxBitmap(image, 24), 0, 0, false);
}

void RasterizerSW::present(wxDC* dc) {
  if (!colorBuffer || width <= 0 || height <= 0) return;
  if (dc) {
    // With double buffering, swapBuffers has moved the finished frame into displayBuffer, so that
    // one is shown when it exists.
    presentFrame(*dc, displayBuffer ? displayBuffer : colorBuffer, width, height);
    return;
  }
  if (window) {
    wxClientDC client(window);
    presentFrame(client, colorBuffer, width, height);
  } else {
    wxScreenDC screen;
    presentFrame(screen, colorBuffer, width, height);
  }
}

// The window is stored last because freeBuffers, which resize also calls, resets it to null. A
// null win therefore leaves the rasterizer empty and detached.
void RasterizerSW::attachWindow(wxWindow* win, int flags) {
  freeBuffers();
  if (!win) return;
  wxSize size = win->GetClientSize();
  resize(size.GetWidth(), size.GetHeight(), flags);
  window = win;
}

}  // namespace QUtils
