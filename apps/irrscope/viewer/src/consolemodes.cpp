#include "viewer/consolemodes.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/platform/fs.h"
#include "qutils/bufferedstream.h"
#include "qutils/clocaleguard.h"
#include "qutils/filereplace.h"
#include "qutils/filestream.h"
#include "store/defirradiancemap.h"
#include "viewer/irrscopeapp.h"
#include "viewer/lightmerge.h"
#include "viewer/myprogress.h"
#include "viewer/viewerstate.h"

namespace {

constexpr int kWriteBuffer = 1 << 20;

// ASCII comparison without regard to case.
bool sameIgnoringCase(const char* a, const char* b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a && *b; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

// Appends printf-formatted text.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

// Nonzero and not a denormal, which the program's floating-point mode reads as zero; NaN counts.
bool nonZero(float v) {
  const int kind = std::fpclassify(v);
  return kind != FP_ZERO && kind != FP_SUBNORMAL;
}

const char* yesNo(bool v) { return v ? "yes" : "no"; }

void freeMap(QUtils::IrradianceMap*& map) {
  if (!map) return;
  map->clear();
  QUtils::deleteIrradianceMap(map);
  map = nullptr;
}

// Counts the records a map file streams through.
struct SampleCounter final : QUtils::EnumIrradianceSamplesCallback {
  int enumSample(QUtils::IrradSample*) override {
    ++count;
    return 1;
  }
  int count = 0;
};

// Loads the cache, or without keepSamples only reads it through; 0 or the load's code.
int readLightCache(QUtils::LightMap& cache, const char* name, bool keepSamples) {
  return keepSamples ? cache.load(name) : cache.readThrough(name);
}

// Whether the text after the last '.' of the name is "qlmap" in any case.
bool isMapFileName(const char* fileName) {
  const char* dot = fileName ? std::strrchr(fileName, '.') : nullptr;
  return dot && sameIgnoringCase(dot + 1, "qlmap");
}

void printLoadError(const char* name, const std::string& cause) {
  if (cause.empty())
    std::printf("Error loading file \"%s\"\n", name);
  else
    std::printf("Error loading file \"%s\": %s\n", name, cause.c_str());
}

// Loads a map or a light cache into the state; 0, or 2 with the message printed. Without
// keepSamples a map is only read through, keeping its header and giving its number of samples
// in sampleCount (else -1), and so is a light cache that nothing could merge into.
int loadFile(const char* name, int incremental, bool& builtForIncremental, bool keepSamples, int& sampleCount) {
  ViewerState& v = viewerState;
  QUtils::IrradianceMap* map = nullptr;
  QUtils::LightMap* cache = nullptr;
  SampleCounter counter;
  const bool keepCache = keepSamples || v.lightCache;
  const CacheFileReading kind = readCacheFile(
      name,
      [&] {
        map = QUtils::newIrradianceMap();
        if (!map) return -4;
        return keepSamples ? map->loadFromFile(name, 0, 0.0f) : map->streamFromFile(name, 0.0f, &counter);
      },
      [&](bool& whole) {
        cache = new QUtils::LightMap;
        const int r = readLightCache(*cache, name, keepCache);
        whole = cache->readWholeFile;
        return r;
      });
  if (kind == CacheFileReading::kRefused) printLoadError(name, cacheFileRefusal(name, map, cache));
  if (kind != CacheFileReading::kMap) freeMap(map);
  if (kind != CacheFileReading::kLightCache && cache) {
    QUtils::deleteLightMap(cache);
    cache = nullptr;
  }
  if (kind == CacheFileReading::kRefused) return 2;
  const bool isMap = kind == CacheFileReading::kMap;
  v.fileName = name;
  std::printf("Loaded %s file \"%s\"\n", isMap ? "irradiance map" : "light cache", name);

  if (!isMap) {
    if (!keepCache)
      QUtils::deleteLightMap(cache);
    else if (!v.lightCache)
      v.lightCache = cache;
    else
      mergeLightMaps(cache, incremental);
    return 0;
  }

  map->setParams(*map->getParams());
  if (!v.irradianceMap) {
    v.irradianceMap = map;
    v.fileParams = *map->getParams();
    sampleCount = keepSamples ? -1 : counter.count;
    return 0;
  }
  int addIncrementally = incremental;
  if (addIncrementally && map->getFileVersion() < 0xd0000) {
    std::printf("Warning: This irradiance map does not support incremental add, will add all samples\n");
    addIncrementally = 0;
  }
  if (addIncrementally && !builtForIncremental) {
    v.irradianceMap->build(0);
    builtForIncremental = true;
  }
  MyProgress progress;
  progress.setDescription(addIncrementally ? "Incrementally adding samples" : "Adding samples");
  v.irradianceMap->addSamples(map, &progress, addIncrementally);
  freeMap(map);
  return 0;
}

int saveFile(const char* name) {
  ViewerState& v = viewerState;
  int result;
  int cause = 0;
  const char* kind;
  if (v.lightCache) {
    kind = "light cache";
    result = v.lightCache->save(name, nullptr);
    cause = v.lightCache->saveError;
  } else {
    kind = "irradiance map";
    result = v.irradianceMap ? v.irradianceMap->saveToFile(name, nullptr) : -1;
    if (auto* def = dynamic_cast<QUtils::DefIrradianceMap*>(v.irradianceMap)) cause = def->saveError;
  }
  if (result != 0) {
    if (cause != 0)
      std::printf("Error saving %s file \"%s\": %s\n", kind, name, QUtils::platform::errorText(cause).c_str());
    else
      std::printf("Error saving %s file \"%s\"\n", kind, name);
    return 3;
  }
  std::printf("Saved %s file \"%s\"\n", kind, name);
  return 0;
}

// Whether the samples of a map loaded by argument i can be used later: by another load merging
// into it, a save, or the window (no "-nodisplay"). The arguments are taken as the main loop
// takes them, up to the first that shows the usage.
bool samplesUsedAfter(int argc, char** argv, int i) {
  bool used = false, display = true;
  for (int j = 1; j < argc; ++j) {
    const char* arg = argv[j];
    const bool hasValue = j + 1 < argc;
    if (sameIgnoringCase(arg, "-incremental") || sameIgnoringCase(arg, "-info")) continue;
    if (sameIgnoringCase(arg, "-nodisplay")) {
      display = false;
    } else if ((sameIgnoringCase(arg, "-load") || sameIgnoringCase(arg, "-save")) && hasValue) {
      used = used || j > i;
      ++j;
    } else if (sameIgnoringCase(arg, "-up_axis") && hasValue) {
      ++j;
    } else {
      return used;
    }
  }
  return used || display;
}

int runWindowAndFinish(int argc, char** argv) {
  std::fflush(stdout);
  runWindow(argc, argv);
  delete viewerState.rasterizer;
  viewerState.rasterizer = nullptr;
  return 0;
}

// Writes the point list as the source's records stream in. The new file is begun at the first
// record (or by the caller after the last, for a map of none), so a source that fails to load
// leaves the target untouched; after a failure the records are no longer wanted.
class PointListWriter final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  PointListWriter(QUtils::FileReplacement& out, const char* target, int mode)
      : out_(out), target_(target), lines_(&buffered_, mode) {}

  int enumSample(QUtils::IrradSample* sample) override {
    if (!begin() || !opened_) return 0;
    return lines_.enumSample(sample);
  }

  // Begins the replacement once; false when that fails. Not opening its file is a write failure.
  bool begin() {
    if (!begun_) {
      begun_ = true;
      created_ = out_.begin(target_) == 0;
      opened_ = created_ && file_.create(out_.tempPath(), 0) == 0;
      if (opened_) buffered_.attach(1, &file_, kWriteBuffer);
    }
    return created_;
  }

  // Flushes and closes the new file; false when it was not opened or a write, the flush or the
  // close failed.
  bool finish() {
    if (!opened_) return false;
    opened_ = false;
    bool ok = !lines_.failed && buffered_.flush() == 0;
    buffered_.attach(1, nullptr, kWriteBuffer);
    if (file_.close() != 0) ok = false;
    return ok;
  }

 private:
  QUtils::FileReplacement& out_;
  const char* target_;
  PFileStream file_;
  PBufferedStream buffered_;
  ConvertSamplesCallback lines_;
  bool begun_ = false;
  bool created_ = false;
  bool opened_ = false;
};

}  // namespace

