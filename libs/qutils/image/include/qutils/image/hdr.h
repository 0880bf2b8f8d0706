// Radiance .hdr files by name: loading into image buffers, reading the header
// record, and saving float RGB images or pixel buffers (flat RGBE pixels).
#pragma once

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

// Header record: width, height, bits 32, channels 4, bytes per pixel 16.
QUtils::ErrorChain LoadHDRHeader(const char* name, IMGINFO* info);
// Float pixels with alpha 1.0; info may be null.
QUtils::ErrorChain LoadHDRFile(const char* name, ImgBuffer* target, IMGINFO* info);

// info gives width and height; pixels holds width x height x 3 floats (R, G, B), rows from the top.
QUtils::ErrorChain SaveHDRFile(const char* name, const IMGINFO* info, const float* pixels);
// The colour channel as RGB floats; the alpha channel and the flags are not used.
QUtils::ErrorChain SaveHDRFile_pb(const char* name, QUtils::PixelBufferInterface* source, int colourChannel,
                                  int alphaChannel, int flags);
