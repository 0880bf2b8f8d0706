/*
 * Checks PBufferedStream by putting it over a target that logs the calls it receives, so the tests
 * can assert how bytes were grouped as well as which bytes arrived. Reading tests fill the target
 * first and pass mode 0; writing tests pass mode 1 and compare the target's contents afterwards.
 * Expected sizes follow from the buffer size given to each stream. The last test repeats the round
 * trip over a real file.
 */
#include "qutils/bufferedstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qutils/filestream.h"

namespace {

// In-memory target that records every read, write and seek it is asked for.
class CountingTarget : public PStream {
 public:
  std::vector<uint8_t> data;
  int64_t pos = 0;
  std::vector<int> reads;   // bytes delivered per read
  std::vector<int> writes;  // bytes taken per write
  // Holds refused negative positions too, because seekSet records before it checks.
  std::vector<int64_t> seeks;
  // While nonzero, each read returns this code, delivers nothing and leaves no entry in reads.
  int failReadsWith = 0;
  int shortWrites = 0;  // a write takes at most this many bytes when nonzero
  int opens = 0, closes = 0, flushes = 0;

  int open() override { ++opens; return 0; }
  int close() override { ++closes; return 0; }
  int flush() override { ++flushes; return 0; }
  int write(const void* buffer, int count, int& written) override {
    int n = shortWrites ? std::min(count, shortWrites) : count;
    // Writing past the end grows the data, and resize fills any gap with zeros.
    if (pos + n > static_cast<int64_t>(data.size())) data.resize(static_cast<size_t>(pos + n));
    std::memcpy(data.data() + pos, buffer, static_cast<size_t>(n));
    pos += n;
    written = n;
    writes.push_back(n);
    return 0;
  }
  int read(void* buffer, int count, int& got) override {
    got = 0;
    if (failReadsWith) return failReadsWith;
    int64_t left = static_cast<int64_t>(data.size()) - pos;
    got = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(count, left)));
    std::memcpy(buffer, data.data() + pos, static_cast<size_t>(got));
    pos += got;
    reads.push_back(got);
    return 0;
  }
  int seekSet(int64_t p) override {
    seeks.push_back(p);
    if (p < 0) return 22;
    pos = p;
    return 0;
  }
  int seekCur(int64_t d) override { return seekSet(pos + d); }
  // The distance is added to the size, so a negative one moves back from the end.
  int seekEnd(int64_t d) override { return seekSet(static_cast<int64_t>(data.size()) + d); }
  int64_t getSize() override { return static_cast<int64_t>(data.size()); }
  int64_t tell() override { return pos; }
  int eof() override { return pos >= static_cast<int64_t>(data.size()); }
  // A value other than 0 or 1 lets WithoutTarget tell a forwarded answer from a fixed one.
  int isOpen() override { return 7; }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The i / 251 term keeps the bytes from repeating every 256, so a block delivered from the wrong
  // place shows up: byte 0 is 0, while byte 256 is 1793 cut to 8 bits, which is 1.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

}  // namespace

