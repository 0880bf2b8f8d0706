// Saving a float RGBA image by the last four characters of its name: OpenEXR (half RGBA, ZIP),
// Radiance HDR, or any 8-bit format of the writer table.
#pragma once

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"

// pixels: width x height pixels of four floats R, G, B, A, rows from the top.
QUtils::ErrorChain SaveFloatImageFile(const char* fileName, const IMGINFO* info, const float* pixels);
