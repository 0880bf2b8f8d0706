/*
 * Replaces, escapes, removes and tests characters in zero-terminated text. Functions that write
 * replacements into a fixed buffer take its size and cut what does not fit. The in-place filters
 * need no size because their result is never longer than the input. replaceMany and escapeChar
 * build their result in a StringBuffer and return a new string; replaceMany first collects the
 * matches of all keys, then sorts them by position, then copies the text out around them.
 */
#include "qutils/textreplace.h"

#include <cstdint>
#include <cstring>

#include "core/src/charset.h"
#include "qutils/stringbuffer.h"
#include "qutils/wildcard.h"

namespace QUtils {

// Returns true when something was replaced or the result was cut. With no search text it only
// copies, and returns false even if the copy is cut.
bool replaceAllInto(char* destination, int size, const char* source, const char* search, const char* replacement,
                    bool addDot)
{
    if (!destination || size < 1)
        return false;
    if (!source)
        source = "";
    if (!replacement)
        replacement = "";
    const int limit = size - 1;
    int out = 0;
    bool cut = false;
    // Keeps the last byte for the terminator. The first character that does not fit sets cut,
    // which also ends the main loop.
    auto put = [&](char c) {
        if (out >= limit) {
            cut = true;
            return false;
        }
        destination[out++] = c;
        return true;
    };

    if (!search || !*search) {
        for (const char* p = source; *p && put(*p); ++p) {
        }
        destination[out] = 0;
        return false;
    }

    const size_t searchLength = std::strlen(search);
    bool replaced = false;
    const char* p = source;
    while (*p && !cut) {
        if (std::strncmp(p, search, searchLength) == 0) {
            replaced = true;
            // The dot is left out at the start of the text and after an existing dot: replacing
            // "b" by "x" in "ab" gives "a.x", in "a.b" also "a.x".
            if (addDot && p > source && p[-1] != '.')
                put('.');
            for (const char* r = replacement; *r && put(*r); ++r) {
            }
            p += searchLength;
        } else {
            put(*p++);
        }
    }
    destination[out] = 0;
    return replaced || cut;
}

void replaceInPlace(char* buffer, int size, const char* search, const char* replacement)
{
    if (!buffer || size < 1 || !search || !*search)
        return;
    if (!replacement)
        replacement = "";
    int64_t length = static_cast<int64_t>(strnlen(buffer, static_cast<size_t>(size)));
    // An empty text, or one without a terminator inside size bytes, is left alone.
    if (length == 0 || length >= size)
        return;
    const int64_t limit = size - 1;
    const int64_t searchLength = static_cast<int64_t>(std::strlen(search));
    const int64_t replacementLength = static_cast<int64_t>(std::strlen(replacement));
    int64_t position = 0;
    while (position < length) {
        const char* found = std::strstr(buffer + position, search);
        if (!found)
            return;
        const int64_t at = found - buffer;
        if (searchLength == replacementLength) {
            std::memcpy(buffer + at, replacement, static_cast<size_t>(replacementLength));
            // Searching goes on behind the inserted text, so replacing "a" by "aa" comes to an
            // end.
            position = at + replacementLength;
            continue;
        }
        const int64_t restStart = at + searchLength;
        const int64_t restLength = length - restStart;
        // With size 8, replacing "X" in "abcXdef" by "123456" would reach 3 + 6 = 9, past the
        // limit of 7, so four characters are copied and "abc1234" remains.
        if (at + replacementLength >= limit) {
            // No room left for the rest: the replacement (cut at the end of the buffer) ends the text.
            const int64_t n = limit - at;
            std::memcpy(buffer + at, replacement, static_cast<size_t>(n));
            buffer[limit] = 0;
            return;
        }
        // The tail is cut to what fits: with size 8, "abXcdef" and "123" for "X" keep 7 - 2 - 3 =
        // 2 of its 4 characters, giving "ab123cd".
        int64_t keep = limit - at - replacementLength;
        if (keep > restLength)
            keep = restLength;
        // The tail moves first, because a longer replacement would overwrite its beginning.
        std::memmove(buffer + at + replacementLength, buffer + restStart, static_cast<size_t>(keep));
        std::memcpy(buffer + at, replacement, static_cast<size_t>(replacementLength));
        length = at + replacementLength + keep;
        buffer[length] = 0;
        position = at + replacementLength;
    }
}

// In each pair, first is the search text and second its replacement. Matches are looked up in the
// original text only, so inserted text is never replaced again. Pairs with an empty search text
// are skipped.
CharString replaceMany(const char* text, const Table<LibraryVersion>& pairs)
{
    if (!text)
        return CharString();
    Table<KeyOccurrence> occurrences(100);
    Table<IntPair> lengths(32);
    lengths.reserve(pairs.count, true);
    int64_t total = static_cast<int64_t>(std::strlen(text)) + 1;
    for (int i = 0; i < pairs.count; ++i) {
        const char* search = pairs.data[i].first.ptr();
        lengths.data[i].first = search ? static_cast<int>(std::strlen(search)) : 0;
        lengths.data[i].second = pairs.data[i].second.length();
        if (lengths.data[i].first == 0)
            continue;
        // Continues behind each match, so one key never overlaps itself: "aa" is found once in
        // "aaa". Matches of different keys may overlap.
        for (const char* p = std::strstr(text, search); p; p = std::strstr(p + lengths.data[i].first, search)) {
            occurrences.reserve(occurrences.count + 1, false);
            occurrences.data[occurrences.count - 1] = KeyOccurrence{p, i};
            total += lengths.data[i].second - lengths.data[i].first;
        }
    }
    if (occurrences.count == 0)
        return CharString(text);
    sortKeyOccurrences(occurrences.data, occurrences.count);

    StringBuffer buffer;
    // setLength only reserves room here; total starts with the text and its terminator and is
    // adjusted for each match.
    buffer.setLength(total > 16 ? total : 16);
    buffer.clear();
    const KeyOccurrence* occ = occurrences.data;
    buffer.append(text, occ[0].position - text);
    for (int k = 0; k < occurrences.count; ++k) {
        const int key = occ[k].keyIndex;
        buffer.append(pairs.data[key].second);
        const char* end = occ[k].position + lengths.data[key].first;
        if (k + 1 < occurrences.count) {
            // Text between two matches is copied only if there is a gap. With "ab" to "1" and "bc"
            // to "2", the text "abc" has overlapping matches and gives "12".
            if (occ[k + 1].position > end)
                buffer.append(end, occ[k + 1].position - end);
        } else {
            buffer.append(end);
        }
    }
    return buffer.toCharString();
}

// Puts escape before each c. Existing escape characters are not doubled unless escape and c are
// the same.
CharString escapeChar(const char* text, char c, char escape)
{
    if (!text)
        return CharString("");
    if (!c)
        return CharString(text);
    StringBuffer buffer;
    // Allocates the array up front, so an empty text also ends up as a real empty string in the
    // buffer.
    buffer.clear();
    for (const char* p = text; *p; ++p) {
        if (*p == c)
            buffer.appendChar(escape);
        buffer.appendChar(*p);
    }
    return buffer.toCharString();
}

// Drops an escape character only when a member of set follows, and returns how many were dropped,
// or -1 for null arguments. The buffer can be rewritten in place because out never passes p.
int unescapeChars(char* buffer, char escape, const char* set)
{
    if (!buffer || !set)
        return -1;
    if (!escape)
        return 0;
    CharSet members(set);
    int removed = 0;
    char* out = buffer;
    for (const char* p = buffer; *p;) {
        // An escaped character is copied without being looked at again, so with escape "^" and set
        // "^x" the text "^^x" becomes "^x". An escape at the very end stays.
        if (*p == escape && p[1] && members.has(p[1])) {
            *out++ = p[1];
            p += 2;
            ++removed;
        } else {
            *out++ = *p++;
        }
    }
    *out = 0;
    return removed;
}

// A negative maximum means no limit. Otherwise the first matches go: "a-b-c" without "-" and
// maximum 1 gives "ab-c" and returns 1.
int removeChar(char* buffer, char c, int maximum)
{
    if (!buffer)
        return -1;
    if (!c)
        return 0;
    int removed = 0;
    char* out = buffer;
    for (const char* p = buffer; *p; ++p) {
        if (*p == c && (maximum < 0 || removed < maximum)) {
            ++removed;
            continue;
        }
        *out++ = *p;
    }
    *out = 0;
    return removed;
}

int replaceCharsInSet(char* buffer, const char* set, char replacement)
{
    if (!buffer || !*buffer)
        return 0;
    // A zero replacement is refused, as it would end the text at the first hit. An empty buffer
    // has already returned 0, whatever the other arguments are.
    if (!set || !*set || !replacement)
        return -1;
    CharSet members(set);
    int replaced = 0;
    for (char* p = buffer; *p; ++p) {
        if (members.has(*p)) {
            *p = replacement;
            ++replaced;
        }
    }
    return replaced;
}

// Mode 0 asks whether any character of b is in a, mode 1 whether all are, mode 2 whether none is.
// If either text is null or empty, only mode 2 holds.
bool charSetRelation(const char* a, const char* b, int mode)
{
    if (!a || !*a || !b || !*b)
        return mode == 2;
    CharSet inA(a);
    switch (mode) {
    case 0:
        for (const char* p = b; *p; ++p)
            if (inA.has(*p))
                return true;
        return false;
    case 1:
        for (const char* p = b; *p; ++p)
            if (!inA.has(*p))
                return false;
        return true;
    case 2:
        for (const char* p = b; *p; ++p)
            if (inA.has(*p))
                return false;
        return true;
    default:
        return false;
    }
}

bool matchWildcard(const char* pattern, const char* text, bool caseSensitive)
{
    if (!pattern || !text)
        return false;
    // matchPattern reports a match as 0, hence the comparison.
    return matchPattern(pattern, text, caseSensitive ? 0u : static_cast<unsigned>(MatchCaseFold)) == 0;
}

}  // namespace QUtils
