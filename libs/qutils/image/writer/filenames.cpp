/*
 * Builds file names whole or refuses them: both name builders hand a bounded formatter to growing,
 * which retries it with doubled buffers. The caller's string is assigned only on success, so a
 * refusal leaves it unchanged and the input may point into that same string.
 */
#include "filenames.h"

#include <cstring>
#include <vector>

#include "qutils/imagestatus.h"
#include "qutils/timetext.h"

namespace QUtils::writer {

namespace {

// Runs a bounded formatter with ever larger buffers until its result is not cut.
template <class Format>
bool growing(size_t first, std::string& out, Format format) {
  for (size_t size = first < 64 ? 64 : first; size <= 2 * kMaxBuiltName; size *= 2) {
    std::vector<char> buffer(size);
    format(buffer.data(), int(size));
    size_t length = std::strlen(buffer.data());
    // A result that fills the buffer may have been cut, so one spare byte is required: in 64 bytes
    // a length of 62 is accepted, while 63 causes another try with 128.
    if (length + 1 < size) {
      if (length > kMaxBuiltName) return false;
      out.assign(buffer.data(), length);
      return true;
    }
  }
  return false;
}

size_t textLength(const char* text) { return text ? std::strlen(text) : 0; }

}  // namespace

bool insertBeforeExtension(const char* path, const char* text, std::string& out) {
  return growing(textLength(path) + textLength(text) + 8, out, [&](char* buffer, int size) {
    QUtils::insertBeforeExtension(path, text, buffer, size, false);
  });
}

bool frameFileName(const char* pattern, int digits, int frame, std::string& out) {
  size_t guess = textLength(pattern) + size_t(digits > 0 ? digits : 0) + 16;
  return growing(guess, out, [&](char* buffer, int size) {
    QUtils::makeFrameFileName(pattern, digits, frame, buffer, size, true);
  });
}

bool copyWhole(const std::string& name, char* destination, int size) {
  if (!destination || size <= 0 || name.size() >= size_t(size)) return false;
  std::memcpy(destination, name.c_str(), name.size() + 1);
  return true;
}

ErrorChain nameTooLong(const char* functionName) {
  return makeImageError(functionName, ImgCannotOpenFile, "File name too long");
}

size_t filePartStart(const std::string& name) {
  // The loop ends at index 1, so "out/a.png" gives 4 while "/a.png" gives 0.
  for (size_t i = name.size(); i-- > 1;)
    if (name[i] == '/' || name[i] == '\\') return i + 1;
  return 0;
}

}  // namespace QUtils::writer
