/*
 * Decides which rows of a pass marked pixels can touch. One query stops at the first marked row
 * within a centre row's reach and remembers scanned rows per thread, keyed by the job's
 * generation; the other fills a per-thread table afresh for that reach. Both take the reach from
 * one helper, so they look at the same rows.
 */
#include "denoise/markedfilter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "denoise/denoisefilter.h"
#include "denoise/nonfinite.h"

namespace {

// The rows a window of a centre in row y and its patches may reach.
void reachOfRow(const DenoiseMultithreaded& job, int y, int& lo, int& hi) {
  const DenoiseParams& p = *job.params;
  const int H = job.colourImages[0]->height;
  const float rMax = p.autoRadius ? std::sqrt(std::max(25.0f, 5.0f * p.radius * p.radius)) : p.radius;
  // An rMax that is NaN, negative or at least H falls back to the whole height, which also keeps
  // the conversion to int in range. With autoRadius and radius 3, rMax is sqrt(45), about 6.71, so
  // reach is 7 + 3 = 10.
  const int reach = (rMax >= 0.0f && rMax < float(H) ? int(std::ceil(rMax)) : H) + 3;
  lo = std::max(0, y - reach), hi = std::min(H - 1, y + reach);
}

bool rowHoldsMarks(const DenoiseImage& colour, int row) {
  const float* c = colour.rowPtr(row);
  for (int i = 0; i < colour.width; ++i)
    if (isMarkedPixel(c + 3 * i)) return true;
  return false;
}

}  // namespace

bool rowReachesMarks(const DenoiseMultithreaded& job, int index) {
  const DenoiseParams& p = *job.params;
  const int H = job.colourImages[0]->height;
  const int y = p.subRegion ? index + p.y0 : index;
  if (y < 0 || y >= H) return false;
  int lo, hi;
  reachOfRow(job, y, lo, hi);
  // Per thread, the rows of the job's colour images already looked at: 0 not yet, 1 without, 2 with marks.
  thread_local uint64_t generation = 0;
  thread_local std::vector<uint8_t> known[kMaxDenoiseFrames];
  if (generation != job.generation) {
    generation = job.generation;
    for (auto& rows : known) rows.clear();
  }
  for (int k = 0; k < job.frameCount; ++k) {
    const DenoiseImage* colour = job.colourImages[k];
    if (!colour || !colour->markedPixels || colour->height != H) continue;
    known[k].resize(size_t(H), 0);
    for (int row = lo; row <= hi; ++row) {
      uint8_t& state = known[k][size_t(row)];
      if (state == 0) state = rowHoldsMarks(*colour, row) ? 2 : 1;
      if (state == 2) return true;
    }
  }
  return false;
}

const MarkedRows& markedRowsAround(const DenoiseMultithreaded& job, int y) {
  const int H = job.colourImages[0]->height;
  int lo, hi;
  reachOfRow(job, y, lo, hi);
  thread_local MarkedRows marked;
  for (int k = 0; k < job.frameCount; ++k) {
    // Rows outside the reach, and slots without an image, stay at 1: unexamined counts as possibly
    // marked.
    marked.slot[k].assign(size_t(H), 1);
    const DenoiseImage* colour = job.colourImages[k];
    if (!colour) continue;
    for (int row = lo; row <= hi; ++row) marked.slot[k][size_t(row)] = rowHoldsMarks(*colour, row) ? 1 : 0;
  }
  return marked;
}
