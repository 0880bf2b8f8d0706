// Splitting texts into tables of strings at a delimiter character or set, key=value lists,
// named flag sets as bit masks, and the text between two markers.
#pragma once

#include <cstdint>

#include "qutils/charstring.h"
#include "qutils/table.h"
#include "qutils/textpairs.h"
#include "qutils/tokenizer.h"

namespace QUtils {

// Split flags.
enum : int {
    kSplitAppend = 0x1,      // append to the table; without it the table is emptied first
    kSplitKeepEmpty = 0x2,   // keep empty tokens
    kSplitAllocEmpty = 0x4,  // with kSplitKeepEmpty: empty tokens are allocated "" texts, not null strings
};

// Each returns the number of tokens added. A null or empty text (or delimiter set) adds nothing
// and leaves the table as it was.
int splitBySet(const char* text, const char* delimiters, Table<CharString>& out, int flags);
int splitByChar(const char* text, char delimiter, Table<CharString>& out, int flags);
int splitBySetWithLengths(const char* text, const char* delimiters, Table<TextNumberPair>& out, int flags);
int splitByCharWithLengths(const char* text, char delimiter, Table<TextNumberPair>& out, int flags);

inline int splitString(const char* text, const char* delimiters, Table<CharString>& out, int flags)
{
    return splitBySet(text, delimiters, out, flags);
}

// Key before the first separator, value after it ("" when nothing follows; null without separator).
void splitKeyValue(LibraryVersion& out, const char* text, char separator);
// One key/value record per token of text; only kSplitAppend of flags is used.
void parseKeyValueList(const char* text, Table<LibraryVersion>& out, const char* delimiters, char separator,
                       int flags);

// Bit i is set when the i-th of the separated names occurs among the tokens of text (ASCII case ignored).
uint64_t parseFlagNames(const char* text, const char* names, char separator);
// The names of the set bits, in ascending order, joined with separator.
CharString joinFlagNames(uint64_t mask, const char* const* names, int count, const char* separator);

// The text after the first start marker up to the first end marker after it; a null marker means
// the beginning / the end. A null string when text is null or a marker is missing.
CharString textBetween(const char* text, const char* startMarker, const char* endMarker);
// The text after the first opening character up to the last closing character, cut to size - 1.
bool copyBetweenChars(const char* text, char opening, char closing, char* destination, int size);
CharString textBetweenChars(const char* text, char opening, char closing);

}  // namespace QUtils
