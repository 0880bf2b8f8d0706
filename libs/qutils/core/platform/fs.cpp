// File and folder calls on POSIX.
#include "core/platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace QUtils::platform {

namespace {

// Callers read 0 as success, so a failure that left errno at 0 becomes EIO.
int lastError() { return errno != 0 ? errno : EIO; }

// Writes all bytes, resuming after short writes and interruptions.
int writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    // Treating a zero-byte write as an error keeps the loop from running without progress.
    if (n == 0) return EIO;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Creates every missing folder of an absolute path with the given mode.
int makeFolders(const std::string& path, mode_t mode) {
  // Each prefix ending before a slash or at the end of the path is created in turn: "/a/b" gives
  // "/a", then "/a/b". Starting at 1 skips the empty prefix before the leading slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return lastError();
  }
  // mkdir also reports EEXIST when a plain file has the name, so the final path is checked. stat
  // follows links, so a link to a folder is accepted.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return lastError();
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The user's home folder: HOME when absolute, else the password database; empty when unknown.
std::string homeFolder() {
  const char* env = ::getenv("HOME");
  if (env != nullptr && env[0] == '/') return env;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 even when the user has no entry, hence the test of found. The folder text
  // lies in the local buffer and is copied into the returned string.
  if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return std::string();
}

std::string trashFolder() {
  const char* dataHome = ::getenv("XDG_DATA_HOME");
  // A relative value is ignored, since the result would then depend on the current folder.
  if (dataHome != nullptr && dataHome[0] == '/') return std::string(dataHome) + "/Trash";
  std::string home = homeFolder();
  if (home.empty()) return std::string();
  return home + "/.local/share/Trash";
}

// Percent-encodes a path for a trash information file; "/" and unreserved bytes stay.
std::string encodePath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 from giving negative indexes into hex. A space (0x20)
  // becomes "%20".
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Absolute path of a name without resolving its last component (a link is trashed itself).
int absoluteName(const char* path, std::string& out) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // Splits off the last component: "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and a bare
  // "a" gives "." and "a".
  size_t slash = text.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // The root leaves an empty name, and "." and ".." do not name an entry of their own, so they are
  // refused.
  if (name.empty() || name == "." || name == "..") return EINVAL;
  std::string real;
  int err = fsRealPath(folder.c_str(), real);
  if (err != 0) return err;
  // The root already ends in a slash, so joining it the usual way would give "//name".
  out = real == "/" ? "/" + name : real + "/" + name;
  return 0;
}

}  // namespace

// The result is reset first, so a failed call leaves no values from an earlier one. stat follows
// links, so the details are those of the target.
int fsStat(const char* path, FileInfo& info) {
  info = FileInfo();
  struct stat st;
  if (path == nullptr) return ENOENT;
  if (::stat(path, &st) != 0) return lastError();
  info.isFolder = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.modifiedTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.accessTime = static_cast<int64_t>(st.st_atim.tv_sec);
  return 0;
}

// lstat looks at the name itself, so a link whose target is gone still exists here.
int fsNameExists(const char* path) {
  struct stat st;
  if (path == nullptr) return ENOENT;
  return ::lstat(path, &st) == 0 ? 0 : lastError();
}

FILE* fsOpenStream(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  // Drops the Windows text flag "t" and appends "e", which asks the C library for close-on-exec:
  // "rt" becomes "re".
  std::string m;
  for (const char* p = mode; *p != 0; ++p)
    if (*p != 't') m += *p;
  m += 'e';
  return std::fopen(path, m.c_str());
}

int fsRemoveFile(const char* path) {
  if (path == nullptr) return ENOENT;
  return ::unlink(path) == 0 ? 0 : lastError();
}

int fsRemoveFolder(const char* path) {
  if (path == nullptr) return ENOENT;
  return ::rmdir(path) == 0 ? 0 : lastError();
}

int fsMakeFolder(const char* path) {
  if (path == nullptr) return ENOENT;
  return ::mkdir(path, 0777) == 0 ? 0 : lastError();
}

int fsMove(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return ENOENT;
  // With RENAME_NOREPLACE the kernel tests for the destination and moves in one step, giving
  // EEXIST when the name is taken.
  if (::renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0) return 0;
  // Only an unsupported flag or system call leads to the fallback; other errors, EEXIST among
  // them, are final.
  if (errno != EINVAL && errno != ENOSYS) return lastError();
  // The file system cannot refuse a replacement itself.
  struct stat st;
  if (::lstat(destination, &st) == 0) return EEXIST;
  return ::rename(source, destination) == 0 ? 0 : lastError();
}

