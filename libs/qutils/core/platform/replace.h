// File system calls behind the safe replacement of a file: finding the file a name stands for,
// creating the new file beside it, and putting it in place. Every call that can fail returns 0
// or an errno value.
#pragma once

#include <cstdio>
#include <string>

namespace QUtils::platform {

struct ReplaceTarget {
  std::string path;       // the file to replace: the name itself or what its symbolic links lead to
  bool exists = false;    // path names an existing file
  bool regular = true;    // false for an existing file that is no regular file (device, pipe, folder)
  unsigned mode = 0666;   // permission bits of the existing file; 0666 (less the umask) for a new one
  int writeError = 0;     // 0 when this process may write the existing file, else why not (errno)
};

// Follows the symbolic links of name (a dangling link leads to the file it would create).
int fsResolveReplaceTarget(const char* name, ReplaceTarget& out);

// Creates a new file for writing with O_EXCL and O_CLOEXEC; the umask applies to mode.
// EEXIST when the name is taken.
int fsCreateNewFile(const char* path, unsigned mode, int& fd);

// Opens an existing file for writing in place, emptying it.
int fsOpenForWriting(const char* path, int& fd);

// Sets the permission bits of an open file exactly (no umask).
int fsSetFileMode(int fd, unsigned mode);

// A C stream over an open descriptor; closing the stream closes the descriptor.
FILE* fsStreamOnFile(int fd, const char* mode);

// rename(2): replaces an existing destination in the same file system at once.
int fsReplaceFile(const char* source, const char* destination);

}  // namespace QUtils::platform
