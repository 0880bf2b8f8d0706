#include "qutils/image/tiffopen.h"

#include <tiffio.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

// libjpeg's warnings for data that end early (at a marker inside the entropy-coded data, or at
// the end of a strip or tile), as libtiff's JPEG codec passes on the first of each datastream.
bool saysCutOff(const char* text) {
  return std::strstr(text, "premature end of data segment") || std::strstr(text, "Premature end of JPEG file");
}

int noteWarning(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
  auto* notes = static_cast<TIFFJPEGNotes*>(user);
  if (!notes || notes->cutOff || !module || std::strcmp(module, "JPEGLib") != 0) return 1;
  char text[sizeof notes->text];
  std::vsnprintf(text, sizeof text, format, arguments);
  if (saysCutOff(text)) {
    notes->cutOff = true;
    std::memcpy(notes->text, text, sizeof text);
  }
  return 1;
}

int dropError(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* openWith(const char* name, const char* mode, TIFFJPEGNotes* notes) {
  if (!notes) return TIFFOpen(name, mode);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetWarningHandlerExtR(options, noteWarning, notes);
  TIFFOpenOptionsSetErrorHandlerExtR(options, dropError, nullptr);
  TIFF* file = TIFFOpenExt(name, mode, options);
  TIFFOpenOptionsFree(options);
  return file;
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

TIFF* OpenTIFFFileRetrying(const char* name, const char* mode, bool* refused, TIFFJPEGNotes* notes) {
  if (refused) *refused = false;
  if (!name || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  InitTIFFHandlers();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    errno = 0;
    if (TIFF* file = openWith(name, mode, notes)) return file;
    const int openError = errno;
    // libtiff fails alike for a file it cannot open and for content it refuses (then often with
    // EINVAL as well): the C library tells them apart.
    errno = 0;
    if (FILE* probe = QUtils::uniFopen(name, probeMode(mode))) {
      std::fclose(probe);
      if (refused) *refused = true;
      // A header that could not be written keeps its write's error.
      errno = mode[0] == 'r' ? 0 : openError;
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
