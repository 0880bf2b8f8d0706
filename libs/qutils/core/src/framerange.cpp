/*
 * Turns range texts such as "1-10,3;15" into a list of distinct frames kept in the order they were
 * added. The range parser cuts the text at semicolons, reads each item's numbers in 64 bits and
 * feeds the frames one at a time to the list. The list pairs its ordered array with a hash table
 * of 32-frame bitmaps that answers duplicate checks, so both have to change together. A range that
 * fails halfway is rolled back by cutting the array and rebuilding the table from what is left.
 */
#include "qutils/framerange.h"

#include <cstring>

namespace QUtils {

namespace {

ErrorChain rangeError()
{
    return makeError(nullptr, -1, "Error in frame range");
}

// An optional sign and decimal digits; the value is kept in 64 bits and marked out of range
// once it leaves 32 bits.
struct Number {
    int64_t value = 0;
    bool hasDigits = false;
    bool outOfRange = false;
};

const char* readDigits(const char* p, bool negative, Number& n)
{
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        n.hasDigits = true;
        // Growth stops once the magnitude passes 2147483648, so it peaks at 21474836489 and cannot
        // overflow 64 bits, while further digits are still consumed.
        if (magnitude <= INT32_MAX + 1LL)
            magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
    // The sign goes on before the range check, so -2147483648 is accepted and 2147483648 is not.
    n.value = negative ? -magnitude : magnitude;
    n.outOfRange = n.value < INT32_MIN || n.value > INT32_MAX;
    return p;
}

const char* readSigned(const char* p, Number& n)
{
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    return readDigits(p, negative, n);
}

}  // namespace

FrameList::FrameList(int maxFrames)
    : frames(0), maxFrames_(maxFrames < 0 ? 0 : (maxFrames > kMaxFrames ? kMaxFrames : maxFrames))
{
}

FrameList::~FrameList()
{
    freeTable();
}

void FrameList::freeTable()
{
    delete[] pageKeys;
    delete[] pageBits;
    pageKeys = nullptr;
    pageBits = nullptr;
    slotMask = 0;
    slotBits = 0;
    pageCount = 0;
}

// Multiplicative hashing takes the top slotBits bits, then probes linearly. It needs an existing
// table with at least one empty slot, or the loop would not end; entryFor guarantees both by
// keeping half the slots free.
uint32_t FrameList::probe(int32_t key) const
{
    for (uint32_t i = (static_cast<uint32_t>(key) * 2654435769u) >> (32 - slotBits);; i = (i + 1) & slotMask)
        if (pageKeys[i] == key || pageKeys[i] == kEmpty)
            return i;
}

// Both arrays are allocated before any member changes, so a throw leaves the old table intact. The
// bitmaps start uninitialised: whoever claims an empty slot must write its bits.
void FrameList::resize(int bits)
{
    const uint32_t slotCount = uint32_t(1) << bits;
    int32_t* keys = new int32_t[slotCount];
    uint32_t* frameBits = nullptr;
    try {
        frameBits = new uint32_t[slotCount];
    } catch (...) {
        delete[] keys;
        throw;
    }
    for (uint32_t i = 0; i < slotCount; ++i)
        keys[i] = kEmpty;
    int32_t* oldKeys = pageKeys;
    uint32_t* oldBits = pageBits;
    const uint32_t oldCount = pageKeys ? slotMask + 1 : 0;
    pageKeys = keys;
    pageBits = frameBits;
    slotMask = slotCount - 1;
    slotBits = bits;
    for (uint32_t j = 0; j < oldCount; ++j) {
        if (oldKeys[j] == kEmpty)
            continue;
        // A slot index depends on slotBits, so each key has to be probed again in the new table.
        const uint32_t i = probe(oldKeys[j]);
        pageKeys[i] = oldKeys[j];
        pageBits[i] = oldBits[j];
    }
    delete[] oldKeys;
    delete[] oldBits;
}

// Frame 70 lives in page 2 (70 >> 5) at bit 6 (70 & 31); frame -1 lives in page -1 at bit 31.
bool FrameList::contains(int f) const
{
    if (!pageKeys)
        return false;
    const uint32_t i = probe(f >> 5);
    return pageKeys[i] == (f >> 5) && ((pageBits[i] >> (f & 31)) & 1);
}

// Returns the key's slot, or the empty slot where the caller may claim it and raise pageCount. The
// index holds only until the next call, which may resize. A table starts with 64 slots; with 32
// pages in use, needed is 66 and it grows to 128.
uint32_t FrameList::entryFor(int32_t key)
{
    // Keep the table at most half full.
    const uint64_t needed = 2 * (static_cast<uint64_t>(pageCount) + 1);
    if (!pageKeys || needed > static_cast<uint64_t>(slotMask) + 1) {
        int bits = pageKeys ? slotBits + 1 : 6;
        while ((uint64_t(1) << bits) < needed)
            ++bits;
        resize(bits);
    }
    return probe(key);
}

// A frame already present counts as success even when the list is full; false means a new frame
// found no room.
bool FrameList::add(int f)
{
    // The count test matters: largest is 0 in a cleared list, which would otherwise pass for frame
    // 0.
    if (frames.count > 0 && f == largest)
        return true;
    const int32_t key = f >> 5;
    const uint32_t bit = uint32_t(1) << (f & 31);
    const uint32_t i = entryFor(key);
    const bool newPage = pageKeys[i] == kEmpty;
    if (!newPage && (pageBits[i] & bit))
        return true;
    if (frames.count >= maxFrames_)
        return false;
    frames.reserve(frames.count + 1, false);
    frames.data[frames.count - 1] = f;
    if (newPage) {
        pageKeys[i] = key;
        pageBits[i] = 0;
        ++pageCount;
    }
    pageBits[i] |= bit;
    if (frames.count == 1 || f > largest)
        largest = f;
    return true;
}

// The caller supplies the largest value that was valid when the list held keep frames, since it is
// not recomputed here.
void FrameList::truncate(int keep, int previousLargest)
{
    if (keep < 0 || keep >= frames.count)
        return;
    frames.reserve(keep, false);
    largest = previousLargest;
    freeTable();
    for (int k = 0; k < keep; ++k) {
        const int f = frames.data[k];
        const uint32_t i = entryFor(f >> 5);
        if (pageKeys[i] == kEmpty) {
            pageKeys[i] = f >> 5;
            pageBits[i] = 0;
            ++pageCount;
        }
        pageBits[i] |= uint32_t(1) << (f & 31);
    }
}

void FrameList::clear()
{
    frames.reserve(0, false);
    largest = 0;
    freeTable();
}

ErrorChain parseFrameRange(const char* item, FrameList& list)
{
    if (!item)
        item = "";
    Number start;
    const char* p = readSigned(item, start);
    if (*p != '-') {
        if (!start.hasDigits)
            return makeError(nullptr, -1, "No frame number specified");
        if (start.outOfRange || !list.add(static_cast<int>(start.value)))
            return rangeError();
        return ErrorChain();
    }

    ++p;
    Number end;
    p = readSigned(p, end);
    Number step;
    step.value = 1;
    if (*p == ',') {
        Number given;
        readSigned(p + 1, given);
        if (given.hasDigits)
            step = given;
    }
    // In "--5" the first dash is taken as a sign without digits, so the item ends here as an
    // error.
    if (!start.hasDigits || !end.hasDigits || start.outOfRange || end.outOfRange || step.outOfRange)
        return rangeError();

    // The span can reach 4294967295, which is why the bounds and the loop variable stay in 64
    // bits.
    int64_t first = start.value;
    int64_t last = end.value;
    int64_t increment = step.value;
    // Descending bounds need a negative step: "10-1,-3" becomes 1 to 10 by 3 and adds 1, 4, 7, 10,
    // in ascending order. "10-1" has the default step 1, which turns negative and is refused
    // below.
    if (last < first) {
        int64_t t = first;
        first = last;
        last = t;
        increment = -increment;
    }
    if (first == last) {
        if (!list.add(static_cast<int>(first)))
            return rangeError();
        return ErrorChain();
    }
    if (increment == 0)
        return makeError(nullptr, -1,
                         "Frame increment cannot be 0 if start and end frames are different in frame range \"%s\"",
                         item);
    if (increment < 0)
        return makeError(nullptr, -1, "Wrong sign for frame increment in frame range \"%s\"", item);

    // The frames of one range are all different: a range of more frames than a list takes fails at once.
    if ((last - first) / increment + 1 > list.maxFrames())
        return rangeError();
    const int keep = list.frames.count;
    const int previousLargest = list.largest;
    for (int64_t f = first; f <= last; f += increment) {
        if (!list.add(static_cast<int>(f))) {
            list.truncate(keep, previousLargest);
            return rangeError();
        }
    }
    return ErrorChain();
}

// Null or empty text succeeds and adds nothing. Items before a failing one stay in the list. A
// trailing semicolon is accepted, but an empty item between two semicolons is an error.
ErrorChain parseFrameRanges(const char* text, FrameList& list)
{
    if (!text)
        return ErrorChain();
    char item[512];
    const char* p = text;
    while (*p) {
        const char* q = p;
        while (*q && *q != ';')
            ++q;
        const size_t length = static_cast<size_t>(q - p);
        if (length > 511)
            return rangeError();
        std::memcpy(item, p, length);
        item[length] = 0;
        ErrorChain error = parseFrameRange(item, list);
        if (error.isError())
            return error;
        p = q;
        if (*p == ';')
            ++p;
    }
    return ErrorChain();
}

}  // namespace QUtils
