/*
 * Checks how a growable text buffer allocates, appends, joins and formats, and how big-endian
 * numbers travel through a file. The buffer starts without storage and gets it at the first
 * operation that needs room, so a null data pointer and an empty text are distinct states that the
 * tests keep apart. Appending calls return the buffer itself, which lets them be chained. Capacity
 * counts the terminator, and length does not.
 */
#include "qutils/stringbuffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qutils/bigendian.h"

using namespace QUtils;

namespace {

std::string textOf(const StringBuffer& b)
{
    return b.data() ? std::string(b.data(), static_cast<size_t>(b.length())) : std::string("<none>");
}

}  // namespace

TEST(StringBuffer, ChunkAndFactorAreClamped)
{
    struct Case {
        int64_t chunk;
        float factor;
        int64_t chunkSize;
        float storedFactor;
    };
    // Chunks below 16 become 16, and larger ones are kept as given, so 17 is not rounded. A factor
    // of 1 or less could not enlarge anything and is stored as 0; the upper bound is 1024.
    const Case cases[] = {
        {0, 0.5f, 16, 0.0f},  {-5, 1.0f, 16, 0.0f}, {100, 5000.0f, 100, 1024.0f},
        {17, 1.5f, 17, 1.5f}, {16, -2.0f, 16, 0.0f},
    };
    for (const Case& c : cases) {
        StringBuffer b(c.chunk, c.factor);
        EXPECT_EQ(b.chunkSize(), c.chunkSize);
        EXPECT_EQ(b.growthFactor(), c.storedFactor);
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.capacity(), 0);
    }
    StringBuffer b;
    b.setChunkSize(3);
    EXPECT_EQ(b.chunkSize(), 16);
    b.setGrowthFactor(2.0f);
    EXPECT_EQ(b.growthFactor(), 2.0f);
    b.setGrowthFactor(1.0f);
    EXPECT_EQ(b.growthFactor(), 0.0f);
}

TEST(StringBuffer, GrowsInWholeChunksAndByTheFactor)
{
    struct Case {
        int first;   // characters in the first append
        int second;  // characters in a second append (0: none)
        float factor;
        int64_t capacity;
    };
    // The needed size is the length plus one terminator, rounded up to whole chunks of 16: 16
    // characters need 17 bytes and get 32, while 15 fit in 16. With a factor the old capacity is
    // multiplied: 63 characters fill 64 bytes, one more needs 65, and factor 2 gives 128 where
    // chunks alone give 80.
    const Case cases[] = {
        {16, 0, 0.0f, 32}, {15, 0, 0.0f, 16}, {15, 1, 0.0f, 32}, {63, 1, 2.0f, 128},
        {63, 1, 0.0f, 80}, {1, 40, 0.0f, 48}, {10, 10, 3.0f, 48},
    };
    for (const Case& c : cases) {
        StringBuffer b(16, c.factor);
        if (c.factor > 0.0f) {
            // Bring the buffer to an exact capacity first, then fill it.
            b.setLength(c.first + 1);
            // Shortening keeps the storage, so the append below starts from the capacity just
            // made.
            b.setLength(0);
        }
        b.append(std::string(static_cast<size_t>(c.first), 'a').c_str());
        if (c.second)
            b.append(std::string(static_cast<size_t>(c.second), 'b').c_str());
        EXPECT_EQ(b.capacity(), c.capacity) << c.first << "+" << c.second << " x" << c.factor;
        EXPECT_EQ(b.length(), c.first + c.second);
        EXPECT_EQ(b.data()[b.length()], 0);
    }
}

