/*
 * Turns times, versions, dates and frame numbers into text, and reads dates back. Most formatters
 * write into the caller's buffer through safeSnprintf or BoundedText, which keep within the given
 * size. Frame numbers have two routes: makeFrameFileName fills '#' marks in a fixed buffer and
 * falls back on insertBeforeExtension, while expandFramePattern replaces printf and <frame> fields
 * in a growing string. printfToFramePattern rewrites the first kind of field as the second. Months
 * are counted from 0 outside the text itself.
 */
#include "qutils/timetext.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/localtime.h"
#include "core/platform/tickcount.h"

namespace QUtils {

namespace {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends into a fixed destination, always terminated, never past size - 1 characters.
struct BoundedText {
    char* data;
    int size;
    int length = 0;
    bool cut = false;

    // size must be at least 1, because the terminator is written at once; the callers check this
    // before they build one.
    BoundedText(char* d, int s) : data(d), size(s) { data[0] = 0; }

    bool full() const { return length >= size - 1; }

    void put(char c)
    {
        // cut is set only when a character is really dropped, so text that fits exactly leaves it
        // false.
        if (full()) {
            cut = true;
            return;
        }
        data[length++] = c;
        data[length] = 0;
    }

    void put(const char* text, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            put(text[i]);
    }

    void put(const char* text) { put(text, std::strlen(text)); }
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isDateSeparator(char c)
{
    return c == '/' || std::isspace(static_cast<unsigned char>(c));
}

// [text, text + n) is an optional sign and at least one digit, nothing else.
bool wholeInteger(const char* text, int n, int& value)
{
    int i = 0;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= n)
        return false;
    int v = 0;
    for (; i < n; ++i) {
        if (!isDigit(text[i]))
            return false;
        // The running value fits an int because the callers pass at most four characters; longer
        // fields would need a range check.
        v = v * 10 + (text[i] - '0');
    }
    value = negative ? -v : v;
    return true;
}

int daysInMonth(int year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month counts from 0, so 1 is February.
    if (month == 1 && (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)))
        return 29;
    return kDays[month];
}

bool equalsIgnoringCase(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The frame as a field of width w (0: plain), padded with zeros or blanks; the lowest w digits.
void appendFrameField(std::string& out, int frame, bool asUnsigned, bool zeroFlag, int width)
{
    const bool negative = !asUnsigned && frame < 0;
    // Negating in 64-bit unsigned arithmetic also gives the right magnitude for the smallest int,
    // whose negation does not fit an int.
    const uint64_t magnitude = asUnsigned ? static_cast<uint32_t>(frame)
                                          : (negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(frame))
                                                      : static_cast<uint64_t>(frame));
    std::string digits = std::to_string(magnitude);
    if (width <= 0) {
        if (negative)
            out += '-';
        out += digits;
        return;
    }
    const int w = width;
    if (static_cast<int>(digits.size()) >= w) {
        // With too many digits the leading ones are dropped and no sign is written: 12345 in width
        // 3 gives "345".
        out.append(digits, digits.size() - static_cast<size_t>(w), static_cast<size_t>(w));
        return;
    }
    // pad is at least 1 here, so a sign can take one of the padding places: -5 in width 4 gives
    // "-005" with the zero flag and "  -5" without it.
    const int pad = w - static_cast<int>(digits.size());
    if (zeroFlag) {
        if (negative) {
            out += '-';
            out.append(static_cast<size_t>(pad - 1), '0');
        } else {
            out.append(static_cast<size_t>(pad), '0');
        }
    } else {
        if (negative) {
            out.append(static_cast<size_t>(pad - 1), ' ');
            out += '-';
        } else {
            out.append(static_cast<size_t>(pad), ' ');
        }
    }
    out += digits;
}

// Reads an optional "0" and a width capped at 12 from text[i..]; i moves past them.
void readFlagAndWidth(const char* text, size_t& i, bool& zeroFlag, int& width)
{
    zeroFlag = false;
    width = 0;
    if (text[i] == '0') {
        zeroFlag = true;
        ++i;
    }
    while (isDigit(text[i])) {
        width = width * 10 + (text[i] - '0');
        // Capping inside the loop keeps width from overflowing, while the remaining digits are
        // still consumed.
        if (width > 12)
            width = 12;
        ++i;
    }
}

bool isIntegerConversion(char c)
{
    // strchr also finds the terminator, so 0 has to be ruled out first.
    return c && std::strchr("diuDIU", c) != nullptr;
}

}  // namespace

// Returns the length written, or -1 when the text was cut or could not be formatted. A cut text
// stays in the buffer, terminated.
int safeSnprintf(char* buffer, int size, const char* format, ...)
{
    if (!buffer || size <= 0)
        return 0;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = 0;
        return -1;
    }
    return n >= size ? -1 : n;
}

