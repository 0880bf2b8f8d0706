/*
 * Writes and reads strings with a 16-bit length prefix through a stream laid over a byte vector,
 * then compares the return codes, byte counts, stream position and raw bytes. A written string
 * takes two length bytes, low byte first, followed by its characters without a terminator. Reading
 * it back needs a seek to 0 first, because both directions share one position. The length argument
 * of readString16 carries the capacity in and the text length out, while readBlock16 is told no
 * capacity.
 */
#include "qutils/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qutils/bufstream.h"

namespace {

// A buffer stream holding the given bytes, positioned at 0.
struct Bytes {
  std::vector<uint8_t> data;
  PBufStream stream;
  // The stream works directly on the vector's storage, which is how the tests see written bytes in
  // data. Resizing data afterwards would leave the stream with a stale pointer.
  explicit Bytes(std::vector<uint8_t> bytes) : data(std::move(bytes)) { stream.setBuffer(data.data(), static_cast<int64_t>(data.size())); }
};

}  // namespace

TEST(PStreamString16, EmptyStringIsTwoZeroBytes) {
  // The 0xAA fill makes untouched bytes distinguishable from written zeros.
  Bytes b(std::vector<uint8_t>(8, 0xAA));
  int written = -1;
  EXPECT_EQ(b.stream.writeString16("ignored", 0, written), 0);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(b.stream.tell(), 2);
  EXPECT_EQ(b.data[0], 0);
  EXPECT_EQ(b.data[1], 0);
  EXPECT_EQ(b.data[2], 0xAA);

  b.stream.seekSet(0);
  char text[4] = {'x', 'x', 'x', 0};
  uint16_t length = sizeof(text);
  int got = -1;
  EXPECT_EQ(b.stream.readString16(text, length, got), 0);
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(got, 2);
}

TEST(PStreamString16, LayoutAndRoundTrip) {
  std::string payload(300, 'q');
  payload[0] = 'A';
  payload[299] = 'Z';
  Bytes b(std::vector<uint8_t>(400, 0));
  int written = 0;
  ASSERT_EQ(b.stream.writeString16(payload.data(), 300, written), 0);
  EXPECT_EQ(written, 302);
  EXPECT_EQ(b.data[0], 0x2C);  // 300 little-endian
  EXPECT_EQ(b.data[1], 0x01);
  EXPECT_EQ(b.data[2], 'A');
  EXPECT_EQ(b.data[301], 'Z');

  b.stream.seekSet(0);
  // The block must hold the largest 16-bit length, 65535, since the call cannot be told a smaller
  // size.
  std::vector<uint8_t> block(65535, 0);
  uint16_t length = 0;
  int got = 0;
  ASSERT_EQ(b.stream.readBlock16(block.data(), length, got), 0);
  EXPECT_EQ(length, 300);
  EXPECT_EQ(got, 302);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 300), payload);
}

TEST(PStreamString16, CapacityMustHoldTheTerminator) {
  struct Case {
    uint16_t capacity;
    int result;
    uint16_t length;
    int64_t positionAfter;
  };
  // Ten characters need a capacity of 11. A refusal comes after the length field was read, so the
  // position stays at 2; success ends at 2 + 10 = 12.
  const Case cases[] = {{10, -1, 10, 2}, {11, 0, 10, 12}, {1, -1, 1, 2}, {200, 0, 10, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Bytes b(std::vector<uint8_t>(20, 0));
    int written = 0;
    ASSERT_EQ(b.stream.writeString16("0123456789", 10, written), 0);
    b.stream.seekSet(0);
    std::vector<char> text(200, '#');
    uint16_t length = c.capacity;
    int got = 0;
    EXPECT_EQ(b.stream.readString16(text.data(), length, got), c.result);
    EXPECT_EQ(length, c.length);  // unchanged on failure
    EXPECT_EQ(b.stream.tell(), c.positionAfter);
    if (c.result == 0) {
      EXPECT_STREQ(text.data(), "0123456789");
      EXPECT_EQ(got, 12);
    } else {
      EXPECT_EQ(text[0], '#');
    }
  }
}

TEST(PStreamString16, ShortInput) {
  // Length field cut short: -1 from both readers.
  {
    Bytes b({0x05});
    char text[16];
    uint16_t length = 16;
    int got = 0;
    EXPECT_EQ(b.stream.readString16(text, length, got), -1);
    b.stream.seekSet(0);
    uint8_t block[16];
    EXPECT_EQ(b.stream.readBlock16(block, length, got), -1);
    EXPECT_EQ(length, 0);
  }
  // Body cut short: the string holds only what arrived, and the count shows it.
  {
    Bytes b({10, 0, 'a', 'b', 'c', 'd'});
    char text[16];
    std::memset(text, '#', sizeof(text));
    uint16_t length = 16;
    int got = 0;
    // The prefix promises 10 bytes but 4 follow. The result is still 0, so a caller notices the
    // cut by comparing got, 2 + 4 = 6, with the expected 12.
    EXPECT_EQ(b.stream.readString16(text, length, got), 0);
    EXPECT_EQ(got, 6);
    EXPECT_EQ(length, 4);
    EXPECT_STREQ(text, "abcd");

    b.stream.seekSet(0);
    std::vector<uint8_t> block(65535);
    EXPECT_EQ(b.stream.readBlock16(block.data(), length, got), 0);
    EXPECT_EQ(got, 6);
    EXPECT_EQ(length, 4);
  }
  // No room for the length field: the write reports -1.
  {
    Bytes b({0});
    int written = 0;
    EXPECT_EQ(b.stream.writeString16("abc", 3, written), -1);
  }
}

TEST(PStreamString, WritesWithoutTerminator) {
  Bytes b(std::vector<uint8_t>(8, 0xAA));
  EXPECT_EQ(b.stream.writeString("abc"), 0);
  EXPECT_EQ(b.stream.tell(), 3);
  EXPECT_EQ(b.data[3], 0xAA);
  EXPECT_EQ(std::memcmp(b.data.data(), "abc", 3), 0);
}
