/*
 * Checks conversion between UTF-8 and UTF-16, where bytes that are not valid UTF-8 are carried
 * through UTF-16 as escapes so that the original bytes can be rebuilt. Two helpers wrap the
 * converters in a measuring call followed by a writing call, and the table tests compare their
 * results in one or both directions. The remaining tests call the converters directly to pin down
 * buffer limits, counting and character length.
 */
#include "qutils/utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using QUtils::utf16ToUtf8;
using QUtils::utf8CharLength;
using QUtils::utf8ToUtf16;

// Measures with a null destination, then writes into a buffer one unit longer for the terminator.
// The 0xFFFF fill makes a missing terminator visible, and the final resize drops it again. Input
// is read through c_str(), so it ends at the first zero byte.
std::u16string toUtf16(const std::string &text) {
  const int count = utf8ToUtf16(text.c_str(), nullptr, 0);
  std::u16string out(static_cast<size_t>(count) + 1, u'\xFFFF');
  const int written = utf8ToUtf16(text.c_str(), out.data(), count + 1);
  EXPECT_EQ(written, count);
  EXPECT_EQ(out[static_cast<size_t>(count)], 0);
  out.resize(static_cast<size_t>(count));
  return out;
}

std::string toUtf8(const std::u16string &text) {
  const int count = utf16ToUtf8(text.c_str(), nullptr, 0);
  std::string out(static_cast<size_t>(count) + 1, '\x7F');
  const int written = utf16ToUtf8(text.c_str(), out.data(), count + 1);
  EXPECT_EQ(written, count);
  EXPECT_EQ(out[static_cast<size_t>(count)], 0);
  out.resize(static_cast<size_t>(count));
  return out;
}

struct Utf8Case {
  const char *what;
  std::string bytes;
  std::u16string units;
};

