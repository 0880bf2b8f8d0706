/*
 * Follows an edge through the black pixels of a mark image, starting from a stroke that may lie
 * beside it. Construction sets the unit vectors, then slides start onto the band of marks and
 * derives the scan width that tracing needs. Each step of trace() moves one pixel on, scans across
 * the edge and, on a hit, pulls position toward the run found and records it, while the running
 * line fit turns the scan normal for later steps. dropErasedPoints() must run before resample() if
 * erased points are to stay out of fitPoints.
 */
#include "app/manual/tracedline.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/manual/analysisrecord.h"

namespace {

template <class T>
void push(QUtils::Table<T, 100>& table, const T& value) {
  table.setCount(table.count + 1);
  table[table.count - 1] = value;
}

// Mark pixels (all three bytes 0) of the record's mark image, coordinates clamped into it.
struct MarkReader {
  const Color8Bit* image = nullptr;

  explicit MarkReader(const ManualAnalysisRecord* record) {
    if (record && record->marks && record->marks->data && record->marks->width > 0 && record->marks->height > 0)
      image = record->marks;
  }
  bool usable() const { return image != nullptr; }
  int width() const { return image ? image->width : 0; }
  int height() const { return image ? image->height : 0; }
  // Needs usable() to be true, since image is dereferenced unchecked. Rows are packed at three
  // bytes per pixel with no padding, and a position outside the image reads its nearest border
  // pixel.
  bool at(int x, int y) const {
    x = std::clamp(x, 0, image->width - 1);
    y = std::clamp(y, 0, image->height - 1);
    const uint8_t* p = image->data + (size_t(y) * size_t(image->width) + size_t(x)) * 3;
    return (p[0] | p[1] | p[2]) == 0;
  }
  // Coordinates truncated toward zero; large values are clamped before the conversion.
  bool atTruncated(float x, float y) const { return at(toInt(x), toInt(y)); }
  bool atRounded(float x, float y) const { return at(toInt(std::floor(x + 0.5f)), toInt(std::floor(y + 0.5f))); }
  static int toInt(float v) {
    // The negated test also catches NaN, which ends up at pixel 0 after the clamp; converting NaN
    // or a huge float to int would be undefined.
    if (!(v > -1e9f)) return -1000000000;
    if (v > 1e9f) return 1000000000;
    return int(v);
  }
};

// The mark pixels of one scan across the edge.
struct CrossScan {
  int marks = 0;           // K
  bool found = false;      // a run was found
  float runStart = 0.0f;   // s0 of the longest finished run (or the open run when none finished)
  int runLength = 0;       // L
};

// Samples the offsets from -w/2 up to but not including w/2, one pixel apart; a w of 0 reads
// nothing, so it works without an image. A run still open at the far end counts only when no other
// run ended: a finished run of 3 beats an open run of 5. Of equal finished runs the first wins.
CrossScan scanAcross(const MarkReader& reader, Point2f p, Point2f normal, float w) {
  CrossScan scan;
  bool open = false;
  float openStart = 0.0f;
  int openLength = 0;
  bool finished = false;
  for (float s = -w / 2; s < w / 2; s += 1.0f) {
    const bool mark = reader.atRounded(p.x + s * normal.x, p.y + s * normal.y);
    if (mark) {
      ++scan.marks;
      if (!open) {
        open = true;
        openStart = s;
        openLength = 0;
      }
      ++openLength;
    } else if (open) {
      open = false;
      if (!finished || openLength > scan.runLength) {
        scan.runStart = openStart;
        scan.runLength = openLength;
        finished = true;
      }
    }
  }
  if (finished) {
    scan.found = true;
  } else if (open) {
    scan.found = true;
    scan.runStart = openStart;
    scan.runLength = openLength;
  }
  return scan;
}

}  // namespace

TracedLine::TracedLine(ManualAnalysisRecord* owner, Point2f from, Point2f to) : record(owner), start(from), end(to) {
  // Must come before recentre(), which probes along direction and normal.
  setDirection();
  recentre();
}

TracedLine::TracedLine(const TracedLine& other) { *this = other; }

void TracedLine::copyGeometry(const TracedLine& other) {
  record = other.record;
  start = other.start;
  end = other.end;
  direction = other.direction;
  normal = other.normal;
  position = other.position;
  scanWidth = other.scanWidth;
  valid = other.valid;
}

TracedLine& TracedLine::operator=(const TracedLine& other) {
  if (this == &other) return *this;
  copyGeometry(other);
  pointFlags = other.pointFlags;
  tracedPoints = other.tracedPoints;
  // Fit points are derived data, so the copy needs its own resample() call.
  fitPoints.setCount(0);
  edge = other.edge;
  return *this;
}

