/*
 * Paints the viewer's last buffer and translates input into pan, zoom, fit and close calls on the
 * viewer. The canvas holds no zoom or position of its own: the viewer is told what to do, and a
 * new picture arrives through setBuffer. Each mouse button keeps its own drag state, set on press,
 * used in onMotion and cleared on release.
 */
#include "ui/picturecanvas.h"

#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/image.h>

#include "ui/viewerdialog.h"

PictureCanvas::PictureCanvas(ViewerDialog* viewer)
    : wxWindow(viewer, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, wxT("panel")), viewer(viewer) {
  SetMinSize(wxSize(50, 50));
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_SIZE, &PictureCanvas::onSize, this);
  Bind(wxEVT_PAINT, &PictureCanvas::onPaint, this);
  Bind(wxEVT_ERASE_BACKGROUND, &PictureCanvas::onEraseBackground, this);
  Bind(wxEVT_KEY_UP, &PictureCanvas::onKeyUp, this);
  Bind(wxEVT_LEFT_DOWN, &PictureCanvas::onLeftDown, this);
  Bind(wxEVT_LEFT_UP, &PictureCanvas::onLeftUp, this);
  Bind(wxEVT_MIDDLE_DOWN, &PictureCanvas::onMiddleDown, this);
  Bind(wxEVT_MIDDLE_UP, &PictureCanvas::onMiddleUp, this);
  Bind(wxEVT_RIGHT_DOWN, &PictureCanvas::onRightDown, this);
  Bind(wxEVT_RIGHT_UP, &PictureCanvas::onRightUp, this);
  Bind(wxEVT_MOUSEWHEEL, &PictureCanvas::onWheel, this);
  Bind(wxEVT_MOTION, &PictureCanvas::onMotion, this);
}

void PictureCanvas::setBuffer(RgbBuffer&& buffer) {
  buffer_ = std::move(buffer);
  // Refresh only marks the area as stale; Update paints it now instead of waiting for the event
  // loop, so the picture keeps up during a drag.
  Refresh(false);
  Update();
}

// The viewer learns the new size before the repaint is requested.
void PictureCanvas::onSize(wxSizeEvent&) {
  const wxSize size = GetClientSize();
  viewer->canvasResized(size.x, size.y);
  Refresh(false);
}

void PictureCanvas::onPaint(wxPaintEvent&) {
  // The device context must exist even when there is nothing to draw, because on Windows it is
  // what marks the area as painted; otherwise paint events would keep coming.
  wxPaintDC dc(this);
  if (!buffer_.data) return;
  // The image wraps the buffer without copying or owning it.
  wxImage image(buffer_.width, buffer_.height, buffer_.data.get(), true);
  dc.DrawBitmap(wxBitmap(image), 0, 0);
}

// Acting on release gives one step per key press, since a held key repeats only its key-down
// event.
void PictureCanvas::onKeyUp(wxKeyEvent& event) {
  switch (event.GetKeyCode()) {
    case WXK_ESCAPE:
      viewer->endWith(0);
      break;
    case WXK_ADD:
    case WXK_NUMPAD_ADD:
      viewer->zoomStep(false, 1);
      break;
    case WXK_SUBTRACT:
    case WXK_NUMPAD_SUBTRACT:
      viewer->zoomStep(true, 1);
      break;
    case WXK_LEFT:
    case WXK_NUMPAD4:
      viewer->panBy(-20, 0);
      break;
    case WXK_RIGHT:
    case WXK_NUMPAD6:
      viewer->panBy(20, 0);
      break;
    case WXK_UP:
    case WXK_NUMPAD0:
      viewer->panBy(0, -20);
      break;
    case WXK_DOWN:
    case WXK_NUMPAD2:
      viewer->panBy(0, 20);
      break;
    default:
      event.Skip();
  }
}

void PictureCanvas::onLeftDown(wxMouseEvent& event) {
  leftDrag = true;
  leftX = event.GetX();
  leftY = event.GetY();
  event.Skip();  // the default handling gives the canvas the focus
}

// A release without movement is a click and fits the picture. After a drag it only clears the
// flag, so the next click counts again.
void PictureCanvas::onLeftUp(wxMouseEvent&) {
  if (moved)
    moved = false;
  else
    viewer->fitAndTitle();
  leftDrag = false;
}

void PictureCanvas::onMiddleDown(wxMouseEvent& event) {
  middleDrag = true;
  middleX = event.GetX();
  middleY = event.GetY();
  event.Skip();
}

void PictureCanvas::onMiddleUp(wxMouseEvent&) { middleDrag = false; }

void PictureCanvas::onRightDown(wxMouseEvent& event) {
  rightDrag = true;
  rightZoom.start(event.GetY());
  event.Skip();
}

void PictureCanvas::onRightUp(wxMouseEvent&) {
  rightZoom.stop();
  rightDrag = false;
}

// Only the direction counts: a rotation of 120 or 360 gives one step either way.
void PictureCanvas::onWheel(wxMouseEvent& event) { viewer->zoomStep(event.GetWheelRotation() <= 0, 1); }

// The flag tells that the press began here, the button state that it is still held. The mouse is
// not captured, so a release outside the canvas is noticed only by the second test.
void PictureCanvas::onMotion(wxMouseEvent& event) {
  const int x = event.GetX(), y = event.GetY();
  if (middleDrag && event.MiddleIsDown()) {
    // The stored point moves along, so each call pans by the latest distance only: from x 100 to
    // 110 to 125 it pans by -10, then -15. The sign is opposite to that of the arrow keys.
    viewer->panBy(middleX - x, middleY - y);
    middleX = x;
    middleY = y;
  }
  if (rightDrag && event.RightIsDown()) {
    // The sign gives the direction and the size the number of steps: -2 becomes zoomStep(false,
    // 2), and 0 zooms nothing.
    const int steps = rightZoom.motion(y);
    if (steps > 0)
      viewer->zoomStep(true, steps);
    else if (steps < 0)
      viewer->zoomStep(false, -steps);
  }
  if (leftDrag && event.LeftIsDown()) {
    viewer->panBy(leftX - x, leftY - y);
    leftX = x;
    leftY = y;
    moved = true;
  }
}
