// Channel-name helpers shared by the region's sources.
#pragma once

#include <cstddef>
#include <cstring>

#include "qutils/framebuffer/channelrecord.h"

namespace QUtils {
namespace {

// Copies at most 63 characters and the terminator; null gives an empty name.
inline void copyName(char (&to)[ChannelRecord::NAME_SIZE], const char* from) {
  std::size_t n = 0;
  if (from)
    while (n < ChannelRecord::NAME_SIZE - 1 && from[n]) ++n;
  if (n) std::memcpy(to, from, n);
  to[n] = 0;
}

// Equal ignoring ASCII letter case.
inline bool namesMatch(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (;; ++a, ++b) {
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
    if (!*a) return true;
  }
}

}  // namespace
}  // namespace QUtils
