// Byte stream on a file opened by UTF-8 name. The access, share and mode words
// keep their Windows values: access 0x80000000 read, 0x40000000 write; share is
// accepted and ignored; mode bits 0-1: 2 open or create, 3 create anew
// (truncating), 0 or 1 existing only; bit 2 sequential reading, bit 3 write-through.
// Failures return errno values (ENOENT 2, EACCES 13).
#pragma once

#include "qutils/stream.h"

class PFileStream : public PStream {
 public:
  PFileStream();
  ~PFileStream() override;
  PFileStream(const PFileStream&) = delete;
  PFileStream& operator=(const PFileStream&) = delete;

  int open() override;
  int close() override;
  // 0, or -1 when the data could not be synced.
  int flush() override;
  int write(const void* buffer, int count, int& written) override;
  int read(void* buffer, int count, int& bytesRead) override;
  // Reads at a position without moving the stream's own; threads may call it at once.
  int readAt(int64_t position, void* buffer, int count, int& bytesRead);
  int seekSet(int64_t position) override;
  int seekCur(int64_t distance) override;
  // Moves to distance bytes from the end (distance added to the size).
  int seekEnd(int64_t distance) override;
  int64_t getSize() override;
  // Cuts the file at the current position.
  int truncate() override;
  int64_t tell() override;
  int eof() override;
  // Opens not yet closed (a count, not a flag).
  int isOpen() override;

  virtual int openFile(const char* name, uint32_t access, uint32_t share, uint32_t mode);
  // Size of the file at path, -1 when it cannot be found; a wildcard in the
  // last component gives the size of the first match.
  virtual int64_t getFileSize(const char* path);
  // Stores a copy of name (null leaves no name) and the three words; 0.
  virtual int setParams(const char* name, uint32_t access, uint32_t share, uint32_t mode);
  // Opens for reading and writing. (mode & 3) == 1 opens or creates and moves
  // to the end; any other mode creates the file anew. Bit 3 asks for
  // write-through. A null name keeps the stored one.
  virtual int create(const char* name, uint32_t mode);

 protected:
  int openCount = 0;
  char* name = nullptr;
  uint32_t access = 0xC0000000u;
  uint32_t share = 1;
  uint32_t mode = 2;
  int handle = -1;

 private:
  void setName(const char* text);
  int openHandle(uint32_t accessWord, uint32_t modeWord);
  int seek(int64_t distance, int from);
};
