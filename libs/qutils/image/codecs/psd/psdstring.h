// Text of 32-bit code points used by the PSD reader for layer names, alpha-channel
// names and the two selectors.
#pragma once

#include <cstdint>

class PsdString {
public:
  PsdString() = default;
  // One code point per byte; null gives an empty string.
  PsdString(const char *text);
  PsdString(const PsdString &other);
  PsdString &operator=(const PsdString &other);
  PsdString &operator=(const char *text);
  ~PsdString();

  void clear();
  // Drops the content and returns room for n code points for the caller to fill.
  uint32_t *resize(int n);
  // Decodes UTF-8 without validation, stopping at the terminating zero byte.
  void fromUtf8(const char *text);

  int size() const { return count; }
  const uint32_t *data() const { return codes; }
  uint32_t operator[](int index) const { return codes[index]; }
  bool empty() const { return count == 0 || codes == nullptr; }

  bool operator==(const PsdString &other) const;
  bool operator==(const char *text) const;
  bool operator!=(const char *text) const { return !(*this == text); }

private:
  int count = 0;
  uint32_t *codes = nullptr;
};

// Length of a UTF-8 sequence from its lead byte (1 to 4).
int psdUtf8SequenceLength(unsigned char lead);
// Number of UTF-8 characters of a zero-terminated string.
int psdUtf8Length(const char *text);
