// TIFF reading into image buffers (native sample decoding with libtiff's RGBA interface as the
// fallback), uncompressed RGB(A) writing from packed or pixel-buffer images, and the checksum
// stored in the ImageDescription tag.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

// width, height, bits (bits per sample x samples), channels (samples), bytes per pixel (bits / 8)
// and the sample format (0 unsigned, 1 signed, 2 floating point).
QUtils::ErrorChain LoadTIFHeader(const char* name, IMGINFO* info);

// Loads the first image of the file through setPixelFloat; info (may be null) gets the header.
QUtils::ErrorChain LoadTIFFile(const char* name, ImgBuffer* target, IMGINFO* info);

// Writes width x height packed 0xAARRGGBB pixels as 8-bit contiguous RGBA, 8 rows per strip.
QUtils::ErrorChain SaveTIFFile(const char* name, const IMGINFO* info, const uint32_t* pixels);

// Writes RGB, or RGBA when alphaChannel >= 0, one row per strip, with the TIFF writer settings:
// 16 bits, 32 bits (IEEE float) or else 8 bits per sample, contiguous samples when interleaved.
QUtils::ErrorChain SaveTIFFile_pb(const char* name, QUtils::PixelBufferInterface* source, int colourChannel,
                                  int alphaChannel, int flags);

// The checksum after the last "SHA-1=" of the ImageDescription tag into dest (size >= 41);
// 1 when found, else 0 (also for a null name or destination and any failure).
int GetTIFFileChecksum(const char* name, char* dest, int size);