TEST(StringBuffer, ConstructionCopyAndClear)
{
    StringBuffer fromText("0123456789abcdef");
    EXPECT_EQ(fromText.capacity(), 32);
    EXPECT_EQ(textOf(fromText), "0123456789abcdef");

    // The chunk of 20 is also the first capacity, as "xyz" and its terminator need 4 bytes.
    StringBuffer fromString(CharString("xyz"), 20);
    EXPECT_EQ(fromString.capacity(), 20);

    StringBuffer copy(fromText);
    EXPECT_EQ(textOf(copy), "0123456789abcdef");
    EXPECT_NE(copy.data(), fromText.data());
    copy.append("!");
    EXPECT_EQ(textOf(fromText), "0123456789abcdef");

    StringBuffer other(64);
    // Assignment takes over the source's chunk size as well as its text, so the 64 given above is
    // gone.
    other = fromString;
    EXPECT_EQ(other.chunkSize(), 20);
    EXPECT_EQ(other.capacity(), 20);
    EXPECT_EQ(textOf(other), "xyz");
    StringBuffer& same = other;
    // Self-assignment must not release the text before copying it.
    other = same;
    EXPECT_EQ(textOf(other), "xyz");

    StringBuffer none;
    // Assigning from a buffer without storage drops the target's storage too.
    other = none;
    EXPECT_EQ(other.data(), nullptr);
    EXPECT_EQ(other.capacity(), 0);

    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none.toCharString().ptr(), nullptr);
    // Clearing a buffer without storage gives it one chunk. From then on toCharString returns an
    // empty text where it returned null before.
    none.clear();
    EXPECT_EQ(none.capacity(), 16);
    EXPECT_TRUE(none.isEmpty());
    CharString empty = none.toCharString();
    ASSERT_NE(empty.ptr(), nullptr);
    EXPECT_STREQ(empty.ptr(), "");
    fromText.free();
    EXPECT_EQ(fromText.data(), nullptr);
    EXPECT_EQ(fromText.length(), 0);
}

TEST(StringBuffer, SetLength)
{
    struct Case {
        int64_t n;
        const char* text;
        bool room100;
    };
    // A negative count removes characters from the end, -3 leaving "abc", and stops at empty. A
    // count above the length adds no characters and just reserves room, so 100 leaves "abcdef" as
    // it is.
    const Case cases[] = {{-3, "abc", false}, {-6, "", false}, {-100, "", false}, {3, "abc", false},
                          {6, "abcdef", false}, {100, "abcdef", true}, {0, "", false}};
    for (const Case& c : cases) {
        StringBuffer b("abcdef");
        b.setLength(c.n);
        EXPECT_EQ(textOf(b), c.text) << c.n;
        if (c.room100) {
            EXPECT_GE(b.capacity(), 100);
        }
    }
    StringBuffer none;
    none.setLength(-2);
    EXPECT_EQ(none.data(), nullptr);
    none.setLength(5);
    EXPECT_EQ(textOf(none), "");
    EXPECT_GE(none.capacity(), 5);
}

TEST(StringBuffer, Appenders)
{
    StringBuffer b;
    b.append("ab").append(static_cast<const char*>(nullptr)).append("").append(CharString()).append(CharString("c"));
    // The count is an upper limit: 2 takes "de", 10 stops at the end of "xy", and zero or negative
    // counts add nothing.
    b.append("defgh", 2).append("xy", 10).append("zz", 0).append("zz", -1);
    // A zero character is skipped, since it would end the text early for readers that stop at a
    // terminator.
    b.appendChar('-').appendChar(0).appendChars('+', 3).appendChars(0, 2).appendChars('!', 0);
    EXPECT_EQ(textOf(b), "abcdexy-+++");

    StringBuffer n;
    // Base 16 writes the magnitude of -255 without a sign, FF, whereas base 10 keeps the minus.
    n.appendInt(-255, 16).appendChar(' ').appendInt(-255).appendChar(' ').appendUInt(255, 2);
    n.appendChar(' ').appendInt64(INT64_MIN).appendChar(' ').appendUInt64(UINT64_MAX, 16);
    // Bases 17 and 1 are outside the supported range and add nothing.
    n.appendInt(5, 17).appendInt(5, 1);
    EXPECT_EQ(textOf(n), "FF -255 11111111 -9223372036854775808 FFFFFFFFFFFFFFFF");

    StringBuffer f;
    f.appendf("%d-%s", 42, "x").appendf("%s", "").appendf("%05.1f", 2.5);
    EXPECT_EQ(textOf(f), "42-x002.5");
}

