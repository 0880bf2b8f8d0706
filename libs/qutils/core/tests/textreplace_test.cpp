/*
 * Tests text replacement into a second buffer, in place and with many search texts at once, then
 * escaping, character sets and wildcard matching. Most tests run a table of cases. Where a
 * function writes into a buffer of a given size, the buffer is larger and filled with a marker
 * character, so a write past the size shows up.
 */
#include "qutils/textreplace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace QUtils;

TEST(Replace, AllInto)
{
    struct Case {
        const char* source;
        const char* search;
        const char* replacement;
        bool addDot;
        int size;
        const char* expected;
        bool result;
    };
    // With a search text, the result is true if something was replaced or the output was cut:
    // "abcdef" without a match is true at size 4 and false at size 7, where it just fits with its
    // terminator. A null search text gives false even when the copy is cut. addDot puts a dot
    // before the replacement unless the output is empty or already ends in one.
    const Case cases[] = {
        {"abcdef", "cd", "Z", false, 32, "abZef", true},
        {"abcdef", "xy", "Z", false, 32, "abcdef", false},
        {"ab", "abc", "Z", false, 32, "ab", false},
        {"a-b", "-", "x", true, 32, "a.xb", true},
        {"a.-b", "-", "x", true, 32, "a.xb", true},
        {"-b", "-", "x", true, 32, "xb", true},
        {"aaa", "a", "bb", false, 32, "bbbbbb", true},
        {"aaaa", "aa", "", false, 32, "", true},
        {"abcdef", "", "Z", false, 32, "abcdef", false},
        {"abcdef", nullptr, "Z", false, 4, "abc", false},
        {"abcdef", "xy", "Z", false, 4, "abc", true},
        {"abcdef", "xy", "Z", false, 7, "abcdef", false},
        {"aXb", "X", "1234", false, 5, "a123", true},
    };
    for (const Case& c : cases) {
        char out[40];
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(replaceAllInto(out, c.size, c.source, c.search, c.replacement, c.addDot), c.result) << c.source;
        EXPECT_STREQ(out, c.expected) << c.source;
        // The first byte past the given size must keep its marker.
        EXPECT_EQ(out[c.size], 'z');
    }
    char untouched[4] = "xyz";
    // Size 0 leaves no room even for a terminator, so the buffer must stay as it is.
    EXPECT_FALSE(replaceAllInto(untouched, 0, "a", "a", "b", false));
    EXPECT_STREQ(untouched, "xyz");
}

TEST(Replace, InPlace)
{
    struct Case {
        const char* text;
        int size;
        const char* search;
        const char* replacement;
        const char* expected;
    };
    // Text pushed past the size is lost, and a match can be lost with it: at size 8, "cdxxcd"
    // first becomes "ZZZZxxcd", is cut to "ZZZZxxc", and the second "cd" no longer exists.
    // Replaced text is not searched again, so "a" to "aa" ends after one step.
    const Case cases[] = {
        {"aXbXc", 16, "X", "YY", "aYYbYYc"},
        {"a", 16, "a", "aa", "aa"},
        {"abc", 5, "b", "1234", "a123"},
        {"abc", 6, "b", "1234", "a1234"},
        {"abcd", 7, "b", "123", "a123cd"},
        {"abcd", 6, "b", "123", "a123c"},
        {"aXbXc", 16, "X", "", "abc"},
        {"aXXbXc", 16, "XX", "Y", "aYbXc"},
        {"aXbXc", 16, "X", "Q", "aQbQc"},
        {"cdxxcd", 8, "cd", "ZZZZ", "ZZZZxxc"},
        {"aXb", 16, "Y", "Z", "aXb"},
        {"aXb", 16, "", "Z", "aXb"},
        {"", 16, "X", "Z", ""},
    };
    for (const Case& c : cases) {
        char buffer[24];
        std::memset(buffer, 'z', sizeof buffer);
        std::strcpy(buffer, c.text);
        replaceInPlace(buffer, c.size, c.search, c.replacement);
        EXPECT_STREQ(buffer, c.expected) << c.text << " " << c.search << "->" << c.replacement;
        EXPECT_EQ(buffer[c.size], 'z');
    }
}

TEST(Replace, Many)
{
    Table<LibraryVersion> pairs;
    auto add = [&](const char* search, const char* replacement) {
        pairs.reserve(pairs.count + 1, false);
        // reserve has already raised the count, so the new pair is the last slot.
        pairs.data[pairs.count - 1].first = CharString(search);
        pairs.data[pairs.count - 1].second = CharString(replacement);
    };
    add("ab", "X");
    add("bc", "Y");
    // The two matches share the "b", at positions 0 and 1, and both are still replaced.
    EXPECT_STREQ(replaceMany("abc", pairs).ptr(), "XY");
    EXPECT_STREQ(replaceMany("zabzbcz", pairs).ptr(), "zXzYz");
    EXPECT_STREQ(replaceMany("none", pairs).ptr(), "none");
    EXPECT_EQ(replaceMany(nullptr, pairs).ptr(), nullptr);

    Table<LibraryVersion> keys;
    // Swapping with an empty table clears the pairs; the lambda holds a reference to them and goes
    // on filling the same variable.
    pairs.swap(keys);
    add("$name", "grainwash");
    add("$v", "1.2");
    add("", "never");
    add("!", "?");
    EXPECT_STREQ(replaceMany("$name $v!", pairs).ptr(), "grainwash 1.2?");
    EXPECT_STREQ(replaceMany("aaa", pairs).ptr(), "aaa");
    // Occurrences of one search text do not overlap.
    Table<LibraryVersion> doubled;
    pairs.swap(doubled);
    add("aa", "b");
    // Matches are taken at 0 and 2, which leaves the fifth "a" as it is.
    EXPECT_STREQ(replaceMany("aaaaa", pairs).ptr(), "bba");
}

