#include "qutils/image/tiffopen.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

#include "core/platform/fileio.h"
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
  // libtiff's own JPEG codec; the old-style one reports under "LibJpeg".
  if (report->deferJPEG && report->decoding && !error && module && std::strcmp(module, "JPEGLib") == 0) {
    report->jpegWarned = true;
    if (!report->jpegText[0] && !QUtils::codec::JPEGWarningIsHarmless(message))
      std::snprintf(report->jpegText, sizeof report->jpegText, "%s", message);
    return 1;
  }
  if (TIFFReportIsHarmless(file, module, message, error, !report->decoding)) return 1;
  report->damaged = true;
  // Module names are mostly libtiff's function names; the RGBA reader reports under the file's.
  const char* name = file ? TIFFFileName(file) : nullptr;
  size_t at = 0;
  // Some of libtiff's messages start with their module already.
  const size_t moduleLength = module ? std::strlen(module) : 0;
  const bool named = moduleLength > 0 && std::strncmp(message, module, moduleLength) == 0 &&
                     std::strncmp(message + moduleLength, ": ", 2) == 0;
  if (module && *module && !named && !isLibjpeg(module) && !(name && std::strcmp(module, name) == 0)) {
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

namespace io = QUtils::Platform;

// A file read through libtiff: its descriptor and the mapping libtiff asked for. libtiff's JBIG
// codec clears the mapped flag of the file it decodes, after which libtiff's close no longer
// unmaps it; the close here removes what is left.
struct ReadClient {
  int fd = -1;
  uint8_t* view = nullptr;
  int64_t viewLength = 0;
};

ReadClient* clientOf(thandle_t handle) { return static_cast<ReadClient*>(handle); }

tmsize_t readBytes(thandle_t handle, void* buffer, tmsize_t count) {
  int64_t moved = 0;
  const int e = io::fileRead(clientOf(handle)->fd, buffer, count, moved);
  if (e != 0) errno = e;
  return e != 0 && moved == 0 ? -1 : tmsize_t(moved);
}

tmsize_t writeNothing(thandle_t, void*, tmsize_t) {
  errno = EBADF;
  return -1;
}

toff_t seekTo(thandle_t handle, toff_t offset, int whence) {
  if (offset > toff_t(INT64_MAX)) return toff_t(-1);
  const io::SeekFrom from = whence == SEEK_SET ? io::SeekFrom::start
                            : whence == SEEK_CUR ? io::SeekFrom::current
                                                 : io::SeekFrom::end;
  int64_t position = 0;
  if (const int e = io::fileSeek(clientOf(handle)->fd, int64_t(offset), from, position)) {
    errno = e;
    return toff_t(-1);
  }
  return toff_t(position);
}

toff_t sizeOf(thandle_t handle) {
  int64_t size = 0;
  return io::fileSize(clientOf(handle)->fd, size) == 0 ? toff_t(size) : 0;
}

int mapWhole(thandle_t handle, void** base, toff_t* size) {
  ReadClient* client = clientOf(handle);
  int64_t length = 0;
  if (client->view || io::fileSize(client->fd, length) != 0 || length <= 0 || int64_t(size_t(length)) != length)
    return 0;
  uint8_t* view = nullptr;
  if (io::mapView(client->fd, 0, length, true, view) != 0) return 0;
  client->view = view;
  client->viewLength = length;
  *base = view;
  *size = toff_t(length);
  return 1;
}

void unmapView(ReadClient* client) {
  if (client->view) io::unmapView(client->view, client->viewLength);
  client->view = nullptr;
  client->viewLength = 0;
}

void unmapWhole(thandle_t handle, void* base, toff_t) {
  ReadClient* client = clientOf(handle);
  if (base == client->view) unmapView(client);
}

int closeClient(thandle_t handle) {
  ReadClient* client = clientOf(handle);
  unmapView(client);
  const int e = io::fileClose(client->fd);
  delete client;
  return e == 0 ? 0 : -1;
}

}  // namespace

TIFF* OpenTIFFForReading(const char* name, const char* mode, TIFFOpenOptions* options) {
  auto* client = new (std::nothrow) ReadClient;
  if (!client) {
    errno = ENOMEM;
    return nullptr;
  }
  if (const int e = io::fileOpen(name, io::kAccessRead, 0, client->fd)) {
    delete client;
    errno = e;
    return nullptr;
  }
  TIFF* file = TIFFClientOpenExt(name, mode, client, readBytes, writeNothing, seekTo, closeClient, sizeOf,
                                 mapWhole, unmapWhole, options);
  if (!file) closeClient(client);
  return file;
}

namespace {

TIFF* openWith(const char* name, const char* mode, TIFFReadReport* report) {
  const bool reading = mode[0] == 'r' && !std::strchr(mode, '+');
  if (!report) return reading ? OpenTIFFForReading(name, mode, nullptr) : TIFFOpen(name, mode);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetWarningHandlerExtR(options, recordWarning, report);
  TIFFOpenOptionsSetErrorHandlerExtR(options, recordError, report);
  TIFF* file = reading ? OpenTIFFForReading(name, mode, options) : TIFFOpenExt(name, mode, options);
  TIFFOpenOptionsFree(options);
  return file;
}

}  // namespace

