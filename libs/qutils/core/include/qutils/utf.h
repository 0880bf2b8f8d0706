// UTF-8 <-> UTF-16 (char16_t) converters used at every wide-character boundary.
// The pair is lossless for any byte string: a byte that is not part of a valid
// UTF-8 sequence travels through UTF-16 as the code point U+100000 + byte.
#pragma once

namespace QUtils {

// Converts zero-terminated UTF-8 text to UTF-16. With a null destination returns
// the number of units the text needs (terminator not counted; size ignored).
// Otherwise writes whole characters that fit in size - 1 units, terminates, and
// returns the number of units written; a size of 0 or less writes nothing.
int utf8ToUtf16(const char *text, char16_t *dest, int size);

// Converts zero-terminated UTF-16 text to UTF-8; results as for utf8ToUtf16, in bytes.
int utf16ToUtf8(const char16_t *text, char *dest, int size);

// Length in bytes of the first character of a UTF-8 text: 0 for null, empty or an
// invalid start, 1 for ASCII, 2..4 for a lead byte followed by its continuation bytes.
int utf8CharLength(const char *text);

} // namespace QUtils