TEST(StringBuffer, AppendingItsOwnTextSurvivesGrowth)
{
    StringBuffer b("0123456789");
    // The source lies in the storage being grown. Ten characters sit in 16 bytes, but twenty need
    // 21, so the text must still be readable when the storage moves.
    b.append(b);
    EXPECT_EQ(textOf(b), "01234567890123456789");
    // A pointer into the middle has the same problem: 20 characters from offset 5 add 15, giving
    // 35.
    b.append(b.data() + 5);
    EXPECT_EQ(textOf(b), "01234567890123456789567890123456789");
    // The format argument points into the buffer as well, so formatting must finish before the old
    // storage goes.
    b.appendf("<%s>", b.data());
    EXPECT_EQ(textOf(b), "01234567890123456789567890123456789<01234567890123456789567890123456789>");
}

TEST(StringBuffer, KeepsZeroBytesOfAnotherBuffer)
{
    StringBuffer inner("abc");
    inner.setLength(2);  // "ab", a terminator at 2
    StringBuffer carrier("x");
    // Appending a buffer copies length() characters without the terminator, so "x" plus "ab" twice
    // makes 5.
    carrier.append(inner);
    carrier.append(inner);
    EXPECT_EQ(textOf(carrier), "xabab");
    StringBuffer withZero;
    withZero.append("a");
    withZero.append(carrier);
    EXPECT_EQ(withZero.length(), 6);
}

TEST(StringBuffer, AppendHex)
{
    const unsigned char bytes[] = {0x12, 0xAB};
    struct Case {
        int flags;
        const char* text;
    };
    // Bit 0 of the flags selects upper case and bit 1 reverses the byte order. The two digits of a
    // byte stay in order: 12 ab becomes ab 12.
    const Case cases[] = {{0, "12ab"}, {1, "12AB"}, {2, "ab12"}, {3, "AB12"}};
    for (const Case& c : cases) {
        StringBuffer b;
        b.appendHex(bytes, 2, c.flags);
        EXPECT_EQ(textOf(b), c.text);
    }
    StringBuffer b;
    // A null pointer or a zero count returns before storage is allocated.
    b.appendHex(nullptr, 2).appendHex(bytes, 0);
    EXPECT_EQ(b.data(), nullptr);
}

TEST(StringBuffer, Joins)
{
    const char* three[] = {"a", "bb", "c"};
    StringBuffer b;
    b.join(three, 3, ", ");
    EXPECT_EQ(textOf(b), "a, bb, c");
    StringBuffer one;
    one.join(three, 1, ", ");
    EXPECT_EQ(textOf(one), "a");
    StringBuffer none;
    none.join(nullptr, 3, ",").join(three, 0, ",");
    EXPECT_EQ(none.data(), nullptr);

    Table<const char*> pointers;
    for (const char* t : three) {
        // reserve raises count along with the room, so the new element is at count - 1.
        pointers.reserve(pointers.count + 1, false);
        pointers.data[pointers.count - 1] = t;
    }
    StringBuffer fromPointers;
    fromPointers.join(pointers);
    EXPECT_EQ(textOf(fromPointers), "abbc");

    // Above 64 texts the lengths move to the heap.
    Table<CharString> strings;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        strings.reserve(strings.count + 1, false);
        strings.data[strings.count - 1] = CharString(std::to_string(i).c_str());
        expected += (i ? "|" : "") + std::to_string(i);
    }
    StringBuffer many;
    many.join(strings, "|");
    EXPECT_EQ(textOf(many), expected);
}

