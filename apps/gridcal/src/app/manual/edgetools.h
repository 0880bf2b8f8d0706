// The two mouse tools of the manual analysis without their window: the edge selector's stroke
// (snap, mark rebuild, trace) and the eraser's strokes, both over a panel model.
#pragma once

#include "app/manual/panelmodel.h"

class SelectorStroke {
 public:
  Point2f start{-1.0f, -1.0f};    // panel coordinates; (-1, -1) when no stroke is in progress
  Point2f current{-1.0f, -1.0f};  // the mouse; (-1, -1) while it is outside

  void reset();
  // Builds the marks for the press and snaps it; false when no stroke starts.
  bool press(ManualPanelModel& model, Point2f m);
  // Ends a stroke begun by press: a line is traced from the start to the snapped release when
  // the stroke is longer than 35 photo pixels; true when a line was added.
  bool release(ManualPanelModel& model, Point2f m);
};

class EraserStrokes {
 public:
  Point2f position{-1.0f, -1.0f};  // panel coordinates; (-1, -1) when the mouse is outside
  float radius = 10.0f;            // panel pixels

  void reset() { position = {-1.0f, -1.0f}; }
  // A stroke marker, then erasing at the press.
  void press(ManualPanelModel& model, Point2f m);
  void motion(ManualPanelModel& model, Point2f m, bool leftDown);
  // Drops the marker of a stroke that erased nothing.
  void release(ManualPanelModel& model);
  // One notch (120) is one pixel; never below 1.
  void wheel(int rotation);
  // '-' or '+': one pixel less or more, without bound; false for other keys.
  bool key(int character);
  // Clears the flag of every traced point closer to m than the radius; each is undoable.
  int eraseAt(ManualPanelModel& model, Point2f m);
};
