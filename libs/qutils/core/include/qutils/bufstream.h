// Stream over one contiguous buffer of fixed size, owned or lent by the caller.
// Writes copy only what fits; seekEnd(d) places the position at size - d - 1.
#pragma once

#include "qutils/stream.h"

class PBufStream : public PStream {
 public:
  PBufStream();
  ~PBufStream() override;
  PBufStream(const PBufStream&) = delete;
  PBufStream& operator=(const PBufStream&) = delete;

  // Uses the caller's buffer (not owned); the position is kept. 0.
  int setBuffer(void* data, int64_t bufferSize);
  // A new owned buffer of that size (contents undefined), position 0.
  void allocate(int bufferSize);
  uint8_t* getBuffer();
  // Copies count bytes from source into this stream at its position, chunk
  // bytes at a time (32768 when chunk <= 0, at most 32 MiB). Stops at the
  // source's end or when this stream takes fewer bytes than it was given.
  // 0, or the first failing code.
  int loadFrom(PStream* source, int64_t count, int64_t& bytesRead, int64_t& bytesWritten, int chunk);

  int open() override;
  int close() override;
  int flush() override;
  int write(const void* buffer, int count, int& written) override;
  int read(void* buffer, int count, int& bytesRead) override;
  int seekSet(int64_t position) override;
  int seekCur(int64_t distance) override;
  int seekEnd(int64_t distance) override;
  int64_t getSize() override;
  int truncate() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

 private:
  void release();

  int openCount = 0;
  int64_t position = 0;
  uint8_t* buffer = nullptr;
  int64_t size = 0;
  bool owned = true;
};