bool isLightCacheFileName(const char* fileName) {
  if (!fileName) return false;
  const char* dot = std::strrchr(fileName, '.');
  return dot && sameIgnoringCase(dot + 1, "qllmap");
}

CacheFileReading readCacheFile(const char* name, const std::function<int()>& readMap,
                               const std::function<int(bool& whole)>& readLightCache) {
  using Fit = QUtils::IrradianceMapFit;
  bool whole = false;
  if (isLightCacheFileName(name))
    return readLightCache(whole) == 0 ? CacheFileReading::kLightCache : CacheFileReading::kRefused;
  const int mapResult = readMap();
  if (mapResult == QUtils::kIrradNoName || mapResult == QUtils::kIrradOpenError) return CacheFileReading::kRefused;
  const Fit fit = QUtils::irradianceMapFileFit(name);
  // Under a map's name the map reader's verdict holds when it takes the file, bytes after its
  // records or not.
  if (mapResult == 0 && (fit == Fit::kWhole || isMapFileName(name))) return CacheFileReading::kMap;
  // A light cache can pass as a map of the same version number, or fail as one.
  const bool lightCache = readLightCache(whole) == 0 && whole;
  const bool damagedMap =
      mapResult != 0 && isMapFileName(name) && (fit == Fit::kWhole || fit == Fit::kLastRecordShort);
  if (lightCache && !damagedMap) return CacheFileReading::kLightCache;
  return mapResult == 0 ? CacheFileReading::kMap : CacheFileReading::kRefused;
}

