/*
 * Checks parseFrameRanges, which turns text such as "1-5;3-7" into a FrameList, together with the
 * list's own add, contains and clear. Items are separated by semicolons and handled from left to
 * right, and a frame keeps the place of its first appearance. An item that fails ends the parse
 * with an error and takes back what it added itself, while frames of earlier items stay. The list
 * keeps an ordered array and a membership test, and the two must agree after every add, undo and
 * clear.
 */
#include "qutils/framerange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QUtils;

namespace {

std::vector<int> framesOf(const FrameList& list)
{
    return std::vector<int>(list.frames.data, list.frames.data + list.frames.count);
}

std::vector<int> iota(int from, int to)
{
    std::vector<int> v;
    // The counter is 64 bits wide because a range ending at 2147483647 would overflow an int on
    // the last increment, before the condition could turn false.
    for (int64_t i = from; i <= to; ++i)
        v.push_back(static_cast<int>(i));
    return v;
}

std::string textOf(const ErrorChain& error)
{
    const CharString text = errorToString(error);
    // A std::string cannot be built from a null pointer, so null becomes empty text. The
    // characters are copied into the result before the local CharString is destroyed.
    return text.ptr() ? text.ptr() : "";
}

}  // namespace

TEST(FrameRanges, ParsesListsInInsertionOrderWithoutDuplicates)
{
    // A minus sign is read by position: in "-3--1" the first and third are signs and the second
    // separates the ends. Text after a complete number is ignored, as in "12abc", and so is a step
    // on a single frame, as in "12,5". With equal ends any step will do, even 0. A semicolon at
    // the very end does not start another item.
    struct Case {
        const char* text;
        std::vector<int> frames;
    };
    // A descending range is listed upwards from its smaller end: "10-1,-2" gives 1, 3, 5, 7, 9 and
    // not 10, 8, 6, 4, 2. The end need not be hit: "1-11,3" stops at 10 because 13 is past 11. In
    // the last case the step after 1073741824 would be 2147483648, which no longer fits an int, so
    // the walk must end without wrapping.
    const Case cases[] = {
        {"5;3;5", {5, 3}},
        {"1-5;3-7", iota(1, 7)},
        {"-3--1", {-3, -2, -1}},
        {"-3-1", iota(-3, 1)},
        {"5-5,0", {5}},
        {"5-5,-2", {5}},
        {"1-10,3", {1, 4, 7, 10}},
        {"1-11,3", {1, 4, 7, 10}},
        {"10-1,-2", {1, 3, 5, 7, 9}},
        {"10-1,-1", iota(1, 10)},
        {"1-10,", iota(1, 10)},
        {"1-3,+1", {1, 2, 3}},
        {"+4", {4}},
        {"12abc", {12}},
        {"12,5", {12}},
        {"", {}},
        {"7;", {7}},
        {"9;2;9;2;4-2,-1", {9, 2, 3, 4}},
        {"2147483640-2147483647", iota(2147483640, 2147483647)},
        {"-2147483648--2147483647", {-2147483647 - 1, -2147483647}},
        {"0-2147483647,1073741824", {0, 1073741824}},
    };
    for (const Case& c : cases) {
        FrameList list;
        ErrorChain error = parseFrameRanges(c.text, list);
        EXPECT_FALSE(error.isError()) << c.text << ": " << textOf(error);
        EXPECT_EQ(framesOf(list), c.frames) << c.text;
        // The largest frame is checked only when there are frames. The search starts from the
        // first frame and not from 0, so that a list of negative frames such as -3, -2, -1 expects
        // -1.
        if (!c.frames.empty()) {
            int largest = c.frames[0];
            for (int f : c.frames)
                largest = std::max(largest, f);
            EXPECT_EQ(list.largest, largest) << c.text;
        }
    }
}

TEST(FrameRanges, BadItemsFailAndKeepEarlierFrames)
{
    const std::string longItem(512, '1');
    // Apart from its leading zeros this is just "1-5", so only its length, one more than the
    // longest accepted item, can make it fail.
    const std::string longRange = "1-" + std::string(509, '0') + "5";  // 512 characters
    struct Case {
        std::string text;
        const char* message;
        std::vector<int> kept;
    };
    // An empty item is an error anywhere but at the end of the text. The step 4294967297 would
    // turn into 1 if cut to 32 bits, so it has to be rejected before narrowing. Both ends of
    // "0-2000000000" fit an int, but the range holds more frames than the list may. "10-1" has no
    // step and so counts as +1, which is the wrong sign. In "3;5;x;7" the parse stops at x and 7
    // is not added.
    const Case cases[] = {
        {"4;;5", "No frame number specified", {4}},
        {";5", "No frame number specified", {}},
        {"4;-", "No frame number specified", {4}},
        {"abc", "No frame number specified", {}},
        {"4;5-", "Error in frame range", {4}},
        {"4;-5-", "Error in frame range", {4}},
        {"4;-x", "No frame number specified", {4}},
        {"4;" + longItem, "Error in frame range", {4}},
        {"4;" + longRange, "Error in frame range", {4}},
        {"4;99999999999", "Error in frame range", {4}},
        {"2147483648", "Error in frame range", {}},
        {"-2147483649", "Error in frame range", {}},
        {"1-99999999999", "Error in frame range", {}},
        {"1-5,4294967297", "Error in frame range", {}},
        {"4;0-2000000000", "Error in frame range", {4}},
        {"1-10,0", "Frame increment cannot be 0 if start and end frames are different in frame range \"1-10,0\"", {}},
        {"1;1-10,-1", "Wrong sign for frame increment in frame range \"1-10,-1\"", {1}},
        {"10-1", "Wrong sign for frame increment in frame range \"10-1\"", {}},
        {"3;5;x;7", "No frame number specified", {3, 5}},
    };
    for (const Case& c : cases) {
        FrameList list;
        ErrorChain error = parseFrameRanges(c.text.c_str(), list);
        ASSERT_TRUE(error.isError()) << c.text;
        EXPECT_EQ(error.getErrorCode(0), -1);
        EXPECT_EQ(error.getRecord()->functionName, nullptr);
        EXPECT_EQ(error.getRecord()->next, nullptr);
        // The input is cut to 40 characters in the failure output because two of the items are 512
        // characters long.
        EXPECT_EQ(textOf(error), c.message) << c.text.substr(0, 40);
        EXPECT_EQ(framesOf(list), c.kept) << c.text.substr(0, 40);
    }
}

