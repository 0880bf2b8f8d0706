// OpenEXR saving: one channel of a pixel buffer (with an optional alpha channel) as a
// scan-line file carrying the writer's OpenEXR settings, and packed 8-bit images.
#pragma once

#include <OpenEXR/ImfCompression.h>

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/pixelbuffer.h"

// Writer flag: an integer channel (type 4) is written as one UINT channel of its name.
const int EXR_SAVE_INTEGER_CHANNEL = 0x40;

// Rows are fetched, converted and written one at a time. Null on success, code 7 on
// failure ("OpenEXR error: %s" for OpenEXR's and the streams' failures). A pixel aspect
// that is not finite or lies outside [1e-6, 1e6] is written as 1.
QUtils::ErrorChain SaveEXRFile_pb(const char *fileName, QUtils::PixelBufferInterface *pixels, int channel,
                                  int alphaChannel, int flags, float pixelAspect);

// Packed 0xAARRGGBB pixels as half RGBA with ZIP compression (the OpenEXR branch of
// SaveByteImageFile). Code 4 when the half pixels cannot be allocated, 7 on failure.
QUtils::ErrorChain SaveEXRByteImage(const char *fileName, const IMGINFO *info, const uint32_t *pixels);

// Four floats per pixel (R, G, B, A) as half RGBA with ZIP compression. Code 4 when the
// half pixels cannot be allocated, 7 on failure.
QUtils::ErrorChain SaveFloatEXRFile(const char *fileName, const IMGINFO *info, const float *pixels);

// OpenEXR compression of a 1-based compression setting (1 none ... 10 DWAB); ZIP outside 1-10.
Imf::Compression EXRCompressionOf(int setting);
// Scan lines per chunk of OpenEXR's compressors.
int EXRLinesPerChunk(Imf::Compression compression);
