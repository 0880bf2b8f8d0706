// Dynamic libraries by UTF-8 file name: load (bare names go through the loader's search), look up
// an export, release.
#pragma once

#include "qutils/errorchain.h"

namespace QUtils {

// The library handle, or null with err set to one "loadLib" record holding the system error.
void *loadLibrary(const char *fileName, ErrorChain &err);

// The exported symbol, or null.
void *getProcAddress(void *library, const char *name);

// Releases the library; true on success.
bool freeLibrary(void *library);

} // namespace QUtils
