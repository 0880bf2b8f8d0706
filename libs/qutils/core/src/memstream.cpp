/*
 * Stores a growing byte stream in a chain of equal blocks, so growth moves no stored bytes. The
 * position and the current block form a pair: reads and writes advance both, and a seek finds the
 * block again by walking from the head. The size is the highest position written since the last
 * clear.
 */
#include "qutils/memstream.h"

#include <algorithm>
#include <cstring>

// At least 1, because offsets are taken modulo blockSize.
PMemStream::PMemStream(int64_t bytesPerBlock) : blockSize(bytesPerBlock > 0 ? bytesPerBlock : 1) {}

PMemStream::~PMemStream() {
  freeAll();
}

PMemStream::Block* PMemStream::newBlock() {
  auto* block = new Block{nullptr, nullptr};
  block->data = new uint8_t[static_cast<size_t>(blockSize)];
  return block;
}

void PMemStream::freeAll() {
  while (head) {
    Block* next = head->next;
    delete[] head->data;
    delete head;
    head = next;
  }
  // Without this reset, current would point into freed memory.
  current = nullptr;
}

// With freeBlocks false the chain stays allocated and later writes fill it again from the head.
int PMemStream::clear(bool freeBlocks) {
  size = position = 0;
  if (freeBlocks)
    freeAll();
  else
    current = head;
  return 0;
}

// Leaves position and current alone. With 10 bytes in blocks of 4 it writes 4, 4 and 2; a short
// write by the destination is an error.
int PMemStream::saveTo(PStream* destination) {
  if (size == 0) return 0;
  int64_t left = size;
  for (Block* block = head; left > 0; block = block->next) {
    if (!block) return -1;
    int piece = static_cast<int>(std::min(left, blockSize));
    int written = 0;
    int result = destination->write(block->data, piece, written);
    if (result != 0) return result;
    if (written < piece) return -1;
    left -= piece;
  }
  return 0;
}

int PMemStream::open() {
  if (isOpenFlag) return -1;
  current = head;
  position = 0;
  isOpenFlag = true;
  return 0;
}

int PMemStream::close() {
  isOpenFlag = false;
  return 0;
}

int PMemStream::flush() {
  return 0;
}

int PMemStream::write(const void* data, int count, int& written) {
  written = 0;
  if (count <= 0) return 0;
  if (!head) head = current = newBlock();
  if (!current) return -1;
  const auto* in = static_cast<const uint8_t*>(data);
  int64_t left = count;
  while (left > 0) {
    int64_t offset = position % blockSize;
    int64_t piece = std::min(blockSize - offset, left);
    std::memcpy(current->data + offset, in + (count - left), static_cast<size_t>(piece));
    if (offset + piece >= blockSize) {
      // A block filled to its last byte gets its successor at once, so current stays valid at a
      // block boundary. Writing 4 bytes with blockSize 4 leaves two blocks, the second unused.
      if (!current->next) current->next = newBlock();
      current = current->next;
    }
    position += piece;
    size = std::max(size, position);
    left -= piece;
  }
  written = count;
  return 0;
}

// A request past the end is shortened to what is left and still returns 0, so callers must check
// bytesRead.
int PMemStream::read(void* data, int count, int& bytesRead) {
  bytesRead = 0;
  if (count <= 0) return 0;
  int64_t left = std::min<int64_t>(count, size - position);
  if (left <= 0) return 0;
  auto* out = static_cast<uint8_t*>(data);
  while (left > 0) {
    if (!current) return -1;
    int64_t offset = position % blockSize;
    int64_t piece = std::min(blockSize - offset, left);
    std::memcpy(out + bytesRead, current->data + offset, static_cast<size_t>(piece));
    if (offset + piece >= blockSize) current = current->next;
    position += piece;
    bytesRead += static_cast<int>(piece);
    left -= piece;
  }
  return 0;
}

// Seeking to size itself is allowed, for appending. A refused target leaves position unchanged.
// The cost grows with the number of blocks before the target.
int PMemStream::seekSet(int64_t target) {
  if (target < 0 || target > size) return -1;
  position = target;
  Block* block = head;
  for (int64_t steps = target / blockSize; steps > 0; --steps) {
    if (!block) break;
    block = block->next;
  }
  current = block;
  if (!block && head) return -2;
  return 0;
}

int PMemStream::seekCur(int64_t distance) {
  return seekSet(position + distance);
}

// The distance is added to the size, so it must be zero or negative: with 100 bytes, -10 gives
// position 90.
int PMemStream::seekEnd(int64_t distance) {
  return seekSet(size + distance);
}

int64_t PMemStream::getSize() {
  return size;
}

int PMemStream::truncate() {
  return -1;
}

int64_t PMemStream::tell() {
  return position;
}

int PMemStream::eof() {
  return position == size ? 1 : 0;
}

int PMemStream::isOpen() {
  return isOpenFlag ? 1 : 0;
}
