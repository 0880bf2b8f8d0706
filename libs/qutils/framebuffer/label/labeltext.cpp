// Text labels in the built-in pixel font.
#include "qutils/framebuffer/labeltext.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include "framebuffer/label/labelglyphs.h"

namespace QUtils {

namespace {

constexpr int kNoCellAdvance = 5;
constexpr int kLineHeight = 8;
constexpr int kLinePitch = 10;

// The cell of every byte, -1 for none.
constexpr std::array<int8_t, 256> cellOfByte = [] {
  // Cells are looked up once at compile time, so measuring and drawing only index this table by
  // byte.
  std::array<int8_t, 256> cells{};
  for (int c = 0; c < 256; ++c) cells[c] = static_cast<int8_t>(labelGlyphCell(static_cast<unsigned char>(c)));
  return cells;
}();

constexpr std::array<int8_t, kLabelGlyphCount> widthOfCell = [] {
  std::array<int8_t, kLabelGlyphCount> widths{};
  for (int i = 0; i < kLabelGlyphCount; ++i) widths[i] = static_cast<int8_t>(labelGlyphWidth(i));
  return widths;
}();

// Leaves out the blank column after a character; the measuring loop adds that itself.
int advanceOf(unsigned char c) {
  const int cell = cellOfByte[c];
  return cell < 0 ? kNoCellAdvance : widthOfCell[cell];
}

}  // namespace

unsigned char* renderLabelText(const char* text, int* width, int* height, int maxWidth) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  // The floor of 7 is the width of the widest glyph, so any glyph fits on a fresh line.
  const int64_t limit = maxWidth < 8 ? 7 : maxWidth;

  int64_t x = 0, end = 0, lines = 1;
  // Measures with the wrapping rule. "222" at limit 7: the first glyph ends at 4, the second would
  // end at 9 and wraps, as does the third, giving 3 lines and 28 rows.
  for (const unsigned char* p = bytes; *p != 0; ++p) {
    const int advance = advanceOf(*p);
    end = x + advance;
    if (end > limit) {
      ++lines;
      end = advance;
    }
    x = end + 1;
  }
  const int64_t rows = kLineHeight + kLinePitch * (lines - 1);
  int64_t columns = lines > 1 ? limit : end;
  if (columns <= 0) columns = 1;

  const uint64_t size = static_cast<uint64_t>(columns) * static_cast<uint64_t>(rows);
  // The height is reported as an int, so a taller bitmap is refused like a failed allocation.
  unsigned char* bitmap = rows <= INT32_MAX ? new (std::nothrow) unsigned char[size] : nullptr;
  if (bitmap == nullptr) {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    return nullptr;
  }
  std::memset(bitmap, 0, size);

  x = 0;
  int64_t top = 0;
  for (const unsigned char* p = bytes; *p != 0; ++p) {
    const int cell = cellOfByte[*p];
    if (cell < 0) {
      // No wrap check here: x may pass the limit, and the next glyph then wraps. Drawing can
      // therefore use fewer lines than were measured, but not more.
      x += kNoCellAdvance + 1;
      continue;
    }
    const int glyphWidth = widthOfCell[cell];
    if (x + glyphWidth > limit) {
      top += kLinePitch;
      x = 0;
    }
    for (int r = 0; r < kLabelGlyphRows; ++r) {
      const char* row = labelGlyphTable[cell][r];
      unsigned char* out = bitmap + (top + r) * columns + x;
      for (int c = 0; c < glyphWidth; ++c)
        if (row[c] == '#') out[c] = 1;
    }
    x += glyphWidth + 1;
  }
  if (width != nullptr) *width = static_cast<int>(columns);
  if (height != nullptr) *height = static_cast<int>(rows);
  return bitmap;
}

}  // namespace QUtils
