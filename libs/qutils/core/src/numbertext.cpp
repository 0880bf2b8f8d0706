/*
 * Converts integers to text and text to numbers. The integer writers share one routine that works
 * on an unsigned magnitude and a sign flag. The lenient readers give 0 for text they cannot read
 * and wrap on overflow, while the parse functions return false instead and reset errno before
 * relying on it. Floating-point parsing follows the locale's decimal point, which
 * localizeDecimalPoint can put into a text beforehand.
 */
#include "qutils/numbertext.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/platform/locale.h"

namespace QUtils {

namespace {

const char kDigits[] = "0123456789ABCDEF";

// The size has to cover all digits, the sign and the terminator: with size 4, 12345 comes out as
// "345". A radix outside 2 to 16 gives an empty text.
char* radixText(uint64_t magnitude, bool negative, char* buffer, int radix, int size)
{
    if (!buffer || size <= 0)
        return buffer;
    if (radix < 2 || radix > 16) {
        buffer[0] = 0;
        return buffer;
    }
    if (magnitude == 0) {
        if (size < 2) {
            buffer[0] = 0;
        } else {
            buffer[0] = '0';
            buffer[1] = 0;
        }
        return buffer;
    }
    // Enough for the longest case, 64 binary digits.
    char reversed[64];
    int count = 0;
    const int room = size - 1;
    while (magnitude != 0 && count < room) {
        reversed[count++] = kDigits[magnitude % static_cast<unsigned>(radix)];
        magnitude /= static_cast<unsigned>(radix);
    }
    int pos = 0;
    // Only decimal text carries a sign: -255 in radix 16 is "FF".
    if (negative && radix == 10 && count < room)
        buffer[pos++] = '-';
    while (count > 0)
        buffer[pos++] = reversed[--count];
    buffer[pos] = 0;
    return buffer;
}

uint64_t magnitudeOf(int64_t value)
{
    // Subtracting in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit the signed type.
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

bool isSignOrDigit(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
}

// Shared by the lenient readers; the result wraps modulo 2^64.
uint64_t lenientValue(const char* text)
{
    if (!text)
        return 0;
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    }
    if (*text == '+') {
        negative = false;
        ++text;
    }
    uint64_t value = 0;
    for (; *text; ++text) {
        // One foreign character voids the whole text: "12a" gives 0, not 12.
        if (*text < '0' || *text > '9')
            return 0;
        value = value * 10u + static_cast<uint64_t>(*text - '0');
    }
    return negative ? 0 - value : value;
}

}  // namespace

char* intToText(int32_t value, char* buffer, int radix, int size)
{
    return radixText(magnitudeOf(value), value < 0, buffer, radix, size);
}

char* uintToText(uint32_t value, char* buffer, int radix, int size)
{
    return radixText(value, false, buffer, radix, size);
}

char* int64ToRadixText(int64_t value, char* buffer, int radix, int size)
{
    return radixText(magnitudeOf(value), value < 0, buffer, radix, size);
}

char* uint64ToRadixText(uint64_t value, char* buffer, int radix, int size)
{
    return radixText(value, false, buffer, radix, size);
}

char* int64ToText(int64_t value, char* buffer)
{
    // 21 bytes hold a sign, 19 digits and the terminator, or the 20 digits of the largest unsigned
    // value; the caller's buffer must be that large.
    return int64ToRadixText(value, buffer, 10, 21);
}

char* uint64ToText(uint64_t value, char* buffer)
{
    return uint64ToRadixText(value, buffer, 10, 21);
}

// A comma goes in wherever the digits left are a multiple of three: 1234567 becomes "1,234,567".
// The buffer needs up to 27 bytes: sign, 19 digits, 6 commas and terminator.
char* int64ToGroupedText(int64_t value, char* buffer)
{
    char digits[21];
    uint64ToRadixText(magnitudeOf(value), digits, 10, sizeof digits);
    const int count = static_cast<int>(std::strlen(digits));
    int pos = 0;
    if (value < 0)
        buffer[pos++] = '-';
    for (int i = 0; i < count; ++i) {
        if (i > 0 && (count - i) % 3 == 0)
            buffer[pos++] = ',';
        buffer[pos++] = digits[i];
    }
    buffer[pos] = 0;
    return buffer;
}

// Only the first point or comma is replaced. The locale's point may be longer than one byte and no
// size is checked, so the destination needs room for that growth. The result excludes the
// terminator.
int localizeDecimalPoint(const char* text, char* destination)
{
    if (!destination)
        return 0;
    if (!text) {
        destination[0] = 0;
        return 0;
    }
    const char* point = platform::threadDecimalPoint();
    int out = 0;
    bool replaced = false;
    for (; *text; ++text) {
        if (!replaced && (*text == '.' || *text == ',')) {
            replaced = true;
            for (const char* p = point; *p; ++p)
                destination[out++] = *p;
        } else {
            destination[out++] = *text;
        }
    }
    destination[out] = 0;
    return out;
}

int32_t textToInt(const char* text)
{
    // Keeps the low 32 bits: "4294967297" gives 1.
    return static_cast<int32_t>(static_cast<uint32_t>(lenientValue(text)));
}

int64_t textToInt64(const char* text)
{
    return static_cast<int64_t>(lenientValue(text));
}

// The first-character test refuses leading blanks, which strtol would skip. On failure out is left
// unchanged.
bool parseInt(int& out, const char* text)
{
    if (!text || !isSignOrDigit(text[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // The limits matter where long has 64 bits and strtol itself reports no overflow.
    if (errno != 0 || end == text || *end != 0 || value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

// Radix 0 lets strtoul choose by prefix, so "0x1F" gives 31.
bool parseUnsigned(uint32_t& out, const char* text, int radix)
{
    if (!text || !text[0] || radix < 0 || radix >= 37)
        return false;
    const unsigned char first = static_cast<unsigned char>(text[0]);
    if (radix <= 10 && !(first >= '0' && first <= '9'))
        return false;
    // strtoul would accept blanks and a sign (and negate the value) in any radix.
    if (std::isspace(first) || first == '+' || first == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, radix);
    if (errno != 0 || end == text || *end != 0 || value > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

namespace {

// Converting a double beyond float's range is undefined, so such values become infinity first.
float toFloat(double value)
{
    if (value > FLT_MAX)
        return HUGE_VALF;
    if (value < -FLT_MAX)
        return -HUGE_VALF;
    return static_cast<float>(value);
}

}  // namespace

// Once the first character is accepted, out is written even if the result is false: "1.5x" stores
// 1.5. A text starting with the point, such as ".5", is refused.
bool parseFloat(float& out, const char* text)
{
    if (!text || !isSignOrDigit(text[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    out = toFloat(value);
    return errno == 0 && end != text && *end == 0;
}

// The number must end exactly at length or at the terminator. With length 4, "12.5,7" is accepted,
// while "12.57" is refused because strtod used 5 characters.
bool parseFloatPrefix(float& out, const char* text, int length)
{
    if (!text || !isSignOrDigit(text[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    out = toFloat(value);
    const long used = end - text;
    if (errno != 0 || used == 0 || used > length)
        return false;
    return used == length || *end == 0;
}

}  // namespace QUtils
