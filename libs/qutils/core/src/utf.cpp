// UTF-8 <-> UTF-16 conversion with escaped bytes for anything that does not decode.
#include "qutils/utf.h"

#include <cstdint>

namespace QUtils {
namespace {

// Largest value of each sequence length n = 2..8 (indexed by n - 2) that belongs to the
// next shorter form; a decoded value must be above it.
constexpr uint32_t kSequenceLimits[7] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

constexpr uint32_t kEscapeBase = 0x100000;
constexpr uint32_t kEscapeLast = 0x1000FF;

int leadingOnes(unsigned char b) {
  int n = 0;
  while (n < 8 && (b & (0x80u >> n)) != 0) ++n;
  return n;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Collects UTF-16 output, counting only when there is no destination and stopping
// (for good) at the first character that does not fit.
class Utf16Sink {
public:
  Utf16Sink(char16_t *dest, int size) : dest_(dest), room_(dest ? size - 1 : 0) {}

  bool full() const { return full_; }
  int count() const { return count_; }

  void put(uint32_t value) {
    if (value <= 0xFFFF) {
      emit(static_cast<char16_t>(value), 0, 1);
    } else {
      emit(static_cast<char16_t>(0xD7C0 + (value >> 10)), static_cast<char16_t>(0xDC00 + (value & 0x3FF)), 2);
    }
  }

  void escape(unsigned char b) { emit(char16_t(0xDBC0), static_cast<char16_t>(0xDC00 + b), 2); }

  void finish() {
    if (dest_) dest_[count_] = 0;
  }

private:
  void emit(char16_t first, char16_t second, int units) {
    if (full_) return;
    if (dest_) {
      if (units > room_ - count_) {
        full_ = true;
        return;
      }
      dest_[count_] = first;
      if (units == 2) dest_[count_ + 1] = second;
    }
    count_ += units;
  }

  char16_t *dest_;
  int room_;
  int count_ = 0;
  bool full_ = false;
};

}  // namespace

int utf8ToUtf16(const char *text, char16_t *dest, int size) {
  if (dest && size <= 0) return 0;
  Utf16Sink out(dest, size);
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0 && !out.full()) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      out.put(lead);
      ++p;
      continue;
    }
    const int n = leadingOnes(lead);
    if (n == 1) {
      out.escape(lead);
      ++p;
      continue;
    }
    uint64_t value = lead & (0x3Fu >> (n - 1));
    int taken = 1;
    while (taken < n && isContinuation(p[taken])) {
      value = (value << 6) | (p[taken] & 0x3F);
      ++taken;
    }
    if (taken < n) {
      // Broken sequence: escape what was accepted, go on at the offending byte.
      for (int i = 0; i < taken; ++i) out.escape(p[i]);
      p += taken;
      continue;
    }
    const bool escaped = value <= kSequenceLimits[n - 2] || (value >= kEscapeBase && value <= kEscapeLast) ||
                         value >= 0x110000;
    if (escaped) {
      for (int i = 0; i < n; ++i) out.escape(p[i]);
    } else {
      out.put(static_cast<uint32_t>(value));
    }
    p += n;
  }
  out.finish();
  return out.count();
}

int utf16ToUtf8(const char16_t *text, char *dest, int size) {
  if (dest && size <= 0) return 0;
  const int room = dest ? size - 1 : 0;
  int count = 0;
  const char16_t *p = text;
  while (*p != 0) {
    uint32_t cp = *p;
    int units = 1;
    if (cp >= 0xD800 && cp <= 0xDFFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00u);
      units = 2;
    }
    unsigned char bytes[8];
    int n;
    if (cp >= kEscapeBase && cp <= kEscapeLast) {
      // An escaped byte returns as itself; U+100000 is a zero byte, which ends the text.
      if (cp == kEscapeBase) break;
      bytes[0] = static_cast<unsigned char>(cp & 0xFF);
      n = 1;
    } else if (cp <= 0x7F) {
      bytes[0] = static_cast<unsigned char>(cp);
      n = 1;
    } else {
      int index = 0;
      while (kSequenceLimits[index] < cp) ++index;
      n = index + 1;
      bytes[0] = static_cast<unsigned char>(((0xFFu << (8 - n)) & 0xFF) | (cp >> (6 * (n - 1))));
      for (int k = 1; k < n; ++k) bytes[k] = static_cast<unsigned char>(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3F));
    }
    if (dest) {
      if (n > room - count) break;
      for (int k = 0; k < n; ++k) dest[count + k] = static_cast<char>(bytes[k]);
    }
    count += n;
    p += units;
  }
  if (dest) dest[count] = 0;
  return count;
}

int utf8CharLength(const char *text) {
  if (!text) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  if (p[0] == 0) return 0;
  if (p[0] < 0x80) return 1;
  const int n = leadingOnes(p[0]);
  if (n < 2 || n > 4) return 0;
  for (int i = 1; i < n; ++i)
    if (!isContinuation(p[i])) return 0;
  return n;
}

}  // namespace QUtils
