/*
 * Checks ChunkedBuffer, which spreads equally sized elements over separate blocks of equal size.
 * The first tests cover how a shape is chosen, when allocate keeps its blocks and when it refuses
 * a size; the later ones follow stream and memory copies as they are split at block borders.
 * makeNumbered supplies a buffer in which each byte tells its own offset, and RecordingStream logs
 * the size of each transfer and can fail or run short on demand. Ranges are counted in elements,
 * while the logged sizes are bytes.
 */
#include "qutils/chunkedbuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <numeric>
#include <vector>

#include "qutils/memstream.h"
#include "qutils/stream.h"

namespace {

using QUtils::ChunkedBuffer;

constexpr int k32MiB = 32 * 1024 * 1024;

TEST(ChunkedBuffer, SimilarShapesKeepTheBlocksOthersStartAgain) {
  ChunkedBuffer buffer(12, k32MiB);
  ASSERT_TRUE(buffer.allocate(1000, 12, k32MiB, 1));
  ASSERT_EQ(buffer.blocks.count, 1);
  // The 32 MiB are only an upper limit: 1000 elements of 12 bytes need 12000, so the single block
  // is made just that large.
  EXPECT_EQ(buffer.blockBytes, 12000);
  EXPECT_EQ(buffer.pixelsPerBlock, 1000);
  EXPECT_EQ(buffer.blockPixelCapacity, 1000);
  EXPECT_EQ(buffer.pixelCount, 1000);
  unsigned char* first = buffer.blocks[0];

  ASSERT_TRUE(buffer.allocate(900, 12, k32MiB, 1));  // 10800 bytes: within a factor of 4
  EXPECT_EQ(buffer.blocks.count, 1);
  EXPECT_EQ(buffer.blocks[0], first);
  // Keeping the blocks does not lower the count: 900 were asked for, but it stays at 1000.
  EXPECT_EQ(buffer.pixelCount, 1000);
  EXPECT_EQ(buffer.blockBytes, 12000);

  ASSERT_TRUE(buffer.allocate(100, 12, k32MiB, 1));  // 1200 bytes: more than a factor of 4 apart
  ASSERT_EQ(buffer.blocks.count, 1);
  EXPECT_EQ(buffer.blockBytes, 1200);
  EXPECT_EQ(buffer.pixelsPerBlock, 100);
  EXPECT_EQ(buffer.pixelCount, 100);
}

TEST(ChunkedBuffer, KeptBlocksGrowByAppending) {
  ChunkedBuffer buffer(4, 400);
  ASSERT_TRUE(buffer.allocate(100, 4, 400, 1));
  unsigned char* first = buffer.blocks[0];
  // Each block holds 100 elements, so 250 need two more blocks and the capacity becomes 300. The
  // first block keeps its address, so pointers into it remain valid.
  ASSERT_TRUE(buffer.allocate(250, 4, 400, 1));
  EXPECT_EQ(buffer.blocks.count, 3);
  EXPECT_EQ(buffer.blocks[0], first);
  EXPECT_EQ(buffer.blockPixelCapacity, 300);
  EXPECT_EQ(buffer.pixelCount, 250);
}

TEST(ChunkedBuffer, ShapesOfInitAndAllocate) {
  struct InitCase {
    int elementSize, blockSize, blockBytes, perBlock;
  };
  // Blocks hold whole elements: 100 bytes fit 8 elements of 12, giving 96. An element larger than
  // the block size gets a block of its own, and the request for 10 bytes is raised to 64.
  for (InitCase c : {InitCase{100, 10, 100, 1}, InitCase{12, 100, 96, 8}, InitCase{1, 10, 64, 64},
                     InitCase{3, k32MiB, k32MiB - 2, (k32MiB - 2) / 3}}) {
    // Packs both inputs into one number to identify the row, such as 12100 for 12 and 100.
    SCOPED_TRACE(c.elementSize * 1000 + c.blockSize);
    ChunkedBuffer buffer(c.elementSize, c.blockSize);
    EXPECT_EQ(buffer.blockBytes, c.blockBytes);
    EXPECT_EQ(buffer.pixelsPerBlock, c.perBlock);
    // The constructor only sets the shape; blocks appear with the first allocate.
    EXPECT_TRUE(buffer.isEmpty());
  }

  // Whole rows of 3 elements of 4 bytes: 1000 bytes become 996.
  ChunkedBuffer rows(4, 64);
  // A row takes 12 bytes, so 83 rows fit into 1000 bytes and fill 996, or 249 elements. Four
  // blocks hold just 996 of the 1000 elements, hence a fifth.
  ASSERT_TRUE(rows.allocate(1000, 4, 1000, 3));
  EXPECT_EQ(rows.blockBytes, 996);
  EXPECT_EQ(rows.pixelsPerBlock, 249);
  EXPECT_EQ(rows.blocks.count, 5);
  EXPECT_EQ(rows.blockPixelCapacity, 1245);
  // A row longer than a block gets one row per block.
  ASSERT_TRUE(rows.allocate(100, 4, 64, 30));
  // 30 elements of 4 bytes take 120 bytes, so the limit of 64 gives way to keep the row in one
  // piece.
  EXPECT_EQ(rows.blockBytes, 120);
}

TEST(ChunkedBuffer, EmptyAndRefusedAllocations) {
  ChunkedBuffer buffer(4, 1024);
  ASSERT_TRUE(buffer.allocate(10, 4, 1024, 1));
  EXPECT_FALSE(buffer.isEmpty());
  for (int n : {0, -5}) {
    // A count of zero or less succeeds but releases the blocks, so a true result does not mean
    // there is memory to use.
    EXPECT_TRUE(buffer.allocate(n, 4, 1024, 1));
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(buffer.pixelCount, 0);
  }
  // A capacity that would not fit an int is refused without allocating.
  ASSERT_TRUE(buffer.allocate(10, 16, k32MiB, 1));
  // Each block holds 2097152 elements, so 1024 blocks are needed and the capacity would be
  // 2147483648, one more than INT_MAX. The refusal also drops the blocks held before.
  EXPECT_FALSE(buffer.allocate(INT_MAX, 16, k32MiB, 1));
  EXPECT_TRUE(buffer.isEmpty());
  EXPECT_EQ(buffer.pixelCount, 0);
  // Block bytes beyond an int from whole rows are refused too.
  EXPECT_FALSE(buffer.allocate(INT_MAX, 1 << 20, 1 << 30, 1 << 12));
  // One row of 4096 elements of 1 MiB would take 4 GiB, and rows are not split between blocks.
  EXPECT_TRUE(buffer.isEmpty());

  buffer.allocate(10, 4, 1024, 1);
  buffer.free();
  EXPECT_TRUE(buffer.isEmpty());
  EXPECT_EQ(buffer.blocks.count, 0);
  // free drops the blocks but keeps the element size.
  EXPECT_EQ(buffer.bytesPerPixel, 4);
}

TEST(ChunkedBuffer, FillSetsEveryByteOfEveryBlock) {
  ChunkedBuffer buffer(4, 64);
  ASSERT_TRUE(buffer.allocate(40, 4, 64, 1));
  ASSERT_EQ(buffer.blocks.count, 3);
  buffer.fill(0xAB);
  // 40 elements take 160 of the 192 bytes, so going by blockBytes also checks the unused end of
  // the last block.
  for (int b = 0; b < buffer.blocks.count; ++b)
    for (int i = 0; i < buffer.blockBytes; ++i) ASSERT_EQ(buffer.blocks[b][i], 0xAB) << b << " " << i;
}

// Records every write and read; fails the call with the given number.
class RecordingStream : public PStream {
 public:
  int open() override { return 0; }
  int close() override { return 0; }
  int flush() override { return 0; }
  int write(const void* buffer, int count, int& written) override {
    // Logged before the check below, so failAt counts calls from 1 and its default of 0 never
    // matches.
    sizes.push_back(count);
    if (static_cast<int>(sizes.size()) == failAt) {
      // The bytes that did move are stored even though the call returns an error, so a caller has
      // to go by written as well as by the code.
      written = shortBy >= 0 ? count - shortBy : count;
      data.insert(data.end(), static_cast<const unsigned char*>(buffer), static_cast<const unsigned char*>(buffer) + written);
      return 112;
    }
    data.insert(data.end(), static_cast<const unsigned char*>(buffer), static_cast<const unsigned char*>(buffer) + count);
    written = count;
    return 0;
  }
  int read(void* buffer, int count, int& bytesRead) override {
    sizes.push_back(count);
    // A short read still hands over what is left and reports it in bytesRead, together with code
    // 38.
    int n = std::min<int>(count, static_cast<int>(data.size() - position));
    std::memcpy(buffer, data.data() + position, static_cast<std::size_t>(n));
    position += static_cast<std::size_t>(n);
    bytesRead = n;
    return n < count ? 38 : 0;
  }
  int seekSet(int64_t) override { return -1; }
  int seekCur(int64_t) override { return -1; }
  int seekEnd(int64_t) override { return -1; }
  int64_t getSize() override { return static_cast<int64_t>(data.size()); }
  int64_t tell() override { return 0; }
  int eof() override { return 0; }
  int isOpen() override { return 1; }

