// The drawing area of a viewer: forwards size, key and mouse input to its ViewerDialog and paints
// the buffer the viewer last drew.
#pragma once

#include <wx/window.h>

#include "app/view/pictureview.h"
#include "app/view/renderview.h"

class ViewerDialog;

class PictureCanvas : public wxWindow {
 public:
  explicit PictureCanvas(ViewerDialog* viewer);

  // Takes the buffer (the previous one is freed) and repaints at once.
  void setBuffer(RgbBuffer&& buffer);
  const RgbBuffer& buffer() const { return buffer_; }

 private:
  void onSize(wxSizeEvent& event);
  void onPaint(wxPaintEvent& event);
  void onEraseBackground(wxEraseEvent&) {}
  void onKeyUp(wxKeyEvent& event);
  void onLeftDown(wxMouseEvent& event);
  void onLeftUp(wxMouseEvent& event);
  void onMiddleDown(wxMouseEvent& event);
  void onMiddleUp(wxMouseEvent& event);
  void onRightDown(wxMouseEvent& event);
  void onRightUp(wxMouseEvent& event);
  void onWheel(wxMouseEvent& event);
  void onMotion(wxMouseEvent& event);

  ViewerDialog* viewer;
  RgbBuffer buffer_;
  bool leftDrag = false, moved = false;
  int leftX = 0, leftY = 0;
  bool middleDrag = false;
  int middleX = 0, middleY = 0;
  bool rightDrag = false;
  RightDragZoom rightZoom;
};
