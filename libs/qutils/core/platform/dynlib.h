// Dynamic libraries: open, look up a symbol, close.
#pragma once

namespace QUtils::platform {

// Opens the shared object at path (resolved at once, symbols kept local). On failure returns null,
// code gets the errno the loader left (or -1 when it left none) and message its text, cut to size.
void *openLibrary(const char *path, int &code, char *message, int size);

// The address of an exported symbol, or null.
void *findSymbol(void *library, const char *name);

// Releases a library opened by openLibrary; true on success.
bool closeLibrary(void *library);

} // namespace QUtils::platform
