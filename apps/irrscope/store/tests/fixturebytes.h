// Little-endian byte strings for hand-made cache file fixtures.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "qutils/stream.h"

namespace QUtilsTest {

// Builds a byte string by appending; the writers return the object itself, so calls can be chained
// in file order.
class ByteWriter {
 public:
  // Copies the object's memory as it stands, so byte order and any padding are those of the host
  // and T must be trivially copyable.
  template <class T>
  ByteWriter& put(const T& value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    return *this;
  }
  ByteWriter& u32(std::uint32_t v) { return put(v); }
  ByteWriter& i32(std::int32_t v) { return put(v); }
  ByteWriter& u16(std::uint16_t v) { return put(v); }
  ByteWriter& f32(float v) { return put(v); }
  ByteWriter& f64(double v) { return put(v); }
  ByteWriter& floats(const float* v, int n) {
    bytes.append(reinterpret_cast<const char*>(v), sizeof(float) * std::size_t(n));
    return *this;
  }
  ByteWriter& raw(const std::string& more) {
    bytes += more;
    return *this;
  }
  // n bytes that a reader must ignore.
  ByteWriter& filler(std::size_t n, char value = '\xab') {
    bytes.append(n, value);
    return *this;
  }
  // Overwrites four bytes at offset.
  ByteWriter& patchU32(std::size_t offset, std::uint32_t v) {
    // Needs offset + 4 <= size(), since the copy replaces existing bytes and does not grow the
    // string.
    std::memcpy(&bytes[offset], &v, 4);
    return *this;
  }
  std::size_t size() const { return bytes.size(); }

  std::string bytes;
};

// A stream over a string that refuses to write beyond limit bytes (and to seek when told).
class StringStream : public PStream {
 public:
  explicit StringStream(std::string initial = {}) : data(std::move(initial)) {}
  int open() override { return 0; }
  int close() override { return 0; }
  int flush() override { return 0; }
  int write(const void* buffer, int count, int& written) override {
    written = 0;
    const std::int64_t room = limit - position;
    // Clamps the count to the room left: with limit 10, position 8 and count 5, two bytes are
    // written and 28 is returned. A position beyond limit gives 0 bytes.
    const int n = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(count, room)));
    // After a seek past the end, resize fills the gap with zero bytes.
    if (position + n > static_cast<std::int64_t>(data.size())) data.resize(std::size_t(position + n));
    std::memcpy(&data[std::size_t(position)], buffer, std::size_t(n));
    position += n;
    written = n;
    return n < count ? 28 : 0;  // ENOSPC
  }
  int read(void* buffer, int count, int& got) override {
    const std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int64_t>(data.size()) - position);
    // A short read still returns 0, so the caller must look at got, which is 0 at the end of the
    // data.
    got = static_cast<int>(std::min<std::int64_t>(count, left));
    std::memcpy(buffer, data.data() + position, std::size_t(got));
    position += got;
    return 0;
  }
  int seekSet(std::int64_t to) override {
    // seekCur and seekEnd also come through here, so failSeeks stops all three. A refused seek
    // leaves position where it was.
    if (failSeeks || to < 0) return -1;
    position = to;
    return 0;
  }
  int seekCur(std::int64_t d) override { return seekSet(position + d); }
  int seekEnd(std::int64_t d) override { return seekSet(static_cast<std::int64_t>(data.size()) + d); }
  std::int64_t getSize() override { return static_cast<std::int64_t>(data.size()); }
  std::int64_t tell() override { return position; }
  // True as soon as position reaches the end, before a read has come up short.
  int eof() override { return position >= static_cast<std::int64_t>(data.size()); }
  int isOpen() override { return 1; }

  std::string data;
  std::int64_t position = 0;
  // An absolute position in the data, not a number of bytes per write.
  std::int64_t limit = INT64_MAX;
  bool failSeeks = false;
};

}  // namespace QUtilsTest
