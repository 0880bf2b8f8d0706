// Truevision Targa files: reading uncompressed and run-length-encoded true-colour, grey and
// colour-mapped images into an image buffer, writing 24- or 32-bit true colour from packed
// pixels or from a pixel buffer (uncompressed or run-length-encoded by the TGA setting).
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

QUtils::ErrorChain LoadTGAHeader(const char *fileName, IMGINFO *info);
QUtils::ErrorChain LoadTGAFile(const char *fileName, ImgBuffer *target, IMGINFO *info);
// Packed 0xAARRGGBB pixels, rows from the top; 32 bits in the record write alpha, else 24 bits.
QUtils::ErrorChain SaveTGAFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
// Alpha channel < 0 writes 24-bit pixels, else 32-bit ones.
QUtils::ErrorChain SaveTGAFile_pb(const char *fileName, QUtils::PixelBufferInterface *source, int colourChannel,
                                  int alphaChannel, int flags);
