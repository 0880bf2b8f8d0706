/*
 * The callback's default hooks leave their arguments untouched, so a value, pixel or fragment
 * passed to them stays as it was. The colour query differs: it fills its output with black, so
 * callers read defined numbers.
 */
#include "qutils/framebuffer/regionchannelcallback.h"

namespace QUtils {

void RegionChannelCallback::resetValue(void*, int) {}
void RegionChannelCallback::setValue(void*, const void*) {}
void RegionChannelCallback::addValue(void*, const void*, const float*, int, int) {}
void RegionChannelCallback::multiplyValue(void*, const float*, int) {}
void RegionChannelCallback::setColorValue(void*, const float*) {}
void RegionChannelCallback::finishValue(void*, Fragment*, ShadingContext*, int, double, void*) {}
void RegionChannelCallback::writePixel(int, int, void*, Fragment*, Fragment*, float, int) {}

void RegionChannelCallback::getValueColor(float out[3], const void*) {
  out[0] = 0.0f;
  out[1] = 0.0f;
  out[2] = 0.0f;
}

}  // namespace QUtils
