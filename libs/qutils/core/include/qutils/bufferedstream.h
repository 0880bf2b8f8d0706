// Memory buffer in front of another stream. Read mode reads whole blocks at
// multiples of the buffer size and serves reads from them; write mode gathers
// writes and passes them on a buffer at a time. The target is never closed
// or deleted by the buffer's destructor. Close and flush reduce failures to 1.
#pragma once

#include "qutils/stream.h"

class PBufferedStream : public PStream {
 public:
  PBufferedStream();
  // mode 0 read, 1 write.
  PBufferedStream(int mode, PStream* target, int bufferSize);
  ~PBufferedStream() override;
  PBufferedStream(const PBufferedStream&) = delete;
  PBufferedStream& operator=(const PBufferedStream&) = delete;

  // Puts the buffer in front of target; bytes held from before are dropped.
  void attach(int mode, PStream* target, int bufferSize);
  PStream* getStream();

  int open() override;
  int close() override;
  int flush() override;
  int write(const void* buffer, int count, int& written) override;
  int read(void* buffer, int count, int& bytesRead) override;
  int seekSet(int64_t position) override;
  int seekCur(int64_t distance) override;
  // The target's seekEnd with distance; the buffer starts again there.
  int seekEnd(int64_t distance) override;
  int64_t getSize() override;
  int truncate() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

 private:
  int writeOut();
  int setUpWindow();
  bool usable() const { return target && buffer && bufferSize > 0; }
  bool windowAtEnd();

  uint8_t* buffer = nullptr;
  int bufferSize = 0;
  PStream* target = nullptr;
  int64_t bufferStart = 0;
  int cursor = 0;
  int valid = 0;
  bool loaded = false;
  bool atEnd = false;
  bool dirty = false;
  int mode = 0;
  // Where this buffer last left the target in read mode (-1 unknown), so a
  // sequential read needs no seek per block; atEnd is asked of the target on
  // first use after a load (the target does not move in between).
  int64_t targetPosition = -1;
  bool atEndKnown = false;
};
