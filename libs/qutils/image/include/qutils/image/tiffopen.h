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
  // A report that may concern the pixels arrived: an error, or a warning other than those that
  // only concern tags the loaders do not use.
  bool damaged = false;
  // Its text: libtiff's module and message, or libjpeg's message alone.
  char text[400] = {};
  void clear() {
    damaged = false;
    text[0] = '\0';
  }
};
TIFF* OpenTIFFFileRetrying(const char* name, const char* mode, bool* refused = nullptr,
                           TIFFReadReport* report = nullptr);

// libtiff's read open ("r" and its flags; options may be null), the file mapped as libtiff maps
// it; its close removes the mapping even where a codec (JBIG) made libtiff forget it.
TIFF* OpenTIFFForReading(const char* name, const char* mode, TIFFOpenOptions* options);

// True for a warning of libtiff (module, formatted message) that says nothing about the pixels:
// a tag the loaders do not use, or a tag libtiff fills in as the file means it.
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
