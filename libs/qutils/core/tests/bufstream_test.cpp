/*
 * Exercises PBufStream, a stream over a fixed-size byte buffer: transfers cut off at its end, seek
 * limits, lent memory, open counting and chunked copies from another stream. PatternSource feeds
 * most of the loadFrom cases; its limits and failure index steer the copy, and the request sizes
 * it records show how the copy was split. Success codes alone prove little here, since a transfer
 * that moves nothing also returns 0, so the tests check byte counts and positions as well.
 */
#include "qutils/bufstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qutils/memstream.h"

namespace {

// Source that hands out a pattern, at most `cap` bytes per read, and records the asks.
class PatternSource : public PStream {
 public:
  int64_t left;
  int cap;
  int64_t pos = 0;
  std::vector<int> asks;
  // Compared with the number of recorded reads. A failing read is not recorded, so once reached
  // every later read fails too; -1 never matches.
  int failAt = -1;  // read index that fails
  PatternSource(int64_t total, int perRead) : left(total), cap(perRead) {}
  int open() override { return 0; }
  int close() override { return 0; }
  int flush() override { return 0; }
  int write(const void*, int, int& w) override { w = 0; return 0; }
  int read(void* buffer, int count, int& got) override {
    got = 0;
    if (static_cast<int>(asks.size()) == failAt) return 5;
    asks.push_back(count);
    // The list is compared as int64_t because left is wider than int; the result still fits an
    // int, as it cannot exceed count.
    got = static_cast<int>(std::min<int64_t>({count, left, cap}));
    auto* out = static_cast<uint8_t*>(buffer);
    // A period of 253 does not divide the power-of-two chunk size, so misplaced chunks show: the
    // byte at offset 32768 is 131, not 0.
    for (int i = 0; i < got; ++i) out[i] = static_cast<uint8_t>((pos + i) % 253);
    pos += got;
    left -= got;
    return 0;
  }
  int seekSet(int64_t) override { return 0; }
  int seekCur(int64_t) override { return 0; }
  int seekEnd(int64_t) override { return 0; }
  int64_t getSize() override { return -1; }
  int64_t tell() override { return pos; }
  int eof() override { return left == 0; }
  int isOpen() override { return 1; }
};

}  // namespace

