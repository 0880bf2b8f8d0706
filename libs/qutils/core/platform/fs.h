// File and folder calls of the operating system used by the file, path and query
// utilities. Names are bytes passed through unchanged; every call that can fail
// returns 0 or an errno value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace QUtils::platform {

struct FileInfo {
  bool isFolder = false;
  bool isRegular = false;
  int64_t size = 0;
  int64_t modifiedTime = 0;  // seconds since 1970
  int64_t accessTime = 0;
};

// stat of the path (links followed).
int fsStat(const char* path, FileInfo& info);

// Whether something has the name, links not followed (a dangling one counts): 0 when it has,
// ENOENT when nothing has, else the errno value.
int fsNameExists(const char* path);

// fopen with close-on-exec; a "t" in the mode is dropped.
FILE* fsOpenStream(const char* path, const char* mode);

int fsRemoveFile(const char* path);
int fsRemoveFolder(const char* path);
int fsMakeFolder(const char* path);

// Renames without replacing an existing destination (EEXIST then).
int fsMove(const char* source, const char* destination);

// Copies the bytes and permission bits of a file; an existing destination is overwritten.
int fsCopy(const char* source, const char* destination);

// Moves the file into the user's trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
int fsTrash(const char* path);

// Creates a new empty file of mode 0600; EEXIST when the name is taken.
int fsCreateExclusive(const char* path);

// Sets the modification time, leaving the access time alone; folders too.
int fsSetModifiedTime(const char* path, int64_t seconds);

// Length of the file under an open stream, -1 on error.
int64_t fsStreamLength(FILE* stream);

// Current folder; false when it cannot be read.
bool fsCurrentFolder(std::string& out);

// Canonical absolute form of an existing path.
int fsRealPath(const char* path, std::string& out);

int fsChangeFolder(const char* path);

// Temporary folder: TMPDIR when set and not empty, else "/tmp".
std::string fsTempFolder();

// Makes a new folder of mode 0700 named prefix + six random characters (mkdtemp); the name in out.
int fsMakeUniqueFolder(const char* prefix, std::string& out);

// Calls visit(name) for every entry of the folder in directory order, "." and ".." included.
// Returns 0 or the errno of opening the folder.
int fsListFolder(const char* folder, void (*visit)(void* context, const char* name), void* context);

// Writes data to a log file opened without following links, created with mode 0600. Nothing is
// written unless the file is a regular file owned by this user. truncate empties it first,
// otherwise the data is appended. Returns false when nothing could be opened or the file was
// refused; closeResult then is 0, otherwise the result of closing.
bool fsWriteLog(const char* path, bool truncate, const char* data, size_t length, int& closeResult);

// Opens a log file to keep writing to, with the same rules as fsWriteLog, emptied first.
// The stream, or null when nothing could be opened or the file was refused.
FILE* fsOpenLog(const char* path);

// The user's cache folder: XDG_CACHE_HOME when absolute, else ~/.cache; empty when no home is known.
std::string fsUserCacheFolder();

// Makes the absolute folder and its missing parents with mode 0700; 0 only when it then is a
// real folder (no link) owned by this user that neither group nor others may write (EPERM).
int fsMakePrivateFolder(const char* path);

// Reads a whole file opened without following links; refused unless it is a regular file
// (EINVAL) owned by this user (EPERM) of at most maxSize bytes (EFBIG). bytes is empty on failure.
int fsReadPrivateFile(const char* path, int64_t maxSize, std::string& bytes);

// rename(2): replaces an existing destination (a link there is replaced, not followed).
int fsReplace(const char* source, const char* destination);

// "(code) " and the system's text of an errno value, without line end.
std::string errorText(int code);

}  // namespace QUtils::platform