TEST(Utf, Utf8DecodingEscapesWhatIsNotValidAndRoundTrips) {
  // An invalid byte b becomes the pair 0xDBC0, 0xDC00 + b, so E9 gives 0xDCE9. Those pairs are the
  // code points U+100000 + b. A genuine U+100041 must therefore be escaped byte by byte, or it
  // would come back as the single byte 41.
  const std::vector<Utf8Case> cases = {
      {"ascii", "abc", u"abc"},
      {"latin-1 byte between letters", "\x41\xE9\x42", {0x0041, 0xDBC0, 0xDCE9, 0x0042}},
      {"overlong zero", "\xC0\x80", {0xDBC0, 0xDCC0, 0xDBC0, 0xDC80}},
      {"broken three-byte sequence", "\xE2\x82\x41", {0xDBC0, 0xDCE2, 0xDBC0, 0xDC82, 0x0041}},
      {"euro sign", "\xE2\x82\xAC", {0x20AC}},
      {"U+1F600", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"reserved U+100041 escapes byte by byte",
       "\xF4\x80\x81\x81",
       {0xDBC0, 0xDCF4, 0xDBC0, 0xDC80, 0xDBC0, 0xDC81, 0xDBC0, 0xDC81}},
      {"lone continuation byte", "a\x80z", {u'a', 0xDBC0, 0xDC80, u'z'}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0xDBC0, 0xDCF4, 0xDBC0, 0xDC90, 0xDBC0, 0xDC80, 0xDBC0, 0xDC80}},
      {"lead bytes FE and FF", "\xFE\xFF", {0xDBC0, 0xDCFE, 0xDBC0, 0xDCFF}},
      {"truncated at the end", "x\xE2\x82", {u'x', 0xDBC0, 0xDCE2, 0xDBC0, 0xDC82}},
      {"encoded surrogate passes as one unit", "\xED\xA0\x80", {0xD800}},
      {"largest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"two-byte form", "\xC3\xA9", {0x00E9}},
      {"empty", "", u""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(toUtf16(c.bytes), c.units);
    EXPECT_EQ(toUtf8(c.units), c.bytes);
  }
}

TEST(Utf, Utf16EncodingOfPairsSurrogatesAndEscapes) {
  struct Case {
    const char *what;
    std::u16string units;
    std::string bytes;
  };
  // A pair is worth 0x10000 + (first - 0xD800) * 0x400 + (second - 0xDC00). DC00 DC00 thus gives
  // 0x110000, and DFFF DFFF gives 0x20FFFF, which needs five bytes. DBC0 DC00 is the escape for
  // byte zero, so the text ends there.
  const std::vector<Case> cases = {
      {"escaped pair of U+100041 alone gives the byte", {0xDBC0, 0xDC41}, "A"},
      {"lone high surrogate", {0xD800, u'a'}, "\xED\xA0\x80" "a"},
      {"lone low surrogate", {0xDC00}, "\xED\xB0\x80"},
      // A low surrogate followed by a low surrogate still forms one code point.
      {"low then low", {0xDC00, 0xDC00}, "\xF4\x90\x80\x80"},
      {"largest pair value takes five bytes", {0xDFFF, 0xDFFF}, "\xF8\x88\x8F\xBF\xBF"},
      {"U+100000 ends the text", {u'a', 0xDBC0, 0xDC00, u'b'}, "a"},
      {"BMP characters", {0x00E9, 0x20AC, 0xFFFF}, "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(toUtf8(c.units), c.bytes);
  }
}

TEST(Utf, EncodedSurrogatePairComesBackAsOneFourByteSequence) {
  // U+D83D U+DE00 written as two three-byte forms decode to two units that read as a pair.
  const std::u16string units = toUtf16("\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(units, (std::u16string{0xD83D, 0xDE00}));
  // The round trip does not hold here: six bytes go in and four come out, because the two units
  // now read as U+1F600.
  EXPECT_EQ(toUtf8(units), "\xF0\x9F\x98\x80");
}

TEST(Utf, AllSingleBytesAndPairsRoundTrip) {
  for (int a = 1; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // The fixed tail BF 80 supplies continuation bytes, so the loops reach complete sequences of
      // two, three and four bytes as well as broken ones.
      std::string text{static_cast<char>(a), static_cast<char>(b), '\xBF', '\x80'};
      // ED followed by A0 to BF encodes a surrogate, a form that can come back as different bytes,
      // as the test above shows.
      if (a == 0xED && b >= 0xA0 && b <= 0xBF) continue;
      // The converter stops at a zero byte, so only the first byte can be expected back.
      if (b == 0) text.resize(1);
      ASSERT_EQ(toUtf8(toUtf16(text)), text) << a << " " << b;
    }
  }
}

TEST(Utf, DestinationLimitsCutAtWholeCharacters) {
  char16_t wide[8];
  // "abc" into three units: two characters and the terminator.
  std::fill(std::begin(wide), std::end(wide), u'#');
  EXPECT_EQ(utf8ToUtf16("abc", wide, 3), 2);
  EXPECT_EQ(std::u16string(wide), u"ab");

  // An escaped byte needs two units: with room for one it is left out.
  std::fill(std::begin(wide), std::end(wide), u'#');
  EXPECT_EQ(utf8ToUtf16("a\xE9", wide, 3), 1);
  EXPECT_EQ(std::u16string(wide), u"a");
  // A surrogate pair is never split.
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80", wide, 2), 0);
  EXPECT_EQ(wide[0], 0);
  // Size 1 holds only the terminator; size 0 or less writes nothing.
  wide[0] = u'#';
  EXPECT_EQ(utf8ToUtf16("abc", wide, 1), 0);
  EXPECT_EQ(wide[0], 0);
  wide[0] = u'#';
  EXPECT_EQ(utf8ToUtf16("abc", wide, 0), 0);
  EXPECT_EQ(utf8ToUtf16("abc", wide, -5), 0);
  EXPECT_EQ(wide[0], u'#');

  char narrow[8];
  std::fill(std::begin(narrow), std::end(narrow), '#');
  EXPECT_EQ(utf16ToUtf8(u"abc", narrow, 3), 2);
  EXPECT_STREQ(narrow, "ab");
  // The euro sign takes three bytes: with two left it is not written.
  EXPECT_EQ(utf16ToUtf8(u"a\u20AC", narrow, 3), 1);
  EXPECT_STREQ(narrow, "a");
  // An exact fit: one byte for the letter, three for the euro sign and one for the terminator,
  // which the result does not count.
  EXPECT_EQ(utf16ToUtf8(u"a\u20AC", narrow, 5), 4);
  EXPECT_STREQ(narrow, "a\xE2\x82\xAC");
  narrow[0] = '#';
  EXPECT_EQ(utf16ToUtf8(u"abc", narrow, 0), 0);
  EXPECT_EQ(narrow[0], '#');
  EXPECT_EQ(utf16ToUtf8(u"abc", narrow, 1), 0);
  EXPECT_EQ(narrow[0], 0);
}

TEST(Utf, CountingIgnoresSizeAndExcludesTerminator) {
  // A null destination selects counting whatever the size, whereas a real buffer with size 0 gives
  // 0. The invalid E9 counts as two units, making four.
  EXPECT_EQ(utf8ToUtf16("\x41\xE9\x42", nullptr, 0), 4);
  EXPECT_EQ(utf8ToUtf16("\x41\xE9\x42", nullptr, -1), 4);
  EXPECT_EQ(utf8ToUtf16("", nullptr, 10), 0);
  EXPECT_EQ(utf16ToUtf8(u"\U0001F600", nullptr, 1), 4);
  EXPECT_EQ(utf16ToUtf8(u"", nullptr, 1), 0);
}

TEST(Utf, CharLength) {
  struct Case {
    const char *text;
    int length;
  };
  // A length is given only when the lead byte is followed by all its continuation bytes, so a cut
  // euro sign gives 0. Five-byte forms give 0 too, although utf16ToUtf8 can write one.
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xE2\x82", 0},
      {"\x80", 0},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF8\x88\x80\x80\x80", 0},
      {"\xC3" "A", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(utf8CharLength(c.text), c.length) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
