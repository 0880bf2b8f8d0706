/*
 * Checks the helpers that turn times, durations, versions and frame numbers into text, and those
 * that read or rewrite such text. Most tests loop over a table of inputs and exact expected
 * results, including short buffers, null input and extreme numbers. Tests that depend on local
 * time hold a guard object that changes the process-wide TZ variable and restores it on leaving
 * scope. Two tests feed the output of one helper into its counterpart to show that the pair
 * agrees.
 */
#include "qutils/timetext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace QUtils;

TEST(TimeText, SafeSnprintf)
{
    char b[8];
    // Size 4 leaves room for three characters and the terminator. Cut text is still terminated but
    // reported as -1, while the exact fit below returns its length, 3.
    EXPECT_EQ(safeSnprintf(b, 4, "%s", "abcdef"), -1);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(safeSnprintf(b, 4, "%s", "abc"), 3);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(safeSnprintf(b, 8, "%s", "abc"), 3);
    EXPECT_STREQ(b, "abc");
    b[0] = 'x';
    // With a size of zero or less there is no room even for a terminator, so the buffer must stay
    // untouched.
    EXPECT_EQ(safeSnprintf(b, 0, "%s", "abc"), 0);
    EXPECT_EQ(safeSnprintf(b, -1, "%s", "abc"), 0);
    EXPECT_EQ(b[0], 'x');
}

