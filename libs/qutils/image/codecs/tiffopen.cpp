#include "qutils/image/tiffopen.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "image/codecs/jpegscan.h"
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

bool isLibjpeg(const char* module) {
  // libtiff's JPEG codec and its old-style JPEG codec pass libjpeg's messages under these names.
  return module && (std::strcmp(module, "JPEGLib") == 0 || std::strcmp(module, "LibJpeg") == 0);
}

// Records the first report that may concern the pixels; nothing reaches libtiff's own handlers.
int record(TIFF* file, void* user, const char* module, const char* format, va_list arguments, bool error) {
  auto* report = static_cast<TIFFReadReport*>(user);
  if (!report || report->damaged) return 1;
  char message[sizeof report->text];
  std::vsnprintf(message, sizeof message, format ? format : "", arguments);
  if (!error && TIFFWarningIsHarmless(module, message)) return 1;
  report->damaged = true;
  // Module names are mostly libtiff's function names; the RGBA reader reports under the file's.
  const char* name = file ? TIFFFileName(file) : nullptr;
  size_t at = 0;
  if (module && *module && !isLibjpeg(module) && !(name && std::strcmp(module, name) == 0)) {
    const int n = std::snprintf(report->text, sizeof report->text, "%s: ", module);
    at = n > 0 ? std::min(size_t(n), sizeof report->text - 1) : 0;
  }
  std::snprintf(report->text + at, sizeof report->text - at, "%s", message);  // cut to the record's size
  return 1;
}

int recordWarning(TIFF* file, void* user, const char* module, const char* format, va_list arguments) {
  return record(file, user, module, format, arguments, false);
}

int recordError(TIFF* file, void* user, const char* module, const char* format, va_list arguments) {
  return record(file, user, module, format, arguments, true);
}

TIFF* openWith(const char* name, const char* mode, TIFFReadReport* report) {
  if (!report) return TIFFOpen(name, mode);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetWarningHandlerExtR(options, recordWarning, report);
  TIFFOpenOptionsSetErrorHandlerExtR(options, recordError, report);
  TIFF* file = TIFFOpenExt(name, mode, options);
  TIFFOpenOptionsFree(options);
  return file;
}

}  // namespace

bool TIFFWarningIsHarmless(const char* module, const char* message) {
  if (isLibjpeg(module)) return QUtils::codec::JPEGWarningIsHarmless(message);
  struct Harmless {
    const char* start;
    const char* part;  // also in the text, when not null
  };
  static const Harmless kHarmless[] = {
      // A private or unknown tag: libtiff keeps it aside.
      {"Unknown field with tag ", nullptr},
      // An ASCII tag whose count leaves out the terminating zero: libtiff adds it.
      {"ASCII value for tag \"", "\" does not end in null byte"},
      // Tags out of order: libtiff finds them all the same.
      {"Invalid TIFF directory; tags are not sorted in ascending order", nullptr},
      // Samples beyond the colour channels without an ExtraSamples tag: libtiff declares them.
      {"Sum of Photometric type-related color channels and ExtraSamples doesn't match SamplesPerPixel", nullptr},
      // Said of every old-style JPEG file.
      {"Deprecated and troublesome old-style JPEG compression mode", nullptr},
      // The RGBA reader takes a ColorMap of values below 256 for one of 8 bits, as old writers
      // stored it.
      {"Assuming 8-bit colormap", nullptr},
  };
  for (const Harmless& h : kHarmless)
    if (std::strncmp(message, h.start, std::strlen(h.start)) == 0 && (!h.part || std::strstr(message, h.part)))
      return true;
  return false;
}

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

TIFF* OpenTIFFFileRetrying(const char* name, const char* mode, bool* refused, TIFFReadReport* report) {
  if (refused) *refused = false;
  if (!name || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  InitTIFFHandlers();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    errno = 0;
    if (report) report->clear();
    if (TIFF* file = openWith(name, mode, report)) return file;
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
