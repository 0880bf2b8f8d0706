/*
 * Orders the records of where search keys occur in a text, so that a replacement can walk the text
 * from front to back. Two small helpers build a run of spaces and fill memory. The sort works in
 * place on inclusive bounds and needs no extra array.
 */
#include "qutils/textpairs.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace QUtils {

namespace {

// Orders by address, then by key index. The integers give a defined order, and the second
// criterion puts two keys found at the same place in a fixed order although the sort is not
// stable.
bool before(const KeyOccurrence& a, const KeyOccurrence& b)
{
    const uintptr_t pa = reinterpret_cast<uintptr_t>(a.position);
    const uintptr_t pb = reinterpret_cast<uintptr_t>(b.position);
    return pa < pb || (pa == pb && a.keyIndex < b.keyIndex);
}

// Quicksort on the middle element, selection sort for ranges of at most 10 records.
void sortRange(KeyOccurrence* v, int first, int last)
{
    while (first < last) {
        if (last - first < 10) {
            for (int i = first; i < last; ++i) {
                int smallest = i;
                for (int j = i + 1; j <= last; ++j)
                    if (before(v[j], v[smallest]))
                        smallest = j;
                std::swap(v[i], v[smallest]);
            }
            return;
        }
        std::swap(v[(first + last) / 2], v[last]);
        const KeyOccurrence pivot = v[last];
        int up = first;
        int down = last - 1;
        for (;;) {
            while (up < last && before(v[up], pivot))
                ++up;
            while (down > first && before(pivot, v[down]))
                --down;
            if (up >= down)
                break;
            std::swap(v[up], v[down]);
            ++up;
            --down;
        }
        std::swap(v[up], v[last]);
        const int p = up;
        // The smaller part is sorted by recursion and the larger by the loop, which limits the
        // stack depth.
        if (p - first < last - p) {
            sortRange(v, first, p - 1);
            first = p + 1;
        } else {
            sortRange(v, p + 1, last);
            last = p - 1;
        }
    }
}

}  // namespace

void sortKeyOccurrences(KeyOccurrence* occurrences, int n)
{
    if (occurrences && n > 1)
        sortRange(occurrences, 0, n - 1);
}

CharString makeSpaces(unsigned n)
{
    if (n == 0)
        return CharString();
    return CharString(static_cast<int>(n), ' ');
}

void fillMemory(void* destination, int value, size_t count)
{
    std::memset(destination, value, count);
}

}  // namespace QUtils
