#include "qutils/framerange.h"

#include <cstring>

namespace QUtils {

namespace {

ErrorChain rangeError()
{
    return makeError(nullptr, -1, "Error in frame range");
}

uint32_t slotOf(int32_t f, uint32_t mask)
{
    return (static_cast<uint32_t>(f) * 2654435761u) & mask;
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
        if (magnitude <= INT32_MAX + 1LL)
            magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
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

FrameList::FrameList() : frames(0)
{
}

FrameList::~FrameList()
{
    delete[] slots;
}

bool FrameList::contains(int f) const
{
    if (f == kEmpty)
        return hasEmptyValue;
    if (!slots)
        return false;
    for (uint32_t i = slotOf(f, slotMask);; i = (i + 1) & slotMask) {
        if (slots[i] == f)
            return true;
        if (slots[i] == kEmpty)
            return false;
    }
}

void FrameList::insertSlot(int32_t f)
{
    if (f == kEmpty) {
        hasEmptyValue = true;
        return;
    }
    uint32_t i = slotOf(f, slotMask);
    while (slots[i] != kEmpty)
        i = (i + 1) & slotMask;
    slots[i] = f;
}

void FrameList::rehash(uint32_t slotCount)
{
    int32_t* fresh = new int32_t[slotCount];
    for (uint32_t i = 0; i < slotCount; ++i)
        fresh[i] = kEmpty;
    delete[] slots;
    slots = fresh;
    slotMask = slotCount - 1;
    hasEmptyValue = false;
    for (int i = 0; i < frames.count; ++i)
        insertSlot(frames.data[i]);
}

bool FrameList::add(int f)
{
    if (frames.count > 0 && (f == largest || contains(f)))
        return true;
    if (frames.count >= kMaxFrames)
        return false;
    // Keep the set at most half full.
    const uint64_t needed = 2 * (static_cast<uint64_t>(frames.count) + 1);
    if (!slots || needed > static_cast<uint64_t>(slotMask) + 1) {
        uint32_t slotCount = slots ? (slotMask + 1) * 2 : 64;
        while (slotCount < needed)
            slotCount *= 2;
        rehash(slotCount);
    }
    frames.reserve(frames.count + 1, false);
    frames.data[frames.count - 1] = f;
    insertSlot(f);
    if (frames.count == 1 || f > largest)
        largest = f;
    return true;
}

void FrameList::truncate(int keep, int previousLargest)
{
    if (keep < 0 || keep >= frames.count)
        return;
    frames.reserve(keep, false);
    largest = previousLargest;
    if (slots)
        rehash(slotMask + 1);
}

void FrameList::clear()
{
    frames.reserve(0, false);
    largest = 0;
    delete[] slots;
    slots = nullptr;
    slotMask = 0;
    hasEmptyValue = false;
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
    if (!start.hasDigits || !end.hasDigits || start.outOfRange || end.outOfRange || step.outOfRange)
        return rangeError();

    int64_t first = start.value;
    int64_t last = end.value;
    int64_t increment = step.value;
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
    if ((last - first) / increment + 1 > FrameList::kMaxFrames)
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
