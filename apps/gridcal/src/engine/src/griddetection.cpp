/*
 * Finds the intersections of a printed grid in a black and white image and numbers them from a
 * black bud at its centre. detectFeatures measures two white cells for the scale, locates the bud,
 * then sends a GridCursor to the top-left intersection and along each row, adding a point per
 * intersection. Cell size and line width from the first stage set the cursor's limits, so the
 * stages must run in this order. The image is repainted while cells are measured and then
 * restored.
 */
#include "lensengine/griddetection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "lensengine/gridcursor.h"
#include "lensengine/lenserrors.h"

namespace {

const char* const kDetect = "<unnamed>::detectFeatures";

constexpr uint8_t kPaper = 255, kMark = 1;

bool inside(const Gray8bit& image, int x, int y) { return x >= 0 && y >= 0 && x < image.width && y < image.height; }

uint8_t pixel(const Gray8bit& image, int x, int y) { return image.data[size_t(y) * size_t(image.width) + size_t(x)]; }

// From (x, y) diagonally down-right to the first paper pixel; false when the image is left first.
bool findPaper(const Gray8bit& image, int& x, int& y) {
  while (inside(image, x, y)) {
    if (pixel(image, x, y) == kPaper) return true;
    ++x;
    ++y;
  }
  return false;
}

struct Cell {
  int width, height, centreX, centreY;
};

// The white region's extents, taken with the region marked and then restored.
Cell measureCell(Gray8bit& image, int x, int y) {
  Cell c{};
  // The start must be a paper pixel, which findPaper provides, or the fill does nothing. The image
  // must hold no other pixels of value 1, since they would count towards the extents.
  fillRegion(image, x, y, kMark, kPaper);
  image.regionExtents(kMark, c.width, c.height, c.centreX, c.centreY);
  fillRegion(image, x, y, kPaper, kMark);
  return c;
}

// Compares by ratio, whichever is larger: e^0.26 is about 1.297, so 100 and 129 agree while 100
// and 130 differ.
bool logsDiffer(int a, int b) {
  const float la = std::log(float(a)), lb = std::log(float(b));
  return std::fabs(double(la) - double(lb)) > 0.26;
}

// Limits the top-left corner of the square to the middle quarter of each dimension: 300 to 499 for
// a width of 800. False means that no position is left.
bool budWindow(const Gray8bit& image, int J, int& x0, int& x1, int& y0, int& y1) {
  x0 = int(0.375 * image.width);
  x1 = int(0.625 * image.width);
  y0 = int(0.375 * image.height);
  y1 = int(0.625 * image.height);
  // Squares reaching past the image are not probed.
  if (x1 > image.width - J) x1 = image.width - J;
  if (y1 > image.height - J) y1 = image.height - J;
  return J >= 0 && x0 < x1 && y0 < y1;
}

// A cheap test that spares the full count for most positions. It also ensures that the bud's span
// can be traced from these corners.
bool cornersBlack(const Gray8bit& image, int x, int y, int J) {
  return pixel(image, x, y) != kPaper && pixel(image, x + J, y) != kPaper && pixel(image, x, y + J) != kPaper &&
         pixel(image, x + J, y + J) != kPaper;
}

// count / (J + 1)^2 > 0.9, exactly.
bool mostlyBlack(int64_t count, int J) { return count * 10 > int64_t(9) * (J + 1) * (J + 1); }

void appendPoint(GridPointTable& points, int gx, int gy, double x, double y) {
  points.setCount(points.count + 1);
  GridPoint& p = points[points.count - 1];
  p.gridX = gx;
  p.gridY = gy;
  p.measured = QUtils::DVector2(x, y);
  p.ideal = QUtils::DVector2(-1.0, -1.0);
}

QUtils::ErrorChain fail(int code) {
  QUtils::ErrorChain e;
  return makeErrorFromCode(e, kDetect, code);
}

QUtils::ErrorChain broken(const GridCursor& c, int status) {
  QUtils::ErrorChain e;
  return makeErrorFromCode(e, kDetect, LENS_BROKEN_GRID, c.gridX, c.gridY, status);
}

}  // namespace

