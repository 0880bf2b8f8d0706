// JPEG reading from files and memory blocks, and writing from packed or pixel-buffer images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

// The header record describes the float RGBA form: bits 128, channels 4, bytes per pixel 16.
QUtils::ErrorChain LoadJPGHeader(const char* name, IMGINFO* info);
QUtils::ErrorChain LoadJPGArrayHeader(const void* data, size_t size, IMGINFO* info);

// Grey, RGB and (inverted) CMYK files arrive as packed pixels.
QUtils::ErrorChain LoadJPGFile(const char* name, ImgBuffer* target, IMGINFO* info);
QUtils::ErrorChain LoadJPGArray(const void* data, size_t size, ImgBuffer* target, IMGINFO* info);

// Baseline RGB at quality 85.
QUtils::ErrorChain SaveJPGFile(const char* name, const IMGINFO* info, const uint32_t* pixels);

// Baseline RGB at the JPEG quality setting; the alpha channel is ignored.
QUtils::ErrorChain SaveJPGFile_pb(const char* name, QUtils::PixelBufferInterface* source, int colourChannel,
                                  int alphaChannel, int flags);
