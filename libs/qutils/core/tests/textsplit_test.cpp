/*
 * Tests the functions that cut text apart: a tokenizer for semicolon lists, splits by one
 * character or a set, key and value pairs, flag names and the text between two markers. The
 * difference between a null string and an empty one is part of the results, so the helpers print
 * null as "<null>" to keep the two apart in comparisons. Split calls often share one table, so the
 * order of the calls matters where appending is tested.
 */
#include "qutils/textsplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QUtils;

namespace {

// Tokens as texts; a null string reads "<null>".
std::vector<std::string> textsOf(const Table<CharString>& t)
{
    std::vector<std::string> v;
    for (int i = 0; i < t.count; ++i)
        v.push_back(t.data[i].ptr() ? t.data[i].ptr() : "<null>");
    return v;
}

std::string orNull(const CharString& s)
{
    return s.ptr() ? s.ptr() : "<null>";
}

std::vector<std::string> walk(const char* text)
{
    std::vector<std::string> v;
    Tokenizer tokenizer;
    // Each token is copied into a string before next() is called again, so the result does not
    // depend on how long the returned pointer stays valid.
    for (const char* t = tokenizer.begin(text); t; t = tokenizer.next())
        v.push_back(t);
    // Once the end is reached, further calls must go on returning null.
    EXPECT_EQ(tokenizer.next(), nullptr);
    return v;
}

}  // namespace

TEST(Tokenizer, WalksSemicolonLists)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(walk("x;C:\\data;"), (V{"x", "C:\\data"}));
    EXPECT_EQ(walk("a;;b;"), (V{"a", "b"}));
    EXPECT_EQ(walk(";;a"), (V{"a"}));
    EXPECT_EQ(walk(";;"), V{});
    EXPECT_EQ(walk(""), V{});
    EXPECT_EQ(walk(nullptr), V{});
    // Calling next() before a text was set must also end at once.
    Tokenizer unset;
    EXPECT_EQ(unset.next(), nullptr);
}

TEST(Tokenizer, CutsLongTokensAndLongTexts)
{
    const std::string longToken(1500, 'q');
    const std::string text = longToken + ";b";
    // A token keeps 1023 characters at most. The rest of it is dropped, not returned as a further
    // token, so "b" comes next.
    EXPECT_EQ(walk(text.c_str()), (std::vector<std::string>{std::string(1023, 'q'), "b"}));

    // Only the first 51,200 characters are read.
    std::string huge(51199, 'a');
    // The 51,199 letters and the semicolon fill the limit exactly, so "tail" is never seen.
    huge += ";tail";
    Tokenizer tokenizer;
    EXPECT_EQ(tokenizer.setText(huge.c_str()), 51200);
    const char* first = tokenizer.next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first).size(), 1023u);
    EXPECT_EQ(tokenizer.next(), nullptr);
}

TEST(Split, ByCharAndBySet)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* delimiters;  // one character for splitByChar
        int flags;
        V tokens;
    };
    // Empty tokens are dropped unless kSplitKeepEmpty is set, which stores them as null strings;
    // kSplitAllocEmpty turns those into "" but has no effect alone. A text of n delimiters then
    // gives n + 1 tokens, so "," alone gives two.
    const Case cases[] = {
        {",a,", ",", 0, {"a"}},
        {",a,", ",", kSplitKeepEmpty, {"<null>", "a", "<null>"}},
        {",a,", ",", kSplitKeepEmpty | kSplitAllocEmpty, {"", "a", ""}},
        {",a,", ",", kSplitAllocEmpty, {"a"}},
        {"a,,b", ",", 0, {"a", "b"}},
        {"a,,b", ",", kSplitKeepEmpty, {"a", "<null>", "b"}},
        {"abc", ",", 0, {"abc"}},
        {",", ",", kSplitKeepEmpty, {"<null>", "<null>"}},
    };
    for (const Case& c : cases) {
        Table<CharString> byChar;
        EXPECT_EQ(splitByChar(c.text, c.delimiters[0], byChar, c.flags), static_cast<int>(c.tokens.size()));
        EXPECT_EQ(textsOf(byChar), c.tokens) << c.text << " " << c.flags;
        Table<CharString> bySet;
        EXPECT_EQ(splitBySet(c.text, c.delimiters, bySet, c.flags), static_cast<int>(c.tokens.size()));
        EXPECT_EQ(textsOf(bySet), c.tokens);
    }

    Table<CharString> t;
    EXPECT_EQ(splitBySet("a b;c", " ;", t, 0), 3);
    EXPECT_EQ(textsOf(t), (V{"a", "b", "c"}));
    // The return value counts the tokens added by this call, not the size of the table.
    EXPECT_EQ(splitString("d", ";", t, kSplitAppend), 1);
    EXPECT_EQ(textsOf(t), (V{"a", "b", "c", "d"}));
    // Nothing to split: the table stays as it was.
    EXPECT_EQ(splitBySet("", ";", t, 0), 0);
    EXPECT_EQ(splitBySet(nullptr, ";", t, 0), 0);
    EXPECT_EQ(splitBySet("x", "", t, 0), 0);
    EXPECT_EQ(splitBySet("x", nullptr, t, 0), 0);
    // Even without kSplitAppend, the calls above did not clear the table, because they had nothing
    // to split.
    EXPECT_EQ(t.count, 4);
    // Appending with 0x2|0x4 also fills the nulls that were there before.
    Table<CharString> mixed;
    splitByChar(",x", ',', mixed, kSplitKeepEmpty);
    EXPECT_EQ(splitByChar("y", ',', mixed, kSplitAppend | kSplitKeepEmpty | kSplitAllocEmpty), 1);
    EXPECT_EQ(textsOf(mixed), (V{"", "x", "y"}));
    // A zero delimiter finds nothing and adds no token (an empty one when empty tokens are kept).
    Table<CharString> zero;
    EXPECT_EQ(splitByChar("abc", 0, zero, 0), 0);
    EXPECT_EQ(splitByChar("abc", 0, zero, kSplitKeepEmpty), 1);
    EXPECT_EQ(textsOf(zero), (V{"<null>"}));
    // High bytes are members like any other.
    Table<CharString> high;
    // The literal is in two parts because the "b" would otherwise be read as another digit of the
    // hex escape. Splitting goes by bytes, so the two-byte character is cut in half.
    EXPECT_EQ(splitBySet("a\xC3\xA9" "b", "\xA9", high, 0), 2);
    EXPECT_EQ(textsOf(high), (V{"a\xC3", "b"}));
}

