/*
 * Checks conversions between numbers and text, mostly through tables of inputs and expected
 * results. The writers fill a caller's buffer. The lenient readers return the number itself and
 * give 0 for text they cannot use, while the strict parsers return success separately and deliver
 * the number through an output argument. What that argument holds after a refusal differs between
 * the integer and the float parsers, so it is checked too.
 */
#include "qutils/numbertext.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cstring>
#include <string>

using namespace QUtils;

TEST(NumberText, RadixTexts)
{
    char b[80];
    struct Case {
        // A std::string copy is needed because the calls all write into the same b. Stored
        // pointers would make every row show the last text.
        std::string got;
        std::string expected;
    };
    // The last argument is the buffer capacity, including the terminator. When it is too small,
    // the leading characters are lost: -42 in 3 bytes gives "42", and 12345 in 4 gives "345".
    // Radixes 1 and 17 give an empty text. Outside radix 10 a negative value appears as its
    // magnitude without a sign, so -255 in radix 16 is "FF".
    const Case cases[] = {
        {intToText(-42, b, 10, 16), "-42"},
        {intToText(-42, b, 10, 3), "42"},
        {intToText(-42, b, 10, 4), "-42"},
        {intToText(12345, b, 10, 4), "345"},
        {intToText(255, b, 2, 16), "11111111"},
        {intToText(255, b, 17, 16), ""},
        {intToText(255, b, 1, 16), ""},
        {intToText(0, b, 10, 2), "0"},
        {intToText(0, b, 10, 1), ""},
        {intToText(INT_MIN, b, 10, 16), "-2147483648"},
        {intToText(INT_MIN, b, 16, 16), "80000000"},
        {intToText(-255, b, 16, 16), "FF"},
        {uintToText(4294967295u, b, 10, 16), "4294967295"},
        {uintToText(4294967295u, b, 16, 5), "FFFF"},
        {int64ToRadixText(INT64_MIN, b, 10, 80), "-9223372036854775808"},
        {int64ToRadixText(-1, b, 2, 80), "1"},
        {int64ToRadixText(INT64_MIN + 1, b, 2, 80), std::string(63, '1')},
        {uint64ToRadixText(0xFFFFFFFFFFFFFFFFull, b, 16, 17), "FFFFFFFFFFFFFFFF"},
        {uint64ToRadixText(0xFFFFFFFFFFFFFFFFull, b, 16, 16), "FFFFFFFFFFFFFFF"},
        {uint64ToRadixText(0xABCDEFull, b, 16, 80), "ABCDEF"},
        {int64ToText(-1234567, b), "-1234567"},
        {uint64ToText(18446744073709551615ull, b), "18446744073709551615"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);

    // A capacity of 0 has no room even for the terminator, so the buffer must stay untouched.
    b[0] = 'x';
    intToText(5, b, 10, 0);
    EXPECT_EQ(b[0], 'x');
}

TEST(NumberText, GroupedTexts)
{
    // Just enough for INT64_MIN: a sign, 19 digits, 6 commas and the terminator make 27.
    char b[27];
    struct Case {
        int64_t value;
        const char* expected;
    };
    const Case cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-100000, "-100,000"},
        {-1234567, "-1,234,567"},
        {INT64_MAX, "9,223,372,036,854,775,807"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const Case& c : cases) {
        // Filling with 'x' exposes a missing terminator, which text left from the previous row
        // could hide.
        std::memset(b, 'x', sizeof b);
        EXPECT_STREQ(int64ToGroupedText(c.value, b), c.expected);
    }
}

TEST(NumberText, LenientReaders)
{
    struct Case {
        const char* text;
        int64_t expected;
    };
    // Leading white space is skipped, but anything after the digits turns the result into 0, so
    // callers cannot tell bad text from a real zero. "-+5" is read as positive 5, while "+-5"
    // gives 0.
    const Case cases[] = {
        {"  42", 42}, {"42 ", 0},  {"-7", -7},   {"-+5", 5},     {"+5", 5},  {"+-5", 0}, {"", 0},
        {nullptr, 0}, {"-", 0},    {"\t\n9", 9}, {"1x", 0},      {"007", 7}, {"--1", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textToInt(c.text), c.expected) << (c.text ? c.text : "null");
        EXPECT_EQ(textToInt64(c.text), c.expected) << (c.text ? c.text : "null");
    }
    // Out-of-range values wrap instead of overflowing.
    EXPECT_EQ(textToInt("4294967297"), 1);
    // 2147483648 is 2^31, one more than INT_MAX, and its low 32 bits are those of INT_MIN.
    EXPECT_EQ(textToInt("2147483648"), INT_MIN);
    EXPECT_EQ(textToInt("-2147483648"), INT_MIN);
    // This is 2^64 + 1, so only the 1 remains in 64 bits.
    EXPECT_EQ(textToInt64("18446744073709551617"), 1);
    EXPECT_EQ(textToInt64("-9223372036854775808"), INT64_MIN);
}

