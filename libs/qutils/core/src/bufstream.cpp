/*
 * Makes a block of memory act as a stream of fixed size. The block is either the caller's
 * (setBuffer) or its own (allocate), and owned decides whether release deletes it. Reads and
 * writes share one position and stop at size, with a short count and not an error.
 */
#include "qutils/bufstream.h"

#include <algorithm>
#include <cstring>
#include <memory>

PBufStream::PBufStream() = default;

PBufStream::~PBufStream() {
  release();
}

void PBufStream::release() {
  if (owned) delete[] buffer;
  buffer = nullptr;
}

// The caller's memory must outlive its use here. position is left as it was; open rewinds it.
int PBufStream::setBuffer(void* data, int64_t bufferSize) {
  release();
  buffer = static_cast<uint8_t*>(data);
  size = bufferSize;
  owned = false;
  return 0;
}

void PBufStream::allocate(int bufferSize) {
  release();
  size = std::max(bufferSize, 0);
  buffer = new uint8_t[static_cast<size_t>(size)];
  owned = true;
  position = 0;
}

uint8_t* PBufStream::getBuffer() {
  return buffer;
}

int PBufStream::loadFrom(PStream* source, int64_t count, int64_t& bytesRead, int64_t& bytesWritten, int chunk) {
  bytesRead = bytesWritten = 0;
  if (count <= 0) return 0;
  const int chunkSize = chunk <= 0 ? 32768 : std::min(chunk, 33554432);
  std::unique_ptr<uint8_t[]> temp(new uint8_t[static_cast<size_t>(chunkSize)]);
  int result = 0;
  for (;;) {
    int ask = static_cast<int>(std::min<int64_t>(chunkSize, count));
    int got = 0;
    result = source->read(temp.get(), ask, got);
    if (result != 0) break;
    bytesRead += got;
    int put = 0;
    result = write(temp.get(), got, put);
    if (result != 0) break;
    bytesWritten += put;
    count -= put;
    // A short read is taken as the end of the source and a short write as a full buffer, so
    // neither is tried again.
    if (count <= 0 || got < ask || put < got) break;
  }
  return result;
}

int PBufStream::open() {
  position = 0;
  ++openCount;
  return 0;
}

int PBufStream::close() {
  --openCount;
  return 0;
}

int PBufStream::flush() {
  return 0;
}

int PBufStream::write(const void* data, int count, int& written) {
  // With size 10 and position 8, a request for 5 bytes copies 2 and still returns 0.
  int64_t piece = std::min<int64_t>(count, size - position);
  written = 0;
  if (piece <= 0) return 0;
  std::memcpy(buffer + position, data, static_cast<size_t>(piece));
  position += piece;
  written = static_cast<int>(piece);
  return 0;
}

int PBufStream::read(void* data, int count, int& bytesRead) {
  int64_t piece = std::min<int64_t>(count, size - position);
  bytesRead = 0;
  if (piece <= 0) return 0;
  std::memcpy(data, buffer + position, static_cast<size_t>(piece));
  position += piece;
  bytesRead = static_cast<int>(piece);
  return 0;
}

int PBufStream::seekSet(int64_t target) {
  if (target < 0 || target > size) return -1;
  position = target;
  return 0;
}

int PBufStream::seekCur(int64_t distance) {
  return seekSet(position + distance);
}

int PBufStream::seekEnd(int64_t distance) {
  // Distance 0 is the last byte, not the end: with size 10 it gives position 9, and distance 9
  // gives position 0.
  if (distance < 0 || distance >= size) return -1;
  position = size - distance - 1;
  return 0;
}

int64_t PBufStream::getSize() {
  return size;
}

int PBufStream::truncate() {
  return -1;
}

int64_t PBufStream::tell() {
  return position;
}

int PBufStream::eof() {
  return position >= size ? 1 : 0;
}

int PBufStream::isOpen() {
  return openCount;
}
