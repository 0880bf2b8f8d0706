// Loading raster images by file name: the loader table, extension dispatch and content sniffing.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"

// Format identifiers of the loader table.
enum ImageFormatId : int32_t {
  IMAGE_FORMAT_BMP = 0,
  IMAGE_FORMAT_EXR = 1,
  IMAGE_FORMAT_HDR = 2,
  IMAGE_FORMAT_JPEG = 3,
  IMAGE_FORMAT_PIC = 4,
  IMAGE_FORMAT_PNG = 5,
  IMAGE_FORMAT_SGI = 6,
  IMAGE_FORMAT_TGA = 7,
  IMAGE_FORMAT_TIFF = 8,
  IMAGE_FORMAT_PSD = 9,
  IMAGE_FORMAT_DDS = 10,
};

using ImageLoadFunc = QUtils::ErrorChain (*)(const char* name, ImgBuffer* target, IMGINFO* info);
using ImageLayeredLoadFunc = QUtils::ErrorChain (*)(const char* name, const char* layer, const char* alpha,
                                                    ImgBuffer* target, IMGINFO* info);
using ImageHeaderFunc = QUtils::ErrorChain (*)(const char* name, IMGINFO* info);
using ImageChecksumFunc = int (*)(const char* name, char* destination, int size);

// One row of the loader table. A row whose operations are null answers code 5 (format not supported).
struct ImageLoaderEntry {
  char pattern[32];                  // upper-case extensions with their dots, separated by '|'
  ImageLoadFunc load;
  ImageLayeredLoadFunc layeredLoad;  // takes the layer selectors; used in place of load when set
  ImageHeaderFunc header;
  ImageChecksumFunc checksum;        // 1 when a checksum text was found, else 0
  int32_t formatId;
};

constexpr int kImageLoaderCount = 11;
extern const ImageLoaderEntry kImageLoaders[kImageLoaderCount];

// Loads the file into target: the first row whose pattern matches the name, then content sniffing
// when that row fails or none matches. The layer texts reach only a layered loader (may be null).
QUtils::ErrorChain LoadImageFile(const char* name, const char* layer, const char* alpha, ImgBuffer* target,
                                 IMGINFO* info);
QUtils::ErrorChain LoadImageFileSimple(const char* name, ImgBuffer* target, IMGINFO* info);

// Fills info (required, always cleared first) from the file's header, chosen as LoadImageFile does.
QUtils::ErrorChain LoadImageHeader(const char* name, IMGINFO* info);

// The loader-table row recognised from the file's first 1024 bytes, or -1 with the reason in error
// (may be null). DDS is never recognised by content.
int detectImageTypeInternal(QUtils::ErrorChain* error, const char* name);

// True when the name is longer than one of the pattern's '|'-separated extensions and ends in it,
// ignoring ASCII case.
bool MatchImageExtension(const char* name, const char* pattern);

// The first loader-table row with the format id, or -1.
int FindLoaderByFormatId(int formatId);
