// Small records that the text tools keep in tables: tokens with their lengths, text pairs
// (library name and version, key and value, search text and replacement), length pairs and
// occurrence positions; plus the helpers that go with them.
#pragma once

#include <cstddef>

#include "qutils/charstring.h"

namespace QUtils {

struct TextNumberPair {
    CharString text;
    int number = 0;
};

struct IntPair {
    int first = 0;
    int second = 0;
};

// Where a search text occurs in a text being rewritten, and which search text it is.
struct KeyOccurrence {
    const char* position = nullptr;
    int keyIndex = 0;
};

// Sorts the first n records by position (as unsigned addresses), ascending; records at the same
// position keep the order of their key index.
void sortKeyOccurrences(KeyOccurrence* occurrences, int n);

// n spaces; 0 gives a null string.
CharString makeSpaces(unsigned n);

void fillMemory(void* destination, int value, size_t count);

}  // namespace QUtils

// Two texts: a library name and its version, a key and its value, or a search text and its replacement.
struct LibraryVersion {
    QUtils::CharString first;
    QUtils::CharString second;
};