TEST(Split, WithLengths)
{
    Table<TextNumberPair> t;
    EXPECT_EQ(splitBySetWithLengths("ab cde", " ", t, 0), 2);
    ASSERT_EQ(t.count, 2);
    EXPECT_STREQ(t.data[0].text.ptr(), "ab");
    EXPECT_EQ(t.data[0].number, 2);
    EXPECT_STREQ(t.data[1].text.ptr(), "cde");
    EXPECT_EQ(t.data[1].number, 3);
    // Adds "x" and two empty tokens, one after each semicolon, to the two pairs already there.
    EXPECT_EQ(splitByCharWithLengths("x;;", ';', t, kSplitAppend | kSplitKeepEmpty | kSplitAllocEmpty), 3);
    ASSERT_EQ(t.count, 5);
    EXPECT_STREQ(t.data[2].text.ptr(), "x");
    EXPECT_STREQ(t.data[3].text.ptr(), "");
    EXPECT_EQ(t.data[3].number, 0);
    EXPECT_STREQ(t.data[4].text.ptr(), "");
}

TEST(KeyValue, SplitKeyValueAndLists)
{
    struct Case {
        const char* text;
        char separator;
        const char* key;
        const char* value;
    };
    // The first separator decides, so "a=b=c" has the value "b=c". A value after a separator may
    // be empty, but without a separator it is null; an empty key is null as well. A zero separator
    // or an empty text leaves both null.
    const Case cases[] = {
        {"a=1", '=', "a", "1"},  {"a=", '=', "a", ""},          {"=1", '=', "<null>", "1"},
        {"c", '=', "c", "<null>"}, {"a=b=c", '=', "a", "b=c"}, {"", '=', "<null>", "<null>"},
        {"a=1", 0, "<null>", "<null>"},
    };
    for (const Case& c : cases) {
        LibraryVersion r;
        // An earlier key must not survive the call, even when the text gives none.
        r.first = CharString("old");
        splitKeyValue(r, c.text, c.separator);
        EXPECT_EQ(orNull(r.first), c.key) << c.text;
        EXPECT_EQ(orNull(r.second), c.value) << c.text;
    }

    Table<LibraryVersion> list;
    parseKeyValueList("a=1;b=2;c", list, ";", '=', 0);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(orNull(list.data[0].first), "a");
    EXPECT_EQ(orNull(list.data[0].second), "1");
    EXPECT_EQ(orNull(list.data[1].first), "b");
    EXPECT_EQ(orNull(list.data[1].second), "2");
    EXPECT_EQ(orNull(list.data[2].first), "c");
    EXPECT_EQ(orNull(list.data[2].second), "<null>");
    parseKeyValueList("k=v", list, ";", '=', kSplitAppend);
    ASSERT_EQ(list.count, 4);
    EXPECT_EQ(orNull(list.data[3].second), "v");
    // An empty text leaves the list alone, although kSplitAppend is not set.
    parseKeyValueList("", list, ";", '=', 0);
    EXPECT_EQ(list.count, 4);
    // Without delimiters the whole text is one pair, and it replaces the four entries.
    parseKeyValueList("x=1;;y=2", list, nullptr, '=', 0);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(orNull(list.data[0].second), "1;;y=2");
}

