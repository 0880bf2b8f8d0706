// Writes a file beside its target and renames it over the target once complete.
#include "qutils/filereplace.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "core/platform/clock.h"
#include "core/platform/fileio.h"
#include "core/platform/fs.h"
#include "core/platform/pendingfiles.h"
#include "core/platform/replace.h"
#include "qutils/randomgen.h"

namespace QUtils {

namespace {

constexpr int kNameAttempts = 1000;
constexpr size_t kMaxBaseBytes = 200;  // keeps the hidden name within the usual 255-byte limit

std::atomic<uint64_t> nameCounter{0};

uint64_t nameSeed() {
  int64_t ticks = 0;
  platform::readMonotonicClock(&ticks);
  uint64_t seed = uint64_t(ticks) ^ (uint64_t(std::time(nullptr)) << 20);
  seed ^= reinterpret_cast<uintptr_t>(&nameCounter);
  return seed + nameCounter.fetch_add(0x9E3779B97F4A7C15ULL);
}

// Folder part of path with its trailing '/' ("" for a bare name) and the name after it.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

int failWith(int error) {
  errno = error;
  return error;
}

}  // namespace

FileReplacement::~FileReplacement() { discard(); }

int FileReplacement::begin(const char* target) {
  discard();
  platform::ReplaceTarget resolved;
  if (int e = platform::fsResolveReplaceTarget(target, resolved)) return failWith(e);
  // A file the user may not write stays refused, although the folder would let it be replaced;
  // the reason is the system's (EACCES, or EROFS on a read-only file system).
  if (resolved.exists && resolved.writeError != 0) return failWith(resolved.writeError);
  targetPath_ = resolved.path;
  if (resolved.exists && !resolved.regular) {
    // Nothing can be renamed over a device or pipe: it is written directly.
    int fd = -1;
    if (int e = platform::fsOpenForWriting(targetPath_.c_str(), fd)) return failWith(e);
    fd_ = fd;
    tempPath_ = targetPath_;
    inPlace_ = true;
    return 0;
  }
  keepMode_ = resolved.exists;
  mode_ = resolved.mode;
  std::string folder, name;
  splitPath(targetPath_, folder, name);
  if (name.size() > kMaxBaseBytes) name.resize(kMaxBaseBytes);
  uint64_t state = 0;
  seedRandom(state, nameSeed());
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    std::string candidate = folder + "." + name + ".";
    appendTempNameCharacters(candidate, nextRandom(state));
    candidate += ".tmp";
    int fd = -1;
    // Noted as it is made: no signal finds the new file made but not noted.
    const int slot = platform::notePendingCreation(candidate.c_str());
    error = slot == -2 ? EINTR : platform::fsCreateNewFile(candidate.c_str(), keepMode_ ? (mode_ & 0777) : 0666, fd);
    platform::endPendingCreation(slot, error == 0);
    if (error == 0) {
      fd_ = fd;
      tempPath_ = candidate;
      pendingSlot_ = slot;
    }
  }
  if (error != 0) {
    targetPath_.clear();
    return failWith(error);
  }
  return 0;
}

FILE* FileReplacement::stream() {
  if (!stream_ && fd_ >= 0) stream_ = platform::fsStreamOnFile(fd_, "wb");
  return stream_;
}

// Flushes and closes the stream or descriptor; 0 or the first errno value.
int FileReplacement::close() {
  int error = 0;
  if (stream_) {
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) error = errno ? errno : EIO;
    if (error == 0 && !inPlace_) error = Platform::fileSync(fd_);
    if (std::fclose(stream_) != 0 && error == 0) error = errno ? errno : EIO;
  } else if (fd_ >= 0) {
    if (!inPlace_) error = Platform::fileSync(fd_);
    int closed = Platform::fileClose(fd_);
    if (error == 0) error = closed;
  }
  stream_ = nullptr;
  fd_ = -1;
  return error;
}

int FileReplacement::commit() {
  if (fd_ < 0) return failWith(EBADF);
  if (keepMode_ && !inPlace_) {
    // The umask may have taken bits away at creation. A file system that keeps no modes is
    // no reason to fail the save.
    platform::fsSetFileMode(fd_, mode_);
  }
  int error = close();
  if (error == 0 && !inPlace_) error = platform::fsReplaceFile(tempPath_.c_str(), targetPath_.c_str());
  if (error != 0) {
    discard();
    return failWith(error);
  }
  platform::forgetPendingFile(pendingSlot_);
  pendingSlot_ = -1;
  tempPath_.clear();
  targetPath_.clear();
  inPlace_ = false;
  return 0;
}

void FileReplacement::discard() {
  int saved = errno;
  close();
  if (!tempPath_.empty() && !inPlace_) platform::fsRemoveFile(tempPath_.c_str());
  platform::forgetPendingFile(pendingSlot_);
  pendingSlot_ = -1;
  tempPath_.clear();
  targetPath_.clear();
  inPlace_ = false;
  keepMode_ = false;
  errno = saved;
}

}  // namespace QUtils
