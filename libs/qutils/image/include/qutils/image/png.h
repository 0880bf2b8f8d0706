// PNG reading from files and memory blocks, and writing from packed or pixel-buffer images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

QUtils::ErrorChain LoadPNGHeader(const char* name, IMGINFO* info);
QUtils::ErrorChain LoadPNGArrayHeader(const void* data, size_t size, IMGINFO* info);
QUtils::ErrorChain LoadPNGFile(const char* name, ImgBuffer* target, IMGINFO* info);
QUtils::ErrorChain LoadPNGArray(const void* data, size_t size, ImgBuffer* target, IMGINFO* info);

// Always 8-bit RGBA from the packed pixels.
QUtils::ErrorChain SavePNGFile(const char* name, const IMGINFO* info, const uint32_t* pixels);

// RGB, or RGBA when alphaChannel >= 0; 16 bits per sample when the PNG bits setting is 16, else 8.
QUtils::ErrorChain SavePNGFile_pb(const char* name, QUtils::PixelBufferInterface* source, int colourChannel,
                                  int alphaChannel, int flags);
