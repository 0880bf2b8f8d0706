// The photo preparation of the manual analysis: the working size and the smoothed edge-strength
// image that the edge selector thresholds.
#pragma once

#include <memory>

#include "qutils/image/color8bit.h"

constexpr int kManualMaxWidth = 1600;
constexpr int kManualMaxHeight = 1200;

// The five taps of the Gaussian with sigma 0.6 sampled at -2..2, not renormalised.
std::unique_ptr<float[]> makeSmoothingKernel();

// The size a photo is worked at: larger than 1600 x 1200 it is scaled by 1200 / height when
// width / height <= 1, else by 1600 / width; otherwise unchanged.
void manualWorkingSize(int width, int height, int& workWidth, int& workHeight);

// Grey copy, Sobel magnitude and the separable smoothing of the photo into gradient (grey in
// all three channels, 0 in its border): the bytes of the Color8Bit filter steps, worked as one
// parallel-for job on a thread manager of its own. False when memory runs out.
bool prepareGradient(const Color8Bit& photo, Color8Bit& gradient, const float* smoothing);
