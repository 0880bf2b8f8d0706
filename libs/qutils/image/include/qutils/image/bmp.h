// Windows bitmap files: reading uncompressed 1-, 4-, 8-, 24- and 32-bit images into an image
// buffer or a caller's pixel array, writing 24-bit images from packed pixels or a pixel buffer.
// Memory blocks are not read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

// Accepts only 24- and 32-bit images.
QUtils::ErrorChain LoadBMPHeader(const char *fileName, IMGINFO *info);
QUtils::ErrorChain LoadBMPFile(const char *fileName, ImgBuffer *target, IMGINFO *info);
// Fills width x height packed pixels, top row first; the array must hold the whole image.
QUtils::ErrorChain LoadBMPFileEx(const char *fileName, uint32_t *pixels, IMGINFO *info);
QUtils::ErrorChain LoadBMPArrayHeader(const void *data, size_t size, IMGINFO *info);
QUtils::ErrorChain LoadBMPArray(const void *data, size_t size, ImgBuffer *target, IMGINFO *info);
QUtils::ErrorChain SaveBMPFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
// The alpha channel is ignored: bitmaps are written with 24 bits.
QUtils::ErrorChain SaveBMPFile_pb(const char *fileName, QUtils::PixelBufferInterface *source, int colourChannel,
                                  int alphaChannel, int flags);
