/*
 * Checks a memory stream that stores its data in blocks of the size given to the constructor.
 * Reads and writes share one position, so the tests rewind by seeking or by closing and reopening
 * before they read data back. Block borders are observed from outside: saveTo sends the data to a
 * PBufStream, and subclasses of that destination record or refuse the writes they get.
 */
#include "qutils/memstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qutils/bufstream.h"

TEST(PMemStream, BlocksFillInOrder) {
  PMemStream s(4);
  ASSERT_EQ(s.open(), 0);
  int n = 0;
  ASSERT_EQ(s.write("0123456789", 10, n), 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(s.getSize(), 10);
  EXPECT_EQ(s.tell(), 10);
  EXPECT_TRUE(s.eof());

  // The block layout shows through saveTo, one write per block.
  struct Recorder : PBufStream {
    std::vector<int> sizes;
    // Notes the size of each call, then forwards it so that the bytes still reach the buffer
    // compared below.
    int write(const void* b, int count, int& w) override {
      sizes.push_back(count);
      return PBufStream::write(b, count, w);
    }
  } out;
  out.allocate(32);
  EXPECT_EQ(s.saveTo(&out), 0);
  // 10 bytes in blocks of 4 give 4 + 4 + 2: the last block is saved only as far as it is filled.
  EXPECT_EQ(out.sizes, (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(std::memcmp(out.getBuffer(), "0123456789", 10), 0);
  EXPECT_EQ(s.tell(), 10);

  EXPECT_EQ(s.open(), -1);  // already open
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.isOpen(), 0);
  ASSERT_EQ(s.open(), 0);   // rewinds, keeps the data
  EXPECT_EQ(s.tell(), 0);
  char buf[20] = {};
  // Asking for more than is left is not an error: the call returns 0 and n tells how much arrived,
  // first 10, then 0 at the end.
  EXPECT_EQ(s.read(buf, 20, n), 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(s.read(buf, 20, n), 0);
  EXPECT_EQ(n, 0);
}

TEST(PMemStream, ExactBlockMultipleOpensTheNextBlock) {
  PMemStream s(4);
  int n = 0;
  ASSERT_EQ(s.write("01234567", 8, n), 0);
  // The third (empty) block exists, so the end of the data is reachable and writable.
  EXPECT_EQ(s.seekSet(8), 0);
  ASSERT_EQ(s.write("89", 2, n), 0);
  ASSERT_EQ(s.seekSet(4), 0);
  char buf[8] = {};
  // Six bytes from position 4 cross the border at 8, so the old block and the newly written one
  // are joined.
  ASSERT_EQ(s.read(buf, 6, n), 0);
  EXPECT_EQ(std::string(buf, 6), "456789");
}

TEST(PMemStream, SeeksAndOverwrites) {
  PMemStream s(3);
  int n = 0;
  ASSERT_EQ(s.write("abcdefghij", 10, n), 0);
  struct Case {
    const char* what;
    int (PMemStream::*seek)(int64_t);
    int64_t arg;
    int result;
    int64_t position;
  };
  const Case cases[] = {
      {"set", &PMemStream::seekSet, 7, 0, 7},      {"set size", &PMemStream::seekSet, 10, 0, 10},
      {"set past", &PMemStream::seekSet, 11, -1, 10}, {"set negative", &PMemStream::seekSet, -1, -1, 10},
      {"end adds", &PMemStream::seekEnd, -4, 0, 6}, {"end past", &PMemStream::seekEnd, 1, -1, 6},
      {"cur", &PMemStream::seekCur, -6, 0, 0},      {"cur below 0", &PMemStream::seekCur, -1, -1, 0},
  };
  // The rows share one stream and each starts where the previous one stopped, so their order
  // matters. A refused seek leaves the position alone. seekEnd adds its argument to the size: 10 +
  // -4 = 6.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ((s.*c.seek)(c.arg), c.result);
    EXPECT_EQ(s.tell(), c.position);
  }
  ASSERT_EQ(s.seekSet(2), 0);
  // With blocks of 3, positions 2 to 5 touch two blocks. Overwriting inside the data must not
  // change the size.
  ASSERT_EQ(s.write("XYZW", 4, n), 0);
  EXPECT_EQ(s.getSize(), 10);
  ASSERT_EQ(s.seekSet(0), 0);
  char buf[10];
  ASSERT_EQ(s.read(buf, 10, n), 0);
  EXPECT_EQ(std::string(buf, 10), "abXYZWghij");
}

TEST(PMemStream, ClearKeepsOrFreesBlocks) {
  PMemStream s(1000);
  std::vector<uint8_t> data(2500, 7);
  int n = 0;
  ASSERT_EQ(s.write(data.data(), 2500, n), 0);
  EXPECT_EQ(s.clear(false), 0);
  EXPECT_EQ(s.getSize(), 0);
  EXPECT_EQ(s.tell(), 0);
  ASSERT_EQ(s.write("new", 3, n), 0);
  ASSERT_EQ(s.seekSet(0), 0);
  char buf[8] = {};
  ASSERT_EQ(s.read(buf, 8, n), 0);
  // The 2500 old bytes may still lie in the kept blocks, so the read has to stop at the new size
  // of 3.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "new");

  EXPECT_EQ(s.clear(true), 0);
  EXPECT_EQ(s.seekSet(0), 0);
  EXPECT_EQ(s.read(buf, 8, n), 0);
  EXPECT_EQ(n, 0);
  PBufStream sink;
  EXPECT_EQ(s.saveTo(&sink), 0);  // nothing to save
  ASSERT_EQ(s.write("again", 5, n), 0);
  EXPECT_EQ(s.getSize(), 5);
}

TEST(PMemStream, SaveToReportsTheDestination) {
  PMemStream s(4);
  int n = 0;
  ASSERT_EQ(s.write("0123456789", 10, n), 0);
  PBufStream small;
  small.allocate(6);
  // The first 4 of the 6 bytes are used up, which leaves 2 for the next block of 4.
  EXPECT_EQ(s.saveTo(&small), -1);  // the second block goes out short

  struct Failing : PBufStream {
    int write(const void*, int, int& w) override {
      w = 0;
      return 28;
    }
  } failing;
  // A nonzero result from the destination comes back unchanged, so callers can tell its error from
  // the stream's own -1.
  EXPECT_EQ(s.saveTo(&failing), 28);
}
