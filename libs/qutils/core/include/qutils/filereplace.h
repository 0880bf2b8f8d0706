// Safe saving: a file is replaced only once its new content is complete.
//
//   QUtils::FileReplacement out;
//   if (int e = out.begin(name)) ...            // cannot create the new file: e is an errno value
//   FILE* f = out.stream();                      // or out.fd(), or open out.tempPath() yourself
//   ... write ...
//   if (failed) out.discard(); else if (int e = out.commit()) ...   // e: the target is untouched
//
// begin() creates a new file beside the target (same folder, a unique hidden name). commit()
// flushes the stream, syncs the file, closes it and renames it over the target. A failed
// commit, discard() and the destructor of an uncommitted replacement remove the new file, so
// the target keeps its old content on every failure.
//
// A new file still being written is removed when SIGTERM, SIGINT or SIGHUP ends the process
// (unless the program ignores the signal or handles it itself); the signal then ends the process
// as usual.
//
// An existing target keeps its permission bits (a new one gets 0666 less the umask); one this
// process may not write is refused as opening it would be (EACCES, EROFS). A target
// that is a symbolic link has the file it points to replaced; the link stays. An existing
// target that is no regular file (a device, a pipe) is written in place, as nothing can be
// renamed over it safely.
#pragma once

#include <cstdio>
#include <string>

namespace QUtils {

class FileReplacement {
public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Creates the new file for target. 0, or an errno value that is also left in errno (ENOENT
  // for a null or empty name). A replacement already begun is discarded first.
  int begin(const char* target);

  bool isOpen() const { return fd_ >= 0; }
  // The file being written (the target itself when written in place); empty before begin().
  const char* tempPath() const { return tempPath_.c_str(); }
  // The file replaced by commit(): the target, or the file its symbolic links lead to.
  const char* targetPath() const { return targetPath_.c_str(); }
  // The open descriptor of the new file, -1 when none. Owned by the replacement.
  int fd() const { return fd_; }
  // A C stream ("wb") on the new file, made on the first call and owned by the replacement;
  // null when none can be made. Writers that open tempPath() themselves must close their own
  // handle before commit().
  FILE* stream();

  // Puts the new file in place. 0, or the errno value of the first failure of flushing,
  // syncing, closing or renaming; the new file is then removed and the target untouched.
  int commit();
  // Removes the new file (nothing happens to the target). Does nothing when not begun.
  void discard();

private:
  int close();

  std::string targetPath_;
  std::string tempPath_;
  int fd_ = -1;
  FILE* stream_ = nullptr;
  bool inPlace_ = false;
  unsigned mode_ = 0;
  bool keepMode_ = false;
  int pendingSlot_ = -1;  // where the new file is noted for removal on a signal
};

}  // namespace QUtils
