/*
 * Converts between panel and photo coordinates, thresholds a gradient image into a mark image,
 * finds marks and lines near a point, and keeps an undo history of edits. setImages comes before
 * fitInto, which reads the photo size, and toPhoto and toPanel read the rectangle fitInto stores.
 * isMark and snap find nothing until buildMarks has filled markImage. History entries name only
 * the flag that flipped, so undo and redo walk the same table in opposite directions.
 */
#include "app/manual/panelmodel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "qutils/image/gray8bit.h"

ManualPanelModel::ManualPanelModel(const ManualAnalysisRecord& source) : record(source) {
  historySize = historyPosition = 0;
}

void ManualPanelModel::setImages(Color8Bit* photo, Color8Bit* gradient) {
  record.photo = photo;
  record.gradient = gradient;
  // Without a photo the size is -1, which fitInto and localThreshold take as nothing to work on.
  record.width = photo ? float(photo->width) : -1.0f;
  record.height = photo ? float(photo->height) : -1.0f;
  record.marksValid = false;
}

void ManualPanelModel::fitInto(int panelWidth, int panelHeight) {
  if (record.width <= 0.0f || record.height <= 0.0f || panelWidth <= 0 || panelHeight <= 0) {
    displayWidth = displayHeight = offsetX = offsetY = 0.0f;
    return;
  }
  const float a = record.width / record.height;
  const float pw = float(panelWidth), ph = float(panelHeight);
  // A 1600 x 1200 photo has a = 1.333; a 1000 x 1000 panel has ratio 1, so the width fills it, the
  // height is 750 and offsetY is 125.
  if (pw / ph > a) {
    displayHeight = ph;
    displayWidth = a * ph;
  } else {
    displayWidth = pw;
    displayHeight = pw / a;
  }
  offsetX = (pw - displayWidth) * 0.5f;
  offsetY = (ph - displayHeight) * 0.5f;
}

Point2f ManualPanelModel::toPhoto(Point2f p) const {
  if (displayWidth <= 0.0f || displayHeight <= 0.0f) return {-1.0f, -1.0f};
  return {(p.x - offsetX) / displayWidth * record.width, (p.y - offsetY) / displayHeight * record.height};
}

Point2f ManualPanelModel::toPanel(Point2f p) const {
  return {p.x / record.width * displayWidth + offsetX, p.y / record.height * displayHeight + offsetY};
}

void ManualPanelModel::addAction(int kind, int line, int point) {
  // Cutting the table at historyPosition drops undone entries: with three entries and two undone,
  // the new one becomes entry 1 and historySize is 2.
  history.setCount(historyPosition + 1);
  history[historyPosition] = EditAction{kind, line, point};
  historySize = historyPosition = history.count;
}

void ManualPanelModel::toggleLine(int line) {
  // A toggle is its own inverse, so undo and redo share it.
  if (line >= 0 && line < record.lines.count) record.lines[line].valid = !record.lines[line].valid;
}

void ManualPanelModel::togglePoint(int line, int point) {
  if (line < 0 || line >= record.lines.count) return;
  auto& flags = record.lines[line].pointFlags;
  if (point >= 0 && point < flags.count) flags[point] = flags[point] ? 0 : 1;
}

void ManualPanelModel::undo() {
  if (historyPosition <= 0) return;
  const EditAction a = history[--historyPosition];
  if (a.kind == EditAction::LINE) {
    toggleLine(a.line);
  } else if (a.kind == EditAction::POINT) {
    togglePoint(a.line, a.point);
    // Points are undone back through the STROKE marker, which is consumed too. After one LINE, one
    // STROKE and five POINT entries, the position goes from 7 to 1.
    while (historyPosition > 0) {
      const EditAction b = history[--historyPosition];
      if (b.kind == EditAction::POINT) {
        togglePoint(b.line, b.point);
        continue;
      }
      if (b.kind == EditAction::LINE) toggleLine(b.line);
      break;
    }
  }
}

void ManualPanelModel::redo() {
  if (historyPosition >= historySize) return;
  // The marker changes no flag; stepping over it lets one redo replay the whole stroke.
  if (history[historyPosition].kind == EditAction::STROKE) ++historyPosition;
  if (historyPosition >= historySize) return;
  const EditAction a = history[historyPosition++];
  if (a.kind == EditAction::LINE) {
    toggleLine(a.line);
  } else if (a.kind == EditAction::POINT) {
    togglePoint(a.line, a.point);
    while (historyPosition < historySize && history[historyPosition].kind == EditAction::POINT) {
      togglePoint(history[historyPosition].line, history[historyPosition].point);
      ++historyPosition;
    }
  }
}

