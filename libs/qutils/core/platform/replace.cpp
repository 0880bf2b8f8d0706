// File replacement calls on POSIX.
#include "core/platform/replace.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace QUtils::platform {

namespace {

constexpr int kMaxLinks = 40;

// Callers take 0 as success, so a failure that left errno at 0 becomes EIO.
int lastError() { return errno != 0 ? errno : EIO; }

// Gives "." for "x", "/" for "/x" and "/a" for "/a/x".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int fsResolveReplaceTarget(const char* name, ReplaceTarget& out) {
  out = ReplaceTarget();
  if (name == nullptr || *name == 0) return ENOENT;
  std::string path = name;
  for (int hops = 0;; ++hops) {
    struct stat st;
    // lstat looks at the link itself, not its target. A missing name is no error here: the
    // defaults of out then describe a new file.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return lastError();
      out.path = path;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      out.path = path;
      out.exists = true;
      out.regular = S_ISREG(st.st_mode);
      out.mode = unsigned(st.st_mode & 07777);
      // AT_EACCESS checks with the effective ids, as open does; plain access would use the real
      // ones.
      out.writeError = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : lastError();
      return 0;
    }
    // Hops count from 0, so 40 links are followed and the 41st gives ELOOP, which ends link
    // cycles.
    if (hops == kMaxLinks) return ELOOP;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      path = real;
      std::free(real);
      continue;
    }
    if (errno != ENOENT) return lastError();
    // A dangling link: follow it by hand to the name it would create.
    char link[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) return lastError();
    // readlink writes no terminator; the size passed above leaves a byte for it.
    link[n] = 0;
    // A relative link counts from its own folder: "/a/b" linking to "c" leads to "/a/c".
    path = link[0] == '/' ? std::string(link) : folderOf(path) + "/" + link;
  }
}

int fsCreateNewFile(const char* path, unsigned mode, int& fd) {
  fd = -1;
  if (path == nullptr) return EINVAL;
  int made;
  do {
    made = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
  } while (made < 0 && errno == EINTR);
  if (made < 0) return lastError();
  fd = made;
  return 0;
}

int fsOpenForWriting(const char* path, int& fd) {
  fd = -1;
  if (path == nullptr) return EINVAL;
  int made;
  do {
    // Without O_CREAT a missing file fails with ENOENT.
    made = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  } while (made < 0 && errno == EINTR);
  if (made < 0) return lastError();
  fd = made;
  return 0;
}

int fsSetFileMode(int fd, unsigned mode) { return ::fchmod(fd, mode_t(mode)) == 0 ? 0 : lastError(); }

FILE* fsStreamOnFile(int fd, const char* mode) { return ::fdopen(fd, mode); }

int fsReplaceFile(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return EINVAL;
  return ::rename(source, destination) == 0 ? 0 : lastError();
}

}  // namespace QUtils::platform
