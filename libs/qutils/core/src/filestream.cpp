/*
 * Wraps one platform file descriptor with an owned copy of the file name and the stored open
 * parameters. setParams only records them and open() uses them, while openFile does both in one
 * call and create() picks its own access and mode. Reading, writing and seeking need an open
 * descriptor and return 0 or an error code; tell and getSize return -1 on failure. The destructor
 * closes a descriptor that is still held.
 */
#include "qutils/filestream.h"

#include <cerrno>
#include <cstring>

#include "core/platform/fileio.h"

using QUtils::Platform::SeekFrom;

PFileStream::PFileStream() = default;

PFileStream::~PFileStream() {
  if (handle >= 0) QUtils::Platform::fileClose(handle);
  delete[] name;
}

void PFileStream::setName(const char* text) {
  delete[] name;
  name = nullptr;
  if (text) {
    size_t n = std::strlen(text);
    name = new char[n + 1];
    std::memcpy(name, text, n + 1);
  }
}

int PFileStream::openHandle(uint32_t accessWord, uint32_t modeWord) {
  int fd = -1;
  // The new descriptor is obtained first, so a failed reopen leaves the current one in use.
  int result = QUtils::Platform::fileOpen(name, accessWord, modeWord, fd);
  if (result != 0) return result;
  // A stream opened again without a close keeps counting but holds one descriptor.
  if (handle >= 0) QUtils::Platform::fileClose(handle);
  handle = fd;
  ++openCount;
  return 0;
}

int PFileStream::open() {
  return openHandle(access, mode);
}

int PFileStream::close() {
  int fd = handle;
  // The handle is cleared before the result is known, so a failed close is not repeated by the
  // destructor.
  handle = -1;
  int result = QUtils::Platform::fileClose(fd);
  if (result != 0) return result;
  --openCount;
  return 0;
}

int PFileStream::flush() {
  if (handle < 0) return -1;
  return QUtils::Platform::fileSync(handle) == 0 ? 0 : -1;
}

int PFileStream::write(const void* buffer, int count, int& written) {
  written = 0;
  if (handle < 0) return EBADF;
  if (count <= 0) return 0;
  int64_t moved = 0;
  int result = QUtils::Platform::fileWrite(handle, buffer, count, moved);
  // Set even when the call fails, so a caller can see how much was moved before the error. The
  // cast cannot lose anything as long as moved is at most count.
  written = static_cast<int>(moved);
  return result;
}

int PFileStream::read(void* buffer, int count, int& bytesRead) {
  bytesRead = 0;
  if (handle < 0) return EBADF;
  if (count <= 0) return 0;
  int64_t moved = 0;
  int result = QUtils::Platform::fileRead(handle, buffer, count, moved);
  bytesRead = static_cast<int>(moved);
  return result;
}

int PFileStream::readAt(int64_t position, void* buffer, int count, int& bytesRead) {
  bytesRead = 0;
  if (handle < 0) return EBADF;
  if (count <= 0) return 0;
  int64_t moved = 0;
  int result = QUtils::Platform::fileReadAt(handle, position, buffer, count, moved);
  bytesRead = static_cast<int>(moved);
  return result;
}

int PFileStream::seek(int64_t distance, int from) {
  if (handle < 0) return EBADF;
  int64_t position = 0;
  return QUtils::Platform::fileSeek(handle, distance, static_cast<SeekFrom>(from), position);
}

int PFileStream::seekSet(int64_t position) {
  return seek(position, static_cast<int>(SeekFrom::start));
}

int PFileStream::seekCur(int64_t distance) {
  return seek(distance, static_cast<int>(SeekFrom::current));
}

int PFileStream::seekEnd(int64_t distance) {
  return seek(distance, static_cast<int>(SeekFrom::end));
}

int64_t PFileStream::getSize() {
  if (handle < 0) return -1;
  int64_t size = -1;
  return QUtils::Platform::fileSize(handle, size) == 0 ? size : -1;
}

int PFileStream::truncate() {
  if (handle < 0) return EBADF;
  return QUtils::Platform::fileTruncateHere(handle);
}

int64_t PFileStream::tell() {
  if (handle < 0) return -1;
  int64_t position = -1;
  return QUtils::Platform::fileSeek(handle, 0, SeekFrom::current, position) == 0 ? position : -1;
}

int PFileStream::eof() {
  // A stream that is not open has -1 on both sides and so reports 1.
  return tell() >= getSize() ? 1 : 0;
}

int PFileStream::isOpen() {
  // Returns the count kept by openHandle and close, not a plain 0 or 1.
  return openCount;
}

int PFileStream::openFile(const char* fileName, uint32_t accessWord, uint32_t shareWord, uint32_t modeWord) {
  setParams(fileName, accessWord, shareWord, modeWord);
  return open();
}

int64_t PFileStream::getFileSize(const char* path) {
  return QUtils::Platform::fileSizeByPath(path);
}

int PFileStream::setParams(const char* fileName, uint32_t accessWord, uint32_t shareWord, uint32_t modeWord) {
  setName(fileName);
  access = accessWord;
  share = shareWord;
  mode = modeWord;
  return 0;
}

int PFileStream::create(const char* fileName, uint32_t modeWord) {
  // A null name reuses the one stored earlier.
  if (fileName) setName(fileName);
  const uint32_t readWrite = QUtils::Platform::kAccessRead | QUtils::Platform::kAccessWrite;
  bool append = (modeWord & 3u) == 1;
  // Low bits equal to 1 select open mode 2, other values mode 3, and bit 8 is carried over: 9
  // becomes 10, and 0 becomes 3. The append case then moves to the end of the file.
  uint32_t openMode = (append ? 2u : 3u) | (modeWord & 8u);
  int result = openHandle(readWrite, openMode);
  if (result != 0 || !append) return result;
  int64_t position = 0;
  QUtils::Platform::fileSeek(handle, 0, SeekFrom::end, position);
  return 0;
}
