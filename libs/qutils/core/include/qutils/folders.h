// The current and temporary folders and unique temporary files.
#pragma once

#include "qutils/charstring.h"

namespace QUtils {

// The temporary folder (TMPDIR when set, else /tmp) without trailing separators.
void getTempPath(char* destination, int size);

// The folder of per-user log files: XDG_RUNTIME_DIR when set and not empty, else the
// temporary folder as getTempPath gives it.
void getUserLogFolder(char* destination, int size);

// The temporary folder ending in "/", made once.
const char* getTempFolder();

// A folder of this run only: a new folder of mode 0700 with a unique name in the temporary
// folder, made on the first call, ending in "/". Null when it cannot be made.
const char* getPrivateTempFolder();

// The current folder; null when it cannot be read.
CharString getCurrentFolder();

// Makes the folder of the file the current folder and writes it, ending in "/", into the
// destination. 0 and an empty destination for a null or empty name or when the folder
// cannot be entered, otherwise 1.
int enterFileFolder(const char* fileName, char* destination, int size);

// Creates a new empty file of mode 0600 named prefix + seven random characters + suffix
// (null = empty). True and the name; false and an empty name when no file could be made.
// Only a name that is taken is retried.
bool makeTempFile(CharString& name, const char* prefix, const char* suffix);

}  // namespace QUtils
