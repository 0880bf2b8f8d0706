/*
 * Only a complete write reaches commit, a short one is discarded; EIO stands in when errno is 0,
 * which would read as success.
 */
#include "app/textfile.h"

#include <cerrno>
#include <cstdio>

#include "qutils/filereplace.h"

int replaceFileWithText(const char* path, const std::string& text) {
  QUtils::FileReplacement out;
  if (int e = out.begin(path)) return e;
  FILE* file = out.stream();
  if (file == nullptr) return errno != 0 ? errno : EIO;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    int e = errno != 0 ? errno : EIO;
    out.discard();
    return e;
  }
  return out.commit();
}
