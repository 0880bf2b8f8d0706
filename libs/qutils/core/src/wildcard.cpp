// Wildcard matching, read left to right with backtracking at each "*".
#include "qutils/wildcard.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace QUtils {

namespace {

const unsigned char separator = '/';
const int noMatch = 1;
const int noMatchAnywhere = 2;

struct Matcher {
  const unsigned char* patternStart;
  const unsigned char* textStart;
  unsigned flags;
  // Pattern and text positions already known to fail behind a "*": a match depends on
  // them alone, so each pair is tried once and nested stars stay polynomial. Only stars
  // reached through another star's loop can see a pair twice, so the first star keeps none.
  mutable std::unordered_set<uint64_t> failed;
  mutable int starDepth = 0;

  uint64_t key(const unsigned char* p, const unsigned char* s) const {
    return uint64_t(p - patternStart) << 32 | uint64_t(s - textStart);
  }

  unsigned char fold(unsigned char c) const {
    return (flags & MatchCaseFold) ? static_cast<unsigned char>(std::tolower(c)) : c;
  }

  bool leadingPeriod(const unsigned char* s) const {
    if (!(flags & MatchPeriod) || *s != '.') return false;
    return s == textStart || ((flags & MatchPathName) && s[-1] == separator);
  }

  // Reads a set starting after its "["; sets *end behind the "]". -1 when the set is not closed.
  int matchSet(const unsigned char* p, unsigned char c, const unsigned char** end) const {
    bool negate = false;
    if (*p == '!' || *p == '^') {
      negate = true;
      ++p;
    }
    bool found = false;
    unsigned char tc = fold(c);
    while (*p != ']') {
      if (*p == 0) return -1;
      unsigned char lo = *p++;
      if (lo == '\\' && !(flags & MatchNoEscape)) {
        if (*p == 0) return -1;
        lo = *p++;
      }
      unsigned char hi = lo;
      if (*p == '-' && p[1] != ']' && p[1] != 0) {
        ++p;
        hi = *p++;
        if (hi == '\\' && !(flags & MatchNoEscape)) {
          if (*p == 0) return -1;
          hi = *p++;
        }
      }
      lo = fold(lo);
      hi = fold(hi);
      if (lo <= tc && tc <= hi) found = true;
    }
    *end = p + 1;
    return found != negate ? 1 : 0;
  }

  int match(const unsigned char* p, const unsigned char* s) const {
    for (;;) {
      if ((flags & MatchPrefixDirs) && *s == 0) {
        if (*p == separator && s != textStart) return 0;
        if (s == textStart + 1 && *textStart == separator && p == patternStart + 1) return 0;
      }
      unsigned char c = *p++;
      switch (c) {
        case 0:
          if ((flags & MatchLeadingDir) && *s == separator) return 0;
          return *s == 0 ? 0 : 1;
        case '?':
          if (*s == 0) return 1;
          if ((flags & MatchPathName) && *s == separator) return 1;
          if (leadingPeriod(s)) return 1;
          ++s;
          break;
        case '*': {
          while (*p == '*') ++p;
          if (leadingPeriod(s)) return 1;
          if (*p == 0) {
            if (!(flags & MatchPathName) || (flags & MatchLeadingDir)) return 0;
            return std::strchr(reinterpret_cast<const char*>(s), separator) == nullptr ? 0 : 1;
          }
          for (; *s != 0; ++s) {
            const bool nested = starDepth > 0;
            const uint64_t at = key(p, s);
            if (!nested || failed.count(at) == 0) {
              ++starDepth;
              int r = match(p, s);
              --starDepth;
              if (r != noMatch) return r;
              if (nested) failed.insert(at);
            }
            if ((flags & MatchPathName) && *s == separator) return noMatch;
          }
          // The text's end is tried as well, for the flags that let a pattern outlast the text.
          if ((flags & MatchPrefixDirs) && match(p, s) == 0) return 0;
          // The rest failed at every later position, so no earlier "*" can do better.
          return noMatchAnywhere;
        }
        case '[': {
          if (*s == 0) return 1;
          const unsigned char* end = nullptr;
          int in = matchSet(p, *s, &end);
          if (in < 0) return 1;
          if ((flags & MatchPathName) && *s == separator) return 1;
          if (in == 0) return 1;
          p = end;
          ++s;
          break;
        }
        case '\\':
          if (!(flags & MatchNoEscape)) {
            if (*p != 0) c = *p++;
          }
          [[fallthrough]];
        default:
          if (*s == 0 || fold(c) != fold(*s)) return 1;
          ++s;
          break;
      }
    }
  }
};

}  // namespace

int matchPattern(const char* pattern, const char* text, unsigned flags) {
  if (pattern == nullptr || text == nullptr) return 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  Matcher m{p, s, flags, {}, 0};
  return m.match(p, s) == 0 ? 0 : 1;
}

}  // namespace QUtils
