// The view state of a picture window: picture size, the centre shown, the scale in picture pixels
// per screen pixel, the limits of the centre, the zoom steps, panning and the zoom text of the title.
#pragma once

#include <wx/string.h>

class PictureView {
 public:
  static constexpr int kScaleCount = 31;
  static constexpr int kMargin = 5;  // white margin around the picture on each side

  int width = 0, height = 0;  // picture
  float cx = 0.0f, cy = 0.0f;
  float scale = -1.0f;  // -1 until the first fit
  float minX = 0.0f, maxX = 0.0f, minY = 0.0f, maxY = 0.0f;
  int canvasWidth = 0, canvasHeight = 0;
  int viewWidth = 0, viewHeight = 0;  // the canvas less the margins

  // A picture with pixels: only then do fitting, zooming and panning act.
  bool hasPixels() const { return width > 0 && height > 0; }
  bool fitted() const { return scale > 0.0f; }

  void setCanvasSize(int w, int h);
  // A new canvas size: fitted when not yet, then limited and clamped.
  void resize(int canvasW, int canvasH);
  // On the first call with a picture and a view: centre on the picture and scale it to fill the view.
  void fitIfNeeded();
  void updateLimits();
  void clamp();

  // The scales of the zoom steps in ascending order, for a fitting scale f0 (raised to 1 first).
  static void zoomScales(float f0, float out[kScaleCount]);
  // One or more steps out (zoomOut) or in; false when there is nothing to zoom.
  bool zoom(bool zoomOut, int steps);
  // Moves the centre by screen pixels; true when it changed.
  bool pan(int dx, int dy);

  // " @ 25%", " @ 19.67%": the zoom of scale s.
  static wxString zoomText(float s);
  // The caption with the zoom text once the picture is fitted; the caption alone otherwise.
  wxString title(const wxString& caption) const;
};

// Vertical motion with the right button held becomes zoom steps, one per 32 pixels; the rest is
// carried to the next motion.
struct RightDragZoom {
  int lastY = 0;
  int remainder = 0;

  void start(int y) { lastY = y; }
  void stop() { remainder = 0; }
  // Steps for a motion to y: above 0 zoom out, below 0 zoom in.
  int motion(int y);
};
