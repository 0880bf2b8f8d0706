// Moves the detected grid intersections onto the crossing of the two grid lines' centres, as the
// grey photo shows them around each intersection.
#pragma once

#include "lensengine/modelfits.h"
#include "qutils/image/gray8bit.h"

// For every point of a detected grid (indices -X..X by -Y..Y, every one present), finds the
// centre of each of its two lines on cross-sections between a third and two thirds of a cell
// from the point (on the sides where the line goes on), fits a parabola through each line's
// centres (a straight line where they lie on one side) and moves the point to where the two fits
// cross. A point keeps its position when a line gives fewer than three centres, its neighbours
// do not say where its lines run, or the crossing lies a quarter cell or more away. Points of
// an incomplete grid are left alone. Reads the grey image only.
void refineGridPoints(const Gray8bit& grey, GridPointTable& points);