TEST(TimeText, DurationAndVersion)
{
    struct Case {
        int ms;
        const char* text;
    };
    // 3723500 ms is 1 h (3600000) + 2 min (120000) + 3.5 s. In the 59950 case the seconds round
    // from 59.95 to 60.0 without carrying into the minutes.
    const Case cases[] = {
        {0, " 0h  0m  0.0s"},
        {3723500, " 1h  2m  3.5s"},
        {59950, " 0h  0m 60.0s"},
        {36000000, "10h  0m  0.0s"},
    };
    for (const Case& c : cases) {
        char b[64];
        EXPECT_EQ(formatDuration(c.ms, b), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(b, c.text);
    }
    char v[16];
    // Each field is one byte of the number, printed in hexadecimal; only the second and third are
    // padded to two digits. The 0x1A below therefore prints as 1a, not 26.
    EXPECT_EQ(formatVersion(0x010203, v, sizeof v), 7);
    EXPECT_STREQ(v, "1.02.03");
    formatVersion(0x1A0B0C, v, sizeof v);
    EXPECT_STREQ(v, "1a.0b.0c");
    EXPECT_EQ(formatVersion(0x010203, v, 4), -1);
    EXPECT_STREQ(v, "1.0");
}

namespace {

// Sets the time-zone rules for one test and puts the old ones back.
class TimeZone {
public:
    explicit TimeZone(const char* rules)
    {
        // The text is copied into previous before setenv runs, because changing the environment
        // can invalidate the pointer from getenv.
        const char* old = std::getenv("TZ");
        hadOld = old != nullptr;
        if (old)
            previous = old;
        setenv("TZ", rules, 1);
        // Makes the C library take up the new TZ value; the destructor does the same after
        // restoring it.
        tzset();
    }
    ~TimeZone()
    {
        if (hadOld)
            setenv("TZ", previous.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to an empty string, which previous alone could not do.
    bool hadOld = false;
    std::string previous;
};

}  // namespace

TEST(TimeText, LocalDateAndTimeFollowTheTimeZone)
{
    // Expected texts as `TZ=<rules> LC_ALL=C date -d @<t> '+%Y/%b/%-d %H:%M:%S'` prints them.
    struct Case {
        const char* zone;
        int64_t time;
        const char* date;
        const char* clock;
    };
    // The offset in a TZ rule counts hours west of Greenwich, so EST5 is behind UTC and JST-9
    // ahead. 1709596800 is midnight UTC on 5 March, hence 19:00 on 4 March at five hours behind;
    // the June row is only four behind because daylight time applies.
    const Case cases[] = {
        {"UTC0", 1709622249, "2024/Mar/5", "07:04:09"},
        {"UTC0", -86400, "1969/Dec/31", "00:00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1709596800, "2024/Mar/4", "19:00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1719792000, "2024/Jun/30", "20:00:00"},
        {"JST-9", 0, "1970/Jan/1", "09:00:00"},
        {"<+0530>-5:30", 1709622249, "2024/Mar/5", "12:34:09"},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", 1719792000, "2024/Jul/1", "12:00:00"},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", 1709622249, "2024/Mar/5", "20:04:09"},
    };
    for (const Case& c : cases) {
        // Must exist before the calls below; it is destroyed at the end of each pass, so no zone
        // leaks into the next row.
        TimeZone zone(c.zone);
        char date[32];
        char clock[32];
        EXPECT_EQ(formatDate(date, sizeof date, c.time), static_cast<int>(std::strlen(c.date)));
        EXPECT_STREQ(date, c.date) << c.zone;
        EXPECT_EQ(formatTime(clock, sizeof clock, c.time), 8);
        EXPECT_STREQ(clock, c.clock) << c.zone;
    }
}

TEST(TimeText, UnconvertibleTimeGivesEmptyText)
{
    TimeZone zone("UTC0");
    // Starting with text in the buffer shows that a failed conversion clears it. The extreme times
    // give years too large for the int year of struct tm.
    char b[32] = "x";
    EXPECT_EQ(formatDate(b, sizeof b, INT64_MAX), 0);
    EXPECT_STREQ(b, "");
    std::strcpy(b, "x");
    EXPECT_EQ(formatTime(b, sizeof b, INT64_MIN), 0);
    EXPECT_STREQ(b, "");
}

TEST(TimeText, ParseDate)
{
    struct Case {
        const char* text;
        bool ok;
        int year, month, day;
    };
    // Months come back counted from 0, so feb gives 1. Names match on their first three letters in
    // either case, separators may be repeated or be spaces, and text after the day is ignored.
    // Years need four digits and stop at 2499; 2000 is a leap year but 1900 is not.
    const Case cases[] = {
        {" 2024/feb/29", true, 2024, 1, 29},
        {"2024/Mar/5", true, 2024, 2, 5},
        {"2024 Mar 05", true, 2024, 2, 5},
        {"2024/JAN/31xyz", true, 2024, 0, 31},
        {"2024/January/31", true, 2024, 0, 31},
        {"2024//12/ 1", true, 2024, 11, 1},
        {"2000/Feb/29", true, 2000, 1, 29},
        {"0000/1/1", true, 0, 0, 1},
        {"2499/dec/31", true, 2499, 11, 31},
        {"2023/Feb/29", false, 0, 0, 0},
        {"1900/Feb/29", false, 0, 0, 0},
        {"2024/13/1", false, 0, 0, 0},
        {"2024/Apr/31", false, 0, 0, 0},
        {"2024/0/1", false, 0, 0, 0},
        {"2024/Mar/0", false, 0, 0, 0},
        {"2500/1/1", false, 0, 0, 0},
        {"24/Mar/5", false, 0, 0, 0},
        {"2024/Ma/5", false, 0, 0, 0},
        {"2024/Mar/x", false, 0, 0, 0},
        {"2024/Mar", false, 0, 0, 0},
        {"2024/Mar/", false, 0, 0, 0},
        {"2024", false, 0, 0, 0},
        {"20", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {nullptr, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No valid date yields -5, so finding it afterwards proves that a failed parse leaves all
        // three outputs alone.
        int y = -5, m = -5, d = -5;
        EXPECT_EQ(parseDate(c.text, y, m, d), c.ok) << (c.text ? c.text : "null");
        if (c.ok) {
            EXPECT_EQ(y, c.year) << c.text;
            EXPECT_EQ(m, c.month) << c.text;
            EXPECT_EQ(d, c.day) << c.text;
        } else {
            EXPECT_EQ(y, -5);
            EXPECT_EQ(m, -5);
            EXPECT_EQ(d, -5);
        }
    }
}

TEST(TimeText, ParseDateReadsWhatFormatDateWrites)
{
    TimeZone zone("UTC0");
    // The odd step of 37 days and 3601 seconds shifts both the day of the month and the time of
    // day, from 1906 to 2096. Under UTC0 the local date written by formatDate equals the one from
    // gmtime_r.
    for (int64_t t = -2000000000; t < 4000000000; t += 86400 * 37 + 3601) {
        char text[32];
        formatDate(text, sizeof text, t);
        time_t tt = static_cast<time_t>(t);
        struct tm parts {};
        gmtime_r(&tt, &parts);
        int y = 0, m = 0, d = 0;
        ASSERT_TRUE(parseDate(text, y, m, d)) << text;
        EXPECT_EQ(y, parts.tm_year + 1900);
        EXPECT_EQ(m, parts.tm_mon);
        EXPECT_EQ(d, parts.tm_mday);
    }
}

TEST(TimeText, InsertBeforeExtension)
{
    struct Case {
        const char* path;
        const char* text;
        bool addDot;
        int size;
        const char* expected;
    };
    // The extension starts at the last dot after the last slash or backslash, so dots in directory
    // names do not count. A dot that opens the whole text is no extension, though one right after
    // a separator is. addDot acts only when there is an extension, and does not double a dot
    // already there.
    const Case cases[] = {
        {"render.exr", "_diffuse", false, 64, "render_diffuse.exr"},
        {"shot.tga", "0005", true, 64, "shot.0005.tga"},
        {"shot..tga", "0005", true, 64, "shot.0005.tga"},
        {"C:\\out.dir\\beauty", "_x", true, 64, "C:\\out.dir\\beauty_x"},
        {"/out.dir/beauty", "_x", true, 64, "/out.dir/beauty_x"},
        {"/out.dir/.profile", "_x", false, 64, "/out.dir/_x.profile"},
        {".profile", "_x", true, 64, ".profile_x"},
        {"a.b.c", "_x", false, 64, "a.b_x.c"},
        {"name", "_x", true, 64, "name_x"},
        {"", "_x", true, 64, "_x"},
        {"render.exr", "_diffuse", false, 8, "render_"},
        {"render.exr", "_diffuse", false, 1, ""},
    };
    for (const Case& c : cases) {
        // One byte longer than the largest size in the table, so out[c.size] exists and can serve
        // as a guard byte.
        char out[65];
        std::memset(out, 'z', sizeof out);
        insertBeforeExtension(c.path, c.text, out, c.size, c.addDot);
        EXPECT_STREQ(out, c.expected) << c.path;
        EXPECT_EQ(out[c.size], 'z') << c.path;  // nothing written past size
    }
}

TEST(TimeText, MakeFrameFileName)
{
    struct Case {
        const char* pattern;
        int digits;
        int frame;
        int size;
        const char* expected;
    };
    // Each # is replaced by the whole padded number, so #### with frame 5 gives 0005 four times.
    // Without a # the number goes before the extension. Digits set a minimum width that includes
    // the minus sign, and zero digits drop the number. Huge digit counts must stop at the buffer's
    // end, and the lowest int must print although its negation does not fit an int.
    const Case cases[] = {
        {"img.####.exr", 4, 5, 512, "img.0005000500050005.exr"},
        {"img.#.exr", 4, 5, 512, "img.0005.exr"},
        {"img.#.exr", 0, 5, 512, "img..exr"},
        {"img.#.exr", 2, 12345, 512, "img.12345.exr"},
        {"name.v1.2.exr", 3, 7, 512, "name.v1.2.007.exr"},
        {"shot.tga", 4, 12, 512, "shot.0012.tga"},
        {"shot", 4, 12, 512, "shot0012"},
        {"shot.#", 4, -5, 512, "shot.-005"},
        {"", 4, 12, 512, "0012"},
        {"a#b", 4, 12, 6, "a0012"},
        {"a#b", 4, 12, 4, "a00"},
        {"a#", 100000000, 1, 8, "a000000"},
        {"a.exr", 2000000000, 1, 8, "a.00000"},
        {"a#", 12, -2147483647 - 1, 64, "a-02147483648"},
    };
    for (const Case& c : cases) {
        char out[520];
        std::memset(out, 'z', sizeof out);
        makeFrameFileName(c.pattern, c.digits, c.frame, out, c.size, true);
        EXPECT_STREQ(out, c.expected) << c.pattern << " " << c.digits;
        EXPECT_EQ(out[c.size], 'z');
    }
    char out[8] = "xyz";
    makeFrameFileName(nullptr, 4, 1, out, sizeof out, true);
    EXPECT_STREQ(out, "");
    makeFrameFileName("a", 4, 1, nullptr, 8, true);  // nothing to write to
}

TEST(TimeText, ExpandFramePattern)
{
    struct Case {
        const char* pattern;
        int frame;
        const char* expected;
    };
    // A width here is exact, unlike the minimum in makeFrameFileName: %03d with 12345 keeps the
    // last three characters, 345, and %2d with -12 loses its sign. Widths are capped at 12
    // characters. A leading 0 pads with zeros, otherwise spaces are used. Unknown or unfinished
    // codes and tags, and doubled percent signs, pass through as written.
    const Case cases[] = {
        {"img.%04d.exr", 12, "img.0012.exr"},
        {"<frame>", 12, "12"},
        {"<frame4>", 12, "  12"},
        {"<frame04>", -12, "-012"},
        {"%03d", 12345, "345"},
        {"%u", 7, "7"},
        {"%u", -1, "4294967295"},
        {"%I|%D|%U", 3, "3|3|3"},
        {"%x", 5, "%x"},
        {"100%%", 5, "100%%"},
        {"%%d", 5, "%%d"},
        {"%05d", -12, "-0012"},
        {"%5d", -12, "  -12"},
        {"%2d", -12, "12"},
        {"%d", -2147483647 - 1, "-2147483648"},
        {"%099d", 1, "000000000001"},
        {"<<frame4>", 3, "<<frame4>"},
        {"<frame", 3, "<frame"},
        {"<frame4", 3, "<frame4"},
        {"<Frame>", 3, "<Frame>"},
        {"a<", 3, "a<"},
        {"%", 3, "%"},
        {"%0", 3, "%0"},
        {"", 3, ""},
    };
    for (const Case& c : cases) {
        CharString s = expandFramePattern(c.pattern, c.frame);
        // An empty result may have a null ptr(), which EXPECT_STREQ would not treat as equal to an
        // empty string.
        EXPECT_STREQ(s.ptr() ? s.ptr() : "", c.expected) << c.pattern;
    }
    EXPECT_TRUE(expandFramePattern(nullptr, 1).empty());
}

TEST(TimeText, PrintfToFramePattern)
{
    struct Case {
        const char* pattern;
        const char* expected;
    };
    // Zero flag and width move into the tag unchanged. A doubled percent sign is not special here:
    // %%d keeps the first sign and converts the rest, whereas expandFramePattern leaves %%d alone.
    const Case cases[] = {
        {"img.%04d.exr", "img.<frame04>.exr"},
        {"%%d", "%<frame>"},
        {"%d%i%u", "<frame><frame><frame>"},
        {"%x", "%x"},
        {"%4x", "%4x"},
        {"50%", "50%"},
        {"plain", "plain"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(printfToFramePattern(c.pattern).ptr(), c.expected) << c.pattern;
    EXPECT_TRUE(printfToFramePattern(nullptr).empty());
    // The tag form expands like the printf form.
    EXPECT_STREQ(expandFramePattern(printfToFramePattern("f.%05d.exr").ptr(), 42).ptr(), "f.00042.exr");
}

TEST(TimeText, TickSpreadStaysInRange)
{
    // Repeated calls give values that vary a chance to reach the edges; both bounds are inclusive.
    for (int i = 0; i < 2000; ++i) {
        const int v = tickSpread();
        EXPECT_GE(v, 304);
        EXPECT_LE(v, 5000);
    }
}
