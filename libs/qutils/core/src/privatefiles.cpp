// Private cache folder and files.
#include "qutils/privatefiles.h"

#include <cerrno>
#include <cstdio>

#include "core/platform/fs.h"
#include "core/platform/pendingfiles.h"
#include "qutils/folders.h"

namespace QUtils {

// Finds or creates the user's private cache folder and reads and writes private files through the
// platform layer. The folder call reports failure as an empty string, whereas the file calls
// return an error code, with 0 for success in writing. A write fills a temporary file first and
// then puts it in place of the target, so the target is not written piecemeal.
CharString getPrivateCacheFolder(const char* subfolder) {
  std::string folder = platform::fsUserCacheFolder();
  if (folder.empty()) return CharString();
  if (subfolder != nullptr && subfolder[0] != 0) {
    folder += '/';
    folder += subfolder;
  }
  if (platform::fsMakePrivateFolder(folder.c_str()) != 0) return CharString();
  return CharString(folder.c_str());
}

int readPrivateFile(const char* path, int64_t maxSize, std::string& bytes) {
  return platform::fsReadPrivateFile(path, maxSize, bytes);
}

int writePrivateFile(const char* path, const void* data, size_t size) {
  if (path == nullptr || path[0] == 0) return ENOENT;
  std::string target(path);
  size_t slash = target.rfind('/');
  // The temporary file goes into the target's own folder under a dotted name: "a/b.txt" gives the
  // prefix "a/.b.txt." and a bare "b.txt" gives ".b.txt.".
  std::string prefix = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1) + ".";
  prefix += target.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  CharString temp;
  // EIO stands in when errno is 0, so a failure is never returned as success.
  if (!makeTempFile(temp, prefix.c_str(), ".tmp")) return errno != 0 ? errno : EIO;
  int err = 0;
  const int pending = platform::notePendingFile(temp.ptr());
  // The new file was made exclusively by this process, so opening it by name is safe.
  FILE* stream = platform::fsOpenStream(temp.ptr(), "wb");
  if (stream == nullptr) {
    err = errno != 0 ? errno : EIO;
  } else {
    if (size > 0 && std::fwrite(data, 1, size, stream) != size) err = errno != 0 ? errno : EIO;
    // Buffered data may reach the file only on closing, so a failed close counts as a failed
    // write; an earlier error is kept.
    if (std::fclose(stream) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  }
  if (err == 0) err = platform::fsReplace(temp.ptr(), path);
  if (err != 0) platform::fsRemoveFile(temp.ptr());
  platform::forgetPendingFile(pending);
  return err;
}

}  // namespace QUtils
