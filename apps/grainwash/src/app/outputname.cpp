/*
 * Splices a suffix into a file name and then shifts its frame number. makeOutputFileName checks
 * the length first, cuts the input where findFrameInsertPoint says and copies the pieces.
 * applyFrameOffset then rewrites digits within their field, so the length already checked still
 * holds.
 */
#include "app/outputname.h"

#include <cstdint>
#include <cstring>

#include "app/inputfiles.h"

int findFrameInsertPoint(const char* name, int sequence) {
  const char* fileName = fileNamePart(name);
  const char* start = nullptr;
  const char* end = nullptr;
  if (sequence && lastDigitRun(name, start, end)) {
    if (start == fileName) return int(start - name);
    // Reading start[-1] stays inside the file name because a run at its very start returned above.
    // "shot.0012.exr" is cut at index 4, before the '.', which gives "shot_denoised.0012.exr".
    if (start[-1] == '.' || start[-1] == '_') return int(start - 1 - name);
    return int(start - name);
  }
  const char* dot = std::strrchr(fileName, '.');
  return int((dot ? dot : fileName + std::strlen(fileName)) - name);
}

void applyFrameOffset(char* name, int offset) {
  const char* fileName = fileNamePart(name);
  const char* runStart = nullptr;
  const char* runEnd = nullptr;
  if (!lastDigitRun(name, runStart, runEnd)) return;
  char* start = name + (runStart - name);
  char* const end = name + (runEnd - name);
  const char before = start > fileName ? start[-1] : 0;

  int64_t value = int64_t(digitValue(runStart, runEnd));
  if (before == '-') value = -value;
  value += offset;
  uint64_t magnitude = value < 0 ? uint64_t(-value) : uint64_t(value);
  // The field keeps its width: "0003" moved by -5 becomes "-002", and "-005" moved by 7 becomes
  // "0002".
  if (value >= 0) {
    if (before == '-') --start;
  } else if (before == '+' || before == '-') {
    start[-1] = '-';
  } else {
    *start++ = '-';
  }
  for (char* p = end; p > start;) {
    *--p = char('0' + magnitude % 10);
    magnitude /= 10;
  }
}

bool makeOutputFileName(const char* input, char* destination, int size, int sequence, int offset,
                        const char* suffix) {
  if (!destination || size < 1) return false;
  destination[0] = 0;
  if (!input) return false;
  if (!suffix) suffix = "";
  const size_t inputLength = std::strlen(input), suffixLength = std::strlen(suffix);
  // One byte stays free for the terminator, which the last memcpy brings along.
  if (inputLength + suffixLength > size_t(size - 1)) return false;
  const size_t at = size_t(findFrameInsertPoint(input, sequence));
  std::memcpy(destination, input, at);
  std::memcpy(destination + at, suffix, suffixLength);
  std::memcpy(destination + at + suffixLength, input + at, inputLength - at + 1);
  if (offset != 0) applyFrameOffset(destination, offset);
  return true;
}
