#include "qutils/image/tiffopen.h"

#include <tiffio.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "qutils/fileops.h"
#include "qutils/image/imageopen.h"

namespace {

constexpr int kOpenAttempts = 10;

std::atomic<bool> handlersCleared{false};

// The C-library mode that opens the file as libtiff's mode would, without truncating it.
const char* probeMode(const char* mode) {
  switch (mode[0]) {
    case 'r': return "rb";
    case 'w':
    case 'a': return "ab";
    default: return mode;
  }
}

}  // namespace

void InitTIFFHandlers() {
  if (handlersCleared.load(std::memory_order_acquire)) return;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (handlersCleared.load(std::memory_order_relaxed)) return;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandlerExt(nullptr);
  TIFFSetWarningHandlerExt(nullptr);
  handlersCleared.store(true, std::memory_order_release);
}

TIFF* OpenTIFFFileRetrying(const char* name, const char* mode, bool* refused) {
  if (refused) *refused = false;
  if (!name || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  InitTIFFHandlers();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    errno = 0;
    if (TIFF* file = TIFFOpen(name, mode)) return file;
    // libtiff fails alike for a file it cannot open and for content it refuses (then often with
    // EINVAL as well): the C library tells them apart.
    errno = 0;
    if (FILE* probe = QUtils::uniFopen(name, probeMode(mode))) {
      std::fclose(probe);
      if (refused) *refused = true;
      errno = 0;
      return nullptr;
    }
    // Only an invalid-argument failure is worth another try (a file another process holds).
    if (errno != EINVAL) return nullptr;
    QUtils::waitBeforeImageRetry();
  }
  return nullptr;
}

TIFFFileRecord& TIFFFileRecord::operator=(TIFFFileRecord&& other) noexcept {
  if (this != &other) {
    close();
    file = other.file;
    owned = other.owned;
    other.file = nullptr;
  }
  return *this;
}

void TIFFFileRecord::close() {
  if (file && owned) TIFFClose(file);
  file = nullptr;
}

TIFFFileRecord OpenTIFFWithRetry(const char* name) { return TIFFFileRecord(OpenTIFFFileRetrying(name, "r")); }