// For example, 3725500 ms is 3725.5 s and gives " 1h  2m  5.5s". There is no size argument, so the
// caller must provide room for the text and its terminator; 64 bytes are enough, the size of the
// local array.
int formatDuration(int milliseconds, char* buffer)
{
    const float s = static_cast<float>(milliseconds) * 0.001f;
    const int hours = static_cast<int>(std::floor(s / 3600.0f));
    const int minutes = static_cast<int>(std::floor(std::fmod(s / 60.0f, 60.0f)));
    const float seconds = std::fmod(s, 60.0f);
    char text[64];
    int n = std::snprintf(text, sizeof text, "%2ih %2im %4.1fs", hours, minutes, static_cast<double>(seconds));
    if (n < 0)
        n = 0;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return n;
}

// The low three bytes are printed in hexadecimal, so 0x010A0B gives "1.0a.0b"; higher bits are
// ignored.
int formatVersion(int version, char* buffer, int size)
{
    return safeSnprintf(buffer, size, "%x.%02x.%02x", (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
}

int formatTime(char* buffer, int size, int64_t time)
{
    platform::LocalTimeParts parts;
    if (!platform::localTime(time, parts)) {
        if (buffer && size > 0)
            buffer[0] = 0;
        return 0;
    }
    return safeSnprintf(buffer, size, "%02i:%02i:%02i", parts.hour, parts.minute, parts.second);
}

int formatDate(char* buffer, int size, int64_t time)
{
    platform::LocalTimeParts parts;
    if (!platform::localTime(time, parts)) {
        if (buffer && size > 0)
            buffer[0] = 0;
        return 0;
    }
    // Clamped so that an unexpected month cannot index outside the name table.
    int month = parts.month < 0 ? 0 : (parts.month > 11 ? 11 : parts.month);
    return safeSnprintf(buffer, size, "%i/%s/%i", parts.year, kMonthNames[month], parts.day);
}

// Accepts year, month and day in that order, parted by slashes or white space, which includes what
// formatDate writes. "2024/Feb/29" gives 2024, 1 and 29, as the month is returned counted from 0.
// The results are written only on success, and text after the day is ignored.
bool parseDate(const char* text, int& year, int& month, int& day)
{
    if (!text || !text[0])
        return false;
    const char* p = text;
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;

    // Year: exactly four characters.
    for (int i = 0; i < 4; ++i)
        if (!p[i])
            return false;
    int y = 0;
    if (!wholeInteger(p, 4, y) || y < 0 || y > 2499)
        return false;
    p += 4;
    while (*p && !isDateSeparator(*p))
        ++p;
    while (*p && isDateSeparator(*p))
        ++p;
    if (!*p)
        return false;

    // Month: a name (its first three letters) or 1 to 12.
    int tokenLength = 0;
    while (tokenLength < 3 && p[tokenLength] && !isDateSeparator(p[tokenLength]))
        ++tokenLength;
    int m = -1;
    if (tokenLength == 3) {
        for (int i = 0; i < 12; ++i)
            if (equalsIgnoringCase(p, kMonthNames[i], 3))
                m = i;
    }
    // No name matched, so the token must be a number: "12" becomes 11.
    if (m < 0) {
        int number = 0;
        if (!wholeInteger(p, tokenLength, number) || number < 1 || number > 12)
            return false;
        m = number - 1;
    }
    p += tokenLength;
    // Skips the rest of a longer name, so "February" reads like "Feb".
    while (*p && !isDateSeparator(*p))
        ++p;
    while (*p && isDateSeparator(*p))
        ++p;
    if (!*p)
        return false;

    // Day: one or two characters.
    int dayLength = isDigit(p[1]) ? 2 : 1;
    int d = 0;
    // The upper limit depends on year and month: February 29 passes for 2024 but not for 2023.
    if (!wholeInteger(p, dayLength, d) || d < 1 || d > daysInMonth(y, m))
        return false;

    year = y;
    month = m;
    day = d;
    return true;
}

// "image.png" with "0001" gives "image.0001.png" with addDot and "image0001.png" without. path and
// text must not overlap the destination, whose first character is cleared before they are read.
void insertBeforeExtension(const char* path, const char* text, char* destination, int size, bool addDot)
{
    if (!destination || size <= 0)
        return;
    if (!path)
        path = "";
    if (!text)
        text = "";
    BoundedText out(destination, size);
    const int length = static_cast<int>(std::strlen(path));
    int mark = -1;
    // The scan stops at a slash too, so a dot in a directory name is not taken for an extension.
    // Index 0 is left out, so ".profile" counts as having no extension and the text goes at its
    // end.
    for (int i = length; i >= 1; --i) {
        if (path[i] == '.' || path[i] == '/' || path[i] == '\\') {
            mark = i;
            break;
        }
    }
    if (mark >= 1 && path[mark] == '.') {
        out.put(path, static_cast<size_t>(mark));
        if (addDot && mark < size && path[mark - 1] != '.')
            out.put('.');
        out.put(text);
        out.put(path + mark);
    } else {
        out.put(path);
        out.put(text);
    }
}

// Each '#' is replaced by the whole padded number: "shot#.exr" with 4 digits and frame 7 gives
// "shot0007.exr". With digits below 1 the marks are removed and no number is written.
void makeFrameFileName(const char* pattern, int digits, int frame, char* destination, int size, bool addDot)
{
    if (!destination || size <= 0)
        return;
    if (!pattern) {
        destination[0] = 0;
        return;
    }
    BoundedText out(destination, size);
    if (digits < 1) {
        for (const char* p = pattern; *p && !out.cut; ++p)
            if (*p != '#')
                out.put(*p);
        return;
    }

    // "%0<digits>i" of the frame, built by hand so that a huge digit count is only as long as
    // the destination can hold.
    std::string number;
    const bool negative = frame < 0;
    std::string magnitude = std::to_string(negative ? 0 - static_cast<int64_t>(frame) : static_cast<int64_t>(frame));
    const int64_t natural = static_cast<int64_t>(magnitude.size()) + (negative ? 1 : 0);
    // The sign counts toward the digits, so frame -7 with 4 digits gives "-007".
    const int64_t padding = digits > natural ? digits - natural : 0;
    if (negative)
        number += '-';
    number.append(static_cast<size_t>(padding < size ? padding : size), '0');
    number += magnitude;

    bool hadMark = false;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '#') {
            hadMark = true;
            out.put(number.c_str(), number.size());
        } else {
            out.put(*p);
        }
        if (out.cut)
            return;
    }
    // Starts again at the front of the destination, over the copy of the pattern that the loop has
    // just made.
    if (!hadMark)
        insertBeforeExtension(pattern, number.c_str(), destination, size, addDot);
}