TEST(PBufStream, WritesAndReadsOnlyWhatFits) {
  PBufStream s;
  s.allocate(10);
  std::memset(s.getBuffer(), '.', 10);
  ASSERT_EQ(s.seekSet(4), 0);
  int n = -1;
  // Position 4 of 10 leaves room for 6 of the 15 bytes. The cut is reported only through n, while
  // the return code stays 0.
  EXPECT_EQ(s.write("ABCDEFGHIJKLMNO", 15, n), 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(s.tell(), 10);
  EXPECT_TRUE(s.eof());
  EXPECT_EQ(s.write("Z", 1, n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(std::memcmp(s.getBuffer(), "....ABCDEF", 10), 0);

  char buf[20] = {};
  EXPECT_EQ(s.read(buf, 20, n), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(s.seekSet(7), 0);
  EXPECT_EQ(s.read(buf, 20, n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "DEF");
}

TEST(PBufStream, Seeks) {
  PBufStream s;
  s.allocate(10);
  struct Case {
    const char* what;
    int (PBufStream::*seek)(int64_t);
    int64_t from, arg;
    int result;
    int64_t position;
  };
  // seekEnd counts back from the last byte, so the position becomes size - 1 - arg: 0 gives 9, 9
  // gives 0, and 10 is refused. seekSet does accept the size itself. A refused seek leaves the
  // position at 3.
  const Case cases[] = {
      {"set to size", &PBufStream::seekSet, 3, 10, 0, 10},
      {"set past size", &PBufStream::seekSet, 3, 11, -1, 3},
      {"set negative", &PBufStream::seekSet, 3, -1, -1, 3},
      {"cur back", &PBufStream::seekCur, 3, -3, 0, 0},
      {"cur below 0", &PBufStream::seekCur, 3, -4, -1, 3},
      {"end 0 is the last byte", &PBufStream::seekEnd, 3, 0, 0, 9},
      {"end 9", &PBufStream::seekEnd, 3, 9, 0, 0},
      {"end 10", &PBufStream::seekEnd, 3, 10, -1, 3},
      {"end negative", &PBufStream::seekEnd, 3, -1, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one stream, so each has to start from its own known position.
    ASSERT_EQ(s.seekSet(c.from), 0);
    EXPECT_EQ((s.*c.seek)(c.arg), c.result);
    EXPECT_EQ(s.tell(), c.position);
  }
  // Without a buffer there is no last byte, so even seekEnd(0) is refused.
  PBufStream empty;
  for (int64_t d : {-1, 0, 1}) EXPECT_EQ(empty.seekEnd(d), -1);
  EXPECT_TRUE(empty.eof());
}

TEST(PBufStream, LentBufferAndOpenCount) {
  uint8_t mine[4] = {1, 2, 3, 4};
  {
    PBufStream s;
    s.allocate(100);
    ASSERT_EQ(s.seekSet(50), 0);
    EXPECT_EQ(s.setBuffer(mine, 4), 0);  // frees its own, keeps the position
    EXPECT_EQ(s.tell(), 50);
    EXPECT_EQ(s.getBuffer(), mine);
    EXPECT_EQ(s.getSize(), 4);
    int n = -1;
    // Position 50 survived the swap and now lies beyond the 4 lent bytes, so nothing is written
    // until the position is moved back.
    EXPECT_EQ(s.write("x", 1, n), 0);
    EXPECT_EQ(n, 0);
    // Each open adds to the count, and opening also rewinds to 0, which makes the next write land
    // in mine[0].
    EXPECT_EQ(s.open(), 0);
    EXPECT_EQ(s.open(), 0);
    EXPECT_EQ(s.isOpen(), 2);
    EXPECT_EQ(s.tell(), 0);
    EXPECT_EQ(s.write("\x09", 1, n), 0);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.isOpen(), 1);
    EXPECT_EQ(s.truncate(), -1);
    EXPECT_EQ(s.flush(), 0);
  }  // a lent buffer is not freed
  EXPECT_EQ(mine[0], 9);
  EXPECT_EQ(mine[3], 4);
}

TEST(PBufStreamLoadFrom, ChunksAndShortReads) {
  {
    PatternSource source(100000, 1 << 30);
    PBufStream s;
    s.allocate(100000);
    int64_t read = -1, written = -1;
    EXPECT_EQ(s.loadFrom(&source, 100000, read, written, 0), 0);
    // A chunk size of 0 selects the default of 32768 bytes: three full chunks make 98304, leaving
    // 1696 for the last request.
    EXPECT_EQ(source.asks, (std::vector<int>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(read, 100000);
    EXPECT_EQ(written, 100000);
    for (int i = 0; i < 100000; i += 997) ASSERT_EQ(s.getBuffer()[i], i % 253);
  }
  {
    PatternSource source(100000, 20000);  // delivers less than asked: the copy stops
    PBufStream s;
    s.allocate(100000);
    int64_t read = 0, written = 0;
    EXPECT_EQ(s.loadFrom(&source, 100000, read, written, 0), 0);
    EXPECT_EQ(source.asks, std::vector<int>{32768});
    EXPECT_EQ(read, 20000);
    EXPECT_EQ(written, 20000);
  }
  {
    PatternSource source(1000, 1000);
    PBufStream s;
    s.allocate(10);
    // Starting at 5 shows that both counts are reset even when there is nothing to copy.
    int64_t read = 5, written = 5;
    EXPECT_EQ(s.loadFrom(&source, 0, read, written, 0), 0);
    EXPECT_EQ(s.loadFrom(&source, -3, read, written, 0), 0);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(source.asks.empty());
  }
}

TEST(PBufStreamLoadFrom, StopsWhenTheBufferIsFullOrTheSourceFails) {
  // A full buffer ends the copy instead of draining the source.
  PatternSource big(1000000, 1 << 30);
  PBufStream s;
  s.allocate(10);
  int64_t read = 0, written = 0;
  // Chunks of 4 fill the buffer as 4 + 4 + 2, so up to 12 bytes may be taken from the source for
  // 10 stored. The read count may therefore exceed the written one.
  EXPECT_EQ(s.loadFrom(&big, 1000, read, written, 4), 0);
  EXPECT_EQ(written, 10);
  EXPECT_LE(read, 12);

  PatternSource failing(1000, 1000);
  // The first chunk of 100 goes through and the second read fails. loadFrom passes on the source's
  // code 5 and keeps the counts of what was already copied.
  failing.failAt = 1;
  PBufStream t;
  t.allocate(1000);
  EXPECT_EQ(t.loadFrom(&failing, 1000, read, written, 100), 5);
  EXPECT_EQ(read, 100);
  EXPECT_EQ(written, 100);

  // Any stream can be the source, and the chunk is capped.
  PMemStream mem(16);
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  int n = 0;
  ASSERT_EQ(mem.write(data.data(), 300, n), 0);
  // The write left the position at the end, so without this rewind the copy would find nothing to
  // read.
  ASSERT_EQ(mem.seekSet(0), 0);
  PBufStream u;
  u.allocate(300);
  EXPECT_EQ(u.loadFrom(&mem, 300, read, written, 1 << 30), 0);
  EXPECT_EQ(written, 300);
  EXPECT_EQ(std::memcmp(u.getBuffer(), data.data(), 300), 0);
}