TracedLine::TracedLine(TracedLine&& other) noexcept { *this = std::move(other); }

TracedLine& TracedLine::operator=(TracedLine&& other) noexcept {
  if (this == &other) return *this;
  copyGeometry(other);
  // Swapping leaves this object's former tables in other. The edge is moved field by field below,
  // whereas the copy assignment takes it whole, so a new Edge field has to be added here too.
  pointFlags.swap(other.pointFlags);
  tracedPoints.swap(other.tracedPoints);
  fitPoints.swap(other.fitPoints);
  edge.endA = other.edge.endA;
  edge.endB = other.edge.endB;
  edge.length = other.edge.length;
  edge.slope = other.edge.slope;
  edge.intercept = other.edge.intercept;
  edge.residual = other.edge.residual;
  edge.points.swap(other.edge.points);
  return *this;
}

void TracedLine::setDirection() {
  const float dx = end.x - start.x, dy = end.y - start.y;
  const float len = std::sqrt(dx * dx + dy * dy);
  if (len > 0.0f) {
    direction = {dx / len, dy / len};
  } else {
    // A stroke of zero length gets the x axis, which avoids dividing by zero and keeps both
    // vectors at unit length.
    direction = {1.0f, 0.0f};
  }
  normal = {-direction.y, direction.x};
}

// Probes at one pixel before start, at start and one pixel after it, widening a symmetric pair of
// samples while both hit marks and sliding start sideways when just one does. Later probes are
// skipped once scanWidth exceeds 1% of the longer image side, which is 40 for 4000 x 3000.
void TracedLine::recentre() {
  scanWidth = 0.0f;
  position = start;
  const MarkReader reader(record);
  if (!reader.usable()) return;
  const float c = float(std::max(reader.width(), reader.height())) * 0.01f;
  // A bound on the slide, so that a band that never ends cannot keep the probe moving.
  const int maxMoves = reader.width() + reader.height();
  for (int i = -1; i <= 1 && scanWidth <= c; ++i) {
    Point2f q = {start.x + float(i) * direction.x, start.y + float(i) * direction.y};
    float t = 1.0f;
    if (c >= 1.0f) {
      int lastMove = 0;
      bool first = true;
      for (int moves = 0; moves <= maxMoves;) {
        // The first sample pair uses the width found so far, which is 0 for the first probe, so
        // both samples then fall on the same pixel.
        const float d = first ? scanWidth : t;
        first = false;
        const bool a = reader.atTruncated(q.x - d * normal.x, q.y - d * normal.y);
        const bool b = reader.atTruncated(q.x + d * normal.x, q.y + d * normal.y);
        int move = 0;
        if (a && b) {
          t += 1.0f;
          lastMove = 0;
        } else if (b) {
          // Turning back right after a slide the other way would oscillate between the band's two
          // sides, so the probe ends here.
          if (lastMove < 0) break;
          move = 1;
        } else if (a) {
          if (lastMove > 0) break;
          move = -1;
        } else {
          break;
        }
        if (move != 0) {
          start.x += float(move) * normal.x;
          start.y += float(move) * normal.y;
          q.x += float(move) * normal.x;
          q.y += float(move) * normal.y;
          lastMove = move;
          ++moves;
        }
        if (t > c) break;
      }
    }
    // With marks at offsets -5 to 5, t reaches 6 and the width becomes 9.6. A following probe that
    // hits nothing at once still multiplies it by 1.6, giving 15.36. An image under 100 pixels on
    // its longer side is not probed and gets 1.6.
    scanWidth = 1.6f * std::max(scanWidth, t);
  }
  position = start;
}

bool TracedLine::correctAcross() {
  const MarkReader reader(record);
  const CrossScan scan = scanAcross(reader, position, normal, scanWidth);
  // Marks almost fill the scan, so there is no middle to steer by and position stays put but
  // counts as a hit. At width 9.6 there are 10 samples: 8 marks give 0.83 and pass, 7 give 0.73
  // and do not.
  if (scanWidth > 0.0f && float(scan.marks) / scanWidth > 0.8f) return true;
  if (!scan.found) return false;
  const float o = scan.runStart + float(scan.runLength / 2);
  const Point2f v = {o * normal.x, o * normal.y};
  const float len = std::sqrt(v.x * v.x + v.y * v.y);
  // normal has unit length, so len is the distance to the run's middle. Up to half a pixel is
  // corrected at once; a middle 2.2 pixels away pulls by just 0.25, so that a stray run cannot
  // throw the tracer off the edge in one step.
  if (len > 0.5f) {
    position.x += v.x / len * 0.25f;
    position.y += v.y / len * 0.25f;
  } else {
    position.x += v.x;
    position.y += v.y;
  }
  return true;
}

