/*
 * Formats each logged message into a stored line, which the queries then search by plain
 * substring.
 */
#include "recordingprogress.h"

#include <cstdarg>
#include <cstdio>

namespace grainwashtest {

// Text beyond 1023 characters is cut off by vsnprintf.
void RecordingProgress::log(int, int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  lines.push_back({level, text});
}

bool RecordingProgress::has(const std::string& text) const { return count(text) > 0; }

int RecordingProgress::count(const std::string& text) const {
  int n = 0;
  // Counts lines, not occurrences: a line containing the text twice adds one.
  for (const Line& line : lines)
    if (line.text.find(text) != std::string::npos) ++n;
  return n;
}

std::string RecordingProgress::joined() const {
  std::string all;
  for (const Line& line : lines) all += std::to_string(line.level) + " " + line.text + "\n";
  return all;
}

}  // namespace grainwashtest
