/*
 * Gets a frame number out of a file name and looks frames up in a sorted list. frameNumberFromName
 * chains the steps: drop the directories, find the last digit run, convert it. So
 * "shot2/v3_0012.exr" gives 12.
 */
#include "app/inputfiles.h"

#include <cstring>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* fileNamePart(const char* path) {
  const char* part = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') part = p + 1;
  return part;
}

bool lastDigitRun(const char* name, const char*& runStart, const char*& runEnd) {
  const char* begin = fileNamePart(name);
  // The scan starts at the very end, extension included, so "a_12.jp2" yields 2 and not 12.
  const char* p = begin + std::strlen(begin);
  while (p > begin && !isDigit(p[-1])) --p;
  if (p == begin) return false;
  runEnd = p;
  while (p > begin && isDigit(p[-1])) --p;
  runStart = p;
  return true;
}

uint32_t digitValue(const char* runStart, const char* runEnd) {
  uint32_t value = 0;
  for (const char* p = runStart; p < runEnd; ++p) value = value * 10u + uint32_t(*p - '0');
  return value;
}

int frameNumberFromName(const char* name) {
  const char* start = nullptr;
  const char* end = nullptr;
  if (!name || !lastDigitRun(name, start, end)) return 0;
  return int(digitValue(start, end));
}

int frameListContains(int frame, const int* sorted, int count) {
  // With count 0, high starts at -1, the loop is skipped and the result is -1.
  int low = 0, high = count - 1;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    if (sorted[middle] < frame)
      low = middle + 1;
    else if (sorted[middle] > frame)
      high = middle - 1;
    else
      return middle;
  }
  return -1;
}