bool ManualPanelModel::selectLineAt(Point2f panel) {
  const Point2f p = toPhoto(panel);
  const int w = int(record.width);
  // For a photo 1600 wide the limit is 12800. It bounds c, the line's length times the point's
  // distance from it, so a 100 pixel line allows just under 128 pixels.
  const float limit = float(w * w / 2) * 0.01f;
  int best = -1;
  float bestC = 0.0f;
  for (int i = 0; i < record.lines.count; ++i) {
    const TracedLine& line = record.lines[i];
    if (!line.valid) continue;
    const float ex = line.end.x - line.start.x, ey = line.end.y - line.start.y;
    const float len = std::sqrt(ex * ex + ey * ey);
    const float sx = p.x - line.start.x, sy = p.y - line.start.y;
    const float tx = p.x - line.end.x, ty = p.y - line.end.y;
    // c measures against the endless line; this keeps the point near the segment itself.
    if (std::sqrt(sx * sx + sy * sy) > 1.1f * len || std::sqrt(tx * tx + ty * ty) > 1.1f * len) continue;
    const float c = std::fabs(ex * sy - ey * sx);
    if (c < limit && (best < 0 || c < bestC)) {
      best = i;
      bestC = c;
    }
  }
  record.selectedLine = best;
  return best >= 0;
}

void ManualPanelModel::removeSelectedLine() {
  const int line = record.selectedLine;
  if (line < 0 || line >= record.lines.count) return;
  // Undo flips the flag, so the line must be valid here; selectLineAt picks no other.
  addAction(EditAction::LINE, line, 0);
  record.lines[line].valid = false;
  record.selectedLine = -1;
}

float ManualPanelModel::localThreshold(float a, float b) const {
  const Color8Bit* g = record.gradient;
  const float W = record.width, H = record.height;
  if (!g || !g->data || g->width <= 0 || g->height <= 0 || W <= 0.0f || H <= 0.0f) return 0.0f;
  const float u = a / W, v = b / H;
  // At the centre of a 1600 x 1200 photo the window is about 64 x 48 pixels; clamping halves it in
  // each direction at a corner.
  const float uLow = std::clamp(u - 0.02f, 0.0f, 1.0f), uHigh = std::clamp(u + 0.02f, 0.0f, 1.0f);
  const float vLow = std::clamp(v - 0.02f, 0.0f, 1.0f), vHigh = std::clamp(v + 0.02f, 0.0f, 1.0f);
  // At least one pixel, so that a window on a tiny photo still has a level.
  const int ww = std::max(1, int((uHigh - uLow) * W));
  const int wh = std::max(1, int((vHigh - vLow) * H));
  Gray8bit window;
  window.setSize(ww, wh);
  if (!window.allocate()) return 0.0f;
  for (int i = 0; i < wh; ++i) {
    for (int j = 0; j < ww; ++j) {
      const int x = int(uLow * W + float(j)), y = int(vLow * H + float(i));
      window.setPixelRGB(j, i, g->getPixelPacked(x, y));
    }
  }
  return float(window.otsuThreshold());
}

void ManualPanelModel::buildMarks(int threshold) {
  const Color8Bit* g = record.gradient;
  if (!g) return;
  if (markImage.width != g->width || markImage.height != g->height || !markImage.data) {
    markImage.release();
    markImage.setSize(g->width, g->height);
    if (!markImage.allocate()) return;
  }
  const size_t n = size_t(g->width) * 3 * size_t(g->height);
  if (g->data) {
    // A byte equal to the threshold stays paper.
    for (size_t i = 0; i < n; ++i) markImage.data[i] = threshold >= int(g->data[i]) ? 255 : 0;
  }
  // The record borrows the model's own image, so this pointer must not be used after the model is
  // gone.
  record.marks = &markImage;
  record.marksValid = true;
}

bool ManualPanelModel::isMark(int x, int y) const {
  if (!markImage.data || markImage.width <= 0 || markImage.height <= 0) return false;
  return (markImage.getPixelPacked(x, y) & 0xFFFFFF) == 0;
}

bool ManualPanelModel::snap(float a, float b, Point2f& found) const {
  if (isMark(int(a), int(b))) {
    found = {a, b};
    return true;
  }
  const float W = record.width, H = record.height;
  // A larger side of 1600 gives 16, so r runs from 1 to 15; below 100 pixels no square is
  // searched.
  const float range = std::max(W, H) * 0.01f;
  for (int r = 1; float(r) < range; ++r) {
    // Columns go left to right, each from the top, so the hit is the first in this order and not
    // always the nearest.
    for (float x = std::max(a - float(r), 0.0f); x < std::min(W, a + float(r)); x += 1.0f) {
      for (float y = std::max(b - float(r), 0.0f); y < std::min(H, b + float(r)); y += 1.0f) {
        if (isMark(int(x), int(y))) {
          found = {x, y};
          return true;
        }
      }
    }
  }
  return false;
}
