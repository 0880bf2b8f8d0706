// Pixels whose inputs are not all finite. They are found before a pass and marked in the pass's
// own copy of the colour (NaN in every channel), so that both filters leave them out of every
// other pixel's weights and sums; the engine writes such a pixel of the frame as it was read.
#pragma once

#include <cstdint>
#include <vector>

#include "denoise/denoiseimage.h"

namespace QUtils {
class ThreadManager;
}

// A pass colour that holds a NaN: the pixel takes no part in the pass.
inline bool isMarkedPixel(const float* c) { return c[0] != c[0] || c[1] != c[1] || c[2] != c[2]; }

// Marks every pixel of copy where copy or one of the inputs (null ones skipped; each of copy's
// size) holds a value that is not finite; sets copy.markedPixels when it marked any and then
// flags the pixel in seen (width x height bytes) when given. Returns whether it marked any.
bool markNonFinitePixels(DenoiseImage& copy, const DenoiseImage* const* inputs, int inputCount,
                         std::vector<uint8_t>* seen, QUtils::ThreadManager* manager);

// Flags in seen (width x height bytes) every pixel of the image that holds a value that is not
// finite.
void flagNonFinitePixels(const DenoiseImage& image, std::vector<uint8_t>& seen, QUtils::ThreadManager* manager);
