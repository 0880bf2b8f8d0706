// Whole-file operations on UTF-8 names: open a C stream, create folders, copy, move,
// delete, recycle and remove files and folders, and the texts of system error numbers.
// Failures come back as a one-record error chain named after the operation.
#pragma once

#include <cstdio>
#include <string>

#include "qutils/charstring.h"
#include "qutils/errorchain.h"

namespace QUtils {

// "(code) " and the system's text for an error number; null for 0.
CharString getSystemErrorText(int code);

// "(code) " and the C library's text for an errno value; "(0) " for 0.
CharString getCrtErrorText(int code);

// The system's text for an error number without the number; empty for 0.
std::string getSystemErrorDescription(int code);

// The C stream of the file (close-on-exec; a "t" in the mode is ignored), or null.
FILE* uniFopen(const char* name, const char* mode);

// True when the path names a folder; false also for null.
bool isDirectory(const char* path);

ErrorChain deleteFile(const char* path);

// Renames a file or folder; fails when the destination exists or lies on another file system.
ErrorChain moveFileOS(const char* source, const char* destination);

// Copies a file, overwriting an existing destination.
ErrorChain copyFileOS(const char* source, const char* destination);

// Moves the file into the user's trash.
ErrorChain recycleFileOS(const char* path);

ErrorChain uniRemoveFile(const char* path);

// Removes an empty folder.
ErrorChain uniRemoveDir(const char* path);

// Creates one folder; an existing folder counts as success.
ErrorChain uniMakeDir2(const char* path);

bool makeDir(const char* path);

// Creates every missing folder named by a prefix of the path that ends in a separator:
// "a/b/" creates a/ and a/b/, "a/b" only a/. Paths of 260 bytes or more are refused.
ErrorChain createPath(const char* path);

// Byte copy of a file through the C library.
ErrorChain copyFile(const char* source, const char* destination);

}  // namespace QUtils
