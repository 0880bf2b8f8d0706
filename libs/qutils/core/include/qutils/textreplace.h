// Rewriting texts: replacing search texts (into a buffer, in place, or many at once), escaping,
// removing and replacing characters, relations between character sets, and wildcard tests.
#pragma once

#include "qutils/charstring.h"
#include "qutils/table.h"
#include "qutils/textpairs.h"

namespace QUtils {

// destination = source with every search replaced (a "." put before each replacement with addDot
// unless one is there). True when something was replaced or the result was cut.
bool replaceAllInto(char* destination, int size, const char* source, const char* search, const char* replacement,
                    bool addDot);
// Replaces every occurrence inside buffer (size bytes), keeping the text within size - 1 characters.
void replaceInPlace(char* buffer, int size, const char* search, const char* replacement);
// All search texts (first) replaced by their replacements (second) in one pass.
CharString replaceMany(const char* text, const Table<LibraryVersion>& pairs);

// text with escape put before every c.
CharString escapeChar(const char* text, char c, char escape);
// Removes escape where it precedes a character of set; returns the count removed, -1 for null input.
int unescapeChars(char* buffer, char escape, const char* set);
// Removes the first occurrences of c, at most maximum (negative: all); -1 for a null buffer.
int removeChar(char* buffer, char c, int maximum);
// Every character of buffer in set becomes replacement; the count, or -1 for an empty set or replacement 0.
int replaceCharsInSet(char* buffer, const char* set, char replacement);

// Mode 0: a and b share a character; 1: every character of b is in a; 2: no character of b is in a.
bool charSetRelation(const char* a, const char* b, int mode);

bool matchWildcard(const char* pattern, const char* text, bool caseSensitive);

}  // namespace QUtils