const std::string& cacheFileRefusal(const char* name, QUtils::IrradianceMap* map, QUtils::LightMap* cache) {
  static const std::string none = "no memory for the map";
  if (isLightCacheFileName(name) && cache) return cache->loadFault;
  auto* def = dynamic_cast<QUtils::DefIrradianceMap*>(map);
  return def ? def->loadFault : none;
}

std::string printIrradianceMapInfo(QUtils::IrradianceMap* map, int sampleCount) {
  std::string out;
  if (!map) return out;
  QUtils::CLocaleGuard numbers;
  appendf(out, "Sample size (bytes): %i\n", static_cast<int>(sizeof(QUtils::IrradSample)));
  appendf(out, "Number of samples: %i\n", sampleCount >= 0 ? sampleCount : map->enumSamples(0, nullptr));
  const int version = map->getFileVersion();
  if (version != 0) appendf(out, "Format version: %i (0x%X)\n", version >> 16, static_cast<unsigned>(version));
  if (version < 0xb0000) return out;
  const QUtils::IrradianceMapParams& p = *map->getHeader();
  appendf(out, "Time dependent: %s\n", yesNo(nonZero(p.timeDependence)));
  appendf(out, "Min rate: %i\n", p.minRate);
  appendf(out, "Max rate: %i\n", p.maxRate);
  appendf(out, "Contains render IDs: %s\n", yesNo(p.renderIds != 0));
  appendf(out, "Supports animation blending: %s\n", yesNo(p.animationBlending != 0));
  appendf(out, "Calc. pass interpolation samples: %i\n", p.calcPassInterpSamples);
  if (!(p.cameraFlags & 1)) {
    out += "Camera information: none\n";
    return out;
  }
  out += "Camera information: yes\n";
  out += "  Camera transformation:\n";
  for (const auto& row : p.cameraMatrix)
    appendf(out, "    (%g, %g, %g),\n", static_cast<double>(row[0]), static_cast<double>(row[1]),
            static_cast<double>(row[2]));
  appendf(out, "    (%g, %g, %g)\n", p.cameraPosition[0], p.cameraPosition[1], p.cameraPosition[2]);
  appendf(out, "  Exposure RGB: (%g, %g, %g)\n", static_cast<double>(p.exposure[0]), static_cast<double>(p.exposure[1]),
          static_cast<double>(p.exposure[2]));
  appendf(out, "  Camera FOV: %g\n", static_cast<double>(p.cameraFov));
  appendf(out, "  Camera target: %g\n", static_cast<double>(p.cameraTarget));
  return out;
}

