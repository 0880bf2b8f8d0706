// Frame lists of the command line: items separated by ";", each a frame ("12"), a range ("1-100")
// or a range with a step ("200-190,-5"), turned into frame numbers without duplicates.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/table.h"

namespace QUtils {

class FrameList {
public:
    // maxFrames: the most frames the list takes (at most kMaxFrames).
    explicit FrameList(int maxFrames = kMaxFrames);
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
    int maxFrames() const { return maxFrames_; }

    // Keeps only the first keep frames (undoes a partly added item); largest becomes previousLargest.
    void truncate(int keep, int previousLargest);

private:
    int maxFrames_;

    // Membership: an open-addressing table of pages of 32 frames (page key f >> 5 and a bit per
    // frame), so that a range touches one entry per 32 frames. kEmpty marks a free entry.
    static constexpr int32_t kEmpty = INT32_MIN;
    int32_t* pageKeys = nullptr;
    uint32_t* pageBits = nullptr;
    uint32_t slotMask = 0;
    int slotBits = 0;
    int pageCount = 0;
    uint32_t probe(int32_t key) const;  // the entry holding key, or the free entry where it belongs
    uint32_t entryFor(int32_t key);     // probe, after making room for one more page
    void resize(int bits);              // a table of 2^bits entries holding the current pages
    void freeTable();
};

// Parses every ";"-separated item of text into list, in order; returns the first item's error
// (frames of earlier items stay) or success.
ErrorChain parseFrameRanges(const char* text, FrameList& list);

// Parses one item (at most 511 characters) into list.
ErrorChain parseFrameRange(const char* item, FrameList& list);

}  // namespace QUtils