  std::vector<int> sizes;
  std::vector<unsigned char> data;
  std::size_t position = 0;
  int failAt = 0;
  int shortBy = -1;  // -1: the failing call still moves everything
};

// 25 elements of 8 bytes, 8 per block; element i holds the bytes 8i .. 8i+7.
void makeNumbered(ChunkedBuffer& buffer) {
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_TRUE(buffer.allocate(25, 8, 64, 1));
  ASSERT_EQ(buffer.pixelsPerBlock, 8);
  std::vector<unsigned char> bytes(200);
  // The 200 values run from 0 to 199 and fit a byte without wrapping, so no two bytes of the
  // buffer are alike.
  std::iota(bytes.begin(), bytes.end(), 0);
  ASSERT_TRUE(buffer.copyFromMemory(bytes.data(), 0, 25));
}

TEST(ChunkedBuffer, WriteToStreamWalksPartialWholeAndRestBlocks) {
  ChunkedBuffer buffer(8, 64);
  makeNumbered(buffer);
  EXPECT_EQ(buffer.element(9)[0], 72);
  struct Case {
    int first, n;
    std::vector<int> sizes;
  };
  // Each block touched gives one write. Elements 0 to 24 end with a write of 8 bytes, since only
  // one element of the last block is in range, and elements 2 to 5 stay inside block 0 with 32
  // bytes.
  const Case cases[] = {
      {3, 20, {40, 64, 56}},  // rest of block 0, block 1, 7 of block 2
      {0, 25, {64, 64, 64, 8}},
      {8, 8, {64}},
      {2, 4, {32}},
      {0, 16, {64, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first * 100 + c.n);
    RecordingStream stream;
    int written = -1;
    EXPECT_EQ(buffer.writeToStream(&stream, c.first, c.n, &written), 0);
    EXPECT_EQ(written, c.n);
    EXPECT_EQ(stream.sizes, c.sizes);
    ASSERT_EQ(stream.data.size(), static_cast<std::size_t>(c.n) * 8);
    for (std::size_t i = 0; i < stream.data.size(); ++i) ASSERT_EQ(stream.data[i], c.first * 8 + i);
  }
}

TEST(ChunkedBuffer, WriteToStreamStopsAtAFailedWriteAndCountsWhatMoved) {
  ChunkedBuffer buffer(8, 64);
  makeNumbered(buffer);
  RecordingStream failing;
  failing.failAt = 2;
  failing.shortBy = 6;  // 58 of 64 bytes: 7 whole elements
  int written = -1;
  EXPECT_EQ(buffer.writeToStream(&failing, 0, 25, &written), 112);
  // The 2 bytes of the cut-off element are not counted, and the two logged sizes show that no
  // third write was tried.
  EXPECT_EQ(written, 8 + 7);
  EXPECT_EQ(failing.sizes.size(), 2u);

  // An error code with every byte moved is no failure.
  RecordingStream complete;
  complete.failAt = 1;
  EXPECT_EQ(buffer.writeToStream(&complete, 0, 25, &written), 0);
  EXPECT_EQ(written, 25);

  RecordingStream untouched;
  EXPECT_EQ(buffer.writeToStream(&untouched, 5, 0, &written), 0);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(untouched.sizes.empty());
  // The limit is the capacity of the 4 blocks, 32 elements, not the 25 asked for: 20 + 13 = 33 is
  // one too many. A bad range is refused before the stream is touched.
  for (auto range : {std::pair{-1, 2}, std::pair{20, 13}, std::pair{0, 33}}) {
    EXPECT_EQ(buffer.writeToStream(&untouched, range.first, range.second, &written), -1);
    EXPECT_EQ(written, 0);
  }
  EXPECT_TRUE(untouched.sizes.empty());
}

TEST(ChunkedBuffer, ReadFromStreamAndMemoryFollowTheSameWalk) {
  ChunkedBuffer source(8, 64);
  makeNumbered(source);
  PMemStream stream(64);
  ASSERT_EQ(stream.open(), 0);
  int count = 0;
  ASSERT_EQ(source.writeToStream(&stream, 0, 25, &count), 0);
  // Rewinds to the start, as the write left the position behind the last byte.
  ASSERT_EQ(stream.seekSet(0), 0);

  ChunkedBuffer target(8, 64);
  ASSERT_TRUE(target.allocate(25, 8, 64, 1));
  // Clears the target so that a match below can only come from the bytes read.
  target.fill(0);
  EXPECT_EQ(target.readFromStream(&stream, 0, 25, &count), 0);
  EXPECT_EQ(count, 25);
  // Compared element by element, because neighbours may lie in different blocks and the end of the
  // last block was never written.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(std::memcmp(target.element(i), source.element(i), 8), 0) << i;

  // A short stream ends the walk with the stream's code and the elements it delivered.
  RecordingStream shortStream;
  shortStream.data.assign(30, 0x5A);
  target.fill(0);
  EXPECT_EQ(target.readFromStream(&shortStream, 6, 12, &count), 38);
  EXPECT_EQ(count, 3);  // 16 bytes to the end of block 0, then 14 of 64: 2 + 1 elements
  EXPECT_EQ(target.element(5)[7], 0);
  EXPECT_EQ(target.element(6)[0], 0x5A);
  EXPECT_EQ(target.element(8)[7], 0x5A);
  EXPECT_EQ(target.element(9)[5], 0x5A);
  // The last 6 of the 30 bytes went into element 9, so a partly read element is changed although
  // count leaves it out.
  EXPECT_EQ(target.element(9)[6], 0);

  // Memory copies straddle blocks.
  unsigned char bytes[80];
  for (int i = 0; i < 80; ++i) bytes[i] = static_cast<unsigned char>(100 + i);
  // Elements 5 to 7 end block 0 and 8 to 14 go into block 1, so element 8 starts with source byte
  // 24, which is 124.
  EXPECT_TRUE(target.copyFromMemory(bytes, 5, 10));
  EXPECT_EQ(target.element(5)[0], 100);
  EXPECT_EQ(target.element(8)[0], 124);
  EXPECT_EQ(target.element(14)[7], 179);
  EXPECT_FALSE(target.copyFromMemory(bytes, 20, 13));  // past the last block
}

}  // namespace
