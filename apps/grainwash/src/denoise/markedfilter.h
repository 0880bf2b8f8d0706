// Rows of a pass with marked pixels (see nonfinite.h): which rows the CPU filter must take
// through its plain loop with the marked-pixel tests, and which rows of the frame slots hold
// marked pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "denoise/denoisefilter.h"

// Per frame slot and image row, whether the row may hold a marked pixel (1) or holds none (0).
struct MarkedRows {
  std::vector<uint8_t> slot[kMaxDenoiseFrames];
  bool at(int k, int row) const { return slot[k][size_t(row)] != 0; }
};

// Whether a window of a centre in row index (plus y0 with subRegion) or its patches may reach a
// marked pixel of a frame slot; a row that reaches none gives the same values through the job's
// other loops.
bool rowReachesMarks(const DenoiseMultithreaded& job, int index);
// The marked rows of the job's frame slots, exact for the rows the windows of centre row y and
// their patches reach; valid on this thread until its next call.
const MarkedRows& markedRowsAround(const DenoiseMultithreaded& job, int y);