TEST(FlagNames, ParseAndJoin)
{
    // Each name stands for the bit of its place in the list, and case is ignored: "Red" is bit 0
    // and "blue" bit 2.
    EXPECT_EQ(parseFlagNames("Red;blue", "red;green;blue", ';'), 0b101u);
    // Empty names take no bit, so "green" is bit 1 despite the gap before it.
    EXPECT_EQ(parseFlagNames(";;GREEN;;", "red;;green", ';'), 0b10u);
    EXPECT_EQ(parseFlagNames("pink", "red;green", ';'), 0u);
    EXPECT_EQ(parseFlagNames("", "red", ';'), 0u);
    EXPECT_EQ(parseFlagNames("red", nullptr, ';'), 0u);
    EXPECT_EQ(parseFlagNames("red", "red", 0), 0u);
    // The 65th name wraps onto bit 0.
    std::string names;
    for (int i = 0; i < 65; ++i)
        names += "n" + std::to_string(i) + ";";
    // "n64" has index 64, and 64 modulo 64 is bit 0.
    EXPECT_EQ(parseFlagNames("n64", names.c_str(), ';'), 1u);

    const char* colours[] = {"red", "green", "blue"};
    EXPECT_EQ(orNull(joinFlagNames(0b101, colours, 3, ", ")), "red, blue");
    EXPECT_EQ(orNull(joinFlagNames(0b111, colours, 3, "")), "redgreenblue");
    // Bit 3 has no name among the three and is left out.
    EXPECT_EQ(orNull(joinFlagNames(0b1000 | 0b10, colours, 3, ", ")), "green");
    EXPECT_TRUE(joinFlagNames(0, colours, 3, ", ").empty());
    EXPECT_TRUE(joinFlagNames(1, nullptr, 3, ", ").empty());
    EXPECT_TRUE(joinFlagNames(1, colours, 3, nullptr).empty());
    EXPECT_TRUE(joinFlagNames(1, colours, 0, ", ").empty());
    // A 64-bit mask has no bit for a 65th name, so the call gives nothing at all.
    EXPECT_TRUE(joinFlagNames(1, colours, 65, ", ").empty());
}

TEST(Between, MarkersAndCharacters)
{
    EXPECT_EQ(orNull(textBetween("key=[value];", "[", "]")), "value");
    EXPECT_EQ(orNull(textBetween("key=[value;", "[", "]")), "<null>");
    EXPECT_EQ(orNull(textBetween("key=[value];", "(", "]")), "<null>");
    // A null start marker means from the beginning, and a null end marker means up to the end; a
    // marker that is given but not found yields null.
    EXPECT_EQ(orNull(textBetween("key=[value];", nullptr, "=")), "key");
    EXPECT_EQ(orNull(textBetween("key=[value];", "=", nullptr)), "[value];");
    // The end marker is looked for after the start marker, so the earlier "]" does not count.
    EXPECT_EQ(orNull(textBetween("a]b[c]", "[", "]")), "c");
    EXPECT_EQ(orNull(textBetween(nullptr, "[", "]")), "<null>");

    // Runs from the first opening character to the last closing one, which keeps the inner pair
    // whole. If one of them is absent, that end of the text takes its place.
    EXPECT_EQ(orNull(textBetweenChars("f(a(b))", '(', ')')), "a(b)");
    EXPECT_EQ(orNull(textBetweenChars("f(a", '(', ')')), "a");
    EXPECT_EQ(orNull(textBetweenChars("a)b", '(', ')')), "a");
    // The closing character comes before the opening one, so nothing lies between them.
    EXPECT_TRUE(textBetweenChars("a)b(c", '(', ')').empty());
    EXPECT_TRUE(textBetweenChars(nullptr, '(', ')').empty());

    char out[4];
    // Size 4 holds three characters and the terminator; cutting the text still counts as success.
    EXPECT_TRUE(copyBetweenChars("f(abcdef)", '(', ')', out, sizeof out));
    EXPECT_STREQ(out, "abc");
    EXPECT_FALSE(copyBetweenChars("a)b(c", '(', ')', out, sizeof out));
    EXPECT_FALSE(copyBetweenChars("x", '(', ')', out, 0));
    EXPECT_FALSE(copyBetweenChars(nullptr, '(', ')', out, sizeof out));
    EXPECT_FALSE(copyBetweenChars("x", '(', ')', nullptr, 4));
    // With the same character on both sides, the single quote is both the first and the last,
    // which leaves nothing between.
    EXPECT_FALSE(copyBetweenChars("\"q", '"', '"', out, sizeof out));
}
