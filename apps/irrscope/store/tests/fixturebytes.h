// Little-endian byte strings for hand-made cache file fixtures.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace QUtilsTest {

class ByteWriter {
 public:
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
    std::memcpy(&bytes[offset], &v, 4);
    return *this;
  }
  std::size_t size() const { return bytes.size(); }

  std::string bytes;
};

}  // namespace QUtilsTest
