/*
 * Stores strings and blocks as a 16-bit length, low byte first, followed by that many bytes
 * without a terminator, and reads them back. Both directions go through the stream's own read and
 * write, whose nonzero results are passed on unchanged. A length field that arrives or leaves
 * incomplete gives -1.
 */
#include "qutils/stream.h"

#include <cstring>

PStream::~PStream() = default;

int PStream::writeString(const char* text) {
  int written = 0;
  return write(text, text ? static_cast<int>(std::strlen(text)) : 0, written);
}

// written includes the two length bytes: 300 bytes of data go out as 2C 01 and then the data, and
// written ends at 302.
int PStream::writeString16(const void* data, uint16_t length, int& written) {
  written = 0;
  const uint8_t field[2] = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
  int result = write(field, 2, written);
  if (result != 0) return result;
  if (written < 2) return -1;
  if (length == 0) return 0;
  result = write(data, length, written);
  written += 2;
  return result;
}

namespace {

// Reads the 2-byte length field: 0, the read's code, or -1 when it is short.
int readLength16(PStream& stream, uint16_t& length, int& bytesRead) {
  uint8_t field[2];
  bytesRead = 0;
  int result = stream.read(field, 2, bytesRead);
  if (result != 0) return result;
  if (bytesRead < 2) return -1;
  length = static_cast<uint16_t>(field[0] | (field[1] << 8));
  return 0;
}

}  // namespace

// length is output only, so the buffer must have room for whatever the stream announces, up to
// 65535 bytes.
int PStream::readBlock16(void* buffer, uint16_t& length, int& bytesRead) {
  length = 0;
  uint16_t n = 0;
  int result = readLength16(*this, n, bytesRead);
  if (result != 0 || n == 0) return result;
  result = read(buffer, n, bytesRead);
  // A short block reports the bytes that arrived, never more.
  length = static_cast<uint16_t>(bytesRead < n ? (bytesRead > 0 ? bytesRead : 0) : n);
  bytesRead += 2;
  return result;
}

int PStream::readString16(char* buffer, uint16_t& capacityLength, int& bytesRead) {
  uint16_t n = 0;
  int result = readLength16(*this, n, bytesRead);
  if (result != 0) return result;
  if (n == 0) {
    if (capacityLength > 0) buffer[0] = 0;
    capacityLength = 0;
    return 0;
  }
  // The terminator needs a byte too, so a capacity of 8 takes at most 7 characters. The text is
  // still unread in the stream after this return.
  if (n >= capacityLength) return -1;
  result = read(buffer, n, bytesRead);
  // Terminate after what actually arrived, so a short string holds no stale bytes.
  int got = bytesRead < 0 ? 0 : (bytesRead < n ? bytesRead : n);
  buffer[got] = 0;
  capacityLength = static_cast<uint16_t>(got);
  bytesRead += 2;
  return result;
}

int PStream::truncate() {
  return -1;
}
