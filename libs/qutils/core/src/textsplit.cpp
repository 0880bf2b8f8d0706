/*
 * Cuts C strings into pieces and puts some of them back together: tokens, key/value records, bit
 * masks from lists of names, and the text between two markers. The four splitBy functions only
 * check their arguments and choose a delimiter test; forEachPiece does the scanning and splitInto
 * turns each piece into a table entry. parseKeyValueList and parseFlagNames are built on those
 * splitters. No state is kept between calls, and the splitters return the number of pieces added,
 * not the size of the table.
 */
#include "qutils/textsplit.h"

#include <cstring>

#include "core/src/charset.h"
#include "qutils/stringbuffer.h"

namespace QUtils {

namespace {

template <class T>
void appendTo(Table<T>& table, const T& value)
{
    // The code relies on reserve to raise count by one, so that count - 1 is the new slot; a
    // reserve to 0 is how the splitters empty a table.
    table.reserve(table.count + 1, false);
    table.data[table.count - 1] = value;
}

CharString tokenText(const char* from, int length, int flags)
{
    if (length > 0)
        return CharString(from, length);
    // A piece of length 0 gets one of two empty forms, chosen by the flag.
    return (flags & kSplitAllocEmpty) ? CharString("") : CharString();
}

bool keepsAllocatedEmpty(int flags)
{
    return (flags & kSplitKeepEmpty) && (flags & kSplitAllocEmpty);
}

// Calls emit(start, length) for each piece of text between delimiters.
template <class IsDelimiter, class Emit>
int forEachPiece(const char* text, IsDelimiter isDelimiter, int flags, Emit emit)
{
    int added = 0;
    const char* start = text;
    for (const char* p = text;; ++p) {
        // The end of the text closes a piece just as a delimiter does, and it is tested first, so
        // isDelimiter never sees 0. With kSplitKeepEmpty and ',' as delimiter, "a,,b" gives
        // lengths 1, 0, 1 and a result of 3; without the flag the middle piece is skipped and the
        // result is 2.
        if (*p == 0 || isDelimiter(*p)) {
            const int length = static_cast<int>(p - start);
            if (length > 0 || (flags & kSplitKeepEmpty)) {
                emit(start, length);
                ++added;
            }
            if (*p == 0)
                break;
            start = p + 1;
        }
    }
    return added;
}

// Walks the whole table, so with kSplitAppend empty entries from earlier calls are rewritten too.
void fillEmpty(Table<CharString>& out)
{
    for (int i = 0; i < out.count; ++i)
        if (out.data[i].empty())
            out.data[i] = CharString("");
}

void fillEmpty(Table<TextNumberPair>& out)
{
    for (int i = 0; i < out.count; ++i)
        if (out.data[i].text.empty())
            out.data[i].text = CharString("");
}

template <class IsDelimiter>
int splitInto(const char* text, IsDelimiter isDelimiter, Table<CharString>& out, int flags)
{
    if (!(flags & kSplitAppend))
        out.reserve(0, false);
    int added = forEachPiece(text, isDelimiter, flags, [&](const char* from, int length) {
        appendTo(out, tokenText(from, length, flags));
    });
    if (keepsAllocatedEmpty(flags))
        fillEmpty(out);
    return added;
}

template <class IsDelimiter>
int splitInto(const char* text, IsDelimiter isDelimiter, Table<TextNumberPair>& out, int flags)
{
    if (!(flags & kSplitAppend))
        out.reserve(0, false);
    int added = forEachPiece(text, isDelimiter, flags, [&](const char* from, int length) {
        TextNumberPair pair;
        pair.text = tokenText(from, length, flags);
        pair.number = length;
        appendTo(out, pair);
    });
    if (keepsAllocatedEmpty(flags))
        fillEmpty(out);
    return added;
}

// A delimiter character 0 finds no delimiter and gives no token (one empty token with kSplitKeepEmpty).
template <class Out>
int splitAtNoCharacter(Out& out, int flags)
{
    return splitInto("", [](char) { return false; }, out, flags);
}

// Folds only A to Z, whatever the locale; other bytes must match exactly. A shorter string differs
// at its terminator, so neither one is read past its end.
bool equalsIgnoringAsciiCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (!ca)
            return true;
    }
}

}  // namespace

int splitBySet(const char* text, const char* delimiters, Table<CharString>& out, int flags)
{
    // This early return leaves out as it was, even without kSplitAppend, so a caller that reuses a
    // table must go by the result and not by count.
    if (!text || !*text || !delimiters || !*delimiters)
        return 0;
    CharSet set(delimiters);
    return splitInto(text, [&](char c) { return set.has(c); }, out, flags);
}

int splitByChar(const char* text, char delimiter, Table<CharString>& out, int flags)
{
    if (!text || !*text)
        return 0;
    if (!delimiter)
        return splitAtNoCharacter(out, flags);
    return splitInto(text, [delimiter](char c) { return c == delimiter; }, out, flags);
}

int splitBySetWithLengths(const char* text, const char* delimiters, Table<TextNumberPair>& out, int flags)
{
    if (!text || !*text || !delimiters || !*delimiters)
        return 0;
    CharSet set(delimiters);
    return splitInto(text, [&](char c) { return set.has(c); }, out, flags);
}

int splitByCharWithLengths(const char* text, char delimiter, Table<TextNumberPair>& out, int flags)
{
    if (!text || !*text)
        return 0;
    if (!delimiter)
        return splitAtNoCharacter(out, flags);
    return splitInto(text, [delimiter](char c) { return c == delimiter; }, out, flags);
}

