// Softimage PIC files: reading 8-bit channel packets (uncompressed, run-length and mixed
// run-length) into an image buffer, writing RGB and alpha packets in mixed run-length from
// packed pixels or from a pixel buffer.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

QUtils::ErrorChain LoadPICHeader(const char *fileName, IMGINFO *info);
QUtils::ErrorChain LoadPICFile(const char *fileName, ImgBuffer *target, IMGINFO *info);
QUtils::ErrorChain SavePICFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
QUtils::ErrorChain SavePICFile_pb(const char *fileName, QUtils::PixelBufferInterface *source, int colourChannel,
                                  int alphaChannel, int flags);
