// What the manual analysis panel knows without a window: its copy of the record, the mark image,
// where the photo sits in the panel, and the undo/redo history of removals and erasures.
#pragma once

#include "app/manual/analysisrecord.h"
#include "qutils/image/color8bit.h"
#include "qutils/table.h"

struct EditAction {
  enum { LINE = 0, POINT = 1, STROKE = 2 };
  int kind = LINE;  // LINE: a line's valid flag toggled, POINT: a point's flag, STROKE: an eraser stroke began
  int line = 0;
  int point = 0;
};

class ManualPanelModel {
 public:
  explicit ManualPanelModel(const ManualAnalysisRecord& source);
  ManualPanelModel(const ManualPanelModel&) = delete;
  ManualPanelModel& operator=(const ManualPanelModel&) = delete;

  Color8Bit markImage;
  ManualAnalysisRecord record;  // the lines refer to it: the model does not move
  float displayWidth = 0.0f, displayHeight = 0.0f, offsetX = 0.0f, offsetY = 0.0f;
  QUtils::Table<EditAction, 100> history;
  int historySize = 0;
  int historyPosition = 0;

  // The record's images and photo size; the marks become stale.
  void setImages(Color8Bit* photo, Color8Bit* gradient);
  // Fits the photo into the panel, keeping its aspect ratio, centred.
  void fitInto(int panelWidth, int panelHeight);
  Point2f toPhoto(Point2f panel) const;
  Point2f toPanel(Point2f photo) const;

  // Drops the undone actions and appends the action.
  void addAction(int kind, int line, int point);
  // One removal, or one whole eraser stroke with its marker.
  void undo();
  void redo();

  // The valid line nearest a right click at the panel point, within the pick limit, becomes
  // selectedLine (-1 for none); true when one was found.
  bool selectLineAt(Point2f panel);
  // Removes selectedLine (undoably) and clears the selection.
  void removeSelectedLine();

  // Otsu's threshold of the gradient image in a window of 4 % of the photo around (a, b).
  float localThreshold(float a, float b) const;
  // Marks (all bytes 0) where the gradient exceeds the threshold, paper (255) elsewhere.
  void buildMarks(int threshold);
  bool isMark(int x, int y) const;
  // The point itself when it is on a mark, else the first mark pixel of the growing squares
  // around it up to 1 % of the larger photo side; false when there is none.
  bool snap(float a, float b, Point2f& found) const;

 private:
  void toggleLine(int line);
  void togglePoint(int line, int point);
};