TEST(NumberText, ParseInt)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // One sign is allowed, but no spaces, trailing characters or second sign. The limits are
    // tested on both sides: 2147483647 passes and 2147483648 fails.
    const Case cases[] = {
        {"12", true, 12},           {"-12", true, -12},          {"+12", true, 12},
        {"2147483647", true, INT_MAX}, {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0},   {"-2147483649", false, 0},   {"99999999999", false, 0},
        {"12a", false, 0},          {" 12", false, 0},           {"", false, 0},
        {"-", false, 0},            {"+-1", false, 0},           {"12 ", false, 0},
    };
    for (const Case& c : cases) {
        // 777 is a marker that must survive a refusal, so a caller can preset a default.
        int out = 777;
        EXPECT_EQ(parseInt(out, c.text), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 777) << c.text;
    }
}

TEST(NumberText, ParseUnsigned)
{
    struct Case {
        const char* text;
        int radix;
        bool ok;
        uint32_t value;
    };
    // Radix 0 takes the base from the prefix: "0x1f" is 31 and "017" is 1 * 8 + 7 = 15. Signs are
    // refused outright, so "-1" cannot wrap to a large value. 4294967296 and hexadecimal 100000000
    // are both 2^32, one above the largest result.
    const Case cases[] = {
        {"ff", 16, true, 255},
        {"FF", 16, true, 255},
        {"ff", 10, false, 0},
        {"4294967295", 10, true, 4294967295u},
        {"4294967296", 10, false, 0},
        {"ffffffff", 16, true, 0xFFFFFFFFu},
        {"100000000", 16, false, 0},
        {"-1", 16, false, 0},
        {"+1", 16, false, 0},
        {" 1", 16, false, 0},
        {"-1", 10, false, 0},
        {"0x1f", 0, true, 31},
        {"017", 0, true, 15},
        {"z", 36, true, 35},
        {"1", 37, false, 0},
        {"1", -1, false, 0},
        {"", 10, false, 0},
        {nullptr, 10, false, 0},
        {"12g", 16, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t out = 777;
        EXPECT_EQ(parseUnsigned(out, c.text, c.radix), c.ok) << (c.text ? c.text : "null") << "/" << c.radix;
        EXPECT_EQ(out, c.ok ? c.value : 777u) << (c.text ? c.text : "null") << "/" << c.radix;
    }
}

TEST(NumberText, ParseFloat)
{
    float out = 7.0f;
    EXPECT_FALSE(parseFloat(out, ".5"));
    EXPECT_EQ(out, 7.0f);  // refused before conversion
    EXPECT_TRUE(parseFloat(out, "1e3"));
    EXPECT_EQ(out, 1000.0f);
    EXPECT_TRUE(parseFloat(out, "-2.25"));
    EXPECT_EQ(out, -2.25f);
    // The value is written also when the text is refused.
    EXPECT_FALSE(parseFloat(out, "3.5x"));
    // Unlike the integer parsers, a false result does not mean that the old value was kept: the
    // readable part "3.5" has replaced it.
    EXPECT_EQ(out, 3.5f);
    EXPECT_FALSE(parseFloat(out, "1e999"));
    EXPECT_FALSE(parseFloat(out, ""));
    EXPECT_FALSE(parseFloat(out, " 1"));
}

TEST(NumberText, ParseFloatPrefix)
{
    struct Case {
        const char* text;
        int length;
        bool ok;
    };
    // The length does not cut the text. It must match the place where the number ends by itself,
    // so "2.5px" passes with 3 but fails with 2 or 4. When the text ends right after the number, a
    // larger length such as 5 is accepted too.
    const Case cases[] = {
        {"2.5px", 3, true}, {"2.5px", 2, false}, {"2.5px", 4, false}, {"2.5", 5, true},
        {"2.5", 3, true},   {"2.5", 2, false},   {"-x", 0, false},    {"x1", 2, false},
    };
    for (const Case& c : cases) {
        float out = 0.0f;
        EXPECT_EQ(parseFloatPrefix(out, c.text, c.length), c.ok) << c.text << " " << c.length;
        if (c.ok) {
            EXPECT_EQ(out, 2.5f);
        }
    }
}

TEST(NumberText, LocalizeDecimalPointUnderTheCLocale)
{
    char out[32];
    // A program starts in the "C" locale, whose decimal point is '.', so the comma is replaced.
    // The result is the length of the text written.
    EXPECT_EQ(localizeDecimalPoint("3,5", out), 3);
    EXPECT_STREQ(out, "3.5");
    EXPECT_EQ(localizeDecimalPoint("12", out), 2);
    EXPECT_STREQ(out, "12");
    EXPECT_EQ(localizeDecimalPoint("1.5.6", out), 5);
    EXPECT_STREQ(out, "1.5.6");
}
