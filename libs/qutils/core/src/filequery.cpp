// File queries over the platform's stat calls.
#include "qutils/filequery.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/platform/fs.h"

namespace QUtils {

namespace {

// The shared gate for the stat-based queries: a null path and a failed stat both count as no
// answer, which the callers turn into false or 0.
bool query(const char* path, platform::FileInfo& info) { return path != nullptr && platform::fsStat(path, info) == 0; }

}  // namespace

bool uniFileExists(const char* path) {
  platform::FileInfo info;
  return query(path, info);
}

// Unlike uniFileExists, this separates a missing name (0) from a check that failed (-1, with the
// cause in errno).
int nameInUse(const char* path) {
  const int e = platform::fsNameExists(path);
  if (e == 0) return 1;
  if (e == ENOENT) return 0;
  errno = e;
  return -1;
}

bool isRegularFile(const char* path) {
  platform::FileInfo info;
  return query(path, info) && info.isRegular;
}

// A path that does not fit is cut and still returns 1: with size 5, "/a/bcd" is stored as "/a/b".
// On 0 the destination is untouched.
int existingPathCopy(char* destination, int size, const char* path) {
  if (destination == nullptr || size <= 0 || path == nullptr || path[0] == 0 || !uniFileExists(path)) return 0;
  size_t n = std::strlen(path);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(destination, path, n);
  destination[n] = 0;
  return 1;
}

// An empty file and a failed query both give 0.
int64_t getFileSize(const char* path) {
  platform::FileInfo info;
  return query(path, info) ? info.size : 0;
}

int64_t getFileModifiedTime(const char* path) {
  platform::FileInfo info;
  return query(path, info) ? info.modifiedTime : 0;
}

int64_t getFileAccessTime(const char* path) {
  platform::FileInfo info;
  return query(path, info) ? info.accessTime : 0;
}

bool setFileModifiedTime(const char* path, uint64_t time) {
  // Larger values would turn negative in the cast below.
  if (path == nullptr || time > static_cast<uint64_t>(INT64_MAX)) return false;
  return platform::fsSetModifiedTime(path, static_cast<int64_t>(time)) == 0;
}

int64_t fileLength(FILE* stream) { return platform::fsStreamLength(stream); }

}  // namespace QUtils
