// The main window's 3-D view: an OpenGL canvas that draws each frame through the current
// rasterizer, and the view placements and scene passes it and the window share.
#pragma once

#include <wx/glcanvas.h>

#include "viewer/navigation.h"

namespace QUtils {
class Rasterizer3D;
struct IrradSample;
struct LightMapSample;
}  // namespace QUtils

// Bounding box of the sample positions into sceneMin/sceneMax; sampleCount and, for a map,
// samplePointers in enumeration order.
void boundingBoxPass();
// The camera's lens from canvasWidth x canvasHeight and fieldOfView.
void lensSetup();
// setView with eye, target, up; an up along the view becomes (1, 0, 0).
void aimCamera();
void resetView();
void viewFromFile();
void fitView();
// Looks along the direction from the current distance at the scene box's centre.
void viewAlong(const float direction[3]);
// selection and deleted get sampleCount bits, all clear.
void resizeSampleBitArrays();
// Six drawQuads of four corners, one per face of the box (min xyz, max xyz).
void drawBox(QUtils::Rasterizer3D& rasterizer, const float box[6], const float colour[3]);
// The box around position +- t r +- b r (t, b the tangents of n) in selectionColour, unless the
// sphere of cullRadius around p lies outside the frustum.
void outlineSample(const float p[3], const float n[3], float r, float cullRadius);
// A selected light-cache sample of that index: half-size and culling radius sqrt(size), the
// display's size.
void outlineLightSample(const QUtils::LightMapSample& sample, int index = -1);
// A selected map sample of that index: half-size 0.2 sqrt(radiusSq), culling radius
// sqrt(radiusSq), the display's radius.
void outlineIrradianceSample(const QUtils::IrradSample& sample, int index = -1);
// The samples of the display pass (0) or the pick pass (1): with OpenGL the pass's display list
// is replayed when it exists, or compiled first when display lists are on and adaptive quality off.
void drawSamplesThroughList(int pass);
// The rasterizer's far distance: the views' (viewFar), or more when the camera's distance to
// the scene needs it.
void followFarDistance();
// A frame's start: grey clear, culling, beginFrame, the frustum, depth test and filled polygons.
void beginSceneFrame();
// One frame through the current rasterizer (without the buffer swap).
void drawSceneFrame();

class IrrscopeOpenGLCanvas : public wxGLCanvas, public NavigationPort {
 public:
  explicit IrrscopeOpenGLCanvas(wxWindow* parent);
  ~IrrscopeOpenGLCanvas() override;

  void onPaint(wxPaintEvent& event);
  void onSize(wxSizeEvent& event);
  void onMouse(wxMouseEvent& event);
  void onMouseCaptureLost(wxMouseCaptureLostEvent& event);
  void onKey(wxKeyEvent& event);
  void onEraseBackground(wxEraseEvent&) {}

  void drawScene();
  void showSoftwareFrame();
  wxGLContext* context() { return glContext; }
  // Makes the canvas's context current when it can be (shown, with a context).
  bool makeCurrent();

  // Adds the samples under the rectangle to the selection (refreshing after the OpenGL paths).
  void selectRegion(int x0, int y0, int x1, int y1) override;
  // The selection rectangle between two corners in client pixels, in any order.
  void drawRubberBand(int x0, int y0, int x1, int y1) override;
  void captureMouse() override;
  void releaseMouse() override;
  void takeFocus() override { SetFocus(); }
  void refresh() override { Refresh(true); }
  void clientOrigin(int& left, int& top) override;
  void screenSize(int& width, int& height) override;
  void warpPointer(int screenX, int screenY) override;
  void processCommand(int id) override;
  void saveScreenPicture() override;

 private:
  void applySize();
  wxGLContext* glContext = nullptr;
  wxDECLARE_EVENT_TABLE();
};