int fsCopy(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return ENOENT;
  int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return lastError();
  struct stat src;
  if (::fstat(in, &src) != 0) {
    int err = lastError();
    ::close(in);
    return err;
  }
  if (S_ISDIR(src.st_mode)) {
    ::close(in);
    return EISDIR;
  }
  // Opened without O_TRUNC, because the destination may turn out to be the source; it is emptied
  // only after the device and inode numbers have been compared.
  int out = ::open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, src.st_mode & 0777);
  if (out < 0) {
    int err = lastError();
    ::close(in);
    return err;
  }
  struct stat dst;
  int err = 0;
  if (::fstat(out, &dst) != 0)
    err = lastError();
  else if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
    err = EINVAL;  // copying a file onto itself would empty it
  else if (S_ISREG(dst.st_mode) && ::ftruncate(out, 0) != 0)
    err = lastError();
  char buffer[65536];
  while (err == 0) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = lastError();
      break;
    }
    if (n == 0) break;
    err = writeAll(out, buffer, static_cast<size_t>(n));
  }
  // The mode given to open applies only to a newly created file and is reduced by the umask, so
  // the source's permission bits are set here. This comes after the data because writing can clear
  // the set-user-ID and set-group-ID bits. dst is filled whenever err is 0.
  if (err == 0 && S_ISREG(dst.st_mode) && ::fchmod(out, src.st_mode & 07777) != 0) err = lastError();
  ::close(in);
  // close can report a delayed write error, so its result counts unless an earlier error is
  // already held.
  if (::close(out) != 0 && err == 0) err = lastError();
  return err;
}

// Moves an item into the user's trash: the information file is created first to reserve a name,
// then the item is renamed into "files" under that name. A rename cannot cross file systems, so an
// item on another one stays in place and the call returns EXDEV.
int fsTrash(const char* path) {
  if (path == nullptr || path[0] == 0) return ENOENT;
  struct stat st;
  if (::lstat(path, &st) != 0) return lastError();
  std::string absolute;
  int err = absoluteName(path, absolute);
  if (err != 0) return err;
  std::string trash = trashFolder();
  if (trash.empty()) return ENOENT;
  if ((err = makeFolders(trash + "/files", 0700)) != 0) return err;
  if ((err = makeFolders(trash + "/info", 0700)) != 0) return err;

  std::string base = absolute.substr(absolute.rfind('/') + 1);
  std::string name, info;
  int fd = -1;
  // Tries "a.txt", then "a.txt.2", "a.txt.3" and so on, until a name is free in both "files" and
  // "info".
  for (int i = 1; i <= 100000 && fd < 0; ++i) {
    name = i == 1 ? base : base + "." + std::to_string(i);
    struct stat taken;
    if (::lstat((trash + "/files/" + name).c_str(), &taken) == 0) continue;
    info = trash + "/info/" + name + ".trashinfo";
    // O_EXCL makes creating the file the reservation: when the name is already taken, EEXIST leads
    // to the next number, while any other error ends the call.
    fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return lastError();
  }
  if (fd < 0) return EEXIST;

  // The date stays empty when the local time cannot be worked out; the item is still trashed.
  char date[32] = "";
  time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = "[Trash Info]\nPath=" + encodePath(absolute) + "\nDeletionDate=" + date + "\n";
  err = writeAll(fd, text.data(), text.size());
  if (::close(fd) != 0 && err == 0) err = lastError();
  // The item moves only once its information file is completely written and closed. On failure
  // that file is removed, so no entry remains for an item that was not moved.
  if (err == 0 && ::rename(path, (trash + "/files/" + name).c_str()) != 0) err = lastError();
  if (err != 0) ::unlink(info.c_str());
  return err;
}

int fsCreateExclusive(const char* path) {
  if (path == nullptr) return ENOENT;
  // O_EXCL joins the existence test and the creation in one step; a link at that name also counts
  // as existing.
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  return ::close(fd) == 0 ? 0 : lastError();
}

int fsMakeUniqueFolder(const char* prefix, std::string& out) {
  out.clear();
  if (prefix == nullptr) return ENOENT;
  std::string name = std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X characters in place and creates the folder for its owner alone, so
  // name holds the final path and out is set only on success.
  if (::mkdtemp(name.data()) == nullptr) return lastError();
  out = name;
  return 0;
}

int fsSetModifiedTime(const char* path, int64_t seconds) {
  if (path == nullptr) return ENOENT;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; the seconds beside it are then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : lastError();
}

int64_t fsStreamLength(FILE* stream) {
  if (stream == nullptr) return -1;
  int fd = ::fileno(stream);
  struct stat st;
  // The size comes from the descriptor, so the stream position does not move and bytes still in
  // the stream's buffer are not counted.
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool fsCurrentFolder(std::string& out) {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      out.assign(buffer.c_str());
      return true;
    }
    // Only a buffer that is too small is worth another try. The size doubles from 4096 bytes, and
    // the last attempt is made with 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

int fsRealPath(const char* path, std::string& out) {
  if (path == nullptr) return ENOENT;
  // Given a null buffer, realpath allocates the result with malloc, so it is released with free
  // after the copy.
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) return lastError();
  out = real;
  std::free(real);
  return 0;
}