TEST(FrameRanges, ItemOf511CharactersIsParsed)
{
    // Two characters, 508 zeros and one digit make 511, the longest item that is accepted.
    const std::string item = "1-" + std::string(508, '0') + "3";
    ASSERT_EQ(item.size(), 511u);
    FrameList list;
    EXPECT_FALSE(parseFrameRanges(item.c_str(), list).isError());
    EXPECT_EQ(framesOf(list), (std::vector<int>{1, 2, 3}));
}

TEST(FrameRanges, ListStopsAtTenMillionFramesAndUndoesTheFailingItem)
{
    FrameList list;
    // The range holds ten million values but 5 is already in the list, so it adds 9999999 and
    // fills the list exactly.
    ASSERT_FALSE(parseFrameRanges("5;0-9999999", list).isError());
    EXPECT_EQ(list.frames.count, FrameList::kMaxFrames);
    // Duplicates still pass once the list is full; a new frame does not.
    EXPECT_FALSE(parseFrameRanges("0-100;5", list).isError());
    // The range from -3 to 2 needs room for -3, -2 and -1, and there is none. Its frames 0, 1 and
    // 2 came from an earlier item, so they must outlive the undo, as the check for 0 shows.
    ErrorChain error = parseFrameRanges("-3-2", list);
    EXPECT_EQ(textOf(error), "Error in frame range");
    EXPECT_EQ(list.frames.count, FrameList::kMaxFrames);
    EXPECT_EQ(list.largest, 9999999);
    EXPECT_FALSE(list.contains(-3));
    EXPECT_TRUE(list.contains(0));
    EXPECT_EQ(list.frames.data[0], 5);
    EXPECT_EQ(list.frames.data[1], 0);
}

TEST(FrameRanges, MembershipFollowsAddAndClear)
{
    FrameList list;
    // The smallest int is written as a subtraction because the literal 2147483648 does not fit an
    // int.
    const int values[] = {-2147483647 - 1, -1, 0, 1, 64, 2147483647};
    for (int v : values)
        EXPECT_FALSE(list.contains(v));
    for (int v : values)
        list.add(v);
    for (int v : values)
        list.add(v);
    EXPECT_EQ(list.frames.count, 6);
    for (int v : values)
        EXPECT_TRUE(list.contains(v)) << v;
    EXPECT_FALSE(list.contains(2));
    list.clear();
    EXPECT_EQ(list.frames.count, 0);
    EXPECT_FALSE(list.contains(64));
    // The list held 1 before the clear. If its membership had survived, 1 would count as a
    // duplicate here and be missing from the result.
    EXPECT_FALSE(parseFrameRanges("3;1", list).isError());
    EXPECT_EQ(framesOf(list), (std::vector<int>{3, 1}));
}

TEST(FrameRanges, SmallerCapWorksTheSameWay)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> frames;
    };
    const Case cases[] = {
        {"1-6", false, {}},                    // the range alone is longer than the cap
        {"1-3;2-5", true, {1, 2, 3, 4, 5}},    // duplicates do not count
        {"1-3;2-6", false, {1, 2, 3}},         // the failing item's frames are taken back
        {"9;1-3;2-6", false, {9, 1, 2, 3}},
        {"1;2;3;4;5;5;6", false, {1, 2, 3, 4, 5}},
    };
    // With a cap of 5, "1-3;2-6" skips 2 and 3, adds 4 and 5 and fails on 6, so 4 and 5 are
    // removed again and 1, 2, 3 remain.
    for (const Case& c : cases) {
        FrameList list(5);
        ErrorChain error = parseFrameRanges(c.text, list);
        EXPECT_EQ(error.isError(), !c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(textOf(error), "Error in frame range");
        }
        EXPECT_EQ(framesOf(list), c.frames) << c.text;
        for (int f : c.frames)
            EXPECT_TRUE(list.contains(f));
        EXPECT_FALSE(list.contains(6));
        // Only "1-3;2-6" ends with three frames. There the undone 4 must be gone from the
        // membership test as well as from the array.
        EXPECT_FALSE(list.contains(4) && c.frames.size() == 3);
    }
}
