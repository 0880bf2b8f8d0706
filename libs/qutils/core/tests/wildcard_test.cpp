/*
 * Checks wildcard matching, where 0 means that the text matches and 1 that it does not. Plain
 * patterns go through both matchPattern and the C library's fnmatch, and the two must agree. A
 * second table fixes the results by hand for malformed sets, escapes and the path flags. Further
 * tests cover bytes above ASCII and a pattern with many stars that has to finish in reasonable
 * time.
 */
#include "qutils/wildcard.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

using namespace QUtils;

namespace {

struct Pair {
  const char* pattern;
  const char* text;
};

// Letters, "*", "?", "\\" and well-formed sets, where both rule sets agree.
const Pair sharedTable[] = {
    {"*.exr", "a.exr"},     {"*.exr", "A.EXR"},     {"*.exr", "a.exr.bak"}, {"*.exr", ".exr"},
    {"a?c", "abc"},         {"a?c", "ac"},          {"a?c", "aBc"},         {"A?C", "abc"},
    {"*", ""},              {"*", "anything"},      {"", ""},               {"", "a"},
    {"**a", "ba"},          {"a*b*c", "axxbyyc"},   {"a*b*c", "axxbyy"},    {"*a*", "bab"},
    {"[a-c]", "b"},         {"[!a-c]", "b"},        {"[!a-c]", "d"},        {"[^a-c]", "d"},
    {"[A-C]x", "bx"},       {"[a-c]x", "Bx"},       {"[abc]", "c"},         {"[abc]", "C"},
    {"[a-]", "-"},          {"[a-]", "b"},          {"[\\]]", "]"},         {"[\\!]", "!"},
    {"\\*", "*"},           {"\\*", "a"},           {"\\?", "?"},           {"\\a", "a"},
    {"a/b", "a/b"},         {"a*", "a/b/c"},        {"a?b", "a/b"},
    {"x[0-9][0-9]", "x42"}, {"x[0-9][0-9]", "x4a"}, {"*[0-9]", "frame7"},   {"f??e*", "frame_001.exr"},
    {"ab", "abc"},          {"abc", "ab"},          {"?", ""},              {"[a-c]", ""},
};

}  // namespace

TEST(MatchPattern, AgreesWithTheCLibrary) {
  // The second pass repeats the table with case folding: "*.exr" against "A.EXR" goes from 1 to 0.
  for (unsigned flags : {0u, 0x10u}) {
    int libraryFlags = flags == 0x10u ? FNM_CASEFOLD : 0;
    for (const Pair& p : sharedTable) {
      // fnmatch reports a mismatch as some nonzero value, so it is folded to 1 before the
      // comparison.
      int expected = ::fnmatch(p.pattern, p.text, libraryFlags) == 0 ? 0 : 1;
      EXPECT_EQ(matchPattern(p.pattern, p.text, flags), expected)
          << "'" << p.pattern << "' '" << p.text << "' flags " << flags;
    }
  }
}

TEST(MatchPattern, OwnRules) {
  // The flags combine. "a*" against "a/b" fails under MatchPathName because the star stops at the
  // slash, but adding MatchLeadingDir accepts it, since the pattern already covers the directory
  // a. MatchPrefixDirs turns this round: the text "a/b" passes as a leading part of the pattern
  // "a/b/c".
  struct Case {
    const char *pattern, *text;
    unsigned flags;
    int result;
  } cases[] = {
      {"[c-a]", "b", 0, 1},  {"[c-a]", "a", 0, 1},  {"[c-a]", "c", 0, 1},   // reversed range: nothing
      {"[ab", "a", 0, 1},    {"[ab", "[ab", 0, 1},  {"a[", "a[", 0, 1},     // an unclosed set never matches
      {"[]", "a", 0, 1},     {"[!]", "a", 0, 0},                           // "]" first closes an empty set
      {"a\\", "a\\", 0, 0}, {"a\\", "a", 0, 1},  // a final backslash is itself
      {"*", "", 0, 0},       {"\\*", "*", 0, 0},    {"\\*", "x", 0, 1},
      {"*.EXR", "a.exr", 0, 1}, {"*.EXR", "a.exr", MatchCaseFold, 0},
      {"[A-Z]", "q", MatchCaseFold, 0},
      {"\\*", "\\x", MatchNoEscape, 0}, {"[\\]", "\\", MatchNoEscape, 0},
      {"a*", "a/b", MatchPathName, 1}, {"a*/b", "ax/b", MatchPathName, 0}, {"a?b", "a/b", MatchPathName, 1},
      {"a[/]b", "a/b", MatchPathName, 1}, {"*", ".hidden", MatchPeriod, 1}, {".*", ".hidden", MatchPeriod, 0},
      {"a/*", "a/.h", MatchPathName | MatchPeriod, 1}, {"a*", "a.h", MatchPeriod, 0},
      {"a", "a/b/c", MatchLeadingDir, 0}, {"a*", "a/b", MatchPathName | MatchLeadingDir, 0},
      {"a", "ab", MatchLeadingDir, 1},
      {"a/b/c", "a/b", MatchPrefixDirs, 0}, {"a/b/c", "a/x", MatchPrefixDirs, 1},
      {"/a", "/", MatchPrefixDirs, 0},     {"/a", "", MatchPrefixDirs, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchPattern(c.pattern, c.text, c.flags), c.result)
        << "'" << c.pattern << "' '" << c.text << "' flags " << c.flags;
  EXPECT_EQ(matchPattern(nullptr, "a", 0), 1);
  EXPECT_EQ(matchPattern("a", nullptr, 0), 1);
}

TEST(MatchPattern, BytesAboveAscii) {
  EXPECT_EQ(matchPattern("\xC3\xA9*", "\xC3\xA9t\xC3\xA9", 0), 0);
  // 0xE9 is 233, inside 128 to 255 but above z at 122, so this set takes the byte and [a-z] below
  // does not.
  EXPECT_EQ(matchPattern("[\x80-\xFF]", "\xE9", 0), 0);
  EXPECT_EQ(matchPattern("[a-z]", "\xE9", 0), 1);
}

TEST(MatchPattern, ManyStarsAgainstALongSegmentFinish) {
  // Each "*" stops at the separator, so plain backtracking would try every split of the
  // segment among the stars.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "a*";
  pattern += "b";
  std::string text(400, 'a');
  text += "/b";
  for (unsigned flags : {0u, unsigned(MatchPathName), unsigned(MatchPathName | MatchCaseFold)}) {
    // Folding is not passed to fnmatch, as pattern and text are all lower case. Without flags a
    // star crosses the slash and the result is 0. With MatchPathName the stars stay before it, no
    // b is found there, and the result is 1.
    int expected = ::fnmatch(pattern.c_str(), text.c_str(), flags & MatchPathName ? FNM_PATHNAME : 0) == 0 ? 0 : 1;
    EXPECT_EQ(matchPattern(pattern.c_str(), text.c_str(), flags), expected) << flags;
  }
  // With b inside the segment the same pattern matches, so a quick refusal alone would not pass.
  EXPECT_EQ(matchPattern(pattern.c_str(), (std::string(400, 'a') + "b").c_str(), MatchPathName), 0);
}
