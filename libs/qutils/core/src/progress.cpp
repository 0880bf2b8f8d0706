// Formatting operations of the progress sink, built on log().
#include "qutils/interfaces/progress.h"

#include <cstdarg>
#include <cstdio>

namespace QUtils {

// Turns printf-style calls into finished text for log(), with one wrapper per level sharing this
// formatter. A message that does not fit in MESSAGE_SIZE, including its terminator, is dropped
// whole rather than cut. Finished text is passed on through "%s", so percent signs in it are not
// read as format directives again.
void ProgressCallback::logFormatted(int level, const char *format, va_list args) {
  if (format == nullptr) return;
  char text[MESSAGE_SIZE] = {};
  const int length = std::vsnprintf(text, sizeof text, format, args);
  if (length < 0 || length >= MESSAGE_SIZE) return;
  log(0, level, "%s", text);
}

void ProgressCallback::debug(const char *format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted(LEVEL_DEBUG, format, args);
  va_end(args);
}

void ProgressCallback::warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted(LEVEL_WARNING, format, args);
  va_end(args);
}

void ProgressCallback::error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted(LEVEL_ERROR, format, args);
  va_end(args);
}

void ProgressCallback::info(const char *format, ...) {
  va_list args;
  va_start(args, format);
  logFormatted(LEVEL_INFO, format, args);
  va_end(args);
}

// Collects the chain's messages in a local buffer and logs them as one entry at their own level.
void ProgressCallback::errorText(const ErrorChain &chain) {
  char text[MESSAGE_SIZE] = {};
  chain.getErrorMessages(text, sizeof text);
  log(0, LEVEL_ERROR_TEXT, "%s", text);
}

// Returns the object itself so calls can be chained; null text logs nothing, and no length limit
// is applied here.
ProgressCallback *ProgressCallback::logText(const char *text) {
  if (text != nullptr) log(0, LEVEL_INFO, "%s", text);
  return this;
}

}  // namespace QUtils
