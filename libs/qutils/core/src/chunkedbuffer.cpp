/*
 * Stores equally sized elements in a list of equally sized blocks, so that growing adds blocks and
 * leaves the existing ones where they are. allocate() settles the block size, then either extends
 * the present blocks or starts afresh through init(). The stream and memory transfers share
 * walk(), which splits a range of elements at block borders and passes the pieces to a mover.
 * Range checks go by the capacity of the blocks, which can exceed the requested element count.
 */
#include "qutils/chunkedbuffer.h"

#include <climits>
#include <cstring>
#include <new>

#include "core/platform/pages.h"
#include "qutils/stream.h"

namespace QUtils {

namespace {
constexpr std::int64_t kMinBlockBytes = 64;

// Large blocks are backed by huge pages where the system allows: a fresh block then faults in
// its memory in a few steps instead of one per 4 KiB page.
unsigned char* newBlock(int bytes) {
  unsigned char* block = new (std::nothrow) unsigned char[static_cast<std::size_t>(bytes)];
  if (block) platform::adviseHugePages(block, static_cast<std::size_t>(bytes));
  return block;
}
}  // namespace

ChunkedBuffer::ChunkedBuffer(int elementSize, int blockSize) { init(elementSize, blockSize); }

ChunkedBuffer::~ChunkedBuffer() { free(); }

void ChunkedBuffer::free() {
  for (int i = blocks.count - 1; i >= 0; --i) delete[] blocks[i];
  blocks.freeMem();
  pixelCount = 0;
  blockPixelCapacity = 0;
}

// Drops the old blocks and sets the block layout without allocating. Blocks hold whole elements:
// 12-byte elements in 100 bytes give 96-byte blocks of 8. An element larger than the block gets a
// block of its own size.
void ChunkedBuffer::init(int elementSize, int blockSize) {
  free();
  std::int64_t e = elementSize > 0 ? elementSize : 1;
  std::int64_t b = blockSize > kMinBlockBytes ? blockSize : kMinBlockBytes;
  if (e > 1) {
    b -= b % e;
    if (b == 0) b = e;
  }
  bytesPerPixel = static_cast<int>(e);
  blockBytes = static_cast<int>(b);
  pixelsPerBlock = static_cast<int>(b / e);
}

bool ChunkedBuffer::allocate(int n, int elementSize, int blockSize, int rowLength) {
  const std::int64_t s = elementSize > 0 ? elementSize : 1;
  const std::int64_t a = rowLength;
  std::int64_t b = blockSize;
  if (static_cast<std::int64_t>(n) * s < b) {
    // A request smaller than one block shrinks the block to fit: 100 elements of 4 bytes need 400
    // bytes, whatever blockSize says.
    b = static_cast<std::int64_t>(n) * s;
  } else if (a > 1 && b % (s * a) != 0) {
    // Rounds down to whole rows, but at least one, so that a row does not straddle blocks: 1000
    // elements of 4 bytes in 65536 bytes give 16 rows, or 64000 bytes.
    std::int64_t rows = b / (s * a);
    b = s * a * (rows > 1 ? rows : 1);
  }
  if (b > INT_MAX) {
    free();
    return false;
  }

  // Blocks of the same element size are kept, contents included, when the wanted size is within a
  // factor of 4 of theirs, either way.
  const std::int64_t existing = blockBytes;
  if (blockPixelCapacity != 0 && s == bytesPerPixel && b <= 4 * existing && existing <= 4 * b &&
      (a < 1 || b % a == 0)) {
    if (n <= blockPixelCapacity) {
      if (n > pixelCount) pixelCount = n;
      return true;
    }
    // Rounds up to whole blocks: with 1000 elements per block, n = 1000 needs 1 block and n = 1001
    // needs 2.
    const std::int64_t needed = (static_cast<std::int64_t>(n) - 1) / pixelsPerBlock + 1;
    // The capacity is kept as an int, so the rounded-up total has to fit one, not just n.
    if (needed * pixelsPerBlock > INT_MAX) {
      free();
      return false;
    }
    while (blocks.count < needed) {
      unsigned char* block = newBlock(blockBytes);
      if (!block) {
        free();
        return false;
      }
      blocks.reserve(blocks.count + 1, false);
      blocks[blocks.count - 1] = block;
    }
    blockPixelCapacity = pixelsPerBlock * blocks.count;
    pixelCount = n;
    return true;
  }

  // From here the old contents are gone, since init() frees the blocks.
  init(static_cast<int>(s), static_cast<int>(b));
  if (n <= 0) return true;
  const std::int64_t needed = (static_cast<std::int64_t>(n) - 1) / pixelsPerBlock + 1;
  if (needed * pixelsPerBlock > INT_MAX) return false;
  blocks.reserve(static_cast<int>(needed), true);
  // Cleared first so that free() can delete the list safely when an allocation fails halfway.
  for (int i = 0; i < blocks.count; ++i) blocks[i] = nullptr;
  for (int i = 0; i < blocks.count; ++i) {
    blocks[i] = newBlock(blockBytes);
    if (!blocks[i]) {
      free();
      return false;
    }
  }
  blockPixelCapacity = pixelsPerBlock * blocks.count;
  pixelCount = n;
  return true;
}

// Covers whole blocks, including room beyond pixelCount.
void ChunkedBuffer::fill(unsigned char value) {
  for (int i = 0; i < blocks.count; ++i) std::memset(blocks[i], value, static_cast<std::size_t>(blockBytes));
}

// Does no range check. With 8 elements per block, element 19 is the fourth element of block 2.
unsigned char* ChunkedBuffer::element(int i) const {
  return blocks[i / pixelsPerBlock] + static_cast<std::size_t>(i % pixelsPerBlock) * bytesPerPixel;
}

bool ChunkedBuffer::inRange(int first, int n) const {
  return first >= 0 && n >= 0 && static_cast<std::int64_t>(first) + n <= blockPixelCapacity;
}

// The walk of the stream operations: the rest of first's block, then whole blocks while more
// than one block's worth is left, then what remains from the start of the next block.
template <class Move>
int ChunkedBuffer::walk(int first, int n, int* moved, Move move) const {
  *moved = 0;
  // With 8 elements per block, first = 5 and n = 20 are moved as 3, 8, 8 and 1. The result is 0,
  // -1 for a range outside the capacity, or the mover's code.
  if (n <= 0) return 0;
  if (!inRange(first, n)) return -1;
  int block = first / pixelsPerBlock;
  int offset = first % pixelsPerBlock;
  int left = n;
  auto step = [&](int elements) -> int {
    const int bytes = elements * bytesPerPixel;
    int done = 0;
    int rc = move(blocks[block] + static_cast<std::size_t>(offset) * bytesPerPixel, bytes, done);
    *moved += done / bytesPerPixel;
    // An error code ends the walk only if the piece came up short; a fully moved piece counts as
    // done.
    if (rc != 0 && done < bytes) return rc;
    left -= elements;
    ++block;
    offset = 0;
    return 0;
  };
  if (offset != 0) {
    int part = pixelsPerBlock - offset;
    if (int rc = step(part < left ? part : left)) return rc;
  }
  while (left > pixelsPerBlock)
    if (int rc = step(pixelsPerBlock)) return rc;
  if (left > 0)
    if (int rc = step(left)) return rc;
  return 0;
}

int ChunkedBuffer::writeToStream(PStream* stream, int first, int n, int* written) const {
  int count = 0;
  int rc = walk(first, n, &count,
                [&](unsigned char* data, int bytes, int& done) { return stream->write(data, bytes, done); });
  // Reported on failure too, so the caller can tell how many whole elements got through.
  if (written) *written = count;
  return rc;
}

int ChunkedBuffer::readFromStream(PStream* stream, int first, int n, int* elementsRead) {
  int count = 0;
  int rc = walk(first, n, &count,
                [&](unsigned char* data, int bytes, int& done) { return stream->read(data, bytes, done); });
  if (elementsRead) *elementsRead = count;
  return rc;
}

bool ChunkedBuffer::copyFromMemory(const void* source, int first, int n) {
  const unsigned char* from = static_cast<const unsigned char*>(source);
  int count = 0;
  return walk(first, n, &count, [&](unsigned char* data, int bytes, int& done) {
           std::memcpy(data, from, static_cast<std::size_t>(bytes));
           // The source is contiguous while the target is not, so the read position carries over
           // from piece to piece.
           from += bytes;
           done = bytes;
           return 0;
         }) == 0;
}

}  // namespace QUtils
