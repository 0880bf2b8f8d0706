// The 16-bit length-prefixed readers over fuzz bytes in a buffer stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qutils/bufstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the string capacity; the rest is the stream.
  uint16_t capacity = static_cast<uint16_t>(data[0] * 3);
  PBufStream s;
  s.setBuffer(const_cast<uint8_t*>(data + 1), static_cast<int64_t>(size - 1));
  std::vector<char> text(capacity > 0 ? capacity : 1);
  std::vector<uint8_t> block(65535);
  for (int i = 0; i < 256 && !s.eof(); ++i) {
    int n = 0;
    int result;
    if (i % 2 == 0) {
      uint16_t length = capacity;
      result = s.readString16(text.data(), length, n);
      if (result == 0 && length >= capacity && capacity > 0) __builtin_trap();
    } else {
      uint16_t length = 0;
      result = s.readBlock16(block.data(), length, n);
    }
    if (result != 0 && result != -1) __builtin_trap();
    if (n == 0) break;
  }
  return 0;
}
