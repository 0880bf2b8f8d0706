// Finds and numbers the intersections of the calibration grid in a binarised photo (0 = line,
// 255 = paper): two white cells give the pitch and line width, the central bud the origin, and
// the grid cursor walks the lines row by row from the top-left intersection.
#pragma once

#include <cstdint>

#include "lensengine/modelfits.h"
#include "qutils/errorchain.h"
#include "qutils/image/gray8bit.h"

// Writes newValue over the 4-connected region of oldValue holding (x, y); nothing when (x, y) is
// outside the image or does not hold oldValue.
void fillRegion(Gray8bit& image, int x, int y, uint8_t newValue, uint8_t oldValue);

// The first top-left corner, rows outer and columns inner over the window from 37.5 % to 62.5 % of
// the image, of a (J + 1) x (J + 1) square that lies inside the image, has no white corner and is
// more than 90 % black (value 0). False when there is none. The first form counts through a
// summed-area table, the direct form pixel by pixel; both give the same answer.
bool findCentralBud(const Gray8bit& image, int J, int& left, int& top);
bool findCentralBudDirect(const Gray8bit& image, int J, int& left, int& top);

// Empties the table and appends every intersection (bud first, then rows top down) with its grid
// indices and measured position in pixels, ideal (-1, -1). Codes 4 to 10 of
// "<unnamed>::detectFeatures" on failure. The image comes back as it went in.
QUtils::ErrorChain detectFeatures(Gray8bit& image, GridPointTable& points);
