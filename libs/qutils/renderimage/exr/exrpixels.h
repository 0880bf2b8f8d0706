// Pixel staging shared by the OpenEXR writers.
#pragma once

#include <OpenEXR/ImfFrameBuffer.h>

#include <cstddef>

#include "qutils/charstring.h"

namespace QUtils {
class ChunkedBuffer;
}

namespace ExrPixels {

// Copies n elements of the buffer from element first into out, block by block; false when the
// range lies outside the blocks.
bool copyElements(const QUtils::ChunkedBuffer& buffer, long long first, int n, unsigned char* out);

// The EXR channel names of a channel (up to four; count answered), per its type and id. prefix is
// the name the components hang on; empty gives plain component names. 0 for types not written.
int componentNames(int type, int id, int severalZ, const char* name, QUtils::CharString out[4]);

// Averages the three floats of each of n pixels into the first one: (c0 + c1 + c2) x 0.33333334.
void averageAlpha(unsigned char* pixels, size_t n);

// Inserts one slice per component of a staged channel whose first byte is pixel (x, y); half
// channels read their value from the first two bytes of each float slot.
void insertSlices(Imf::FrameBuffer& frame, const QUtils::CharString names[4], int count, Imf::PixelType type,
                  unsigned char* buffer, int bytesPerPixel, size_t yStride, int x, int y);

}  // namespace ExrPixels
