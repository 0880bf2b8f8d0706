// Output file names built in growable strings: the frame number, a text before the extension,
// and copying into a caller's buffer only when the whole name fits.
#pragma once

#include <string>

#include "qutils/errorchain.h"

namespace QUtils::writer {

// Longest name built here; longer ones are refused rather than cut.
constexpr size_t kMaxBuiltName = 1 << 20;

// False when the result would pass kMaxBuiltName.
bool insertBeforeExtension(const char* path, const char* text, std::string& out);
bool frameFileName(const char* pattern, int digits, int frame, std::string& out);

// Copies the name and its terminator when they fit in size bytes; false (nothing written) otherwise.
bool copyWhole(const std::string& name, char* destination, int size);

// Code 1 "File name too long" under the function's name.
ErrorChain nameTooLong(const char* functionName);

// Start of the file part: the index after the last '/' or '\' found at a position of at least 1,
// or 0 when there is none.
size_t filePartStart(const std::string& name);

}  // namespace QUtils::writer
