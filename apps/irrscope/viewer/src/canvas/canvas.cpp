/*
 * Connects a wxWidgets OpenGL canvas to the shared viewerState: it owns the GL context, passes
 * size changes on and draws on paint events. A new size goes to viewerState and the lens at once,
 * but reaches the rasterizer only while the context can be made current; otherwise resizePending
 * leaves that to a later paint. The useOpenGL flag decides how a finished frame is shown.
 */
#include "viewer/canvas.h"

#include <wx/dcclient.h>

#include "qutils/threadmanager.h"
#include "viewer/mainwindow.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

wxBEGIN_EVENT_TABLE(IrrscopeOpenGLCanvas, wxGLCanvas)
  EVT_MOUSE_EVENTS(IrrscopeOpenGLCanvas::onMouse)
  EVT_ERASE_BACKGROUND(IrrscopeOpenGLCanvas::onEraseBackground)
  EVT_PAINT(IrrscopeOpenGLCanvas::onPaint)
  EVT_SIZE(IrrscopeOpenGLCanvas::onSize)
  EVT_MOUSE_CAPTURE_LOST(IrrscopeOpenGLCanvas::onMouseCaptureLost)
  EVT_KEY_DOWN(IrrscopeOpenGLCanvas::onKey)
wxEND_EVENT_TABLE()

namespace {
// RGBA with 8 bits a channel (the pick ids need all 32), depth 24, double buffered.
const int kAttributes[] = {WX_GL_RGBA,     WX_GL_MIN_RED,    8,  WX_GL_MIN_GREEN,    8, WX_GL_MIN_BLUE, 8,
                           WX_GL_MIN_ALPHA, 8, WX_GL_DEPTH_SIZE, 24, WX_GL_DOUBLEBUFFER, 0};
}  // namespace

IrrscopeOpenGLCanvas::IrrscopeOpenGLCanvas(wxWindow* parent)
    : wxGLCanvas(parent, wxID_ANY, kAttributes, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE,
                 "GLCanvas") {
  glContext = new wxGLContext(this);
  if (!glContext->IsOK()) {
    delete glContext;
    // A null context tells makeCurrent and onPaint that nothing can be drawn.
    glContext = nullptr;
  }
  viewerState.resizePending = false;
  mouseStates.init(this);
  viewerState.drawThreads = QUtils::newThreadManager();
  createRasterizer();
}

IrrscopeOpenGLCanvas::~IrrscopeOpenGLCanvas() {
  // Cleared only while it still points here, so that another canvas registered since then keeps
  // its entry.
  if (mouseStates.window == this) mouseStates.init(nullptr);
  QUtils::deleteThreadManager(viewerState.drawThreads);
  viewerState.drawThreads = nullptr;
  delete glContext;
}

bool IrrscopeOpenGLCanvas::makeCurrent() {
  if (!glContext || !IsShownOnScreen()) return false;
  return SetCurrent(*glContext);
}

void IrrscopeOpenGLCanvas::applySize() {
  ViewerState& v = viewerState;
  if (!v.rasterizer) return;
  // useOpenGL tells the casts here and in showSoftwareFrame the rasterizer's real type, so the
  // flag and the object must change together.
  if (v.useOpenGL)
    static_cast<QUtils::RasterizerGL*>(v.rasterizer)->setViewportSize(v.canvasWidth, v.canvasHeight);
  else
    v.rasterizer->resize(v.canvasWidth, v.canvasHeight, 1);
}

void IrrscopeOpenGLCanvas::onSize(wxSizeEvent&) {
  ViewerState& v = viewerState;
  const wxSize size = GetClientSize();
  v.canvasWidth = size.x;
  v.canvasHeight = size.y;
  // Comes after the size is stored, since the lens is computed from canvasWidth and canvasHeight.
  lensSetup();
  if (GetParent()->IsShown() && makeCurrent()) {
    applySize();
  } else {
    v.resizePending = true;
  }
}

void IrrscopeOpenGLCanvas::onPaint(wxPaintEvent&) {
  // Must be created before any return: without a paint DC, Windows keeps the area invalid and goes
  // on sending paint events.
  wxPaintDC dc(this);
  if (!glContext || !viewerState.rasterizer) return;
  if (!IsShown() && !GetParent()->IsShown()) return;
  if (!makeCurrent()) return;
  if (viewerState.resizePending) {
    viewerState.resizePending = false;
    applySize();
  }
  drawScene();
  if (!viewerState.useOpenGL) showSoftwareFrame();
}

void IrrscopeOpenGLCanvas::drawScene() {
  drawSceneFrame();
  if (viewerState.useOpenGL) SwapBuffers();
}

void IrrscopeOpenGLCanvas::showSoftwareFrame() {
  ViewerState& v = viewerState;
  wxClientDC dc(this);
  static_cast<QUtils::RasterizerSW*>(v.rasterizer)->present(&dc);
  const int* band = v.rubberBand;
  if (band[2] > 0 && band[3] > 0) {
    // wxINVERT flips the pixels below, so drawing the same rectangle twice restores them.
    dc.SetLogicalFunction(v.xorRectangle ? wxINVERT : wxCOPY);
    wxColour colour(static_cast<unsigned char>(v.selectionColour[0] * 255.0f),
                    static_cast<unsigned char>(v.selectionColour[1] * 255.0f),
                    static_cast<unsigned char>(v.selectionColour[2] * 255.0f), 255);
    dc.SetPen(wxPen(colour, 1, wxPENSTYLE_SOLID));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(band[0], band[1], band[2], band[3]);
  }
}