namespace {

// Tags whose values the decoding of strips and tiles reads (libtiff's, its codecs' and its RGBA
// reader's); Orientation is not among them: a value libtiff drops places the pixels as 1 does.
constexpr uint32_t kDecodingTags[] = {
    TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_BITSPERSAMPLE, TIFFTAG_COMPRESSION, TIFFTAG_PHOTOMETRIC,
    TIFFTAG_FILLORDER, TIFFTAG_STRIPOFFSETS, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_ROWSPERSTRIP,
    TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_PLANARCONFIG, TIFFTAG_GROUP3OPTIONS, TIFFTAG_GROUP4OPTIONS,
    TIFFTAG_PREDICTOR, TIFFTAG_WHITEPOINT, TIFFTAG_PRIMARYCHROMATICITIES, TIFFTAG_COLORMAP, TIFFTAG_TILEWIDTH,
    TIFFTAG_TILELENGTH, TIFFTAG_TILEOFFSETS, TIFFTAG_TILEBYTECOUNTS, TIFFTAG_INKSET, TIFFTAG_NUMBEROFINKS,
    TIFFTAG_EXTRASAMPLES, TIFFTAG_SAMPLEFORMAT, TIFFTAG_SMINSAMPLEVALUE, TIFFTAG_SMAXSAMPLEVALUE,
    TIFFTAG_JPEGTABLES, TIFFTAG_JPEGPROC, TIFFTAG_JPEGIFOFFSET, TIFFTAG_JPEGIFBYTECOUNT,
    TIFFTAG_JPEGRESTARTINTERVAL, TIFFTAG_JPEGLOSSLESSPREDICTORS, TIFFTAG_JPEGPOINTTRANSFORM,
    TIFFTAG_JPEGQTABLES, TIFFTAG_JPEGDCTABLES, TIFFTAG_JPEGACTABLES, TIFFTAG_YCBCRCOEFFICIENTS,
    TIFFTAG_YCBCRSUBSAMPLING, TIFFTAG_YCBCRPOSITIONING, TIFFTAG_REFERENCEBLACKWHITE, TIFFTAG_MATTEING,
    TIFFTAG_DATATYPE, TIFFTAG_IMAGEDEPTH, TIFFTAG_TILEDEPTH, TIFFTAG_LERC_PARAMETERS,
};

bool feedsDecoding(int64_t tag) {
  return std::find(std::begin(kDecodingTags), std::end(kDecodingTags), tag) != std::end(kDecodingTags);
}

constexpr int64_t kNoTag = -1;

// The tag a directory report is about: the last name in double quotes (libtiff's field names, as
// in "Incorrect count for \"XResolution\"; tag ignored"), else a number after "tag ". kNoTag when
// the report names none.
int64_t namedTag(TIFF* file, const char* message) {
  const char* close = std::strrchr(message, '"');
  if (close && close > message) {
    const char* open = close - 1;
    while (open > message && *open != '"') --open;
    if (*open != '"' || close - open < 2 || !file) return kNoTag;
    const std::string name(open + 1, close);
    for (uint32_t tag : kDecodingTags) {
      const TIFFField* field = TIFFFindField(file, tag, TIFF_ANY);
      if (field && name == TIFFFieldName(field)) return tag;
    }
    // Names with characters no field name has (a file name) stand for no tag.
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '_') return kNoTag;
    return TIFFTAG_DOCUMENTNAME;  // a tag the decoding does not read
  }
  if (const char* at = std::strstr(message, "tag ")) {
    char* end = nullptr;
    const unsigned long tag = std::strtoul(at + 4, &end, 10);
    if (end != at + 4 && tag <= 0xFFFF) return int64_t(tag);
  }
  return kNoTag;
}

bool startsWith(const char* text, const char* start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

// Warnings of repairs libtiff makes as the file means them, whatever tag they concern.
bool isKnownRepair(const char* message) {
  struct Harmless {
    const char* start;
    const char* part;  // also in the text, when not null
  };
  static const Harmless kHarmless[] = {
      // Tags out of order: libtiff finds them all the same.
      {"Invalid TIFF directory; tags are not sorted in ascending order", nullptr},
      // Samples beyond the colour channels without an ExtraSamples tag: libtiff declares them.
      {"Sum of Photometric type-related color channels and ExtraSamples doesn't match SamplesPerPixel", nullptr},
      // A tile size off the multiples of 16: libtiff reads the tiles as they are.
      {"Nonstandard tile width ", nullptr},
      {"Nonstandard tile length ", nullptr},
      // Byte counts libtiff recomputes from the image size; data they then miss fail the decoding.
      {"Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength", nullptr},
      {"Wrong \"StripByteCounts\" field, ignoring and calculating from imagelength", nullptr},
      {"TIFF directory is missing required \"StripByteCounts\" field, calculating from imagelength", nullptr},
      // Said of every old-style JPEG file.
      {"Deprecated and troublesome old-style JPEG compression mode", nullptr},
      // The RGBA reader takes a ColorMap of values below 256 for one of 8 bits, as old writers
      // stored it.
      {"Assuming 8-bit colormap", nullptr},
  };
  for (const Harmless& h : kHarmless)
    if (startsWith(message, h.start) && (!h.part || std::strstr(message, h.part))) return true;
  return false;
}

}  // namespace

bool TIFFReportIsHarmless(TIFF* file, const char* module, const char* message, bool error, bool directory) {
  if (isLibjpeg(module)) return !error && QUtils::codec::JPEGWarningIsHarmless(message);
  if (!error && isKnownRepair(message)) return true;
  if (!directory) return false;
  const int64_t tag = namedTag(file, message);
  return tag != kNoTag && !feedsDecoding(tag);
}

bool TIFFWarningIsHarmless(const char* module, const char* message) {
  return TIFFReportIsHarmless(nullptr, module, message, false, false);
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
