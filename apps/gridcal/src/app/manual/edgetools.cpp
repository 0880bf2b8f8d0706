/*
 * Turns mouse strokes in panel coordinates into edits of the model's record and its undo history.
 * A selector stroke snaps its press to a mark, keeps that point until the release, and there adds
 * a traced line. An eraser stroke logs a marker first and then one action for each point it
 * clears, so the marker must precede the erasing. Both tools convert between panel and photo
 * coordinates through the model.
 */
#include "app/manual/edgetools.h"

#include <algorithm>
#include <cmath>

namespace {

float distance(Point2f a, Point2f b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y)); }

}  // namespace

void SelectorStroke::reset() {
  start = {-1.0f, -1.0f};
  current = {-1.0f, -1.0f};
}

bool SelectorStroke::press(ManualPanelModel& model, Point2f m) {
  const Point2f p = model.toPhoto(m);
  const ManualAnalysisRecord& r = model.record;
  if (p.x < 0.0f || p.y < 0.0f || p.x > r.width || p.y > r.height || !r.gradient) {
    start = {-1.0f, -1.0f};
    return false;
  }
  // The marks come from the threshold around the press, so they must be rebuilt before the snap
  // searches them.
  model.buildMarks(int(model.localThreshold(p.x, p.y)));
  Point2f found;
  if (model.snap(p.x, p.y, found)) {
    start = model.toPanel(found);
    return true;
  }
  start = {-1.0f, -1.0f};
  return false;
}

bool SelectorStroke::release(ManualPanelModel& model, Point2f m) {
  if (start.x < 0.0f) return false;
  const float u = (m.x - model.offsetX) / model.displayWidth;
  const float v = (m.y - model.offsetY) / model.displayHeight;
  // The release must lie strictly inside the displayed photo; the negated test also rejects NaN.
  if (!(u > 0.0f && u < 1.0f && v > 0.0f && v < 1.0f)) {
    start = {-1.0f, -1.0f};
    return false;
  }
  const Point2f s = model.toPhoto(start);
  const Point2f e = model.toPhoto(m);
  const float t1 = model.localThreshold(s.x, s.y);
  const float t2 = model.localThreshold(e.x, e.y);
  // One threshold serves both ends: 40 and 61 average to 50.5, which truncates to 50.
  model.buildMarks(int((t1 + t2) * 0.5f));
  bool added = false;
  Point2f snapped;
  if (distance(s, e) > 35.0f && model.snap(e.x, e.y, snapped)) {
    auto& lines = model.record.lines;
    lines.setCount(lines.count + 1);
    lines[lines.count - 1] = TracedLine(&model.record, s, snapped);
    lines[lines.count - 1].trace();
    model.addAction(EditAction::LINE, lines.count - 1, 0);
    added = true;
  }
  start = {-1.0f, -1.0f};
  return added;
}

void EraserStrokes::press(ManualPanelModel& model, Point2f m) {
  model.addAction(EditAction::STROKE, 0, 0);
  eraseAt(model, m);
}

void EraserStrokes::motion(ManualPanelModel& model, Point2f m, bool leftDown) {
  position = m;
  if (leftDown) eraseAt(model, m);
}

void EraserStrokes::release(ManualPanelModel& model) {
  // A marker still on top means no point action followed it, so the stroke erased nothing.
  if (model.historyPosition > 0 && model.history[model.historyPosition - 1].kind == EditAction::STROKE) {
    model.history.setCount(model.history.count - 1);
    model.historySize -= 1;
    model.historyPosition = std::min(model.historyPosition, model.history.count);
  }
}

// The integer division truncates toward zero: 240 adds 2, -120 takes 1 away, and 80 changes
// nothing.
void EraserStrokes::wheel(int rotation) { radius = std::max(1.0f, radius + float(rotation / 100)); }

bool EraserStrokes::key(int character) {
  if (character == '-') {
    radius -= 1.0f;
    return true;
  }
  if (character == '+') {
    radius += 1.0f;
    return true;
  }
  return false;
}

int EraserStrokes::eraseAt(ManualPanelModel& model, Point2f m) {
  int erased = 0;
  auto& lines = model.record.lines;
  for (int li = 0; li < lines.count; ++li) {
    TracedLine& line = lines[li];
    for (int pi = 0; pi < line.tracedPoints.count && pi < line.pointFlags.count; ++pi) {
      // Points already cleared are skipped, so each gets one undo action; clearing only the flag
      // keeps the logged indices valid.
      if (!line.pointFlags[pi]) continue;
      if (distance(model.toPanel(line.tracedPoints[pi]), m) < radius) {
        model.addAction(EditAction::POINT, li, pi);
        line.pointFlags[pi] = 0;
        ++erased;
      }
    }
  }
  return erased;
}
