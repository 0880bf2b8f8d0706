/*
 * Gives cache readers and writers exact-length stream I/O, wording for load failures, and a save
 * that replaces its target only after the new file is complete. The readers turn a short or failed
 * read into a fault text through cutText and systemText. A save runs the caller's writer through a
 * buffer and a recorder into the file, then checks flush, close and size before it commits. The
 * first system error met travels alongside the negative result code.
 */
#include "cachefileio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform/fs.h"

#include "qutils/bufferedstream.h"
#include "qutils/filereplace.h"
#include "qutils/filestream.h"

namespace QUtils::CacheFile {

namespace {
constexpr int kOpenError = -2;
constexpr int kWriteError = -5;

// Passes everything to the file and keeps the code of the first write or flush that failed.
class FailureRecorder final : public PStream {
 public:
  explicit FailureRecorder(PStream& file) : file_(file) {}
  int firstFailure() const { return failure_; }

  int open() override { return file_.open(); }
  int close() override { return file_.close(); }
  int flush() override { return note(file_.flush()); }
  int write(const void* buffer, int count, int& written) override { return note(file_.write(buffer, count, written)); }
  int read(void* buffer, int count, int& bytesRead) override { return file_.read(buffer, count, bytesRead); }
  int seekSet(std::int64_t position) override { return file_.seekSet(position); }
  int seekCur(std::int64_t distance) override { return file_.seekCur(distance); }
  int seekEnd(std::int64_t distance) override { return file_.seekEnd(distance); }
  std::int64_t getSize() override { return file_.getSize(); }
  int truncate() override { return file_.truncate(); }
  std::int64_t tell() override { return file_.tell(); }
  int eof() override { return file_.eof(); }
  int isOpen() override { return file_.isOpen(); }

 private:
  // Only positive codes are kept, and the first one stays, so later failures that follow from it
  // cannot hide the cause.
  int note(int code) {
    if (code > 0 && failure_ == 0) failure_ = code;
    return code;
  }
  PStream& file_;
  int failure_ = 0;
};
}  // namespace

bool readExactly(PStream& s, void* to, int n) {
  int got = 0;
  return s.read(to, n, got) == 0 && got == n;
}

bool writeExactly(PStream& s, const void* from, int n) {
  int done = 0;
  return s.write(from, n, done) == 0 && done == n;
}

// -1 means the size or position is unknown; a position past the end counts as 0 bytes left.
std::int64_t bytesLeft(PStream& s) {
  const std::int64_t size = s.getSize();
  const std::int64_t at = s.tell();
  if (size < 0 || at < 0) return -1;
  return size > at ? size - at : 0;
}

std::string cutText(const char* what, std::int64_t end) {
  if (end == 0) return "the file is empty";
  char text[160];
  if (end < 0)
    std::snprintf(text, sizeof text, "%s is cut short", what);
  else
    std::snprintf(text, sizeof text, "%s is cut at byte %lld", what, static_cast<long long>(end));
  return text;
}

std::string recordsShortText(std::int64_t count, std::int64_t recordBytes, std::int64_t present, std::int64_t end) {
  // With count 3 and 136-byte records, before is 272: present 300 names record 2 as cut, while
  // present 200 lacks more than the last record and blames the count.
  const std::int64_t before = (count - 1) * recordBytes;  // the records before the last
  if (count >= 1 && present > before && present < before + recordBytes) {
    char what[48];
    std::snprintf(what, sizeof what, "record %lld", static_cast<long long>(count - 1));
    return cutText(what, end);
  }
  char text[96];
  std::snprintf(text, sizeof text, "count %lld is larger than the file holds", static_cast<long long>(count));
  return text;
}

std::string nonFiniteText(std::int64_t record) {
  char text[96];
  std::snprintf(text, sizeof text, "record %lld has a position that is not finite", static_cast<long long>(record));
  return text;
}

std::string systemText(const char* what, int code) {
  if (!what) return platform::errorText(code);
  return code > 0 ? std::string(what) + ": " + platform::errorText(code) : std::string(what);
}

bool readField(PStream& s, void* to, int n, const char* what, std::string& fault) {
  int got = 0;
  const int r = s.read(to, n, got);
  if (r == 0 && got == n) return true;
  fault = r != 0 ? systemText("reading failed", r) : cutText(what, s.tell());
  return false;
}

// The writer must set its second argument to the total bytes it produced, since that total is
// compared with the file's size.
int saveReplacing(const char* fileName, const std::function<int(PStream&, std::int64_t&)>& write,
                  int* systemError) {
  int cause = 0;
  const int result = [&] {
    FileReplacement target;
    if (int e = target.begin(fileName)) {
      cause = e;
      return kOpenError;
    }
    const bool inPlace = std::strcmp(target.tempPath(), target.targetPath()) == 0;
    PFileStream file;
    if (int e = file.create(target.tempPath(), 0)) {
      cause = e;
      return kOpenError;
    }
    std::int64_t written = 0;
    int r;
    {
      FailureRecorder recorder(file);
      PBufferedStream out(1, &recorder, kBufferBytes);
      r = write(out, written);
      // Buffered bytes reach the file only here, so the flush must precede both the reading of the
      // recorder and the size query. An earlier error from the writer keeps its own code.
      if (out.flush() != 0 && r == 0) r = kWriteError;
      cause = recorder.firstFailure();
    }
    const std::int64_t size = file.getSize();
    if (int e = file.close(); e != 0 && r == 0) {
      cause = e;
      r = kWriteError;
    }
    // An empty file counts as a failed write. When the temporary path is the target itself, the
    // length comparison is skipped.
    if (r == 0 && (size == 0 || (!inPlace && size != written))) r = kWriteError;
    if (r != 0) return r;  // the replacement removes its file
    if (int e = target.commit()) {
      cause = e;
      // Errors of the device or of space count as write errors; other commit failures, such as a
      // refused rename, count as failing to open.
      const bool writeFailure = e == EIO || e == ENOSPC || e == EFBIG || e == EDQUOT;
      return writeFailure ? kWriteError : kOpenError;
    }
    return 0;
  }();
  // The cause can be 0 on failure too, for instance when only the size check failed.
  if (systemError) *systemError = result != 0 ? cause : 0;
  return result;
}

}  // namespace QUtils::CacheFile
