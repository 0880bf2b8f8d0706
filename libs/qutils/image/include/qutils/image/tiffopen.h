// libtiff set-up and opening: the once-per-process silencing of libtiff's handlers and the
// retrying open, as a plain handle or as an owning file record.
#pragma once

typedef struct tiff TIFF;
typedef struct TIFFOpenOptions TIFFOpenOptions;

// Sets libtiff's error and warning handlers (plain and extended) to none, once per process, so
// that libtiff prints nothing. Every TIFF entry calls it before its first libtiff operation.
void InitTIFFHandlers();
inline void DisableTIFFHandlers() { InitTIFFHandlers(); }

// Opens a TIFF by UTF-8 name with a libtiff mode ("r", "w"). While the file cannot be opened
// because of EINVAL it waits as OpenImageFileRetrying does and tries again, at most 10 attempts
// (a wait follows every failed one). Null when no attempt succeeded; errno then holds the last
// failure. A file that opens but whose content libtiff refuses (not a TIFF, a broken directory,
// or for "w" a header that cannot be written) is not retried: *refused (may be null) is set, and
// for "w" errno keeps the error of the failed header write.
// With a report, the file keeps its own silent handlers, which record in it what libtiff says
// while the file is read (see TIFFReadReport).
struct TIFFReadReport {
  // A report that may concern the pixels arrived: see TIFFReportIsHarmless.
  bool damaged = false;
  // Its text: libtiff's module and message, or libjpeg's message alone.
  char text[400] = {};
  // Set by the reader once the directory is read: later reports concern strips and tiles.
  bool decoding = false;
  // With it set, libjpeg's warnings from libtiff's JPEG codec while decoding only set jpegWarned:
  // the codec passes on the first warning of each datastream alone, so the reader judges the
  // data with a decoder of its own.
  bool deferJPEG = false;
  bool jpegWarned = false;
  // The first of those warnings that tells of damage by its text alone, or empty.
  char jpegText[200] = {};
  void clear() {
    damaged = false;
    text[0] = '\0';
    jpegWarned = false;
    jpegText[0] = '\0';
  }
};
TIFF* OpenTIFFFileRetrying(const char* name, const char* mode, bool* refused = nullptr,
                           TIFFReadReport* report = nullptr);

// libtiff's read open ("r" and its flags; options may be null), the file mapped as libtiff maps
// it; its close removes the mapping even where a codec (JBIG) made libtiff forget it.
TIFF* OpenTIFFForReading(const char* name, const char* mode, TIFFOpenOptions* options);

// True for a report of libtiff on file (module, formatted message) that says nothing about the
// pixels. While the directory is read (directory true): a report about a tag the decoding does
// not read, whose value libtiff drops or repairs, warnings or errors alike; and a few repairs
// libtiff makes as the file means them (tags out of order, a tile size off the multiples of 16,
// byte counts it recomputes, extra samples it declares). While strips and tiles are decoded: a
// few warnings of that kind, and libjpeg's harmless ones.
bool TIFFReportIsHarmless(TIFF* file, const char* module, const char* message, bool error, bool directory);

// TIFFReportIsHarmless of a warning while strips and tiles are decoded.
bool TIFFWarningIsHarmless(const char* module, const char* message);

// An open TIFF file; closed with the record when owned.
class TIFFFileRecord {
 public:
  TIFFFileRecord() = default;
  explicit TIFFFileRecord(TIFF* file, bool owned = true) : file(file), owned(owned) {}
  TIFFFileRecord(TIFFFileRecord&& other) noexcept : file(other.file), owned(other.owned) { other.file = nullptr; }
  TIFFFileRecord& operator=(TIFFFileRecord&& other) noexcept;
  TIFFFileRecord(const TIFFFileRecord&) = delete;
  TIFFFileRecord& operator=(const TIFFFileRecord&) = delete;
  ~TIFFFileRecord() { close(); }

  // Closes an owned file; the record then holds none.
  void close();

  TIFF* file = nullptr;
  bool owned = true;
};

// OpenTIFFFileRetrying (name, "r") as a record; its file is null when every attempt failed.
TIFFFileRecord OpenTIFFWithRetry(const char* name);
