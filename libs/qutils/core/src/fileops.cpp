// File operations over the platform's file calls.
#include "qutils/fileops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/fs.h"

namespace QUtils {

namespace {

const char emptyArgument[] = "Empty string argument";
const int maxPath = 260;

bool isEmpty(const char* path) { return path == nullptr || path[0] == 0; }

// The pointer belongs to the CharString. Passing a temporary is fine within one call such as
// makeError, which formats the text before the temporary is destroyed.
const char* textOf(const CharString& s) { return s.ptr() != nullptr ? s.ptr() : ""; }

// Callers set errno to 0 before the stream call, so a nonzero value here comes from that call and
// not from an earlier one.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

CharString getSystemErrorText(int code) {
  if (code == 0) return CharString();
  return CharString(platform::errorText(code).c_str());
}

// Differs from getSystemErrorText only for code 0, where it gives "(0) " instead of an empty
// string.
CharString getCrtErrorText(int code) {
  if (code == 0) return CharString("(0) ");
  return CharString(platform::errorText(code).c_str());
}

std::string getSystemErrorDescription(int code) {
  if (code == 0) return std::string();
  std::string text = platform::errorText(code);
  char prefix[16];
  const int n = std::snprintf(prefix, sizeof prefix, "(%i) ", code);
  // Drops a leading code only if it matches exactly: for code 2, "(2) text" becomes "text". The
  // longest prefix, for the smallest int, is 14 characters and fits the buffer.
  if (n > 0 && text.compare(0, size_t(n), prefix) == 0) text.erase(0, size_t(n));
  return text;
}

FILE* uniFopen(const char* name, const char* mode) { return platform::fsOpenStream(name, mode); }

// False covers a missing path and a failed query as well as a name that is not a folder.
bool isDirectory(const char* path) {
  if (path == nullptr) return false;
  platform::FileInfo info;
  return platform::fsStat(path, info) == 0 && info.isFolder;
}

ErrorChain deleteFile(const char* path) {
  // A null path is passed on as an empty one, so the platform call supplies the error;
  // uniRemoveFile instead rejects both itself with code -1.
  int err = platform::fsRemoveFile(path != nullptr ? path : "");
  if (err == 0) return ErrorChain();
  return makeError("QUtils::deleteFile", err, "%s", textOf(getSystemErrorText(err)));
}

ErrorChain moveFileOS(const char* source, const char* destination) {
  int err = platform::fsMove(source != nullptr ? source : "", destination != nullptr ? destination : "");
  if (err == 0) return ErrorChain();
  return makeError("QUtils::moveFileOS", err, "%s %s", source != nullptr ? source : "",
                   textOf(getSystemErrorText(err)));
}

ErrorChain copyFileOS(const char* source, const char* destination) {
  int err = platform::fsCopy(source != nullptr ? source : "", destination != nullptr ? destination : "");
  if (err == 0) return ErrorChain();
  return makeError("QUtils::copyFileOS", err, "%s %s", source != nullptr ? source : "",
                   textOf(getSystemErrorText(err)));
}

ErrorChain recycleFileOS(const char* path) {
  if (isEmpty(path)) return makeError("QUtils::recycleFileOS", -1, emptyArgument);
  int err = platform::fsTrash(path);
  if (err == 0) return ErrorChain();
  return makeError("QUtils::recycleFileOS", err, "%s", textOf(getSystemErrorText(err)));
}

ErrorChain uniRemoveFile(const char* path) {
  if (isEmpty(path)) return makeError("QUtils::uniRemoveFile", -1, emptyArgument);
  int err = platform::fsRemoveFile(path);
  if (err == 0) return ErrorChain();
  return makeError("QUtils::uniRemoveFile", err, "%s", textOf(getCrtErrorText(err)));
}

ErrorChain uniRemoveDir(const char* path) {
  if (isEmpty(path)) return makeError("QUtils::uniRemoveDir", -1, emptyArgument);
  int err = platform::fsRemoveFolder(path);
  if (err == 0) return ErrorChain();
  return makeError("QUtils::uniRemoveDir", err, "%s", textOf(getCrtErrorText(err)));
}

ErrorChain uniMakeDir2(const char* path) {
  int err = platform::fsMakeFolder(path != nullptr ? path : "");
  // An existing name counts only when it is a folder.
  if (err == 0 || (err == EEXIST && isDirectory(path))) return ErrorChain();
  return makeError("QUtils::uniMakeDir2", err, "%s", textOf(getSystemErrorText(err)));
}

bool makeDir(const char* path) { return !uniMakeDir2(path).isError(); }

// Creates the folders that end in a separator; text after the last one is taken as a file name.
// "/a/b/c.txt" makes "/a/" and "/a/b/", while "/a/b/c/" makes "c" too.
ErrorChain createPath(const char* path) {
  if (isEmpty(path)) return makeError("QUtils::createPath", -1, emptyArgument);
  char buffer[1024];
  copyString(buffer, path, sizeof buffer);
  int length = static_cast<int>(std::strlen(buffer));
  if (length >= maxPath) return makeError("QUtils::createPath", -1, "Path length exceeds MAX_PATH");
  for (int i = 0; i < length; ++i)
    if (buffer[i] == '\\') buffer[i] = '/';

  // The scan starts after the root, which cannot be created: past "C:/", past the leading slashes,
  // or past the host in "//host/share/".
  int start = 0;
  if (length >= 3 && buffer[1] == ':' && buffer[2] == '/') {
    start = 2;
  } else if (buffer[0] == '/' && buffer[1] == '/') {
    start = 2;
    while (start < length && buffer[start] != '/') ++start;
  }
  while (start < length - 1 && buffer[start] == '/') ++start;

  // Holds the first failure since the last level that succeeded. A level that fails is forgiven if
  // a deeper one exists or can be made, so only a failure that lasts to the end is reported.
  int error = 0;
  int errorEnd = 0;
  for (int i = start; i < length; ++i) {
    if (buffer[i] != '/') continue;
    // The path is cut just after this separator to test one level, and the saved character must be
    // put back before the scan goes on. At the last position it is the terminator itself.
    char saved = buffer[i + 1];
    buffer[i + 1] = 0;
    int levelError = 0;
    if (!isDirectory(buffer)) {
      levelError = platform::fsMakeFolder(buffer);
      // A file in the way is no folder.
      if (levelError == EEXIST && !isDirectory(buffer)) levelError = ENOTDIR;
      // Another process may have made the folder between the check and the call, which is as good
      // as making it here.
      if (levelError == EEXIST) levelError = 0;
    }
    if (levelError == 0) {
      error = 0;
    } else if (error == 0) {
      error = levelError;
      errorEnd = i + 1;
    }
    buffer[i + 1] = saved;
  }
  if (error == 0) return ErrorChain();
  // Cuts the path after the level that failed, so the message names that folder and not the whole
  // path.
  buffer[errorEnd] = 0;
  return makeError("QUtils::createPath", error, "%s %s", buffer, textOf(getSystemErrorText(error)));
}

// Copies through two streams in 1024-byte blocks. The destination is opened for writing only after
// the source has opened, so a missing source leaves an existing destination unchanged.
ErrorChain copyFile(const char* source, const char* destination) {
  errno = 0;
  FILE* in = platform::fsOpenStream(source, "rb");
  if (in == nullptr) {
    int err = errnoOr(ENOENT);
    return makeError("QUtils::copyFile", err, "Open error %s", textOf(getCrtErrorText(err)));
  }
  errno = 0;
  FILE* out = platform::fsOpenStream(destination, "wb");
  if (out == nullptr) {
    int err = errnoOr(ENOENT);
    std::fclose(in);
    return makeError("QUtils::copyFile", err, "Open error %s", textOf(getCrtErrorText(err)));
  }
  ErrorChain result;
  const char* target = destination != nullptr ? destination : "";
  char block[1024];
  for (;;) {
    errno = 0;
    size_t got = std::fread(block, 1, sizeof block, in);
    // A short block is normal at the end of the file; only ferror tells it from a failed read.
    if (got < sizeof block && std::ferror(in)) {
      int err = errnoOr(EIO);
      result.addError("QUtils::copyFile", err, "Read error %s", textOf(getCrtErrorText(err)));
      break;
    }
    if (got == 0) break;
    size_t done = 0;
    // A partial write continues from where it stopped; a write that moves nothing ends the loop
    // and is reported below.
    while (done < got) {
      errno = 0;
      size_t put = std::fwrite(block + done, 1, got - done, out);
      if (put == 0) break;
      done += put;
    }
    if (done < got) {
      result.addError("QUtils::copyFile", errnoOr(EIO), "Write error %s", target);
      break;
    }
  }
  std::fclose(in);
  errno = 0;
  // Closing writes out what is still buffered, so a full disk may show up only here. An error
  // already recorded takes precedence.
  if (std::fclose(out) != 0 && !result.isError())
    result.addError("QUtils::copyFile", errnoOr(EIO), "Write error %s", target);
  return result;
}

}  // namespace QUtils
