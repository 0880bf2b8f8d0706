/*
 * Maps a channel type to its bytes per pixel, 0 when out of range.
 */
#include "qutils/framebuffer/channelrecord.h"

namespace QUtils {

int bytesPerChannelType(int type) {
  static constexpr int kBytes[7] = {0, 4, 12, 8, 4, 12, 16};
  return type >= 0 && type < 7 ? kBytes[type] : 0;
}

}  // namespace QUtils
