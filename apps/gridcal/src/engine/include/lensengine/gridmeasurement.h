// Judges a detected grid by four measures against the error thresholds and builds the ideal
// grid (the photo's own centre, pitch, rotation, axis angle and linear scale change) for the fit.
#pragma once

#include "lensengine/modelfits.h"
#include "qutils/errorchain.h"
#include "qutils/image/gray8bit.h"

enum GridMeasure {
  MEASURE_INTER_CENTRAL = 0,  // bud to image centre, % of the mean cell
  MEASURE_PERSPECTIVE = 1,    // larger relative difference of opposite grid edges, %
  MEASURE_AXIS_DEVIATION = 2, // |angle between the axes - 90|, degrees
  MEASURE_ROTATION = 3,       // |angle of the horizontal axis|, degrees
};

// Ordinary least squares of ys on xs: slope 0 and the first y (0 for none) when the xs do not
// spread.
void fitLine(const double* xs, const double* ys, int n, double& intercept, double& slope);

// The first point with these indices, or null.
const GridPoint* findGridPoint(const GridPointTable& points, int gx, int gy);

// Fills the measures in order until one exceeds its threshold (codes 11 to 15 of
// "<unnamed>::processPoints"); on success writes every point's ideal position, in pixels. Reads
// only the image's size and takes one snapshot of the thresholds.
QUtils::ErrorChain processPoints(const Gray8bit& image, float measurements[4], GridPointTable& points);