void fillRegion(Gray8bit& image, int x, int y, uint8_t newValue, uint8_t oldValue) {
  // Equal values must be refused, because painted pixels would still look unpainted and the fill
  // would never end.
  if (!inside(image, x, y) || pixel(image, x, y) != oldValue || newValue == oldValue) return;
  const size_t w = size_t(image.width);
  uint8_t* data = image.data;
  // Breadth first, one frontier at a time, so the queue holds only the current rim.
  std::vector<size_t> frontier{size_t(y) * w + size_t(x)}, next;
  data[frontier[0]] = newValue;
  while (!frontier.empty()) {
    next.clear();
    for (size_t at : frontier) {
      const size_t px = at % w, py = at / w;
      auto visit = [&](size_t to) {
        if (data[to] != oldValue) return;
        // Painting on discovery, not on removal, ensures that a pixel reached from two neighbours
        // enters the queue once.
        data[to] = newValue;
        next.push_back(to);
      };
      if (py > 0) visit(at - w);
      // Without the column checks, at - 1 and at + 1 would run on into the adjoining row. Diagonal
      // neighbours are not visited, so the fill does not slip through a diagonal line.
      if (px > 0) visit(at - 1);
      if (px + 1 < w) visit(at + 1);
      if (py + 1 < size_t(image.height)) visit(at + w);
    }
    frontier.swap(next);
  }
}

// Counts every candidate square pixel by pixel, in the same order and with the same tests as
// findCentralBud, so both give the same answer. The cost per candidate grows with J squared.
bool findCentralBudDirect(const Gray8bit& image, int J, int& left, int& top) {
  int x0, x1, y0, y1;
  if (!budWindow(image, J, x0, x1, y0, y1)) return false;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      if (!cornersBlack(image, x, y, J)) continue;
      int64_t count = 0;
      for (int v = y; v <= y + J; ++v)
        for (int u = x; u <= x + J; ++u) count += pixel(image, u, v) == 0;
      if (mostlyBlack(count, J)) {
        left = x;
        top = y;
        return true;
      }
    }
  return false;
}

bool findCentralBud(const Gray8bit& image, int J, int& left, int& top) {
  int x0, x1, y0, y1;
  if (!budWindow(image, J, x0, x1, y0, y1)) return false;
  // Black counts of the window's squares through a summed-area table over the area they cover.
  const int w = x1 - x0 + J, h = y1 - y0 + J;
  // The extra column and row stay zero, so squares at the table's edge need no special case.
  const size_t stride = size_t(w) + 1;
  std::vector<int64_t> sums(stride * (size_t(h) + 1), 0);
  for (int v = 0; v < h; ++v) {
    const uint8_t* row = image.data + size_t(y0 + v) * size_t(image.width) + size_t(x0);
    int64_t run = 0;
    int64_t* out = sums.data() + (size_t(v) + 1) * stride;
    const int64_t* above = out - stride;
    for (int u = 0; u < w; ++u) {
      run += row[u] == 0;
      out[u + 1] = above[u + 1] + run;
    }
  }
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      if (!cornersBlack(image, x, y, J)) continue;
      const size_t u = size_t(x - x0), v = size_t(y - y0), n = size_t(J) + 1;
      // The sum up to the far corner, less the parts above and to the left, plus their overlap,
      // which was taken off twice. Each square costs four lookups whatever its size.
      const int64_t count = sums[(v + n) * stride + u + n] - sums[v * stride + u + n] - sums[(v + n) * stride + u] +
                            sums[v * stride + u];
      if (mostlyBlack(count, J)) {
        left = x;
        top = y;
        return true;
      }
    }
  return false;
}

