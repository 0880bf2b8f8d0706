// The CPU denoising filter: a joint non-local-means filter with a local first-order fit, one
// image row per parallel-for index. The engine sets the fields and runs it once per pass.
#pragma once

#include <cstdint>

#include "denoise/denoiseimage.h"
#include "denoise/denoiseparams.h"
#include "qutils/parallelfor.h"

inline constexpr int kMaxDenoiseFrames = 21;

// out = component-wise square root when in sums above 0, else a copy of in.
void sqrtColor(float out[3], const float in[3]);
// The determinant of the matrix with these rows, by the Leibniz expansion in a fixed order.
float determinant4x4(const float row0[4], const float row1[4], const float row2[4], const float row3[4]);
// The inverse of the compression T, per channel.
void remapColor(float out[3], const float in[3]);
// Stores the colour as an sRGB word at (x, y) of the target; outside the target nothing is drawn.
void writePreviewPixel(PreviewTarget* target, int x, int y, const float rgb[3]);

// A number no earlier call gave.
uint64_t newFilterGeneration();

class DenoiseMultithreaded : public QUtils::MultiThreadedFor {
 public:
  // Denoises rows index * rowsPerIndex .. (plus y0 with subRegion) into the output image.
  int processIndex(int index, std::atomic<int>* abort, int threadIndex, int threadCount) override;
  // The indices that cover that many rows.
  int indexCount(int rows) const;

  PreviewTarget* previewTarget = nullptr;
  DenoiseImage** colourImages = nullptr;
  DenoiseImage* outputImage = nullptr;
  DenoiseImage** guideImages = nullptr;
  const DenoiseFrame* frames = nullptr;
  int frameCount = 1;
  DenoiseImage* normals[kMaxDenoiseFrames] = {};
  DenoiseImage* positions[kMaxDenoiseFrames] = {};
  DenoiseImage* noiseLevels[kMaxDenoiseFrames] = {};
  DenoiseImage* diffuseFilters[kMaxDenoiseFrames] = {};
  DenoiseImage* reflectionFilters[kMaxDenoiseFrames] = {};
  DenoiseImage* refractionFilters[kMaxDenoiseFrames] = {};
  DenoiseImage* defocusAmounts[kMaxDenoiseFrames] = {};
  int remap = 1;
  const DenoiseParams* params = nullptr;
  // Some colour images hold marked pixels (nonfinite.h): rows that reach one go through
  // the plain loop with the marked-pixel tests.
  bool leaveOutMarked = false;
  // false: every centre by the plain per-sample loop (same bits, slower).
  bool vectorPatches = true;
  // Lanes of the vector loop: 0 the most the processor has, else 4, 8 or 16 where it has them
  // (otherwise the plain loop).
  int laneCount = 0;
  // Rows one index covers (at most the lane loop's band); the lane loop shares its squared
  // differences among the consecutive rows it takes together.
  int rowsPerIndex = 1;
  // Tells this job's copies of input rows from those of earlier jobs.
  uint64_t generation = newFilterGeneration();
};
