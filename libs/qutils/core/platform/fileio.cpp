/*
 * Turns access and mode bits into POSIX descriptor calls and reports failures as errno values.
 * Sequential and positioned reads share one loop that differs only in the call it is given, while
 * writes have their own. Descriptors and mapped views belong to the caller, who releases them with
 * fileClose and unmapView. The size lookup by path works without a descriptor and can scan a
 * folder for a matching name.
 */
#include "core/platform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace QUtils::Platform {

namespace {

// Windows-style name match: '*' any run, '?' one character, nothing else special.
bool wildcardMatch(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star) {
      // Only the latest star is retried: it takes one more character and matching restarts behind
      // it. For "*ab" and "aab" the star first takes nothing, fails on the second "a", then takes
      // one "a" and matches.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // Trailing stars match an empty rest; anything else left over means the name was too short.
  return *pattern == 0;
}

int64_t statSize(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  // Folders and devices count as size 0, as -1 is kept for a path that cannot be examined.
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

int fileOpen(const char* name, uint32_t access, uint32_t mode, int& fd) {
  fd = -1;
  if (!name) return EINVAL;
  int flags = O_CLOEXEC;
  bool read = (access & kAccessRead) != 0;
  bool write = (access & kAccessWrite) != 0;
  if (read && write)
    flags |= O_RDWR;
  else if (write)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  // The low two bits are one number and the higher bits are separate flags: mode 11 (8 + 3)
  // creates, truncates and writes synchronously.
  switch (mode & 3u) {
    case 2: flags |= O_CREAT; break;
    case 3: flags |= O_CREAT | O_TRUNC; break;
    default: break;
  }
  if (mode & 8u) flags |= O_DSYNC;
  int handle;
  do {
    handle = ::open(name, flags, 0666);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) return errno;
  // The read-ahead request is a hint, so its result does not affect the open.
  if (mode & 4u) ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd = handle;
  return 0;
}

int fileClose(int fd) {
  if (fd < 0) return EBADF;
  // The descriptor is gone after close even when it reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

namespace {

// Repeats a read call over short transfers and EINTR until count bytes, the end or an error.
template <class Read>
int readFully(void* buffer, int64_t count, int64_t& moved, Read readSome) {
  moved = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (moved < count) {
    // The count so far is passed along because pread must compute its next offset, while read
    // advances the file position itself.
    ssize_t got = readSome(out + moved, static_cast<size_t>(count - moved), moved);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The end of the file is a success with moved below count, so callers must compare the two.
    if (got == 0) break;
    moved += got;
  }
  return 0;
}

}  // namespace

int fileRead(int fd, void* buffer, int64_t count, int64_t& moved) {
  return readFully(buffer, count, moved, [fd](uint8_t* to, size_t n, int64_t) { return ::read(fd, to, n); });
}

int fileReadAt(int fd, int64_t offset, void* buffer, int64_t count, int64_t& moved) {
  moved = 0;
  if (offset < 0) return EINVAL;
  return readFully(buffer, count, moved, [fd, offset](uint8_t* to, size_t n, int64_t done) {
    return ::pread(fd, to, n, static_cast<off_t>(offset + done));
  });
}

int fileWrite(int fd, const void* buffer, int64_t count, int64_t& moved) {
  moved = 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (moved < count) {
    ssize_t put = ::write(fd, in + moved, static_cast<size_t>(count - moved));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress would repeat forever, so it ends as an I/O error.
    if (put == 0) return EIO;
    moved += put;
  }
  return 0;
}

int fileSeek(int fd, int64_t distance, SeekFrom from, int64_t& position) {
  int whence = from == SeekFrom::start ? SEEK_SET : from == SeekFrom::current ? SEEK_CUR : SEEK_END;
  off_t result = ::lseek(fd, static_cast<off_t>(distance), whence);
  if (result < 0) {
    position = -1;
    return errno;
  }
  position = result;
  return 0;
}

int fileSize(int fd, int64_t& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    size = -1;
    return errno;
  }
  size = st.st_size;
  return 0;
}

int fileTruncateHere(int fd) {
  // Seeking by 0 from the current position reports it without moving. A position past the end
  // makes ftruncate extend the file.
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return errno;
  int result;
  do {
    result = ::ftruncate(fd, here);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int fileSync(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

int64_t fileSizeByPath(const char* path) {
  if (!path || !*path) return -1;
  const char* slash = std::strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  if (!std::strpbrk(last, "*?")) return statSize(path);

  // The folder keeps its final slash so that entry names can be appended directly: "/tmp/a*"
  // splits into "/tmp/" and "a*".
  std::string dir = slash ? std::string(path, static_cast<size_t>(last - path)) : std::string("./");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int64_t size = -1;
  while (dirent* entry = ::readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!wildcardMatch(last, entry->d_name)) continue;
    size = statSize((dir + entry->d_name).c_str());
    // A match that cannot be examined, such as a dangling link, is passed over and the scan goes
    // on.
    if (size >= 0) break;
  }
  ::closedir(d);
  return size;
}

int64_t mappingGranularity() {
  static const int64_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<int64_t>(p) : int64_t(4096);
  }();
  return page;
}

// The offset must be a multiple of mappingGranularity(), and a length of 0 is refused by mmap.
// MAP_SHARED makes changes in the view reach the file; the view stays valid after the descriptor
// is closed.
int mapView(int fd, int64_t offset, int64_t length, bool readOnly, uint8_t*& view) {
  view = nullptr;
  int prot = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = ::mmap(nullptr, static_cast<size_t>(length), prot, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return errno;
  view = static_cast<uint8_t*>(p);
  return 0;
}

int unmapView(uint8_t* view, int64_t length) {
  return ::munmap(view, static_cast<size_t>(length)) == 0 ? 0 : errno;
}

int syncView(uint8_t* view, int64_t length) {
  return ::msync(view, static_cast<size_t>(length), MS_SYNC) == 0 ? 0 : errno;
}

}  // namespace QUtils::Platform