// Both "shot_%04d.exr" and "shot_<frame04>.exr" give "shot_0007.exr" for frame 7.
CharString expandFramePattern(const char* pattern, int frame)
{
    if (!pattern)
        return CharString();
    std::string out;
    size_t i = 0;
    while (pattern[i]) {
        const char c = pattern[i];
        if (c == '%') {
            if (pattern[i + 1] == '%') {
                // A doubled percent sign stays doubled, not reduced to one as printf would do.
                out += "%%";
                i += 2;
                continue;
            }
            size_t j = i + 1;
            bool zeroFlag = false;
            int width = 0;
            readFlagAndWidth(pattern, j, zeroFlag, width);
            if (isIntegerConversion(pattern[j])) {
                const bool asUnsigned = pattern[j] == 'u' || pattern[j] == 'U';
                appendFrameField(out, frame, asUnsigned, zeroFlag, width);
                i = j + 1;
            } else {
                // Only the percent sign is copied and the scan goes on right behind it, so "%s"
                // comes out unchanged.
                out += '%';
                ++i;
            }
        } else if (c == '<') {
            if (std::strncmp(pattern + i + 1, "frame", 5) == 0) {
                size_t j = i + 6;
                bool zeroFlag = false;
                int width = 0;
                readFlagAndWidth(pattern, j, zeroFlag, width);
                if (pattern[j] == '>') {
                    appendFrameField(out, frame, false, zeroFlag, width);
                    i = j + 1;
                } else {
                    out += '<';
                    ++i;
                }
            } else {
                out += '<';
                ++i;
                if (pattern[i]) {
                    // This character is copied without being examined, so "<%d" comes out as it
                    // went in.
                    out += pattern[i];
                    ++i;
                }
            }
        } else {
            out += c;
            ++i;
        }
    }
    return CharString(out.c_str());
}

// Turns "%04d" into "<frame04>", a form that expandFramePattern reads. The digits are carried over
// as they stand, so flag and width keep their meaning.
CharString printfToFramePattern(const char* pattern)
{
    if (!pattern)
        return CharString();
    std::string out;
    size_t i = 0;
    while (pattern[i]) {
        if (pattern[i] != '%') {
            out += pattern[i++];
            continue;
        }
        size_t j = i + 1;
        while (isDigit(pattern[j]))
            ++j;
        if (isIntegerConversion(pattern[j])) {
            out += "<frame";
            out.append(pattern + i + 1, j - i - 1);
            out += '>';
            i = j + 1;
        } else {
            // Copies the percent sign and its digits; the loop goes on at the character that ended
            // the scan.
            out.append(pattern + i, j - i);
            i = j;
        }
    }
    return CharString(out.c_str());
}

// Maps the tick count's remainder within a second to a falling value: 0 gives 5000, 500 gives 2650
// and 999 gives 304.
int tickSpread()
{
    const int64_t ms = static_cast<int64_t>(platform::tickCountMs() % 1000u);
    return static_cast<int>((5000000 - ms * 4700) / 1000);
}

}  // namespace QUtils
