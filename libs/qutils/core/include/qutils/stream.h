// Abstract byte stream through which the binary formats are read and written.
// Operations return 0 for success, otherwise a system error code or -1; byte
// counts come back through the out parameter. Positions and sizes are 64-bit.
#pragma once

#include <cstdint>

class PStream {
 public:
  virtual ~PStream();

  virtual int open() = 0;
  virtual int close() = 0;
  virtual int flush() = 0;
  virtual int write(const void* buffer, int count, int& written) = 0;
  // Writes the string's bytes without the terminator; write's result.
  virtual int writeString(const char* text);
  // A 16-bit little-endian length, then the bytes. written counts the length field too.
  virtual int writeString16(const void* data, uint16_t length, int& written);
  virtual int read(void* buffer, int count, int& bytesRead) = 0;
  // Reads one length-prefixed block; buffer must hold 65535 bytes.
  virtual int readBlock16(void* buffer, uint16_t& length, int& bytesRead);
  // Reads one length-prefixed string and terminates it. capacityLength holds the
  // buffer's capacity on entry and the string's length on success; -1 when the
  // string and its terminator do not fit or the length field is short.
  virtual int readString16(char* buffer, uint16_t& capacityLength, int& bytesRead);
  virtual int seekSet(int64_t position) = 0;
  virtual int seekCur(int64_t distance) = 0;
  virtual int seekEnd(int64_t distance) = 0;
  virtual int64_t getSize() = 0;
  // Not supported by the base: -1.
  virtual int truncate();
  virtual int64_t tell() = 0;
  virtual int eof() = 0;
  virtual int isOpen() = 0;
};