QUtils::ErrorChain detectFeatures(Gray8bit& image, GridPointTable& points) {
  points.setCount(0);
  const int W = image.width, H = image.height;
  if (!image.data || W <= 0 || H <= 0) return fail(LENS_INVALID_IMAGE);

  // Two neighbouring cells: pitch, squareness and line width.
  int sx = W / 2, sy = H / 4;
  if (!findPaper(image, sx, sy)) return fail(LENS_INVALID_IMAGE);
  const Cell first = measureCell(image, sx, sy);
  if (logsDiffer(first.width, first.height)) return fail(LENS_CELLS_SKEWED);

  // The scan below runs from q0 to 3 * q0 right of the centre, so it straddles the cell's right
  // edge. A width of 40 covers offsets 10 to 30, with the edge near 20.
  const int q0 = first.width / 4;
  int B = 0;
  // The largest of three neighbouring rows is kept, so a gap in one row does not make the line
  // look thinner.
  for (int row = first.centreY - 1; row <= first.centreY + 1; ++row) {
    const GridRun r = scanGridRun(image, first.centreX + q0, row, 1, 0, q0);
    if (r.length > B) B = r.length;
  }

  // One cell width right of the centre should land in the next cell. If it hits a line, findPaper
  // moves on diagonally.
  sx = first.centreX + first.width;
  sy = first.centreY;
  if (!findPaper(image, sx, sy)) return fail(LENS_INVALID_IMAGE);
  const Cell second = measureCell(image, sx, sy);
  if (logsDiffer(second.width, second.height)) return fail(LENS_CELLS_SKEWED);
  if (logsDiffer(second.width, first.width)) return fail(LENS_CELLS_DIFFERENT);
  const float a = float(first.width + first.height + second.width + second.height) * 0.25f;

  // The central bud and its black span.
  const int J = int(0.4 * a);
  int P = 0, Q = 0;
  if (!findCentralBud(image, J, P, Q)) return fail(LENS_NO_CENTRAL_BUD);
  // Used when no non-black pixel is met on the way, that is, when the black reaches the image
  // border.
  int b = W, c = H, d = 0, e = 0;
  for (int x = P + J; x < W; ++x)
    if (pixel(image, x, Q + J) != 0) {
      b = x;
      break;
    }
  for (int y = Q + J; y < H; ++y)
    if (pixel(image, P + J, y) != 0) {
      c = y;
      break;
    }
  for (int x = P; x >= 1; --x)
    if (pixel(image, x, Q) != 0) {
      d = x;
      break;
    }
  for (int y = Q; y >= 1; --y)
    if (pixel(image, P, y) != 0) {
      e = y;
      break;
    }
  points.setCount(0);
  // The bud's centre is the midpoint of its span: edges at 390 and 430 give 410. It becomes grid
  // point (0, 0), which the walk below never adds.
  appendPoint(points, 0, 0, float(b + d) * 0.5f, float(c + e) * 0.5f);

  GridCursor cursor{};
  cursor.image = &image;
  cursor.cellSize = int(std::floor(a + 0.5f));
  cursor.searchRadius = cursor.cellSize / 4 ? cursor.cellSize / 4 : 1;
  cursor.lineWidth = B;
  // A third of the line width, rounded up and at least 1: B = 4 gives 2.
  cursor.minCrossRun = int(std::ceil(B / 3.0)) ? int(std::ceil(B / 3.0)) : 1;
  cursor.ix = (b + d) / 2;
  // Starts above the bud's centre by a quarter cell. About three quarters remain to the next
  // intersection, more than the half cell that advance demands before it accepts one.
  cursor.iy = (c + e) / 2 - int(a) / 4;
  cursor.x = cursor.ix;
  cursor.y = cursor.iy;
  cursor.gridX = cursor.gridY = 0;

  // To the top-left intersection: up to the end, then left (leaving the image ends that leg).
  int status;
  // When advance returns 0 it has put the cursor back, so the cursor still stands on the last
  // intersection when the next leg begins.
  while ((status = cursor.advance(GridCursor::UP)) == 1) {
  }
  if (status < 0) return broken(cursor, status);
  while ((status = cursor.advance(GridCursor::LEFT)) == 1) {
  }
  if (status == -1) return broken(cursor, status);

  // rowStart moves down the left column while a copy walks each row to the right, so a row's end
  // never disturbs the start of the next.
  GridCursor rowStart = cursor, resume{};
  bool haveResume = false;
  for (;;) {
    GridCursor walk = rowStart;
    do {
      appendPoint(points, walk.gridX, walk.gridY, walk.x, walk.y);
      // Remembers the intersection up and right of the bud. Row -1 comes before row 0, so it is
      // ready when the bud blocks the way.
      if (walk.gridX == 1 && walk.gridY == -1) {
        resume = walk;
        haveResume = true;
      }
      // The bud covers (0, 0), so the line cannot be followed from here. The walk resumes at (1,
      // -1), goes down to (1, 0) and continues to the right from there.
      if (walk.gridX == -1 && walk.gridY == 0) {
        if (!haveResume) return fail(LENS_CURSOR_FAILED);
        walk = resume;
        status = walk.advance(GridCursor::DOWN);
      } else {
        status = walk.advance(GridCursor::RIGHT);
      }
    } while (status == 1);
    if (status < 0) return broken(walk, status);
    status = rowStart.advance(GridCursor::DOWN);
    if (status < 0) return broken(rowStart, status);
    // No further intersection below means that the row just walked was the last.
    if (status == 0) break;
  }

  int X = 0, Y = 0;
  for (int i = 0; i < points.count; ++i) {
    X = std::max(X, std::abs(points[i].gridX));
    Y = std::max(Y, std::abs(points[i].gridY));
  }
  // A complete grid is symmetric about the bud: X = 3 and Y = 2 require 7 * 5 = 35 points. A
  // different total is an error, though the points found stay in the table.
  const int64_t expected = (2 * int64_t(X) + 1) * (2 * int64_t(Y) + 1);
  if (expected != points.count) {
    QUtils::ErrorChain e;
    return makeErrorFromCode(e, kDetect, LENS_UNDETECTED_INTERSECTIONS, int(expected), points.count);
  }
  return QUtils::ErrorChain();
}
