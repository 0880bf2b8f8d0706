// Block container whose elements never move: slots come from chained blocks of a fixed element
// count and stay valid until freeMem. Keeps insertion order and one walk cursor. Its operations
// take no lock; owners that share a sequence hold its `lock` around each call.
#pragma once

#include <cstdint>

#include "qutils/criticalsection.h"

namespace QUtils {

template <class T>
struct _SequenceBlock {
  _SequenceBlock* next = nullptr;      // the next newer block
  _SequenceBlock* previous = nullptr;  // the next older block
  int used = 0;
  int capacity = 0;
  T* elements = nullptr;
};

template <class T>
class Sequence {
 public:
  using Block = _SequenceBlock<T>;

  explicit Sequence(int blockSize = 1000) { init(blockSize); }
  ~Sequence() { freeMem(); }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Frees what the sequence holds and sets the block size.
  void init(int size) {
    freeMem();
    blockSize = size > 0 ? size : 1;
  }

  // A fresh slot at the end. Raises std::bad_alloc when a block cannot be had; earlier blocks stay.
  T* newElement() {
    Block* last = nullptr;
    for (Block* b = currentBlock; b; b = b->next) {
      if (b->used < b->capacity) {
        currentBlock = b;
        ++elementCount;
        return &b->elements[b->used++];
      }
      last = b;
    }
    Block* block = new Block;
    try {
      block->elements = new T[blockSize];
    } catch (...) {
      delete block;
      throw;
    }
    block->capacity = blockSize;
    block->previous = last;
    if (last)
      last->next = block;
    else
      firstBlock = block;
    if (!cursorBlock) cursorBlock = block;
    currentBlock = block;
    memory += static_cast<std::int64_t>(sizeof(T)) * blockSize + static_cast<std::int64_t>(sizeof(Block));
    ++elementCount;
    block->used = 1;
    return &block->elements[0];
  }

  void add(const T& value) { *newElement() = value; }

  int count() const { return elementCount; }

  // Keeps the blocks but hands their slots out again from the first block.
  void reset() {
    for (Block* b = firstBlock; b; b = b->next) b->used = 0;
    currentBlock = firstBlock;
    cursorBlock = firstBlock;
    cursorIndex = 0;
    elementCount = 0;
  }

  // Frees every block (destroying the elements); the block size stays.
  void freeMem() {
    Block* b = firstBlock;
    while (b) {
      Block* next = b->next;
      delete[] b->elements;
      delete b;
      b = next;
    }
    firstBlock = currentBlock = cursorBlock = nullptr;
    cursorIndex = 0;
    elementCount = 0;
    memory = 0;
  }

  // The end of a typed sequence's contents; the lock goes with the object.
  void clear() { freeMem(); }

  Block* firstBlock = nullptr;
  Block* currentBlock = nullptr;  // new elements come from here
  Block* cursorBlock = nullptr;
  int cursorIndex = 0;
  int elementCount = 0;
  int blockSize = 1000;
  std::int64_t memory = 0;  // element arrays plus block records
  CriticalSection lock;     // for owners that share the sequence
};

// The walk cursor of a sequence (one walk at a time); reaches elements added during the walk.
template <class T>
class SequenceIterator {
 public:
  explicit SequenceIterator(Sequence<T>& sequence) : sequence_(&sequence) {}

  void reset() {
    sequence_->cursorBlock = sequence_->firstBlock;
    sequence_->cursorIndex = 0;
  }

  // The element at the cursor, advancing it; null at the end.
  T* next() {
    auto*& block = sequence_->cursorBlock;
    int& index = sequence_->cursorIndex;
    if (!block) return nullptr;
    while (index >= block->used) {
      if (!block->next) return nullptr;
      block = block->next;
      index = 0;
    }
    return &block->elements[index++];
  }

 private:
  Sequence<T>* sequence_;
};

}  // namespace QUtils
