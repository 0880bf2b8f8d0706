/*
 * Puts one buffer in front of another stream, so that small reads (mode 0) or writes (mode 1)
 * reach it in larger blocks. The buffer is a window that starts at bufferStart in the target,
 * holds valid bytes and has the current place at cursor. read and write copy through it and call
 * setUpWindow when it is missing or used up; writeOut sends changed bytes. The target is not
 * owned, and in mode 1 it must still exist when the destructor sends the last bytes.
 */
#include "qutils/bufferedstream.h"

#include <algorithm>
#include <cstring>

PBufferedStream::PBufferedStream() = default;

PBufferedStream::PBufferedStream(int streamMode, PStream* stream, int size) {
  attach(streamMode, stream, size);
}

PBufferedStream::~PBufferedStream() {
  if (mode == 1 && target) writeOut();
  delete[] buffer;
}

// Unsent bytes for the previous stream are dropped here, so flush before attaching another.
void PBufferedStream::attach(int streamMode, PStream* stream, int size) {
  target = stream;
  mode = streamMode;
  if (!buffer || size != bufferSize) {
    delete[] buffer;
    buffer = size > 0 ? new uint8_t[static_cast<size_t>(size)] : nullptr;
    bufferSize = size;
  }
  loaded = atEnd = dirty = false;
  targetPosition = -1;
  bufferStart = 0;
  cursor = valid = 0;
}

PStream* PBufferedStream::getStream() {
  return target;
}

int PBufferedStream::writeOut() {
  if (!dirty || !loaded) return 0;
  // Cleared before the write, so a block whose write fails is not sent again. valid stays, because
  // setUpWindow moves bufferStart on by it.
  dirty = loaded = false;
  targetPosition = -1;
  int written = 0;
  int result = target->write(buffer, valid, written);
  if (result != 0) return result;
  return written < valid ? -1 : 0;
}

int PBufferedStream::setUpWindow() {
  if (mode == 0) {
    int64_t position = bufferStart + cursor;
    int64_t blockIndex = position / bufferSize;
    // Division rounds toward zero, so a negative place needs one block less to round down.
    if (position % bufferSize < 0) --blockIndex;
    int64_t blockStart = blockIndex * bufferSize;
    // Reading on from block to block needs no seek. With 4096-byte blocks, place 10000 lies in the
    // block at 8192 with cursor 1808; if the last read ended at 8192, the target is already there.
    if (blockStart != targetPosition) {
      targetPosition = -1;
      int result = target->seekSet(blockStart);
      if (result != 0) return result;
    }
    int got = 0;
    targetPosition = -1;
    int result = target->read(buffer, bufferSize, got);
    if (result != 0) return result;
    valid = std::clamp(got, 0, bufferSize);
    targetPosition = blockStart + valid;
    cursor = static_cast<int>(position - blockStart);
    bufferStart = blockStart;
    atEndKnown = false;
    loaded = true;
    return 0;
  }

  // A partly filled window still has room behind valid, so write can go on appending.
  if (loaded && valid < bufferSize) return 0;
  if (loaded) {
    int result = writeOut();
    if (result != 0) return result;
    bufferStart += valid;
    cursor = valid = 0;
  } else {
    bufferStart += cursor;
    // After writeOut the target stands behind the valid bytes; if the cursor was elsewhere, say at
    // 40 of 100, the target must go back there first.
    if (cursor != valid) {
      int result = target->seekSet(bufferStart);
      if (result != 0) return result;
    }
    cursor = valid = 0;
  }
  if (!loaded) atEnd = bufferStart + bufferSize >= target->getSize();
  atEndKnown = true;
  loaded = true;
  return 0;
}

bool PBufferedStream::windowAtEnd() {
  if (!atEndKnown) {
    atEnd = target->eof() != 0;
    atEndKnown = true;
  }
  return atEnd;
}

