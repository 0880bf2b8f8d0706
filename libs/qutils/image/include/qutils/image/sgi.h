// SGI image files (sgi, rgb, rgba): reading verbatim and run-length-encoded images with one or
// two bytes per sample into an image buffer, writing verbatim files from packed pixels or from
// a pixel buffer (8 or 16 bits per sample by the SGI setting).
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

QUtils::ErrorChain LoadSGIHeader(const char *fileName, IMGINFO *info);
QUtils::ErrorChain LoadSGIFile(const char *fileName, ImgBuffer *target, IMGINFO *info);
// Four channels of one byte per sample; the header names the file as given.
QUtils::ErrorChain SaveSGIFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
// Three channels, or four when the alpha channel is >= 0.
QUtils::ErrorChain SaveSGIFile_pb(const char *fileName, QUtils::PixelBufferInterface *source, int colourChannel,
                                  int alphaChannel, int flags);