namespace {

// Runs after the indent and before the line's first group. It receives the line index and the
// running index of that first group, so "1@2:" is the second line, starting at group 2.
void markLine(StringBuffer& b, int line, int firstGroup)
{
    b.appendf("%d@%d:", line, firstGroup);
}

}  // namespace

TEST(StringBuffer, HexDumpLayouts)
{
    const unsigned char bytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    HexDumpLayout plain;
    // Zero bytes per group puts the bytes in one unbroken run.
    plain.bytesPerGroup = 0;

    HexDumpLayout words;
    words.bytesPerGroup = 2;
    words.groupsPerLine = 2;
    words.indentCount = 2;
    words.indentChar = '.';
    words.groupPrefix = CharString("<");
    words.groupSuffix = CharString(">");
    words.groupSeparator = CharString(" ");
    words.lineCallback = markLine;

    HexDumpLayout oneLine = words;
    // Zero groups per line means no line breaks, so the callback runs once.
    oneLine.groupsPerLine = 0;
    oneLine.indentCount = 0;

    struct Case {
        const HexDumpLayout* layout;
        int n;
        const char* text;
    };
    // Two groups of two bytes make 4 bytes a line. Nine bytes give two full lines and a third
    // starting at group 4 with one byte, which still gets its prefix and suffix. Separators and
    // newlines stand between items and do not trail, as 5 and 8 bytes show.
    const Case cases[] = {
        {&plain, 3, "000102"},
        {&words, 8, "..0@0:<0001> <0203>\n..1@2:<0405> <0607>"},
        {&words, 10, "..0@0:<0001> <0203>\n..1@2:<0405> <0607>\n..2@4:<0809>"},
        {&words, 9, "..0@0:<0001> <0203>\n..1@2:<0405> <0607>\n..2@4:<08>"},
        {&words, 7, "..0@0:<0001> <0203>\n..1@2:<0405> <06>"},
        {&words, 5, "..0@0:<0001> <0203>\n..1@2:<04>"},
        {&words, 1, "..0@0:<00>"},
        {&oneLine, 7, "0@0:<0001> <0203> <0405> <06>"},
        {&oneLine, 1, "0@0:<00>"},
    };
    for (const Case& c : cases) {
        StringBuffer b;
        b.appendHexDump(bytes, c.n, *c.layout);
        EXPECT_EQ(textOf(b), c.text) << c.n;
    }
}

TEST(StringBuffer, ApplyCallsTheManipulator)
{
    StringBuffer b("ab");
    b.apply([](StringBuffer& s) -> StringBuffer& { return s.appendChar('!'); }).append("c");
    EXPECT_EQ(textOf(b), "ab!c");
}

TEST(BigEndian, RoundTripAndShortFiles)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(writeBE16(f, 0xABCD));
    EXPECT_TRUE(writeBE32(f, 0x89ABCDEFu));
    EXPECT_EQ(writeByte(f, 0x7F), 0x7F);
    EXPECT_TRUE(writeBE32(f, 0xFFFFFFFFu));
    EXPECT_EQ(writeByte(f, 0x01), 0x01);
    // C requires a reposition between writing to and reading from the same stream.
    std::rewind(f);
    const unsigned char expected[] = {0xAB, 0xCD, 0x89, 0xAB, 0xCD, 0xEF, 0x7F};
    for (unsigned char e : expected)
        EXPECT_EQ(readByte(f), e);
    std::rewind(f);
    EXPECT_EQ(readBE16(f), 0xABCD);
    EXPECT_EQ(readBE32(f), 0x89ABCDEF);
    EXPECT_EQ(readByte(f), 0x7F);
    // A failed read returns -1, which a result of just 32 bits could not tell from this value.
    EXPECT_EQ(readBE32(f), 0xFFFFFFFF);
    // The failed reads also use up the last byte, so readByte then reports the end.
    EXPECT_EQ(readBE16(f), -1);  // one byte left
    EXPECT_EQ(readBE32(f), -1);
    EXPECT_EQ(readByte(f), EOF);
    std::fclose(f);
}
