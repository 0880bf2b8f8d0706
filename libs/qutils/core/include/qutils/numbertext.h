// Integer texts in radix 2 to 16, decimal texts with thousands separators, the locale's decimal
// point, lenient decimal readers and strict readers that accept a text only when all of it is a number.
#pragma once

#include <cstdint>

namespace QUtils {

// Value to text in a radix (2 to 16, digits "0123456789ABCDEF") into buffer of size bytes.
// A longer number keeps its lowest digits; "-" only in radix 10 and only when room is left.
// A radix outside 2..16 gives ""; a size of 0 or less writes nothing. Each returns buffer.
char* intToText(int32_t value, char* buffer, int radix, int size);
char* uintToText(uint32_t value, char* buffer, int radix, int size);
char* int64ToRadixText(int64_t value, char* buffer, int radix, int size);
char* uint64ToRadixText(uint64_t value, char* buffer, int radix, int size);

// Decimal texts; the caller gives 21 bytes (27 for the grouped form, "," every three digits).
char* int64ToText(int64_t value, char* buffer);
char* uint64ToText(uint64_t value, char* buffer);
char* int64ToGroupedText(int64_t value, char* buffer);

// Copies text with its first "." or "," replaced by the calling thread's decimal-point text;
// returns the length of the result.
int localizeDecimalPoint(const char* text, char* destination);

// Lenient readers: blanks, an optional "-" then an optional "+", then only digits; anything else
// (trailing blanks too) or a null text gives 0. The value wraps around silently.
int32_t textToInt(const char* text);
int64_t textToInt64(const char* text);

// Strict readers: true and the value when the whole text is one number in range; out is left as
// it was on false.
bool parseInt(int& out, const char* text);
bool parseUnsigned(uint32_t& out, const char* text, int radix);
// parseFloat writes out whenever it converted, also when it answers false.
bool parseFloat(float& out, const char* text);
// True when the number takes exactly length characters, or the whole text within length.
bool parseFloatPrefix(float& out, const char* text, int length);

}  // namespace QUtils
