// The cursor that walks the black lines of a binarised grid photo from one intersection to the
// next, keeping itself on the line's centre, and measures each crossing to sub-pixel precision.
#pragma once

#include <cstdint>

#include "qutils/image/gray8bit.h"

// The longest run of non-white pixels of a scan of 2q + 1 pixels from (x, y) along (ux, uy),
// with scan coordinates -q..q. Pixels outside the image are skipped. Ties go to the run whose
// centre is nearer to 0; length 0 (centre 1e9) when no line pixel was seen.
struct GridRun {
  int length;
  float centre;
};
GridRun scanGridRun(const Gray8bit& image, int x, int y, int ux, int uy, int q);

struct GridCursor {
  enum { UP = 0, LEFT = 1, RIGHT = 2, DOWN = 3 };

  const Gray8bit* image;  // not owned; 255 is paper, anything else line
  int32_t cellSize;       // C: grid pitch in pixels
  int32_t searchRadius;   // q: a quarter cell, at least 1
  int32_t lineWidth;      // B: line thickness
  int32_t minCrossRun;    // V: shortest run that counts as a crossing line
  double x, y;            // precise position of the last intersection reached
  int32_t ix, iy;         // integer position the cursor walks from
  int32_t gridX, gridY;   // grid indices of the last intersection reached

  // Follows the line in the direction (UP, LEFT, RIGHT, DOWN) to the next intersection.
  // 1: reached (position and indices moved); 0: the line ends or leaves the image within half a
  // cell (position restored); -1: the line is lost after half a cell (position restored), no
  // crossing within 1.5 cells (position left where it stopped) or 3C / 2 < 1; -2: the image is
  // left after half a cell (position restored). Only 1 changes x, y and the indices.
  int advance(int direction);
};
