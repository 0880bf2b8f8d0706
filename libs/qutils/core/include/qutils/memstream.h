// Stream in memory that grows without limit as a chain of equal blocks.
// Open rewinds and keeps the data; seekEnd(d) goes to size + d.
#pragma once

#include "qutils/stream.h"

class PMemStream : public PStream {
 public:
  // blockSize: bytes per block, at least 1.
  explicit PMemStream(int64_t blockSize);
  ~PMemStream() override;
  PMemStream(const PMemStream&) = delete;
  PMemStream& operator=(const PMemStream&) = delete;

  // Size and position 0; freeBlocks frees every block, otherwise they stay for reuse. 0.
  int clear(bool freeBlocks);
  // Writes the whole content to destination, a block at a time; the position
  // stays. 0, the destination's code, or -1 on a short write.
  int saveTo(PStream* destination);

  // -1 when already open; otherwise rewinds.
  int open() override;
  int close() override;
  int flush() override;
  int write(const void* buffer, int count, int& written) override;
  int read(void* buffer, int count, int& bytesRead) override;
  // -1 outside [0, size]; -2 when the block chain ends first (the position is set).
  int seekSet(int64_t position) override;
  int seekCur(int64_t distance) override;
  int seekEnd(int64_t distance) override;
  int64_t getSize() override;
  int truncate() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

 private:
  struct Block {
    uint8_t* data;
    Block* next;
  };
  Block* newBlock();
  void freeAll();

  Block* head = nullptr;
  int64_t size = 0;
  Block* current = nullptr;
  int64_t position = 0;
  bool isOpenFlag = false;
  int64_t blockSize;
};
