/*
 * Fetches single full-width rows from a pixel buffer, through the converting interface when the
 * source's plugin offers one and through the plain channel call otherwise.
 */
#include "qutils/image/pixelrowreader.h"

#include "qutils/imagestatus.h"
#include "qutils/plugin.h"

namespace QUtils {

namespace {

constexpr int kPixelBuffer2Id = 2010111001;
constexpr int kWithColourCorrections = 0x200;

}  // namespace

// The source is used here at once, so it must not be null. The conversion options reach the
// converter alone.
PixelRowReader::PixelRowReader(PixelBufferInterface* source, int colourChannel, int alphaChannel, int flags)
    : source_(source),
      converter_(nullptr),
      colourChannel_(colourChannel),
      alphaChannel_(alphaChannel),
      conversionOptions_((flags & kWithColourCorrections) ? 0 : 3),
      width_(source->getWidth()),
      height_(source->getHeight()) {
  if (PluginBase* carrier = source->getPlugin())
    converter_ = static_cast<PixelBufferInterface2*>(carrier->getInterface(kPixelBuffer2Id));
}

bool PixelRowReader::fetchRow(int y, int pixelFormat, void* buffer, int order) {
  ImageRect rect;
  // The rectangle's right and lower ends are exclusive, so y to y + 1 is one row; buffer must hold
  // width times the pixel size.
  rect.set(0, y, width_, y + 1);
  int rowBytes = getPixelFormatSize(pixelFormat) * width_;
  if (converter_)
    return converter_->convertPixels(colourChannel_, alphaChannel_, rect, pixelFormat, rowBytes, buffer, order, 0,
                                     nullptr, conversionOptions_) != 0;
  return source_->getChannelPixels(colourChannel_, alphaChannel_, rect, pixelFormat, rowBytes, buffer, order, 0,
                                   nullptr) != 0;
}

}  // namespace QUtils
