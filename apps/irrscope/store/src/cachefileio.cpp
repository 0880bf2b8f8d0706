#include "cachefileio.h"

#include <cerrno>
#include <cstring>

#include "qutils/bufferedstream.h"
#include "qutils/filereplace.h"
#include "qutils/filestream.h"

namespace QUtils::CacheFile {

namespace {
constexpr int kOpenError = -2;
constexpr int kWriteError = -5;
}  // namespace

bool readExactly(PStream& s, void* to, int n) {
  int got = 0;
  return s.read(to, n, got) == 0 && got == n;
}

bool writeExactly(PStream& s, const void* from, int n) {
  int done = 0;
  return s.write(from, n, done) == 0 && done == n;
}

std::int64_t bytesLeft(PStream& s) {
  const std::int64_t size = s.getSize();
  const std::int64_t at = s.tell();
  if (size < 0 || at < 0) return -1;
  return size > at ? size - at : 0;
}

int saveReplacing(const char* fileName, const std::function<int(PStream&, std::int64_t&)>& write) {
  FileReplacement target;
  if (target.begin(fileName) != 0) return kOpenError;
  const bool inPlace = std::strcmp(target.tempPath(), target.targetPath()) == 0;
  PFileStream file;
  if (file.create(target.tempPath(), 0) != 0) return kOpenError;
  std::int64_t written = 0;
  int result;
  {
    PBufferedStream out(1, &file, kBufferBytes);
    result = write(out, written);
    if (out.flush() != 0 && result == 0) result = kWriteError;
  }
  const std::int64_t size = file.getSize();
  if (file.close() != 0 || size == 0 || (!inPlace && size != written)) result = kWriteError;
  if (result != 0) return result;  // the replacement removes its file
  if (int e = target.commit()) {
    const bool writeFailure = e == EIO || e == ENOSPC || e == EFBIG || e == EDQUOT;
    return writeFailure ? kWriteError : kOpenError;
  }
  return 0;
}

}  // namespace QUtils::CacheFile
