/*
 * Presents the plain side of a ZCodec as a stream by passing calls to the codec, which holds the
 * position and all other state.
 */
#include "qutils/zstream.h"

#include "qutils/zcodec.h"

int ZStream::open() {
  return codec->zOpen();
}

int ZStream::close() {
  return codec->zClose();
}

// Forces nothing out; staged bytes wait for later writes or close().
int ZStream::flush() {
  return 0;
}

int ZStream::write(const void* buffer, int count, int& written) {
  return codec->zWrite(static_cast<const uint8_t*>(buffer), count, written);
}

int ZStream::read(void* buffer, int count, int& bytesRead) {
  return codec->zRead(static_cast<uint8_t*>(buffer), count, bytesRead);
}

int ZStream::seekSet(int64_t position) {
  return codec->zSeekTo(position);
}

int ZStream::seekCur(int64_t distance) {
  return codec->zSeekTo(codec->position + distance);
}

int ZStream::seekEnd(int64_t distance) {
  return codec->zSeekTo(codec->position - distance);
}

// While reading, this is the number of bytes decoded so far, not the final length.
int64_t ZStream::getSize() {
  return codec->size;
}

int ZStream::truncate() {
  return -1;
}

int64_t ZStream::tell() {
  return codec->position;
}

int ZStream::eof() {
  return codec->endOfData;
}

int ZStream::isOpen() {
  return 1;
}