TEST(Escape, EscapeAndUnescape)
{
    EXPECT_STREQ(escapeChar("a;b;c", ';', '\\').ptr(), "a\\;b\\;c");
    EXPECT_STREQ(escapeChar("abc", 0, '\\').ptr(), "abc");
    CharString fromNull = escapeChar(nullptr, ';', '\\');
    ASSERT_NE(fromNull.ptr(), nullptr);
    EXPECT_STREQ(fromNull.ptr(), "");

    char text[32] = "a\\;b\\;c";
    EXPECT_EQ(unescapeChars(text, '\\', ";\\"), 2);
    EXPECT_STREQ(text, "a;b;c");
    char doubled[32] = "x\\\\;y\\z\\";
    // Only the first backslash goes: it escapes the second one, which then no longer escapes the
    // semicolon. The one before "z" stays because "z" is not in the set, and the last one has
    // nothing after it.
    EXPECT_EQ(unescapeChars(doubled, '\\', ";\\"), 1);
    EXPECT_STREQ(doubled, "x\\;y\\z\\");
    EXPECT_EQ(unescapeChars(nullptr, '\\', ";"), -1);
    EXPECT_EQ(unescapeChars(text, '\\', nullptr), -1);

    // Unescaping an escaped text gives the original back.
    const char* original = "p;q\\r;;";
    // Backslashes must be escaped first. The other order would double the backslashes just added
    // before the semicolons, and one unescape would not remove them all.
    CharString escaped = escapeChar(escapeChar(original, '\\', '\\').ptr(), ';', '\\');
    std::string work = escaped.ptr();
    EXPECT_EQ(unescapeChars(work.data(), '\\', ";\\"), 4);
    // The text was shortened inside the string's own buffer, so work.size() is out of date and
    // only the terminator marks the end.
    EXPECT_STREQ(work.c_str(), original);
}

TEST(Characters, RemoveAndReplace)
{
    struct Case {
        const char* text;
        int maximum;
        const char* expected;
        int removed;
    };
    // A maximum of -1 means no limit, while 0 removes nothing.
    const Case cases[] = {{"a-b-c", 1, "ab-c", 1}, {"a-b-c", -1, "abc", 2}, {"a-b-c", 0, "a-b-c", 0},
                          {"---", 5, "", 3},       {"abc", -1, "abc", 0}};
    for (const Case& c : cases) {
        char buffer[16];
        std::strcpy(buffer, c.text);
        EXPECT_EQ(removeChar(buffer, '-', c.maximum), c.removed);
        EXPECT_STREQ(buffer, c.expected);
    }
    EXPECT_EQ(removeChar(nullptr, '-', 1), -1);

    char path[] = "a:b*c?d";
    EXPECT_EQ(replaceCharsInSet(path, ":*?", '_'), 3);
    EXPECT_STREQ(path, "a_b_c_d");
    char empty[] = "";
    EXPECT_EQ(replaceCharsInSet(empty, ":", '_'), 0);
    EXPECT_EQ(replaceCharsInSet(nullptr, ":", '_'), 0);
    // An empty or null set and a zero replacement are errors, -1; a null or empty text merely has
    // 0 replacements.
    EXPECT_EQ(replaceCharsInSet(path, "", '_'), -1);
    EXPECT_EQ(replaceCharsInSet(path, nullptr, '_'), -1);
    EXPECT_EQ(replaceCharsInSet(path, "_", 0), -1);
}

TEST(Characters, SetRelations)
{
    struct Case {
        const char* a;
        const char* b;
        bool shares, contains, disjoint;
    };
    const Case cases[] = {
        {"abc", "ca", true, true, false},  {"abc", "cz", true, false, false}, {"abc", "xyz", false, false, true},
        {"", "a", false, false, true},     {"a", nullptr, false, false, true},
    };
    // Mode 0 asks for a common character, 1 whether a holds all of b, 2 whether they have none in
    // common. Another mode is false, and a null set counts as having no characters.
    for (const Case& c : cases) {
        EXPECT_EQ(charSetRelation(c.a, c.b, 0), c.shares) << c.a;
        EXPECT_EQ(charSetRelation(c.a, c.b, 1), c.contains) << c.a;
        EXPECT_EQ(charSetRelation(c.a, c.b, 2), c.disjoint) << c.a;
        EXPECT_FALSE(charSetRelation(c.a, c.b, 3));
    }
}

TEST(Wildcard, CaseSwitch)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool sensitive, insensitive;
    };
    const Case cases[] = {
        {"*.EXR", "a.exr", false, true},
        {"*.exr", "a.exr", true, true},
        {"a?c", "AbC", false, true},
        {"a?c", "ac", false, false},
        {"[a-c]x", "Bx", false, true},
        {"", "", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchWildcard(c.pattern, c.text, true), c.sensitive) << c.pattern << " " << c.text;
        EXPECT_EQ(matchWildcard(c.pattern, c.text, false), c.insensitive) << c.pattern << " " << c.text;
    }
    EXPECT_FALSE(matchWildcard(nullptr, "a", false));
    EXPECT_FALSE(matchWildcard("*", nullptr, false));
}
