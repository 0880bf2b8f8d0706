// lookup3 hashlittle, written from Bob Jenkins' public-domain description.
#include "qutils/hash.h"

#include <bit>
#include <cstring>

namespace QUtils {

namespace {

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Little-endian 32-bit word at p, whatever p's alignment.
inline uint32_t loadWord(const uint8_t *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  // Swapping on big-endian machines makes the same bytes hash to the same value everywhere.
  if constexpr (std::endian::native == std::endian::big)
    w = (w >> 24) | ((w >> 8) & 0xff00u) | ((w << 8) & 0xff0000u) | (w << 24);
  return w;
}

// Each step can be undone, so two different states never mix into the same one and no input is
// lost between blocks.
inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  a -= c; a ^= rot(c, 4);  c += b;
  b -= a; b ^= rot(a, 6);  a += c;
  c -= b; c ^= rot(b, 8);  b += a;
  a -= c; a ^= rot(c, 16); c += b;
  b -= a; b ^= rot(a, 19); a += c;
  c -= b; c ^= rot(b, 4);  b += a;
}

inline void finalMix(uint32_t &a, uint32_t &b, uint32_t &c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

} // namespace

// The length is part of the starting state, so keys that differ only in trailing zero bytes start
// out differently. With length 0 the pointer is not read and may be null.
uint32_t hashBytes(const void *bytes, uint32_t length) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + length;
  if (length == 0) return c;
  const uint8_t *k = static_cast<const uint8_t *>(bytes);

  // The test is > 12, not >= 12, so that the last block goes through finalMix: a 24-byte key loops
  // once and leaves 12 bytes for the switch.
  while (length > 12) {
    a += loadWord(k);
    b += loadWord(k + 4);
    c += loadWord(k + 8);
    mix(a, b, c);
    length -= 12;
    k += 12;
  }

  // The last 1..12 bytes, read one by one so nothing past the key is touched.
  switch (length) {
  // The shifts rebuild the same little-endian words that loadWord yields, with absent bytes
  // counting as zero.
  case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
  case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
  case 10: c += uint32_t(k[9]) << 8;   [[fallthrough]];
  case 9:  c += k[8];                  [[fallthrough]];
  case 8:  b += uint32_t(k[7]) << 24;  [[fallthrough]];
  case 7:  b += uint32_t(k[6]) << 16;  [[fallthrough]];
  case 6:  b += uint32_t(k[5]) << 8;   [[fallthrough]];
  case 5:  b += k[4];                  [[fallthrough]];
  case 4:  a += uint32_t(k[3]) << 24;  [[fallthrough]];
  case 3:  a += uint32_t(k[2]) << 16;  [[fallthrough]];
  case 2:  a += uint32_t(k[1]) << 8;   [[fallthrough]];
  case 1:  a += k[0]; break;
  }
  finalMix(a, b, c);
  return c;
}

uint32_t hashString(const char *text) {
  if (!text) return 0;
  return hashBytes(text, uint32_t(std::strlen(text)));
}

// The eight bytes are hashed in memory order, so one number gives different hashes on
// little-endian and big-endian machines.
uint32_t hashInt64(const void *key) { return hashBytes(key, 8); }

} // namespace QUtils