void TracedLine::trace() {
  tracedPoints.setCount(0);
  const MarkReader reader(record);
  const double area = double(reader.width()) * double(reader.height());
  // The number of misses in a row that ends a pass: 4000 x 3000 pixels give log10(12000000) =
  // 7.08, hence 7. Without an image it is 0, so neither pass takes a step.
  const int allowed = reader.usable() ? int(std::log10(area)) : 0;
  const int maxSteps = 4 * (reader.width() + reader.height()) + 100;
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass fits its own line, so edge ends up with points of the second pass alone, while
    // tracedPoints keeps both.
    edge.points.setCount(0);
    if (reader.usable()) correctAcross();
    int n = allowed;
    // Beyond the image the clamped border decides; the cap ends a pass that a border of marks
    // would otherwise never end.
    for (int steps = 0; n > 0 && steps < maxSteps; ++steps) {
      position.x += direction.x;
      position.y += direction.y;
      if (edge.points.count > 10) {
        // The fitted line runs along (1, slope); the clamp keeps a near-vertical edge finite. The
        // vector is then flipped to agree with the direction of travel.
        const double slope = std::clamp(edge.slope, -1000.0, 1000.0);
        float cx = 1.0f, cy = float(slope);
        const float len = std::sqrt(cx * cx + cy * cy);
        cx /= len;
        cy /= len;
        if (cx * direction.x + cy * direction.y < 0.0f) {
          cx = -cx;
          cy = -cy;
        }
        // The fitted normal is used only within 45 degrees of the stroke (cosine 0.7071);
        // otherwise a bad fit could turn the scans along the edge. The steps themselves keep
        // following direction.
        if (std::fabs(cx * direction.x + cy * direction.y) >= 0.70710677f) {
          normal = {-cy, cx};
        } else {
          normal = {-direction.y, direction.x};
        }
        if (edge.points.count > 100) {
          // Drops the oldest point so that the fit follows about the last 100 points and can bend
          // with a curved edge.
          for (int i = 1; i < edge.points.count; ++i) edge.points[i - 1] = edge.points[i];
          edge.points.setCount(edge.points.count - 1);
          edge.fit(true);
        }
      }
      if (!correctAcross()) {
        --n;
        continue;
      }
      edge.addPoint(QUtils::DVector2(position.x, position.y), true);
      push(tracedPoints, position);
      n = allowed;
    }
    // Goes back to the start and reverses the direction for the second pass. The second swap
    // restores start and end, which leaves position at end.
    position = start;
    std::swap(start, end);
    setDirection();
  }
  // Only flags beyond the former count are set to 1; those already there keep their values.
  const int old = pointFlags.count;
  pointFlags.setCount(tracedPoints.count);
  for (int i = old; i < pointFlags.count; ++i) pointFlags[i] = 1;
}

void TracedLine::resample(int divisor) {
  fitPoints.setCount(0);
  if (!record || divisor == 0 || tracedPoints.count == 0) return;
  // The step is cut to whole pixels: a 4000 x 3000 photo has a diagonal of 5000, and a divisor of
  // 64 gives 78.125, so 78.
  const float step = float(int(std::sqrt(record->width * record->width + record->height * record->height) / float(divisor)));
  Point2f anchor = tracedPoints[0];
  double sumX = anchor.x, sumY = anchor.y;
  int group = 1;
  for (int i = 1; i < tracedPoints.count; ++i) {
    const Point2f p = tracedPoints[i];
    const float dx = p.x - anchor.x, dy = p.y - anchor.y;
    // Distance is measured from the group's first point, not from its running mean, which limits
    // how far a group can spread.
    if (std::sqrt(dx * dx + dy * dy) > step) {
      push(fitPoints, Point2f{float(sumX / group), float(sumY / group)});
      anchor = p;
      sumX = p.x;
      sumY = p.y;
      group = 1;
    } else {
      sumX += p.x;
      sumY += p.y;
      ++group;
    }
  }
}

void TracedLine::dropErasedPoints() {
  int kept = 0;
  for (int i = 0; i < tracedPoints.count; ++i) {
    // Packs in place, as kept never passes i. A point without a flag is dropped as well. Flags 1,
    // 0, 1 keep the first and third points, after which flag and point indexes no longer match, so
    // a second call would test the third point against the 0.
    if (i < pointFlags.count && pointFlags[i] == 1) tracedPoints[kept++] = tracedPoints[i];
  }
  tracedPoints.setCount(kept);
}