namespace {

// Appends the decimal digits of v.
char* putUnsigned(char* out, std::uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = digits[--n];
  return out;
}

char* putInt(char* out, int v) {
  if (v < 0) *out++ = '-';
  return putUnsigned(out, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
}

// Appends v as "%0.4f" writes it (the exact value rounded half to even) and returns the end;
// null for values it leaves to snprintf: not finite, or with more than 30 significant bits or
// a 10^4-fold beyond 2^63 (no float converted to double has more than 24).
char* putFixed4(char* out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
  if (exponent == 0x7ff) return nullptr;
  int shift = exponent == 0 ? -1074 : exponent - 1075;  // v = mantissa * 2^shift
  if (exponent != 0) mantissa |= std::uint64_t(1) << 52;
  std::uint64_t units = 0;  // v * 10^4, rounded
  if (mantissa != 0) {
    const int zeros = __builtin_ctzll(mantissa);
    mantissa >>= zeros;
    shift += zeros;
    if (mantissa >= std::uint64_t(1) << 30) return nullptr;
    const std::uint64_t scaled = mantissa * 625;  // 10^4 = 625 * 2^4, below 2^40
    shift += 4;
    if (shift >= 0) {
      if (shift > 23) return nullptr;
      units = scaled << shift;
    } else if (shift > -63) {
      const int drop = -shift;
      units = scaled >> drop;
      const std::uint64_t rest = scaled & ((std::uint64_t(1) << drop) - 1);
      const std::uint64_t half = std::uint64_t(1) << (drop - 1);
      if (rest > half || (rest == half && (units & 1))) ++units;
    }
  }
  if (bits >> 63) *out++ = '-';
  out = putUnsigned(out, units / 10000);
  *out++ = '.';
  const unsigned fraction = static_cast<unsigned>(units % 10000);
  for (unsigned scale = 1000; scale; scale /= 10) *out++ = static_cast<char>('0' + fraction / scale % 10);
  return out;
}

// The line without snprintf; 0 when a coordinate needs it.
int fastLine(char* line, const QUtils::IrradSample& s, int mode) {
  char* out = line;
  *out++ = 'v';
  for (float coordinate : s.position) {
    *out++ = ' ';
    out = putFixed4(out, static_cast<double>(coordinate));
    if (!out) return 0;
  }
  if (mode == 2)
    for (int c = 0; c < 3; ++c) {
      *out++ = ' ';
      out = putInt(out, static_cast<int>(s.color.mantissa[c]));
    }
  *out++ = '\r';
  *out++ = '\n';
  return static_cast<int>(out - line);
}

}  // namespace

int ConvertSamplesCallback::enumSample(QUtils::IrradSample* s) {
  if (mode != 1 && mode != 2) return 0;
  // Coordinates up to about 10^14 (every line then fits the buffer) are formatted here, the
  // rest as the C library does.
  int n = fastLine(line, *s, mode);
  if (n == 0 && mode == 1)
    n = std::snprintf(line, sizeof line, "v %0.4f %0.4f %0.4f\r\n", static_cast<double>(s->position[0]),
                      static_cast<double>(s->position[1]), static_cast<double>(s->position[2]));
  else if (n == 0)
    n = std::snprintf(line, sizeof line, "v %0.4f %0.4f %0.4f %d %d %d\r\n", static_cast<double>(s->position[0]),
                      static_cast<double>(s->position[1]), static_cast<double>(s->position[2]),
                      static_cast<int>(s->color.mantissa[0]), static_cast<int>(s->color.mantissa[1]),
                      static_cast<int>(s->color.mantissa[2]));
  int written = 0;
  // A line too long for the buffer (huge coordinates) is written as far as it went.
  const int length = n < 0 ? 0 : std::min<int>(n, sizeof line - 1);
  if (stream->write(line, length, written) != 0 || written != length) {
    failed = 1;
    return 0;
  }
  return 1;
}

int convertIrradianceMap(const char* source, const char* target, int mode) {
  // The records stream from the file through one buffer: the list needs none of them kept. The
  // files -load takes for maps are converted; a light cache cannot be.
  QUtils::IrradianceMap* map = nullptr;
  QUtils::LightMap* cache = nullptr;
  QUtils::FileReplacement out;
  int loaded = -1, lightLoaded = -1;
  bool created = false, written = false;
  CacheFileReading kind;
  {
    QUtils::CLocaleGuard numbers;
    PointListWriter writer(out, target, mode);
    kind = readCacheFile(
        source,
        [&] {
          map = QUtils::newIrradianceMap();
          return loaded = map ? map->streamFromFile(source, 0.0f, &writer) : -4;
        },
        [&](bool& whole) {
          cache = new QUtils::LightMap;
          lightLoaded = cache->readThrough(source);
          whole = cache->readWholeFile;
          return lightLoaded;
        });
    created = kind == CacheFileReading::kMap && writer.begin();
    written = writer.finish();
  }
  const std::string cause = kind == CacheFileReading::kLightCache ? "a light cache cannot be converted"
                                                                  : cacheFileRefusal(source, map, cache);
  // A file that the reader of its name could not open (or no name) is not loading's failure.
  const int reason = isLightCacheFileName(source) ? lightLoaded : loaded;
  const bool opened = kind == CacheFileReading::kLightCache || (reason != -1 && reason != -2);
  freeMap(map);
  if (cache) QUtils::deleteLightMap(cache);
  if (kind != CacheFileReading::kMap) {
    out.discard();
    std::printf("Error %s file \"%s\": %s\n", opened ? "loading" : "opening", source, cause.c_str());
    return 3;
  }
  if (!created) {
    out.discard();
    std::printf("Error creating file \"%s\"\n", target);
    return 3;
  }
  if (!written || out.commit() != 0) {
    out.discard();
    std::printf("Error writing file \"%s\"\n", target);
    return 3;
  }
  std::printf("Conversion completed successfully.\n");
  return 0;
}

void printUsage() {
  static const char* const kLines[] = {
      "",
      "Usage:",
      "",
      "irrscope",
      "  opens a dialog for choosing an irradiance or light cache",
      "",
      "irrscope <filename>",
      "  displays the specified irradiance or light cache",
      "",
      "irrscope  [-incremental] -load <filename> {-load <filename>} [-save <filename>] [-noDisplay] [-info]",
      "  merges the specified irradiance/light maps and writes them to the specified file.",
      "  If the -incremental option is specified, the irrscope will discard",
      "  samples that fall in areas where there is already sufficient information.",
      "  This option must be specified before any -load options. The -info option",
      "  prints out information about the current irradiance map.",
      "irrscope -up_axis [z|y]",
      "  choose the up axis (default is z)",
      "",
      "irrscope -convert <filenameFrom> <filenameTo.pts> [-rgb]",
      "  convert irradiance map file into PTS file",
      "",
      "irrscope -help",
      "  prints this help message",
  };
  for (const char* line : kLines) std::printf("%s\n", line);
  std::printf("\n");
}

int irrscopeMain(int argc, char** argv) {
  _mm_setcsr(_mm_getcsr() | 0x8040);
  ViewerState& v = viewerState;
  v.rubberBand[2] = -1;

  if (argc <= 1) return runWindowAndFinish(argc, argv);
  if (argc == 2) {
    if (std::strcmp(argv[1], "-help") == 0) {
      printUsage();
      return 1;
    }
    v.fileName = argv[1];
    return runWindowAndFinish(argc, argv);
  }
  if (std::strcmp(argv[1], "-convert") == 0) {
    if (argc < 4) {
      std::printf("Error converting irradiance map file: missing parameter(s)\n");
      return 3;
    }
    const char* target = argv[3];
    const char* dot = std::strrchr(target, '.');
    if (!dot || std::strcmp(dot, ".pts") != 0) {
      std::printf("Error unsupported conversion format \"%s\"\n", target);
      return 3;
    }
    const int mode = argc > 4 && std::strcmp(argv[4], "-rgb") == 0 ? 2 : 1;
    return convertIrradianceMap(argv[2], target, mode);
  }

  bool display = true;
  int incremental = 0;
  bool builtForIncremental = false;
  int streamedSamples = -1;  // the count of a map only read through, else -1
  v.showOpenDialog = 0;
  v.irradianceMap = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (sameIgnoringCase(arg, "-incremental")) {
      incremental = 1;
    } else if (sameIgnoringCase(arg, "-info")) {
      if (!v.irradianceMap) {
        std::printf("No irradiance map to print info about\n");
      } else {
        std::printf("Irradiance map information:\n");
        std::printf("%s", printIrradianceMapInfo(v.irradianceMap, streamedSamples).c_str());
      }
    } else if (sameIgnoringCase(arg, "-load") && hasValue) {
      const bool keep = v.irradianceMap || samplesUsedAfter(argc, argv, i);
      if (int r = loadFile(argv[i + 1], incremental, builtForIncremental, keep, streamedSamples)) return r;
      ++i;
    } else if (sameIgnoringCase(arg, "-save") && hasValue) {
      if (int r = saveFile(argv[++i])) return r;
    } else if (sameIgnoringCase(arg, "-nodisplay")) {
      display = false;
    } else if (sameIgnoringCase(arg, "-up_axis") && hasValue) {
      if (std::strcmp(argv[++i], "y") == 0) {
        v.yUp = true;
        const float y[3] = {0.0f, 1.0f, 0.0f};
        std::copy(y, y + 3, v.worldUp);
        std::copy(y, y + 3, v.up);
      }
      if (argc == 3) v.showOpenDialog = 1;
    } else {
      printUsage();
      return 1;
    }
  }
  if (!display) {
    freeMap(v.irradianceMap);
    return 0;
  }
  return runWindowAndFinish(argc, argv);
}
