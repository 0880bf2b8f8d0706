// Input buffer of the DDS reader: serves small reads of an open C stream from
// one 64 KiB block, refilled with one read whenever it runs dry.
#pragma once

#include <cstddef>
#include <cstdio>

class DDSReadBuffer {
 public:
  static constexpr int SIZE = 65536;

  explicit DDSReadBuffer(FILE* stream);
  ~DDSReadBuffer();
  DDSReadBuffer(const DDSReadBuffer&) = delete;
  DDSReadBuffer& operator=(const DDSReadBuffer&) = delete;

  // False when the block could not be allocated; the buffer must not be read then.
  bool isValid() const { return data != nullptr; }

  // Copies count bytes to out: 0, or 1 when the stream reported an error and 2
  // when it ended before count bytes.
  int read(void* out, size_t count);

 private:
  FILE* stream;
  unsigned char* data;
  size_t position = SIZE;
  size_t left = 0;
};
