// Small helpers shared by the Targa, BMP, SGI and PIC codecs: byte-order field access on
// byte arrays, the remaining size of an open file and checked writes.
#pragma once

#include <cstdint>
#include <cstdio>

namespace QUtils::codecio {

inline unsigned getLE16(const unsigned char *p) { return p[0] | (unsigned(p[1]) << 8); }
inline uint32_t getLE32(const unsigned char *p) {
  return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline unsigned getBE16(const unsigned char *p) { return (unsigned(p[0]) << 8) | p[1]; }
inline uint32_t getBE32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void putLE16(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
inline void putLE32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
inline void putBE16(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
inline void putBE32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (24 - 8 * i));
}

// Bytes from the current position to the end of the file; -1 when the file cannot seek.
// The position is kept.
int64_t remainingBytes(FILE *file);

// True when the count bytes that end heldAhead bytes before the file's position are all 0x00 or
// all 0xFF (the padding a JPEG datastream may hold before a marker). The position is kept.
bool bytesBeforeArePadding(FILE *file, int64_t heldAhead, int64_t count);

// True when all n bytes were written.
inline bool writeAll(FILE *file, const void *data, size_t n) { return n == 0 || fwrite(data, 1, n, file) == n; }

}  // namespace QUtils::codecio
