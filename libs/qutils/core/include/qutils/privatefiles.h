// Files only this user may have written: a private folder below the user's cache folder, files
// read without following links and replaced by a rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qutils/charstring.h"

namespace QUtils {

// $XDG_CACHE_HOME/<subfolder> (else ~/.cache/<subfolder>), made with mode 0700 when missing.
// Null when it cannot be made or is not a real folder of this user that only the user may write.
CharString getPrivateCacheFolder(const char* subfolder);

// Reads the whole file; 0, or an errno value when it cannot be opened or is a link (ELOOP), no
// regular file (EINVAL), owned by someone else (EPERM) or larger than maxSize (EFBIG).
int readPrivateFile(const char* path, int64_t maxSize, std::string& bytes);

// Writes the bytes to a new 0600 file beside path and renames it over path (a link at path is
// replaced, never followed). 0 or an errno value; on failure path is untouched.
int writePrivateFile(const char* path, const void* data, size_t size);

}  // namespace QUtils
