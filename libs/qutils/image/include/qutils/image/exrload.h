// OpenEXR loading into the library's image model: the header into IMGINFO, the pixels
// into an ImgBuffer or a packed 8-bit array, and one level of a tiled file.
#pragma once

#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgba.h>

#include <cstdint>

#include "qutils/charstring.h"
#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"

class EXRInputFile;

// Header only; the record is zeroed first. Code 2 "OpenEXR error: %s" on failure.
QUtils::ErrorChain LoadEXRHeader(const char *fileName, IMGINFO *info);
// Pixels into the target, the data window's corner at (0, 0). Code 2 for OpenEXR
// failures, 4 when the target or the strip buffer cannot be allocated.
QUtils::ErrorChain LoadEXRFile(const char *fileName, ImgBuffer *target, IMGINFO *info);
// Packed 0xAARRGGBB pixels into an array of width x height words (read the header first).
QUtils::ErrorChain LoadEXRFileEx(const char *fileName, uint32_t *pixels, IMGINFO *info);
// One level of a tiled file.
QUtils::ErrorChain LoadEXRLevel(const char *fileName, ImgBuffer *target, IMGINFO *info, int level);

// Channel choice of a header: colour from R, G, B (any case), grey from Y or from a single
// colour channel, alpha from A. Fills the record when given; then, for a grey file, hands
// out the value channel's name.
void ReadEXRHeaderInfo(const Imf::Header &header, IMGINFO *info, QUtils::CharString *channelName);
// Reads the scan lines of an open file into the target in strips.
QUtils::ErrorChain ReadEXRPixels(EXRInputFile &file, ImgBuffer *target, IMGINFO *info);
// Reads level `level` of a tiled file into `pixels`, origin at the level's data window corner.
void ReadEXRLevelPixels(const char *fileName, int level, Imf::Array2D<Imf::Rgba> &pixels, int &width, int &height);

// Byte budget of the strip buffer of ReadEXRPixels (8 MiB; a row that needs more is read
// alone); 0 restores the default. For tests that want several strips from small files.
void SetEXRStripBudget(uint64_t bytes);
