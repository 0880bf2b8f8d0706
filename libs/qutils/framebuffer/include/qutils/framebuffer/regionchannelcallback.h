// The handler of a region channel: describes the channel, fills its pixels with their initial
// value and, for regions that collect fragments, works on the channel's per-fragment values.
#pragma once

#include <cstdint>

#include "qutils/framebuffer/channelrecord.h"
#include "qutils/framebuffer/fragment.h"
#include "qutils/plugin.h"

namespace QUtils {

class RegionChannelCallback : public PluginBase {
 public:
  // Fills count pixels with the channel's initial value.
  virtual void initPixels(void* pixels, int count) = 0;
  // The fragment-value operations; a handler without per-fragment values keeps these empty.
  virtual void resetValue(void* value, int mode);
  virtual void setValue(void* value, const void* source);
  virtual void addValue(void* destination, const void* source, const float weight[3], int firstSet, int mode);
  virtual void multiplyValue(void* value, const float color[3], int mode);
  virtual void setColorValue(void* value, const float color[3]);
  virtual void finishValue(void* value, Fragment* fragment, ShadingContext* context, int mode, double d,
                           void* extra);
  // Writes a resolved pixel; pixel is null for a channel without a buffer.
  virtual void writePixel(int x, int y, void* pixel, Fragment* front, Fragment* blend, float weight, int channel);
  virtual int getType() = 0;
  virtual int getId() = 0;
  // Null counts as an empty name.
  virtual const char* getName() = 0;
  virtual int getFlags() = 0;
  // The colour a per-fragment value stands for; zero here.
  virtual void getValueColor(float out[3], const void* value);
};

// Optional interface of a handler that resolves a pixel from the whole fragment list itself.
class FragmentMergeInterface : public PluginInterface {
 public:
  static constexpr std::int64_t ID = 137825169494;
  // PluginBase::getInterface takes an int: the id is asked by its low 32 bits.
  static constexpr int QUERY_ID = static_cast<int>(ID & 0xffffffff);

  virtual void mergeFragments(int x, int y, void* pixel, InterfaceList& list, int count, ChannelRecord* records,
                              int channelCount, int pixelIndex) = 0;
};

}  // namespace QUtils
