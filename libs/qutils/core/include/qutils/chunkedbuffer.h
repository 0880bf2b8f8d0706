// Element store split into blocks of a fixed byte size, so that very large pixel arrays never
// need one contiguous allocation. Element i lives in block i / pixelsPerBlock at byte
// (i % pixelsPerBlock) * bytesPerPixel.
#pragma once

#include <cstdint>

#include "qutils/table.h"

class PStream;

namespace QUtils {

class ChunkedBuffer {
 public:
  ChunkedBuffer(int elementSize, int blockSize);
  ~ChunkedBuffer();
  ChunkedBuffer(const ChunkedBuffer&) = delete;
  ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

  // Frees all blocks and sets the shape: blocks of at least 64 bytes, rounded down to whole
  // elements; size and capacity 0.
  void init(int elementSize, int blockSize);
  // Makes room for n elements; a block holds everything when n elements are smaller than a
  // block, else whole rows of rowLength elements. Blocks of a shape within a factor of 4 are
  // kept. n <= 0 leaves the buffer empty. False (and the buffer empty) when the capacity would
  // not fit an int or a block cannot be had.
  bool allocate(int n, int elementSize, int blockSize, int rowLength);
  // Frees every block; the shape stays.
  void free();
  // True when the buffer holds no blocks, whatever its element count.
  bool isEmpty() const { return blockPixelCapacity == 0; }
  // Sets every byte of every block.
  void fill(unsigned char value);
  // Address of element i (below the capacity).
  unsigned char* element(int i) const;

  // Moves elements first .. first + n - 1 block by block; the out count grows by the whole
  // elements each call moved. 0 at the end of the walk, the code of a call that failed and
  // moved less than asked, or -1 for a range outside the blocks.
  int writeToStream(PStream* stream, int first, int n, int* written) const;
  int readFromStream(PStream* stream, int first, int n, int* elementsRead);
  // Copies n elements from memory into the buffer from element first; false for a range
  // outside the blocks.
  bool copyFromMemory(const void* source, int first, int n);

  Table<unsigned char*, 100> blocks;
  int pixelCount = 0;          // elements in use
  int blockPixelCapacity = 0;  // pixelsPerBlock times the blocks
  int pixelsPerBlock = 0;
  int blockBytes = 0;
  int bytesPerPixel = 0;

 private:
  bool inRange(int first, int n) const;
  template <class Move>
  int walk(int first, int n, int* moved, Move move) const;
};

}  // namespace QUtils
