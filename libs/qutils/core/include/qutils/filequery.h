// Questions about single files by UTF-8 name: existence, size and times.
#pragma once

#include <cstdint>
#include <cstdio>

namespace QUtils {

// True when the path exists (file or folder).
bool uniFileExists(const char* path);

// 1 when something has the name (a file, a folder, a link even to nothing), 0 when nothing
// has, -1 when it cannot be asked (errno tells why).
int nameInUse(const char* path);

// True when the path names a regular file (links followed); false for folders, FIFOs, devices
// and paths that cannot be asked.
bool isRegularFile(const char* path);

// Copies an existing path (cut to size) and returns 1; otherwise 0, destination untouched.
int existingPathCopy(char* destination, int size, const char* path);

// Size in bytes; 0 when the file cannot be asked.
int64_t getFileSize(const char* path);

// Last-write and last-access times in seconds since 1970; 0 when the file cannot be asked.
int64_t getFileModifiedTime(const char* path);
int64_t getFileAccessTime(const char* path);

// Sets the last-write time (seconds since 1970) of a file or folder; true on success.
bool setFileModifiedTime(const char* path, uint64_t time);

// Length of the file under an open stream; -1 on error.
int64_t fileLength(FILE* stream);

}  // namespace QUtils
