/*
 * Formats a message into a fixed buffer, cutting what does not fit, and sends it to the platform's
 * debug output; a formatting error sends empty text.
 */
#include "qutils/debugprint.h"

#include <cstdarg>
#include <cstdio>

#include "core/platform/debugout.h"

namespace QUtils {

void debugPrintf(const char* format, ...) {
  char buffer[kDebugPrintBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) buffer[0] = 0;
  platform::debugOutput(buffer);
}

int checkHeap() { return -5; }

}  // namespace QUtils
