/*
 * Writes text straight to the stderr descriptor, looping over short writes; the switch is read
 * again on each call, and a failed write drops the rest.
 */
#include "core/platform/debugout.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace QUtils::platform {

void debugOutput(const char* text) {
  const char* flag = std::getenv("QUTILS_DEBUG_OUTPUT");
  if (!flag || std::strcmp(flag, "0") == 0 || !text) return;
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace QUtils::platform
