// Wildcard matching and path normalisation on arbitrary bytes: input is flags byte,
// pattern, NUL, text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qutils/paths.h"
#include "qutils/wildcard.h"

// Splits the input into flags, a pattern and a text, runs them through the matcher and the path
// helpers, and aborts when a checked property fails. Without a NUL the rest is all pattern and the
// text is empty. The calls whose results go unchecked are there to expose crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  unsigned flags = data[0] & 0x3F;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t zero = rest.find('\0');
  std::string pattern = rest.substr(0, zero);
  std::string text = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
  text = text.substr(0, text.find('\0'));

  int r = QUtils::matchPattern(pattern.c_str(), text.c_str(), flags);
  if (r != 0 && r != 1) std::abort();
  if (QUtils::matchPattern(text.c_str(), text.c_str(), QUtils::MatchNoEscape) != 0 &&
      text.find_first_of("*?[") == std::string::npos)
    std::abort();  // a text without wildcards matches itself

  QUtils::CharString n = QUtils::normalizePath(text.c_str());
  if (n.ptr() != nullptr) {
    std::string s = n.ptr();
    if (s.find('\\') != std::string::npos) std::abort();
    // The search starts at index 1, so a leading double slash as in "//a" passes while "a//b"
    // aborts.
    if (s.size() > 2 && s.find("//", 1) != std::string::npos) std::abort();
    if (s.size() > 1 && s.back() == '/' && s.find_first_not_of('/') != std::string::npos) std::abort();
  }
  QUtils::joinPath(pattern.c_str(), text.c_str());
  QUtils::changeExtension(text.c_str(), pattern.c_str());

  // The remaining helpers take a writable buffer, so each gets a fresh copy of the text.
  std::string buffer = text;
  QUtils::cleanPath(buffer.data());
  buffer = text;
  QUtils::unifySeparators(buffer.data(), 0);
  buffer = text;
  QUtils::squeezeAfter(buffer.data(), pattern.empty() ? 0 : pattern[0], nullptr, flags & 1);
  return 0;
}
