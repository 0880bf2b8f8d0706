// One calibration photo to a fitted calibration entry: load as grey, prepare, detect the grid
// (10 % threshold, then Otsu's), refine its intersections on the flattened photo, measure it, show
// the result and fit the six-parameter model.
#pragma once

#include "lensengine/calibrationentry.h"
#include "lensengine/modelfits.h"
#include "lensengine/showimage.h"
#include "qutils/errorchain.h"

// Reads entry.photoFile; on success writes the entry's parameters, sets FLAG_ANALYSED and clears
// FLAG_MANUAL. The four measurements are always written (-1 where not reached). The show
// interface, when given, is called once for every photo that loads and is at least 400 pixels
// on each side.
QUtils::ErrorChain analyzePhoto(CalibrationEntry& entry, float measurements[4], ShowImageInterface* show);

// Measured and ideal positions from pixels to the fit's frame: centred on ((W - 1) / 2, (H - 1) / 2)
// and scaled so that the image corners lie at distance 1.
void normalizeGridPoints(GridPointTable& points, int width, int height);
