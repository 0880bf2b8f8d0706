/*
 * Wraps dlopen, dlsym and dlclose, turning a failed open into a code and a bounded message.
 */
#include "core/platform/dynlib.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>

namespace QUtils::platform {

namespace {

void copyText(char *out, int size, const char *text) {
  if (!out || size <= 0) return;
  if (!text) text = "";
  size_t n = std::strlen(text);
  // A size of 8 copies at most 7 bytes, leaving room for the terminator.
  if (n > size_t(size - 1)) n = size_t(size - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

} // namespace

void *openLibrary(const char *path, int &code, char *message, int size) {
  code = 0;
  copyText(message, size, "");
  if (!path) {
    code = EINVAL;
    copyText(message, size, "null path");
    return nullptr;
  }
  // Clears older loader errors and errno, so that what is read after a failed dlopen belongs to
  // this call.
  dlerror();
  errno = 0;
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib) return lib;
  int err = errno;
  code = err != 0 ? err : -1;
  copyText(message, size, dlerror());
  return nullptr;
}

void *findSymbol(void *library, const char *name) {
  if (!library || !name) return nullptr;
  return dlsym(library, name);
}

bool closeLibrary(void *library) {
  if (!library) return false;
  return dlclose(library) == 0;
}

} // namespace QUtils::platform
