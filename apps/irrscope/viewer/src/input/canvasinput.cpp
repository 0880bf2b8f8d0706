// The canvas's side of navigation and selection: wx events into the state machine, and the port
// it works through (capture, focus, cursor warp, the rubber band, menu commands).
#include <GL/gl.h>
#include <wx/display.h>

#include <algorithm>

#include "viewer/canvas.h"
#include "viewer/mainwindow.h"
#include "viewer/selection.h"
#include "viewer/viewerstate.h"

namespace {

MouseInput::Kind kindOf(const wxMouseEvent& e) {
  const wxEventType t = e.GetEventType();
  if (t == wxEVT_LEFT_DOWN) return MouseInput::kLeftDown;
  if (t == wxEVT_LEFT_UP) return MouseInput::kLeftUp;
  if (t == wxEVT_MIDDLE_DOWN) return MouseInput::kMiddleDown;
  if (t == wxEVT_MIDDLE_UP) return MouseInput::kMiddleUp;
  if (t == wxEVT_RIGHT_DOWN) return MouseInput::kRightDown;
  if (t == wxEVT_RIGHT_UP) return MouseInput::kRightUp;
  if (t == wxEVT_MOTION) return MouseInput::kMotion;
  return MouseInput::kOther;
}

// Copies the whole w x h read buffer to the draw buffer at the window origin, untouched by the
// depth buffer or a logic operation.
void copyWindowPixels(int w, int h) {
  glPushAttrib(GL_ENABLE_BIT);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_COLOR_LOGIC_OP);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0.0, w, 0.0, h, -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glRasterPos2i(0, 0);
  glCopyPixels(0, 0, w, h, GL_COLOR);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopAttrib();
}

}  // namespace

void IrrscopeOpenGLCanvas::onMouse(wxMouseEvent& event) {
  MouseInput in;
  in.kind = kindOf(event);
  in.x = event.GetX();
  in.y = event.GetY();
  in.ctrl = event.ControlDown();
  in.shift = event.ShiftDown();
  in.alt = event.AltDown();
  in.wheelRotation = event.GetWheelRotation();
  in.wheelDelta = event.GetWheelDelta();
  handleMouse(*this, in);
}

void IrrscopeOpenGLCanvas::onMouseCaptureLost(wxMouseCaptureLostEvent&) { handleMouseCaptureLost(); }

void IrrscopeOpenGLCanvas::onKey(wxKeyEvent& event) {
  KeyInput key;
  key.shift = event.ShiftDown();
  switch (event.GetKeyCode()) {
    case WXK_NUMPAD_ADD: key.code = KeyInput::kPlusPad; break;
    case WXK_NUMPAD_SUBTRACT: key.code = KeyInput::kMinusPad; break;
    case WXK_UP: key.code = KeyInput::kUp; break;
    case WXK_DOWN: key.code = KeyInput::kDown; break;
    default: key.code = event.GetKeyCode(); break;
  }
  if (!handleKey(*this, key)) event.Skip();
}

void IrrscopeOpenGLCanvas::selectRegion(int x0, int y0, int x1, int y1) {
  if (viewerState.useOpenGL && !makeCurrent()) return;
  if (selectViewRegion(x0, y0, x1, y1)) Refresh(true);
}

// wx keeps its own stack of captures and gives the capture back itself on release, so the
// canvas captures only when it does not hold the mouse and releases only when it does.
void IrrscopeOpenGLCanvas::captureMouse() {
  if (!HasCapture()) CaptureMouse();
}

void IrrscopeOpenGLCanvas::releaseMouse() {
  if (HasCapture()) ReleaseMouse();
}

void IrrscopeOpenGLCanvas::clientOrigin(int& left, int& top) {
  left = 0;
  top = 0;
  ClientToScreen(&left, &top);
}

void IrrscopeOpenGLCanvas::screenSize(int& width, int& height) {
  const wxRect screen = wxDisplay(0u).GetGeometry();
  width = screen.GetWidth();
  height = screen.GetHeight();
}

void IrrscopeOpenGLCanvas::warpPointer(int screenX, int screenY) {
  int left = 0, top = 0;
  clientOrigin(left, top);
  WarpPointer(screenX - left, screenY - top);
}

void IrrscopeOpenGLCanvas::processCommand(int id) {
  wxCommandEvent event(wxEVT_MENU, id);
  event.SetEventObject(this);
  GetParent()->ProcessWindowEvent(event);
}

// After a buffer swap Mesa's front buffer does not read back what the window shows, so the
// picture for the rubber band is drawn again into the back buffer, without a swap.
void IrrscopeOpenGLCanvas::saveScreenPicture() {
  if (!viewerState.rasterizer || !makeCurrent()) return;
  glDrawBuffer(GL_BACK);
  drawSceneFrame();
  glFlush();
}

void IrrscopeOpenGLCanvas::drawRubberBand(int x0, int y0, int x1, int y1) {
  ViewerState& v = viewerState;
  if (!v.rasterizer) return;
  const int xmin = std::min(x0, x1), xmax = std::max(x0, x1);
  const int ymin = std::min(y0, y1), ymax = std::max(y0, y1);
  if (!v.useOpenGL) {
    v.rubberBand[0] = xmin;
    v.rubberBand[1] = ymin;
    v.rubberBand[2] = xmax - xmin;
    v.rubberBand[3] = ymax - ymin;
    showSoftwareFrame();
    return;
  }
  if (!makeCurrent()) return;
  QUtils::Rasterizer3D& r = *v.rasterizer;
  const int w = r.width, h = r.height;
  glReadBuffer(GL_BACK);
  glDrawBuffer(GL_FRONT);
  copyWindowPixels(w, h);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0.0, w, 0.0, h, 1.0, -1.0);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glDisable(GL_LIGHTING);
  r.setDepthTest(false);
  r.setFillMode(0);
  if (v.xorRectangle) {
    glEnable(GL_COLOR_LOGIC_OP);
    glLogicOp(GL_XOR);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  } else {
    glColor4f(v.selectionColour[0], v.selectionColour[1], v.selectionColour[2], 1.0f);
  }
  glRecti(xmin, h - ymin, xmax, h - ymax);
  if (v.xorRectangle) glDisable(GL_COLOR_LOGIC_OP);
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glFlush();
  glDrawBuffer(GL_BACK);
}
