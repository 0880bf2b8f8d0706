// The writer format table and saving packed 8-bit images by extension.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/pixelbuffer.h"

// Saves width x height packed 0xAARRGGBB pixels (rows from the top) described by info.
using ByteImageSaveFunc = QUtils::ErrorChain (*)(const char* name, const IMGINFO* info, const uint32_t* pixels);

// Saves one channel of a pixel buffer (alpha channel negative: none) with the writer's flag word.
using PixelBufferSaveFunc = QUtils::ErrorChain (*)(const char* name, QUtils::PixelBufferInterface* source,
                                                   int colourChannel, int alphaChannel, int flags,
                                                   float pixelAspect);

// Adapts a pixel-buffer saver that takes no pixel aspect to the table's form.
template <QUtils::ErrorChain (*Save)(const char*, QUtils::PixelBufferInterface*, int, int, int)>
QUtils::ErrorChain saveIgnoringAspect(const char* name, QUtils::PixelBufferInterface* source, int colourChannel,
                                      int alphaChannel, int flags, float) {
  return Save(name, source, colourChannel, alphaChannel, flags);
}

// One row of the writer format table. Null savers mean the format is not written that way (code 5).
struct ImageWriterFormat {
  char extensions[64];    // lower-case extensions without dots, ';'-separated; the first is the format's name
  char description[128];  // for file dialogs
  const char* moreExtensions;  // further ';'-separated extensions accepted but not listed, or null
  ByteImageSaveFunc saveByteImage;
  PixelBufferSaveFunc savePixelBuffer;
};

constexpr int kImageWriterFormatCount = 11;
extern const ImageWriterFormat kImageWriterFormats[kImageWriterFormatCount];

// The row whose extension list holds the file name's extension (after the last '.'; the whole name
// when it has none), compared whole and without regard to ASCII case; -1 when no row holds it.
int FindImageWriterFormat(const char* name);

// Writes the packed image in the format chosen by the name's extension; code 5 when none fits.
QUtils::ErrorChain SaveByteImageFile(const char* name, const IMGINFO* info, const uint32_t* pixels);
