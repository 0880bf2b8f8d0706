// One straight edge of the photo as the manual analysis knows it: the user's stroke, the points
// found by following the edge through the mark image in both directions, a flag per point that
// the eraser clears, and the thinned-out points that go to the fit.
#pragma once

#include <cstdint>

#include "lensengine/edge.h"
#include "qutils/table.h"

struct ManualAnalysisRecord;

struct Point2f {
  float x = 0.0f, y = 0.0f;
};

class TracedLine {
 public:
  ManualAnalysisRecord* record = nullptr;  // the mark image and photo size; not owned
  Point2f start, end;                      // photo pixels; start re-centred at construction
  Point2f direction;                       // unit vector from start to end
  Point2f normal;                          // (-direction.y, direction.x)
  Point2f position;                        // the tracer's position; end after tracing
  float scanWidth = 0.0f;                  // length of the scans across the edge
  QUtils::Table<uint8_t, 100> pointFlags;  // per traced point: 1 in use, 0 erased
  QUtils::Table<Point2f, 100> tracedPoints;
  QUtils::Table<Point2f, 100> fitPoints;
  Edge edge;  // the tracer's running line fit
  bool valid = true;

  TracedLine() = default;
  // Slides the start onto the middle of the band of mark pixels and sets the scan width from
  // the band's width.
  TracedLine(ManualAnalysisRecord* record, Point2f start, Point2f end);
  // A copy holds the flags, traced points and edge; its fit points start empty.
  TracedLine(const TracedLine& other);
  TracedLine& operator=(const TracedLine& other);
  TracedLine(TracedLine&& other) noexcept;
  TracedLine& operator=(TracedLine&& other) noexcept;

  // Follows the edge from the start beyond the end, then from the start away from the end,
  // filling tracedPoints (and a flag of 1 for each new point).
  void trace();
  // fitPoints: the means of the groups of traced points within (photo diagonal / divisor) of
  // each group's first point; the last group is left out.
  void resample(int divisor);
  // Keeps, in order, only the traced points whose flag is 1; the flags stay as they were.
  void dropErasedPoints();

 private:
  // Everything but the tables and the edge.
  void copyGeometry(const TracedLine& other);
  void setDirection();
  void recentre();
  // One scan across the edge at position; moves position onto the run's middle. False when the
  // scan found no mark pixel (position unchanged).
  bool correctAcross();
};