TEST(PBufferedStreamRead, WholeBlocksServeSmallReads) {
  CountingTarget target;
  target.data = pattern(100000);
  PBufferedStream s(0, &target, 65536);
  std::vector<uint8_t> got;
  uint8_t piece[1000];
  for (int i = 0; i < 100; ++i) {
    int n = 0;
    ASSERT_EQ(s.read(piece, 1000, n), 0);
    ASSERT_EQ(n, 1000);
    got.insert(got.end(), piece, piece + n);
  }
  EXPECT_EQ(got, target.data);
  // A hundred small reads cost two target reads: one full buffer, then the remaining 100000 -
  // 65536 = 34464 bytes.
  EXPECT_EQ(target.reads, (std::vector<int>{65536, 34464}));
  EXPECT_EQ(s.tell(), 100000);
  EXPECT_TRUE(s.eof());

  // Starting from -1 shows that read() itself stores the 0.
  int n = -1;
  EXPECT_EQ(s.read(piece, 1000, n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(target.reads.back(), 34464);  // the last block is read again
}

TEST(PBufferedStreamRead, SeekLoadsTheAlignedBlock) {
  CountingTarget target;
  target.data = pattern(100000);
  PBufferedStream s(0, &target, 65536);
  ASSERT_EQ(s.seekSet(70000), 0);
  EXPECT_EQ(s.tell(), 70000);
  uint8_t piece[100];
  int n = 0;
  ASSERT_EQ(s.read(piece, 100, n), 0);
  ASSERT_EQ(n, 100);
  EXPECT_EQ(std::memcmp(piece, target.data.data() + 70000, 100), 0);
  // 70000 lies in the second 65536-byte block, so the target is sought to the start of that block
  // and the 34464 bytes up to its end are loaded.
  EXPECT_EQ(target.seeks.back(), 65536);
  EXPECT_EQ(target.reads, std::vector<int>{34464});

  // Inside the loaded window only the cursor moves.
  size_t seeksBefore = target.seeks.size();
  ASSERT_EQ(s.seekSet(66000), 0);
  ASSERT_EQ(s.seekCur(10), 0);
  ASSERT_EQ(s.read(piece, 10, n), 0);
  EXPECT_EQ(std::memcmp(piece, target.data.data() + 66010, 10), 0);
  EXPECT_EQ(target.seeks.size(), seeksBefore);
  EXPECT_EQ(target.reads.size(), 1u);

  // A read across a block boundary comes out whole.
  ASSERT_EQ(s.seekSet(65000), 0);
  std::vector<uint8_t> across(2000);
  ASSERT_EQ(s.read(across.data(), 2000, n), 0);
  ASSERT_EQ(n, 2000);
  EXPECT_EQ(std::memcmp(across.data(), target.data.data() + 65000, 2000), 0);
}

TEST(PBufferedStreamRead, SetUpFailureKeepsTheBytesDelivered) {
  CountingTarget target;
  target.data = pattern(300);
  PBufferedStream s(0, &target, 100);
  uint8_t buf[250];
  int n = 0;
  // With a buffer of 100 this loads bytes 0 to 199 and leaves 50 of them unread.
  ASSERT_EQ(s.read(buf, 150, n), 0);
  target.failReadsWith = 5;
  n = -1;
  // The 50 buffered bytes are delivered before the next load fails, so the call returns the
  // target's error and a count of 50 together.
  EXPECT_EQ(s.read(buf, 100, n), 5);
  EXPECT_EQ(n, 50);
  EXPECT_EQ(std::memcmp(buf, target.data.data() + 150, 50), 0);
}

TEST(PBufferedStreamWrite, GathersAndPassesWholeBuffers) {
  std::vector<uint8_t> expected = pattern(100000);
  CountingTarget target;
  {
    PBufferedStream s(1, &target, 65536);
    for (int i = 0; i < 10; ++i) {
      int n = 0;
      ASSERT_EQ(s.write(expected.data() + i * 10000, 10000, n), 0);
      ASSERT_EQ(n, 10000);
    }
    // The seventh write crosses the buffer size: 60000 bytes are gathered, 5536 more fill it, and
    // the other 4464 start the next buffer.
    EXPECT_EQ(target.writes, std::vector<int>{65536});
    EXPECT_EQ(s.tell(), 100000);
  }  // the destructor writes out the rest
  EXPECT_EQ(target.writes, (std::vector<int>{65536, 34464}));
  EXPECT_EQ(target.data, expected);
  // Destroying the stream writes its bytes out but leaves the target open; closing it takes an
  // explicit close(), as checked below.
  EXPECT_EQ(target.closes, 0);

  CountingTarget closed;
  PBufferedStream s(1, &closed, 65536);
  int n = 0;
  ASSERT_EQ(s.write(expected.data(), 70000, n), 0);
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(closed.writes, (std::vector<int>{65536, 4464}));
  EXPECT_EQ(closed.closes, 1);
}

TEST(PBufferedStreamWrite, SeekInsideTheWindowMovesOnlyTheCursor) {
  CountingTarget target;
  PBufferedStream s(1, &target, 64);
  int n = 0;
  ASSERT_EQ(s.write("0123456789", 10, n), 0);
  // Position 3 is within the ten gathered bytes, so they stay in the buffer and the next write
  // replaces the 3 and the 4.
  ASSERT_EQ(s.seekSet(3), 0);
  EXPECT_TRUE(target.seeks.empty());
  EXPECT_TRUE(target.writes.empty());
  ASSERT_EQ(s.write("ab", 2, n), 0);
  EXPECT_EQ(s.tell(), 5);
  EXPECT_EQ(s.flush(), 0);
  EXPECT_EQ(target.flushes, 1);
  // The flush writes all ten bytes, not just those before the cursor at 5.
  EXPECT_EQ(std::string(target.data.begin(), target.data.end()), "012ab56789");

  // After the flush the next write lands at the cursor, not at the old end.
  ASSERT_EQ(s.write("X", 1, n), 0);
  ASSERT_EQ(s.close(), 0);
  EXPECT_EQ(std::string(target.data.begin(), target.data.end()), "012abX6789");
}

TEST(PBufferedStreamWrite, SeekOutsideTheWindowWritesOutFirst) {
  CountingTarget target;
  PBufferedStream s(1, &target, 16);
  int n = 0;
  ASSERT_EQ(s.write("abcd", 4, n), 0);
  ASSERT_EQ(s.seekSet(8), 0);
  // The window is the four bytes gathered, not the buffer's capacity of 16, so position 8 is
  // outside it and forces a write.
  EXPECT_EQ(target.writes, std::vector<int>{4});
  ASSERT_EQ(s.write("WX", 2, n), 0);
  // The end is 10 because WX, at 8 and 9, is included; 10 - 4 gives 6.
  ASSERT_EQ(s.seekEnd(-4), 0);  // the target's end counts
  EXPECT_EQ(s.tell(), 6);
  ASSERT_EQ(s.write("yz", 2, n), 0);
  EXPECT_EQ(s.getSize(), 10);
  ASSERT_EQ(s.close(), 0);
  EXPECT_EQ(target.data.size(), 10u);
  EXPECT_EQ(std::memcmp(target.data.data(), "abcd", 4), 0);
  // Offsets 4 and 5 were never written, so the comparisons leave them out.
  EXPECT_EQ(std::memcmp(target.data.data() + 6, "yzWX", 4), 0);
}

TEST(PBufferedStreamWrite, FailuresReduceToOne) {
  CountingTarget target;
  target.shortWrites = 3;
  PBufferedStream s(1, &target, 16);
  int n = 0;
  ASSERT_EQ(s.write("abcdef", 6, n), 0);
  // The target takes 3 of 6 bytes and itself returns 0, so the 1 comes from the short count.
  EXPECT_EQ(s.flush(), 1);
  ASSERT_EQ(s.write("ghijk", 5, n), 0);
  EXPECT_EQ(s.close(), 1);
  // A failed write during close() does not keep the target from being closed.
  EXPECT_EQ(target.closes, 1);
}

TEST(PBufferedStream, WithoutTarget) {
  PBufferedStream s;
  char c = 0;
  int n = 0;
  EXPECT_EQ(s.read(&c, 1, n), -1);
  EXPECT_EQ(s.write(&c, 1, n), -1);
  EXPECT_EQ(s.open(), -1);
  EXPECT_EQ(s.close(), -1);
  EXPECT_EQ(s.flush(), -1);
  EXPECT_EQ(s.seekSet(0), -1);
  EXPECT_EQ(s.seekEnd(0), -1);
  EXPECT_EQ(s.tell(), -1);
  // Size and open state answer 0 without a target, where the other calls that return a status or
  // position give -1.
  EXPECT_EQ(s.getSize(), 0);
  EXPECT_EQ(s.isOpen(), 0);
  EXPECT_EQ(s.truncate(), -1);
  EXPECT_EQ(s.getStream(), nullptr);

  CountingTarget target;
  // Attaching a target makes the same object usable, with calls now reaching that target.
  s.attach(0, &target, 32);
  EXPECT_EQ(s.getStream(), &target);
  EXPECT_EQ(s.isOpen(), 7);
  EXPECT_EQ(s.open(), 0);
  EXPECT_EQ(target.opens, 1);
}

TEST(PBufferedStream, OverAFile) {
  std::string p = ::testing::TempDir() + "qutils_buffered_over_file.bin";
  std::vector<uint8_t> data = pattern(200000);
  {
    PFileStream file;
    ASSERT_EQ(file.create(p.c_str(), 0), 0);
    PBufferedStream out(1, &file, 4096);
    // 777 does not divide 4096, so pieces straddle buffer edges; the last of the 258 writes has
    // 311 bytes.
    for (size_t at = 0; at < data.size(); at += 777) {
      int n = 0;
      int piece = static_cast<int>(std::min<size_t>(777, data.size() - at));
      ASSERT_EQ(out.write(data.data() + at, piece, n), 0);
    }
    ASSERT_EQ(out.close(), 0);
  }
  PFileStream file;
  ASSERT_EQ(file.openFile(p.c_str(), 0x80000000u, 1, 0), 0);
  PBufferedStream in(0, &file, 65536);
  // Ten spare bytes make the read ask for more than the file holds, so the count must come back as
  // 200000.
  std::vector<uint8_t> back(data.size() + 10);
  int n = 0;
  ASSERT_EQ(in.read(back.data(), static_cast<int>(back.size()), n), 0);
  EXPECT_EQ(n, static_cast<int>(data.size()));
  back.resize(data.size());
  EXPECT_EQ(back, data);
  EXPECT_TRUE(in.eof());
  file.close();
  std::remove(p.c_str());
}
