/*
 * Checks the label renderer from outside, through the size and pixels it reports for given texts
 * and limits. A helper copies each bitmap into a vector and frees the original, so most tests
 * compare plain values, while the random test calls the renderer directly. Single characters
 * rendered alone serve as the reference for wrapped lines. The glyph lookup is also checked
 * against a hand-written width table, which has to change together with the glyph cells.
 */
#include "qutils/framebuffer/labeltext.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framebuffer/label/labelglyphs.h"

namespace {

struct Label {
  int width = -1;
  int height = -1;
  std::vector<unsigned char> pixels;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a null bitmap
// the pixels stay empty. The array form of unique_ptr matches the delete[] the renderer asks for.
Label render(const char* text, int maxWidth) {
  Label label;
  std::unique_ptr<unsigned char[]> bitmap(QUtils::renderLabelText(text, &label.width, &label.height, maxWidth));
  EXPECT_NE(bitmap, nullptr);
  if (bitmap) label.pixels.assign(bitmap.get(), bitmap.get() + label.width * label.height);
  return label;
}

bool allZero(const Label& label) {
  for (unsigned char p : label.pixels)
    if (p != 0) return false;
  return true;
}

// Rightmost inked column + 1 over all rows.
int inkedWidth(const Label& label) {
  // Stays 0 when nothing is inked.
  int right = 0;
  for (int y = 0; y < label.height; ++y)
    for (int x = 0; x < label.width; ++x)
      if (label.pixels[y * label.width + x]) right = std::max(right, x + 1);
  return right;
}

TEST(LabelText, Sizes) {
  struct Case {
    const char* text;
    int maxWidth;
    int width;
    int height;
  };
  const std::string spaces(6, ' ');
  // Widths are the characters plus one blank column between neighbours. "a b" is 3 + 1 + 5 + 1 + 4
  // = 14. Two bytes without cells, as in the last case, take 5 + 1 + 5 = 11. A wrapped text
  // reports the whole limit as its width, hence 8 for "222" at limit 8.
  const Case cases[] = {
      {"", 100, 1, 8},
      {nullptr, 100, 1, 8},
      {"1", 100, 3, 8},
      {"11", 100, 7, 8},
      {"a b", 100, 14, 8},
      {"222", 0, 7, 28},    // below 8 counts as 7: one 4-column glyph per line
      {"222", -5, 7, 28},
      {"222", 7, 7, 28},
      {"222", 8, 8, 28},
      {"222", 9, 9, 18},    // "22" needs 9
      {"222", 14, 14, 8},
      {"W", 7, 7, 8},
      {"WWWW WWWW", 16777215, 7 * 8 + 5 + 8, 8},
      {spaces.c_str(), 100, 5 * 6 + 5, 8},
      {"\xC3\xA9", 100, 11, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    SCOPED_TRACE(c.maxWidth);
    const Label label = render(c.text, c.maxWidth);
    EXPECT_EQ(label.width, c.width);
    EXPECT_EQ(label.height, c.height);
  }
}

TEST(LabelText, CharactersWithoutCellsDrawNothing) {
  EXPECT_TRUE(allZero(render("", 100)));
  EXPECT_TRUE(allZero(render("      ", 100)));
  // Bytes from 0x80 up must index the cell table as unsigned values; as signed chars they could be
  // negative.
  EXPECT_TRUE(allZero(render("\x80\xFF\x01\t", 100)));

  // "a b": the gaps and the space leave columns 3 to 9 empty; "b" starts at column 10.
  const Label label = render("a b", 100);
  for (int y = 0; y < 8; ++y)
    for (int x = 3; x < 10; ++x) EXPECT_EQ(label.pixels[y * 14 + x], 0) << x << "," << y;
  EXPECT_EQ(label.pixels[0 * 14 + 10], 1);  // the stem of "b"
}

TEST(LabelText, WrappedLinesStartAtColumnZeroTenRowsDown) {
  const Label one = render("2", 100);
  const Label three = render("222", 0);
  ASSERT_EQ(three.width, 7);
  for (int line = 0; line < 3; ++line)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 7; ++x) {
        // A "2" is 4 columns wide, so its own bitmap has a row stride of 4 against 7 in the
        // wrapped one.
        const unsigned char expected = x < 4 ? one.pixels[y * 4 + x] : 0;
        EXPECT_EQ(three.pixels[(line * 10 + y) * 7 + x], expected) << line << ":" << x << "," << y;
      }
  // These are the two blank rows after the first and after the second line.
  for (int y : {8, 9, 18, 19})
    for (int x = 0; x < 7; ++x) EXPECT_EQ(three.pixels[y * 7 + x], 0);
}

TEST(LabelText, SpacesReserveLinesThatDrawingLeavesEmpty) {
  // Measuring breaks at the space (it would end at 9 > 7) and again at the second "1"; drawing
  // only breaks at the second "1", so the third line measuring reserved stays empty.
  const Label label = render("1 1", 7);
  ASSERT_EQ(label.width, 7);
  ASSERT_EQ(label.height, 28);
  const Label one = render("1", 100);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 7; ++x) {
      const unsigned char glyph = x < 3 ? one.pixels[y * 3 + x] : 0;
      EXPECT_EQ(label.pixels[y * 7 + x], glyph);
      // In drawing, the first "1" leaves x at 4 and the space moves it to 10; 10 + 3 exceeds 7, so
      // the second "1" lands at row 10.
      EXPECT_EQ(label.pixels[(10 + y) * 7 + x], glyph);
      EXPECT_EQ(label.pixels[(20 + y) * 7 + x], 0);
    }
}

TEST(LabelText, GlyphWidthsFollowFromTheCells) {
  const int widths[QUtils::kLabelGlyphCount] = {
      4, 3, 4, 4, 4, 4, 4, 4, 4, 4,                                                     // 0-9
      5, 3, 2, 4,                                                                       // + - . (13)
      4, 4, 4, 4, 4, 4, 4, 4, 1, 3, 4, 3, 5, 5, 5, 4, 5, 4, 4, 5, 4, 5, 7, 3, 4, 4,     // A-Z
      3, 4, 3, 4, 4, 4, 4, 3, 1, 2, 3, 2, 7, 4, 4, 4, 4, 3, 4, 2, 5, 3, 5, 3, 3, 3,     // a-z
      2, 7, 1, 5, 5, 5, 7, 3, 4, 5, 2, 2, 4, 3, 2, 3, 2, 3, 2, 2, 1, 3, 2, 3, 3, 5, 4, 5, 1};
  const std::string characters = std::string("0123456789+-.") + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" +
                                 "abcdefghijklmnopqrstuvwxyz" + "`~!@#$%^&*()_=[{]};:'\",<>/?\\|";
  ASSERT_EQ(characters.size(), 94u);
  for (size_t i = 0; i < characters.size(); ++i) {
    // Cell 13 belongs to none of these characters, so everything after the "." is shifted by one:
    // "A" has index 13 and cell 14.
    const int cell = i < 13 ? static_cast<int>(i) : static_cast<int>(i) + 1;
    const char text[2] = {characters[i], 0};
    SCOPED_TRACE(text);
    EXPECT_EQ(QUtils::labelGlyphCell(static_cast<unsigned char>(characters[i])), cell);
    const Label label = render(text, 100);
    EXPECT_EQ(label.width, widths[cell]);
    // Ink must reach the last column; a blank column at a glyph's right edge would widen the gap
    // to its neighbour.
    EXPECT_EQ(inkedWidth(label), widths[cell]);
  }
  for (int c = 0; c < 256; ++c) {
    // Codes 33 to 126 are 94 characters, the same number as in the string above.
    const bool hasCell = c < 128 && c > ' ' && c < 127;
    EXPECT_EQ(QUtils::labelGlyphCell(static_cast<unsigned char>(c)) >= 0, hasCell) << c;
  }
}

TEST(LabelText, RandomTextsStayInsideTheBitmap) {
  std::mt19937 random(27);
  // Bytes start at 1 because a zero would end the C string early. Limits from 0 also cover those
  // raised to 7.
  std::uniform_int_distribution<int> byte(1, 255), length(0, 40), limit(0, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string text(static_cast<size_t>(length(random)), ' ');
    for (char& c : text) c = static_cast<char>(byte(random));
    const int maxWidth = limit(random);
    int width = 0, height = 0;
    std::unique_ptr<unsigned char[]> bitmap(QUtils::renderLabelText(text.c_str(), &width, &height, maxWidth));
    ASSERT_NE(bitmap, nullptr);
    ASSERT_GE(width, 1);
    ASSERT_LE(width, std::max(maxWidth, 7));
    ASSERT_EQ((height - 8) % 10, 0);
  }
}

}  // namespace