// Splits at the first separator only: with '=', "k=a=b" gives "k" and "a=b", and "=x" leaves first
// empty. Text without a separator goes whole into first.
void splitKeyValue(LibraryVersion& out, const char* text, char separator)
{
    out.first = CharString();
    out.second = CharString();
    // A separator of 0 has to stop here: strchr would find the terminator, and at + 1 would point
    // past the text.
    if (!text || !*text || !separator)
        return;
    const char* at = std::strchr(text, separator);
    if (!at) {
        out.first = CharString(text);
        return;
    }
    if (at > text)
        out.first = CharString(text, static_cast<int>(at - text));
    out.second = CharString(at + 1);
}

void parseKeyValueList(const char* text, Table<LibraryVersion>& out, const char* delimiters, char separator,
                       int flags)
{
    if (!text || !*text)
        return;
    if (!(flags & kSplitAppend))
        out.reserve(0, false);
    const bool hasDelimiter = delimiters && *delimiters && std::strpbrk(text, delimiters);
    if (!hasDelimiter) {
        LibraryVersion record;
        splitKeyValue(record, text, separator);
        appendTo(out, record);
        return;
    }
    Table<CharString> tokens(32);
    // Flags of 0 drop empty pieces, so with ';' and '=' the text "a=1;;b=2" gives two records, and
    // text made of delimiters alone gives none.
    splitBySet(text, delimiters, tokens, 0);
    for (int i = 0; i < tokens.count; ++i) {
        LibraryVersion record;
        splitKeyValue(record, tokens.data[i].ptr(), separator);
        appendTo(out, record);
    }
}

// Bit i stands for the i-th name in names, and unknown words in text are ignored. With '|', names
// "read|write|exec" and text "EXEC|read" set bits 2 and 0, giving 5. Empty names are dropped by
// the split and take no bit, so they cannot hold a place for an unused one.
uint64_t parseFlagNames(const char* text, const char* names, char separator)
{
    if (!text || !*text || !names || !*names || !separator)
        return 0;
    Table<CharString> tokens(32);
    Table<CharString> nameTokens(32);
    splitByChar(text, separator, tokens, 0);
    splitByChar(names, separator, nameTokens, 0);
    uint64_t mask = 0;
    for (int i = 0; i < nameTokens.count; ++i) {
        for (int j = 0; j < tokens.count; ++j) {
            if (equalsIgnoringAsciiCase(tokens.data[j].ptr(), nameTokens.data[i].ptr())) {
                // The remainder keeps the shift below 64, since a larger one would be undefined.
                mask |= uint64_t(1) << (i % 64);
                break;
            }
        }
    }
    return mask;
}

// Goes the other way from parseFlagNames, with the names as an array: mask 5 over read, write,
// exec with "|" gives "read|exec". Set bits at or above count are ignored.
CharString joinFlagNames(uint64_t mask, const char* const* names, int count, const char* separator)
{
    if (!mask || !names || !separator || count < 1 || count > 64)
        return CharString();
    StringBuffer buffer(static_cast<int64_t>(count) * 64, 1.618f);
    bool first = true;
    for (int i = 0; i < count; ++i) {
        if (!((mask >> i) & 1))
            continue;
        if (!first)
            buffer.append(separator);
        buffer.append(names[i]);
        first = false;
    }
    return buffer.toCharString();
}

// A null marker stands for the start or the end of the text, while a marker that is given but not
// found makes the result empty.
CharString textBetween(const char* text, const char* startMarker, const char* endMarker)
{
    if (!text)
        return CharString();
    const char* from = text;
    if (startMarker) {
        from = std::strstr(text, startMarker);
        if (!from)
            return CharString();
        from += std::strlen(startMarker);
    }
    const char* to = nullptr;
    if (endMarker) {
        // The search begins behind the start marker, so an earlier end marker does not count and
        // both markers may be the same string.
        to = std::strstr(from, endMarker);
        if (!to)
            return CharString();
    } else {
        to = from + std::strlen(from);
    }
    return CharString(from, static_cast<int>(to - from));
}

namespace {

// The range between the first opening and the last closing character; false when closing is
// not after opening.
bool rangeBetweenChars(const char* text, char opening, char closing, const char*& from, const char*& to)
{
    // Pairing the first opening with the last closing keeps nested pairs whole: "f(a(b)c)" gives
    // "a(b)c". A character that is 0 or not found leaves that side at the edge of the text.
    const char* open = opening ? std::strchr(text, opening) : nullptr;
    const char* close = closing ? std::strrchr(text, closing) : nullptr;
    from = open ? open + 1 : text;
    to = close ? close : text + std::strlen(text);
    // Equality matters when both characters are the same and occur once, as with a single quote
    // mark: both searches then find the same place.
    if (open && close && close <= open)
        return false;
    return true;
}

}  // namespace

// Text too long for the destination is cut to size - 1 characters and still reported as true; on
// false the destination is not written.
bool copyBetweenChars(const char* text, char opening, char closing, char* destination, int size)
{
    if (!text || !destination || size <= 0)
        return false;
    const char* from = nullptr;
    const char* to = nullptr;
    if (!rangeBetweenChars(text, opening, closing, from, to))
        return false;
    int n = static_cast<int>(to - from);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(destination, from, static_cast<size_t>(n));
    destination[n] = 0;
    return true;
}

CharString textBetweenChars(const char* text, char opening, char closing)
{
    if (!text)
        return CharString();
    const char* from = nullptr;
    const char* to = nullptr;
    if (!rangeBetweenChars(text, opening, closing, from, to))
        return CharString();
    return CharString(from, static_cast<int>(to - from));
}

}  // namespace QUtils
