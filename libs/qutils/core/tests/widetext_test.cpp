/*
 * Checks a text object that holds a UTF-8 and a UTF-16 form and makes the absent one when it is
 * first asked for. The tests build objects from one form, ask for the other, and compare pointers
 * as well as characters, because a repeated call must hand back the buffer made before. Reported
 * lengths count the terminator, while null text has length 0. Later tests cover bounded copies,
 * copying and assignment, and the array owner ArrayPtr.
 */
#include "qutils/widetext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace QUtils;

TEST(WideText, ConvertsOnceOnDemand) {
  WideText t("a");
  const char16_t* w = t.wide();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"a");
  EXPECT_EQ(t.wideLength(), 2);
  EXPECT_EQ(t.wide(), w);
  EXPECT_EQ(t.utf8Length(), 2);

  // U+00E9 takes two bytes in UTF-8, so with x and the terminator the length is 4. In UTF-16 it is
  // one unit, which gives 3 below.
  WideText fromWide(u"\u00e9x");
  EXPECT_EQ(fromWide.utf8Length(), 4);  // computed before any conversion
  const char* u = fromWide.utf8();
  EXPECT_STREQ(u, "\xC3\xA9x");
  EXPECT_EQ(fromWide.utf8(), u);
  EXPECT_EQ(fromWide.wideLength(), 3);
  EXPECT_STREQ(fromWide.toCharString().ptr(), "\xC3\xA9x");

  const WideText constant("\xE2\x82\xAC");
  EXPECT_EQ(constant.wideLength(), 2);
  EXPECT_EQ(std::u16string(constant.wide()), u"\u20ac");
}

TEST(WideText, InvalidUtf8SurvivesTheRoundTrip) {
  // E9 80 is a three-byte sequence cut short and C0 80 an overlong zero. Decoding has to keep
  // enough of these bytes for encoding to restore them exactly.
  const char bytes[] = "a\xE9\x80z\xC0\x80";
  WideText first(bytes);
  WideText second(first.wide());
  EXPECT_STREQ(second.utf8(), bytes);
}

TEST(WideText, NoText) {
  for (WideText t : {WideText(static_cast<const char*>(nullptr)), WideText(static_cast<const char16_t*>(nullptr)),
                     WideText(CharString())}) {
    EXPECT_EQ(t.wide(), nullptr);
    EXPECT_EQ(t.utf8(), nullptr);
    EXPECT_EQ(t.utf8Length(), 0);
    EXPECT_EQ(t.wideLength(), 0);
    char dest[4] = {'#', '#', '#', '#'};
    t.copyUtf8(dest, 4);
    EXPECT_EQ(std::string(dest, 4), "####");
    char16_t wdest[2] = {u'#', u'#'};
    EXPECT_EQ(t.copyWide(wdest, 2), nullptr);
    EXPECT_EQ(wdest[0], u'#');
    EXPECT_EQ(t.toCharString().ptr(), nullptr);
  }
}

TEST(WideText, BoundedCopies) {
  struct Case {
    int size;
    std::string expected;  // the whole destination afterwards
  };
  const Case cases[] = {
      {8, std::string("abc\0\0\0\0\0", 8)},
      {4, std::string("abc\0", 4)},
      {3, std::string("abc", 3)},  // full: no terminator
      {2, std::string("ab#", 3)},
      {0, std::string("###", 3)},
  };
  for (const Case& c : cases) {
    char dest[8];
    std::memset(dest, '#', sizeof dest);
    WideText("abc").copyUtf8(dest, c.size);
    EXPECT_EQ(std::string(dest, c.expected.size()), c.expected) << c.size;
  }

  // UTF-8 form missing: a terminated conversion into the destination.
  char dest[8];
  std::memset(dest, '#', sizeof dest);
  // Size 3 holds ab and the terminator here, whereas the stored UTF-8 form above fills all three
  // bytes with abc.
  WideText(u"abc").copyUtf8(dest, 3);
  EXPECT_STREQ(dest, "ab");

  char16_t wdest[6];
  std::fill(wdest, wdest + 6, u'#');
  WideText wide(u"xy");
  EXPECT_EQ(wide.copyWide(wdest, 5), wdest);
  // The rest of the five units is zero-filled, and the sixth, outside the given size, must stay #.
  EXPECT_EQ(std::u16string(wdest, 6), std::u16string(u"xy\0\0\0#", 6));
  std::fill(wdest, wdest + 6, u'#');
  EXPECT_EQ(WideText("\xC3\xA9z").copyWide(wdest, 6), wdest);
  EXPECT_EQ(std::u16string(wdest), u"\u00e9z");
}

TEST(WideText, CopiesOwnTheirBuffers) {
  WideText* original = new WideText("copy me");
  original->wide();
  WideText copy(*original);
  WideText assigned(u"old");
  assigned.utf8();
  assigned = *original;
  // The source goes away before the copies are read, so a buffer shared with it would be used
  // after its release.
  delete original;
  EXPECT_EQ(std::u16string(copy.wide()), u"copy me");
  EXPECT_STREQ(copy.utf8(), "copy me");
  EXPECT_EQ(std::u16string(assigned.wide()), u"copy me");
  EXPECT_EQ(assigned.wideLength(), 8);

  CharString owner("from string");
  WideText fromString(owner);
  // Text taken from a CharString is handed out at the address owner has, and self-assignment
  // through alias must not drop it.
  EXPECT_EQ(fromString.utf8(), owner.ptr());
  WideText& alias = fromString;
  fromString = alias;
  EXPECT_EQ(fromString.utf8(), owner.ptr());

  WideText converted(u"w");
  converted.utf8();
  WideText again("x");
  again = converted;
  EXPECT_STREQ(again.utf8(), "w");
  // A converted form is duplicated on assignment, so the two objects hold equal text at different
  // addresses.
  EXPECT_NE(again.utf8(), converted.utf8());
}

TEST(ArrayPtr, OwnsAndResets) {
  ArrayPtr<int> p(new int[4]);
  p[3] = 7;
  EXPECT_EQ(p.get()[3], 7);
  int* same = p.get();
  p.reset(same);  // same array: kept, not freed
  EXPECT_EQ(p[3], 7);
  p.reset(new int[2]);  // old one freed (leak-checked)
  p.reset();
  EXPECT_FALSE(p);
  ArrayPtr<char> q(new char[10]);  // freed by the destructor
  EXPECT_TRUE(q);
}
