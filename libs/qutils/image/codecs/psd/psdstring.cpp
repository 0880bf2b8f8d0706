/*
 * Keeps text as an owned heap array of 32-bit codes with its count. Constructors and assignments
 * all go through resize, which frees the old array before making the new one, so an object must
 * start with a null or owned pointer. Plain char text becomes one code per byte, whereas fromUtf8
 * decodes multi-byte sequences into an array sized by psdUtf8Length.
 */
#include "image/codecs/psd/psdstring.h"

#include <cstring>

PsdString::PsdString(const char *text) { *this = text; }

PsdString::PsdString(const PsdString &other) { *this = other; }

PsdString &PsdString::operator=(const PsdString &other) {
  // Without this, resize would free the codes about to be copied.
  if (this == &other) return *this;
  uint32_t *dest = resize(other.empty() ? 0 : other.count);
  if (dest) memcpy(dest, other.codes, sizeof(uint32_t) * static_cast<size_t>(count));
  return *this;
}

PsdString &PsdString::operator=(const char *text) {
  int n = text ? static_cast<int>(strlen(text)) : 0;
  uint32_t *dest = resize(n);
  for (int i = 0; i < n; i++) dest[i] = static_cast<unsigned char>(text[i]);
  return *this;
}

PsdString::~PsdString() { clear(); }

void PsdString::clear() {
  delete[] codes;
  codes = nullptr;
  count = 0;
}

uint32_t *PsdString::resize(int n) {
  clear();
  if (n <= 0) return nullptr;
  codes = new uint32_t[static_cast<size_t>(n)];
  count = n;
  return codes;
}

int psdUtf8SequenceLength(unsigned char lead) {
  // Longest mark first, since 0xF0 also passes the two shorter tests. A stray continuation byte
  // such as 0x82 counts as 1.
  if ((lead & 0xF0) == 0xF0) return 4;
  if ((lead & 0xE0) == 0xE0) return 3;
  if ((lead & 0xC0) == 0xC0) return 2;
  return 1;
}

int psdUtf8Length(const char *text) {
  int n = 0;
  if (!text) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    int len = psdUtf8SequenceLength(*p);
    n++;
    // Stops at the terminator, so a cut sequence counts once and is not read past.
    for (int i = 0; i < len && *p; i++) p++;
  }
  return n;
}

void PsdString::fromUtf8(const char *text) {
  uint32_t *dest = resize(psdUtf8Length(text));
  if (!dest) return;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  int k = 0;
  while (*p && k < count) {
    unsigned char lead = *p++;
    int len = psdUtf8SequenceLength(lead);
    uint32_t value = lead;
    if (len == 4)
      value = lead ^ 0xF0u;
    else if (len == 3)
      value = lead ^ 0xE0u;
    else if (len == 2)
      value = lead ^ 0xC0u;
    // For E2 82 AC the value is 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    for (int i = 1; i < len && *p; i++) value = (value << 6) | (*p++ ^ 0x80u);
    dest[k++] = value;
  }
}

bool PsdString::operator==(const PsdString &other) const {
  if (empty() || other.empty()) return empty() && other.empty();
  return count == other.count && memcmp(codes, other.codes, sizeof(uint32_t) * static_cast<size_t>(count)) == 0;
}

bool PsdString::operator==(const char *text) const {
  int n = text ? static_cast<int>(strlen(text)) : 0;
  if (empty()) return n == 0;
  if (n != count) return false;
  for (int i = 0; i < n; i++)
    if (codes[i] != static_cast<unsigned char>(text[i])) return false;
  return true;
}