int PBufferedStream::open() {
  targetPosition = -1;
  return target ? target->open() : -1;
}

int PBufferedStream::close() {
  if (!target) return -1;
  int out = writeOut();
  targetPosition = -1;
  int closed = target->close();
  return (out != 0 || closed != 0) ? 1 : 0;
}

int PBufferedStream::flush() {
  if (!target) return -1;
  int out = writeOut();
  // cursor is kept, so the next setUpWindow goes on from the same place.
  loaded = false;
  int flushed = target->flush();
  return (out != 0 || flushed != 0) ? 1 : 0;
}

int PBufferedStream::write(const void* data, int count, int& written) {
  written = 0;
  if (!usable()) return -1;
  const auto* in = static_cast<const uint8_t*>(data);
  while (written < count) {
    if (!loaded || cursor == valid) {
      int result = setUpWindow();
      if (result != 0) return result;
    }
    int piece = std::min(bufferSize - cursor, count - written);
    if (piece <= 0) break;
    std::memcpy(buffer + cursor, in + written, static_cast<size_t>(piece));
    cursor += piece;
    valid = std::max(valid, cursor);
    dirty = true;
    written += piece;
  }
  return 0;
}

int PBufferedStream::read(void* data, int count, int& bytesRead) {
  bytesRead = 0;
  if (!usable()) return -1;
  auto* out = static_cast<uint8_t*>(data);
  while (bytesRead < count) {
    if (!loaded || cursor >= valid) {
      int result = setUpWindow();
      if (result != 0) return result;
    }
    int piece = std::min(valid - cursor, count - bytesRead);
    // Nothing left after a fresh window means the end of the data: the call succeeds with a short
    // bytesRead.
    if (piece <= 0) break;
    std::memcpy(out + bytesRead, buffer + cursor, static_cast<size_t>(piece));
    cursor += piece;
    bytesRead += piece;
  }
  return 0;
}

int PBufferedStream::seekSet(int64_t position) {
  if (!usable()) return -1;
  if (loaded && position >= bufferStart && position < bufferStart + valid) {
    cursor = static_cast<int>(position - bufferStart);
    return 0;
  }
  if (mode == 0) {
    loaded = false;
    bufferStart = position;
    cursor = 0;
    int result = target->seekSet(position);
    targetPosition = result == 0 ? position : -1;
    return result;
  }
  // Pending bytes must go out first, as the target writes them at its present place.
  int out = writeOut();
  int result = target->seekSet(position);
  targetPosition = -1;
  loaded = false;
  bufferStart = position;
  cursor = valid = 0;
  return out != 0 ? out : result;
}

int PBufferedStream::seekCur(int64_t distance) {
  if (!usable()) return -1;
  return seekSet(tell() + distance);
}

int PBufferedStream::seekEnd(int64_t distance) {
  if (!usable()) return -1;
  int out = mode == 1 ? writeOut() : 0;
  loaded = false;
  int result = target->seekEnd(distance);
  bufferStart = target->tell();
  targetPosition = -1;
  cursor = 0;
  if (mode == 1) valid = 0;
  return out != 0 ? out : result;
}

int64_t PBufferedStream::getSize() {
  if (!target) return 0;
  // Buffered bytes may extend the target, so they go out before its size is asked.
  writeOut();
  return target->getSize();
}

int PBufferedStream::truncate() {
  return -1;
}

int64_t PBufferedStream::tell() {
  if (!target) return -1;
  return bufferStart + cursor;
}

int PBufferedStream::eof() {
  if (!target) return -1;
  if (!loaded) return target->eof();
  if (!windowAtEnd()) return 0;
  if (mode == 0) return cursor >= valid ? 1 : 0;
  if (target->eof()) return cursor >= valid ? 1 : 0;
  return bufferStart + cursor >= target->getSize() ? 1 : 0;
}

int PBufferedStream::isOpen() {
  return target ? target->isOpen() : 0;
}
