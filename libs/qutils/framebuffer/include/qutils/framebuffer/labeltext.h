// A line of text as a small bitmap in a built-in proportional pixel font, wrapped onto further
// lines of 8 rows (2 blank rows between them) when wider than a limit.
#pragma once

namespace QUtils {

// Answers a new width x height bitmap, row-major, 1 for ink and 0 for background, and stores
// its size. maxWidth below 8 is taken as 7; a null text is the empty text (a 1 x 8 bitmap).
// The caller frees the bitmap with delete[]. Null (and 0 x 0) only when memory runs out.
unsigned char* renderLabelText(const char* text, int* width, int* height, int maxWidth);

}  // namespace QUtils
