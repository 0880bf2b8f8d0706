/*
 * Limits how many pixels one load may take and allocates a loader's buffer only after its size has
 * passed that limit.
 */
#include "qutils/image/pixellimit.h"

#include <cerrno>
#include <cstdlib>

#include "core/platform/system.h"
#include "qutils/imagestatus.h"

namespace QUtils {

int64_t maxImagePixels() {
  const char* text = platform::envGet("QUTILS_MAX_IMAGE_PIXELS");
  if (!text || !*text) return kDefaultMaxImagePixels;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  const int error = errno;
  while (*end == ' ' || *end == '\t') ++end;
  // Trailing blanks are accepted; other text, a negative or an out-of-range number falls back to
  // the default, while 0 stays and switches the limit off.
  if (error != 0 || *end != '\0' || value < 0) return kDefaultMaxImagePixels;
  return int64_t(value);
}

ErrorChain checkImagePixels(const char* functionName, int64_t width, int64_t height) {
  const int64_t limit = maxImagePixels();
  // Dividing avoids overflow in width x height: with limit 100 and height 30 the quotient is 3, so
  // width 3 passes (90) and 4 is refused (120).
  if (limit == 0 || width <= 0 || height <= 0 || width <= limit / height)
    return ErrorChain();
  return makeImageError(functionName, 4,
                        "Image of %lld x %lld pixels is larger than the limit of %lld pixels per load "
                        "(QUTILS_MAX_IMAGE_PIXELS; 0: no limit)",
                        static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(limit));
}

ErrorChain allocateImageTarget(const char* functionName, ImgBuffer* target, int width, int height) {
  ErrorChain refused = checkImagePixels(functionName, width, height);
  if (refused.isError()) return refused;
  target->setSize(width, height);
  if (!target->allocate()) return makeImageErrorCode(4);
  return ErrorChain();
}

}  // namespace QUtils
