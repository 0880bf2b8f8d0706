// Texts of times, dates, durations and version numbers, and the frame numbers of image-sequence
// file names: "#" marks, a number before the extension, and '%04d' / '<frame4>' placeholders.
#pragma once

#include <cstdint>

#include "qutils/charstring.h"

namespace QUtils {

// printf into buffer, cut to size - 1 characters and terminated. Returns the formatted length,
// -1 when the text was cut; 0 and nothing written for size <= 0.
int safeSnprintf(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// " 1h  2m  3.5s"; the caller gives room for the text. Returns its length.
int formatDuration(int milliseconds, char* buffer);

// 0x010203 gives "1.02.03". Returns what safeSnprintf returns.
int formatVersion(int version, char* buffer, int size);

// Local time of day "07:04:09" / local date "2024/Mar/5" of seconds since 1970. A time that
// cannot be converted gives "" and 0.
int formatTime(char* buffer, int size, int64_t time);
int formatDate(char* buffer, int size, int64_t time);

// Reads a date as formatDate writes it (also "2024 mar 05", "2024/3/5"); month comes back 0 to 11.
// False with the outputs untouched when the text is not a valid date.
bool parseDate(const char* text, int& year, int& month, int& day);

// path with text inserted before its extension ("render.exr" + "_x" -> "render_x.exr"); with
// addDot a "." is put before the text. A name without extension gets the text appended.
void insertBeforeExtension(const char* path, const char* text, char* destination, int size, bool addDot);

// The file name of a frame: every "#" becomes the zero-padded number, or, without "#", the number
// goes before the extension. digits < 1 removes the "#" marks and inserts nothing.
void makeFrameFileName(const char* pattern, int digits, int frame, char* destination, int size, bool addDot);

// Replaces '%04d'-style fields and '<frame4>' tags by the frame number.
CharString expandFramePattern(const char* pattern, int frame);

// Turns each printf field ('%04d') into a frame tag ('<frame04>').
CharString printfToFramePattern(const char* pattern);

// A wait in milliseconds, 5000 down to 304, that follows the millisecond clock (spreads retries).
int tickSpread();

}  // namespace QUtils
