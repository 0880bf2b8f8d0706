/*
 * Serves reads of any size from a block of SIZE bytes, refilled with fread whenever a request asks
 * for more than is left.
 */
#include "qutils/image/ddsreadbuffer.h"

#include <cstring>
#include <new>

DDSReadBuffer::DDSReadBuffer(FILE* file) : stream(file), data(new (std::nothrow) unsigned char[SIZE]) {}

DDSReadBuffer::~DDSReadBuffer() { delete[] data; }

int DDSReadBuffer::read(void* out, size_t count) {
  auto* target = static_cast<unsigned char*>(out);
  while (count > left) {
    std::memcpy(target, data + position, left);
    target += left;
    count -= left;
    position = 0;
    left = std::fread(data, 1, SIZE, stream);
    // Running dry within a request fails it: 1 for a stream error, 2 for the end of the file.
    if (left == 0) return std::ferror(stream) ? 1 : 2;
  }
  std::memcpy(target, data + position, count);
  position += count;
  left -= count;
  return 0;
}
