// Frame lists of the command line: items separated by ";", each a frame ("12"), a range ("1-100")
// or a range with a step ("200-190,-5"), turned into frame numbers without duplicates.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/table.h"

namespace QUtils {

class FrameList {
public:
    FrameList();
    ~FrameList();
    FrameList(const FrameList&) = delete;
    FrameList& operator=(const FrameList&) = delete;

    Table<int> frames;  // in the order they were added
    int largest = 0;    // largest frame so far; meaningful while frames is not empty

    // Adds f unless it is already listed. False (nothing added) when the list is full.
    bool add(int f);
    bool contains(int f) const;
    // Empties the list.
    void clear();

    // The most frames a list takes.
    static constexpr int kMaxFrames = 10000000;

    // Keeps only the first keep frames (undoes a partly added item); largest becomes previousLargest.
    void truncate(int keep, int previousLargest);

private:
    // Open-addressing set over the listed frames; kEmpty marks a free slot, hasEmptyValue
    // says whether the frame equal to kEmpty is listed.
    static constexpr int32_t kEmpty = INT32_MIN;
    int32_t* slots = nullptr;
    uint32_t slotMask = 0;
    bool hasEmptyValue = false;
    void rehash(uint32_t slotCount);
    void insertSlot(int32_t f);
};

// Parses every ";"-separated item of text into list, in order; returns the first item's error
// (frames of earlier items stay) or success.
ErrorChain parseFrameRanges(const char* text, FrameList& list);

// Parses one item (at most 511 characters) into list.
ErrorChain parseFrameRange(const char* item, FrameList& list);

}  // namespace QUtils
