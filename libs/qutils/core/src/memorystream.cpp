/*
 * Gives a codec's raw data the stream interface. Position and size live in the codec, not here, so
 * streams over the same codec move each other's position. The codec must be set before any call
 * that reaches it.
 */
#include "qutils/memorystream.h"

#include "qutils/zcodec.h"

int MemoryStream::open() {
  codec->rawRewind();
  return 0;
}

int MemoryStream::close() {
  return 0;
}

int MemoryStream::flush() {
  return 0;
}

// A null buffer is accepted only when there is nothing to write; a negative count is stored as
// zero bytes.
int MemoryStream::write(const void* buffer, int count, int& written) {
  written = 0;
  if (!buffer && count > 0) return -1;
  int64_t stored = 0;
  int result = codec->rawStore(static_cast<const uint8_t*>(buffer), nullptr, count > 0 ? count : 0, stored);
  written = static_cast<int>(stored);
  return result;
}

int MemoryStream::read(void* buffer, int count, int& bytesRead) {
  bytesRead = 0;
  if (count <= 0) return 0;
  int64_t copied = 0;
  int result = codec->rawRead(static_cast<uint8_t*>(buffer), count, copied);
  bytesRead = static_cast<int>(copied);
  return result;
}

int MemoryStream::seekSet(int64_t position) {
  return codec->rawSeek(position);
}

int MemoryStream::seekCur(int64_t distance) {
  return codec->rawSeek(codec->rawPosition + distance);
}

// The distance counts back from the end: with 100 bytes, 10 asks for position 90.
int MemoryStream::seekEnd(int64_t distance) {
  return codec->rawSeek(codec->rawSize - distance);
}

int64_t MemoryStream::getSize() {
  return codec->rawSize;
}

int MemoryStream::truncate() {
  return -1;
}

int64_t MemoryStream::tell() {
  return codec->rawPosition;
}

int MemoryStream::eof() {
  return codec->rawPosition == codec->rawSize ? 1 : 0;
}

int MemoryStream::isOpen() {
  return 1;
}