int fsChangeFolder(const char* path) {
  if (path == nullptr) return ENOENT;
  return ::chdir(path) == 0 ? 0 : lastError();
}

std::string fsTempFolder() {
  const char* tmp = ::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] != 0) return tmp;
  return "/tmp";
}

int fsListFolder(const char* folder, void (*visit)(void* context, const char* name), void* context) {
  // A null or empty folder means the current one. The visitor also receives "." and "..", and must
  // copy a name it wants to keep, as the next readdir may overwrite it.
  DIR* dir = ::opendir(folder != nullptr && folder[0] != 0 ? folder : ".");
  if (dir == nullptr) return lastError();
  while (struct dirent* entry = ::readdir(dir)) visit(context, entry->d_name);
  ::closedir(dir);
  return 0;
}

namespace {

// Opens a log file as fsWriteLog and fsOpenLog promise; -1 when it cannot be opened or is refused.
int openLogDescriptor(const char* path, bool truncate) {
  if (path == nullptr) return -1;
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting on
  // a pipe that has no reader. Without truncation O_APPEND puts each write at the current end,
  // even with several writers.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? 0 : O_APPEND);
  int fd = ::open(path, flags, 0600);
  if (fd < 0) return -1;
  struct stat st;
  // Emptied only after the checks, so that a file of someone else is never cut.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (truncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool fsWriteLog(const char* path, bool truncate, const char* data, size_t length, int& closeResult) {
  closeResult = 0;
  int fd = openLogDescriptor(path, truncate);
  if (fd < 0) return false;
  // The return value tells whether the log could be opened; the outcome of the write is not passed
  // on, and closeResult holds what close returned.
  if (length > 0) writeAll(fd, data, length);
  closeResult = ::close(fd);
  return true;
}

FILE* fsOpenLog(const char* path) {
  int fd = openLogDescriptor(path, true);
  if (fd < 0) return nullptr;
  // fdopen does not empty the file; openLogDescriptor has done that. On success the stream owns
  // the descriptor and fclose releases it, otherwise it is closed here.
  FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) ::close(fd);
  return stream;
}

std::string fsUserCacheFolder() {
  const char* cacheHome = ::getenv("XDG_CACHE_HOME");
  if (cacheHome != nullptr && cacheHome[0] == '/') return cacheHome;
  std::string home = homeFolder();
  if (home.empty()) return std::string();
  return home + "/.cache";
}

int fsMakePrivateFolder(const char* path) {
  if (path == nullptr || path[0] != '/') return EINVAL;
  std::string name(path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (int err = makeFolders(name, 0700)) return err;
  struct stat st;
  // lstat must see the name without a trailing slash, which would make it follow a link; a link to
  // a folder thus gives ENOTDIR.
  if (::lstat(name.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // A folder that already existed keeps its mode, so it is checked here: 0755 passes, while 0775
  // gives EPERM because the group may write.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  return 0;
}

int fsReadPrivateFile(const char* path, int64_t maxSize, std::string& bytes) {
  bytes.clear();
  if (path == nullptr) return ENOENT;
  // Non-blocking so that a planted pipe cannot stall the open; the checks below refuse it.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return lastError();
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = lastError();
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (st.st_uid != ::geteuid())
    err = EPERM;
  else if (st.st_size > maxSize)
    err = EFBIG;
  if (err == 0) {
    // The buffer is sized once from fstat, so bytes added to the file during the read are left
    // out.
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, &bytes[done], bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? lastError() : EIO;  // shorter than fstat said
        break;
      }
      done += static_cast<size_t>(n);
    }
    // After a failure the caller gets no partial contents.
    if (err != 0) bytes.clear();
  }
  ::close(fd);
  return err;
}

// Unlike fsMove, an existing destination is replaced in one step, so other processes see either
// the old file or the new one.
int fsReplace(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return ENOENT;
  return ::rename(source, destination) == 0 ? 0 : lastError();
}

namespace {
// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
template <class Result>
const char* pickText(Result result, const char* buffer) {
  // The branch is chosen at compile time because only one of them is valid for each result type.
  if constexpr (std::is_same_v<Result, int>)
    return result == 0 ? buffer : nullptr;
  else
    return result;
}
}  // namespace

std::string errorText(int code) {
  char buffer[256] = "";
  const char* text = pickText(::strerror_r(code, buffer, sizeof buffer), buffer);
  // The longest prefix, "(-2147483648) ", takes 14 characters and a terminator, so 16 bytes
  // suffice. Code 2 gives "(2) " followed by the system's text.
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "(%i) ", code);
  std::string out(prefix);
  if (text != nullptr) out.append(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace QUtils::platform
