/*
 * Follows a dark line through a black and white image from one grid intersection to the next, for
 * the caller to repeat. scanGridRun measures the longest dark run on a short straight scan, and
 * advance uses it to stay centred on the line, to notice a crossing and to place it with sub-pixel
 * precision. The cursor's position and grid coordinates carry over between calls, so each advance
 * starts where the last one ended.
 */
#include "lensengine/gridcursor.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace {

bool inside(const Gray8bit& image, int x, int y) { return x >= 0 && y >= 0 && x < image.width && y < image.height; }

// Indexed by direction: up, left, right, down. kCross holds the matching perpendicular axis, with
// a positive sign for both senses of travel.
constexpr int kMotion[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
constexpr int kCross[4][2] = {{1, 0}, {0, 1}, {0, 1}, {1, 0}};

}  // namespace

// Looks at 2q + 1 pixels and reports the run's centre relative to the middle one. With q = 3 and
// offsets 0 to 2 dark, length is 3 and centre is 1. With no dark pixel, length is 0.
GridRun scanGridRun(const Gray8bit& image, int x, int y, int ux, int uy, int q) {
  GridRun best{0, 1e9f};
  int lastWhite = -q - 1;
  for (int k = 0; k <= 2 * q; ++k) {
    const int px = x + k * ux, py = y + k * uy;
    if (!inside(image, px, py)) continue;
    const int s = k - q;
    if (image.data[size_t(py) * size_t(image.width) + size_t(px)] == 255) {
      lastWhite = s;
      continue;
    }
    const int length = s - lastWhite;
    const float centre = float(s + 1 + lastWhite) / 2.0f;
    // Of equally long runs the one nearest the middle wins, which keeps the cursor from jumping to
    // a neighbouring line.
    if (length > best.length || (length == best.length && std::fabs(centre) < std::fabs(best.centre)))
      best = GridRun{length, centre};
  }
  return best;
}

// Returns 1 at a new intersection, 0 when the line or image ends within half a cell, -1 when the
// line is lost or no crossing comes in time, and -2 when the image is left after half a cell. Grid
// coordinates change only with 1.
int GridCursor::advance(int direction) {
  if (direction < 0 || direction > 3) return -1;
  const int dx = kMotion[direction][0], dy = kMotion[direction][1];
  const int px = kCross[direction][0], py = kCross[direction][1];
  const int C = cellSize, q = searchRadius, B = lineWidth, V = minCrossRun;
  const int entryX = ix, entryY = iy;
  int t = 0, emptyScans = 0;
  if (3 * C / 2 < 1) return -1;
  const Gray8bit& img = *image;
  for (;;) {
    const int cx = ix, cy = iy;
    if (!inside(img, cx, cy)) {
      ix = entryX;
      iy = entryY;
      return t >= C / 2 ? -2 : 0;
    }
    const GridRun across = scanGridRun(img, cx - q * px, cy - q * py, px, py, q);
    if (across.length == 0) {
      // Gaps of up to B steps are bridged in a straight line. A longer one ends the walk and puts
      // the cursor back on its starting point.
      if (++emptyScans > B) {
        ix = entryX;
        iy = entryY;
        return t >= C / 2 ? -1 : 0;
      }
      ix = cx + dx;
      iy = cy + dy;
      ++t;
    } else {
      emptyScans = 0;
      // A dark run twice the line width hints at a crossing. The half-cell minimum keeps the
      // intersection just left from being found again.
      if (across.length >= 2 * B && t > C / 2) {
        // Runs parallel to the motion a quarter cell to either side: a crossing line shows there.
        const int aheadX = cx + q * dx, aheadY = cy + q * dy;
        int ra = 0, rb = 0;
        for (int m = 1; m >= -1; --m) {
          const GridRun a = scanGridRun(img, aheadX - q * px + m * px, aheadY - q * py + m * py, -dx, -dy, q);
          const GridRun b = scanGridRun(img, aheadX + q * px + m * px, aheadY + q * py + m * py, -dx, -dy, q);
          if (a.length > ra) ra = a.length;
          if (b.length > rb) rb = b.length;
        }
        if (ra >= V || rb >= V) {
          float ua = 0.0f, vb = 0.0f;
          int na = 0, nv = 0;
          const GridRun sideA = scanGridRun(img, aheadX - q * px, aheadY - q * py, -dx, -dy, q);
          const GridRun sideB = scanGridRun(img, aheadX + q * px, aheadY + q * py, -dx, -dy, q);
          for (const GridRun& r : {sideA, sideB})
            if (r.length >= V) {
              ua += r.centre;
              ++na;
            }
          // With B = 1 both sides must show the crossing line, as 2 * 1 is below 3. From B = 2 on,
          // one side is enough.
          if (na > 0 && (B + 1) * na >= 3) {
            const GridRun ahead = scanGridRun(img, aheadX - q * px, aheadY - q * py, px, py, q);
            const GridRun behind = scanGridRun(img, cx - q * dx - q * px, cy - q * dy - q * py, px, py, q);
            for (const GridRun& r : {ahead, behind})
              if (r.length >= V) {
                vb += r.centre;
                ++nv;
              }
            if (nv > 0) {
              const float along = ua / float(na), acrossCentre = vb / float(nv);
              // The side scans run against the motion, so a positive along lies behind and is
              // subtracted. Moving right at cx = 100 with along = 2 gives fx = 98.
              const float fx = float(cx) - float(dx) * along + float(px) * acrossCentre;
              const float fy = float(cy) - float(dy) * along + float(py) * acrossCentre;
              x = fx;
              y = fy;
              ix = int(std::floor(x + 0.5));
              iy = int(std::floor(y + 0.5));
              gridX += dx;
              gridY += dy;
              return 1;
            }
          }
        }
      }
      // Truncation ignores offsets below one pixel. Larger ones shift the path by a single pixel
      // per step.
      const int o = int(across.centre);
      const int side = o >= 1 ? 1 : (o <= -1 ? -1 : 0);
      ix = cx + dx + side * px;
      iy = cy + dy + side * py;
      ++t;
    }
    if (t >= 3 * C / 2) return -1;
  }
}
