/*
 * Reads and writes a fixed window inside a memory-mapped view; the window never grows. The stream
 * takes over a mapping made elsewhere and unmaps it on close or destruction. After that the view
 * is null, most calls fail, and opening again cannot bring it back.
 */
#include "qutils/mmfilestream.h"

#include <cstring>

#include "core/platform/fileio.h"

PMMFileStream::PMMFileStream(uint8_t* mapped, int64_t length, int64_t offsetInView, int64_t windowSize,
                             bool readOnlyView)
    : view(mapped), viewOffset(offsetInView), size(windowSize), mappedLength(length), readOnly(readOnlyView) {
  openCount = 1;
}

PMMFileStream::~PMMFileStream() {
  PMMFileStream::close();
}

// The constructor already counts the stream as open, so this only reports whether the view is
// still there.
int PMMFileStream::open() {
  return view ? 0 : -1;
}

int PMMFileStream::close() {
  if (!view) return 0;
  flush();
  // The whole mapping is released, not just the window. If that fails, view is kept and close can
  // be tried again.
  int result = QUtils::Platform::unmapView(view, mappedLength);
  if (result != 0) return result;
  view = nullptr;
  --openCount;
  position = 0;
  return 0;
}

int PMMFileStream::flush() {
  if (!view) return -1;
  return QUtils::Platform::syncView(view, mappedLength);
}

int PMMFileStream::write(const void* buffer, int count, int& written) {
  written = 0;
  // All or nothing: with a window of 100 and position 95, 10 bytes are refused and position stays.
  if (!view || readOnly || count < 0 || position + count > size) return -1;
  std::memcpy(view + viewOffset + position, buffer, static_cast<size_t>(count));
  position += count;
  written = count;
  return 0;
}

int PMMFileStream::read(void* buffer, int count, int& bytesRead) {
  bytesRead = 0;
  if (!view || count < 0 || position + count > size) return -1;
  std::memcpy(buffer, view + viewOffset + position, static_cast<size_t>(count));
  position += count;
  bytesRead = count;
  return 0;
}

int PMMFileStream::seekSet(int64_t target) {
  if (!view || target < 0 || target >= size) return -1;
  position = target;
  return 0;
}

int PMMFileStream::seekCur(int64_t distance) {
  return seekSet(position + distance);
}

// The distance counts back from the end of the window: 10 of 100 gives position 90.
int PMMFileStream::seekEnd(int64_t distance) {
  if (!view || distance < 0 || distance > size) return -1;
  position = size - distance;
  return 0;
}

int64_t PMMFileStream::getSize() {
  return view ? size : -1;
}

int PMMFileStream::truncate() {
  return -1;
}

int64_t PMMFileStream::tell() {
  return view ? position : -1;
}

int PMMFileStream::eof() {
  return (!view || position == size) ? 1 : 0;
}

int PMMFileStream::isOpen() {
  return openCount;
}

int64_t PMMFileStream::getFileSize(const char*) {
  return -1;
}

int PMMFileStream::create(const char*, uint32_t) {
  return -1;
}
