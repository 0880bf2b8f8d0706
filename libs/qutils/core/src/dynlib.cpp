/*
 * Forwards library loading, symbol lookup and unloading to the platform layer; a failed load puts
 * the platform's code and text into err, which a successful load leaves untouched.
 */
#include "qutils/dynlib.h"

#include "core/platform/dynlib.h"

namespace QUtils {

void *loadLibrary(const char *fileName, ErrorChain &err) {
  int code = 0;
  char text[512];
  void *lib = platform::openLibrary(fileName, code, text, int(sizeof(text)));
  if (!lib) err = makeError("loadLib", code, "LoadLibrary failed (%i): %s", code, text);
  return lib;
}

void *getProcAddress(void *library, const char *name) { return platform::findSymbol(library, name); }

bool freeLibrary(void *library) { return platform::closeLibrary(library); }

} // namespace QUtils
