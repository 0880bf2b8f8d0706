// The most pixels one image load may allocate: a valid file of a few hundred bytes can describe an
// image of hundreds of megapixels, which no byte count bounds. Every loader sizes and allocates its
// target through allocateImageTarget; tile-by-tile reads of textures are not limited.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/interfaces/imgbuffer.h"

namespace QUtils {

// 2^28 pixels (16384 x 16384).
constexpr int64_t kDefaultMaxImagePixels = int64_t(1) << 28;

// The limit now in force: QUTILS_MAX_IMAGE_PIXELS when it holds a whole number (0: no limit),
// else the default. Read on every call.
int64_t maxImagePixels();

// Null when an image of width x height pixels may be loaded, else code 4 under functionName with a
// text that gives the size and names the variable.
ErrorChain checkImagePixels(const char* functionName, int64_t width, int64_t height);

// checkImagePixels, then the target's setSize and allocate: null, the refusal, or code 4 when the
// target cannot allocate.
ErrorChain allocateImageTarget(const char* functionName, ImgBuffer* target, int width, int height);

}  // namespace QUtils
