// Frame numbers of input file names and the frame test of -frames. Only the file-name part of a
// path (after its last '/' or '\') carries a frame number.
#pragma once

#include <cstdint>

// The first byte of the file-name part of path.
const char* fileNamePart(const char* path);

// The last run of decimal digits in the file-name part of name: true with its first byte and
// the byte after it.
bool lastDigitRun(const char* name, const char*& runStart, const char*& runEnd);

// The digits as a decimal number in wrapping 32-bit unsigned arithmetic.
uint32_t digitValue(const char* runStart, const char* runEnd);

// The last digit run of the file name as a number (a sign before it is not read); 0 for null
// or a name without digits.
int frameNumberFromName(const char* name);

// Index of frame in the ascending table, or -1.
int frameListContains(int frame, const int* sorted, int count);
