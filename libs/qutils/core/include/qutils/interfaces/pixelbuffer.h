// Pixel-buffer interfaces: how code outside an image reads its size, its channel list
// and runs of its pixels in a requested pixel format, without knowing the image's class.
// Three generations, each extending the previous one.
#pragma once

#include "qutils/plugin.h"

// Caller-supplied colour correction applied to colour runs before they are quantised.
class PixelCorrector;

// Out record of PixelBufferInterface::getChannelInfo.
struct ChannelInfo {
  int type;          // channel type
  const char *name;  // owned by the image
  int id;            // render-element id
};

namespace QUtils {

// A rectangle of pixels; x1 and y1 are exclusive.
struct ImageRect {
  int x0 = 0, y0 = 0;
  int x1 = 0, y1 = 0;
  int width = 0, height = 0;
  int reserved0 = 0, reserved1 = 0;

  // No checks: a reversed rectangle gets a negative width or height.
  void set(int left, int top, int right, int bottom) {
    x0 = left;
    y0 = top;
    x1 = right;
    y1 = bottom;
    width = right - left;
    height = bottom - top;
    reserved0 = 0;
    reserved1 = 0;
  }
};

class PixelBufferInterface : public PluginInterface {
public:
  static constexpr int ID = 2005120901;
  static constexpr const char *NAME = "EXT_PIXEL_BUFFER_INTERFACE";

  int getInterfaceID() override;
  const char *getInterfaceName() override;

  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  // Writes the rectangle's pixels of a channel in a pixel format (the sizes of
  // getPixelFormatSize); order 1 puts the colour components blue first. Non-zero on success.
  virtual int getChannelPixels(int channel, int alphaChannel, const ImageRect &rect, int format, int bufferSize,
                               void *buffer, int order, int correctorCount, PixelCorrector **correctors) = 0;
  virtual int getChannelCount() = 0;
  // 1 and the channel's record, or 0 for an index out of range.
  virtual int getChannelInfo(int index, ChannelInfo &info) = 0;
  // Index of the channel with that id, or -1.
  virtual int findChannel(int id) = 0;

  int getNumChannels() { return getChannelCount(); }
};

class PixelBufferInterface2 : public PixelBufferInterface {
public:
  static constexpr int ID = 2010111001;
  static constexpr const char *NAME = "EXT_PIXEL_BUFFER_INTERFACE2";

  int getInterfaceID() override;
  const char *getInterfaceName() override;

  // getChannelPixels with a conversion mode.
  virtual int convertPixels(int channel, int alphaChannel, const ImageRect &rect, int format, int bufferSize,
                            void *buffer, int order, int correctorCount, PixelCorrector **correctors, int mode) = 0;
};

class PixelBufferInterface3 : public PixelBufferInterface2 {
public:
  static constexpr int ID = 2016060856;
  static constexpr const char *NAME = "EXT_PIXEL_BUFFER_INTERFACE3";

  int getInterfaceID() override;
  const char *getInterfaceName() override;

  // The channel's flags word; 0 for an index out of range.
  virtual int getChannelFlags(int index) = 0;
  // Index of the channel with that name, or -1.
  virtual int findChannelByName(const char *name) = 0;
};

}  // namespace QUtils
