#include "lensengine/profilefile.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lensengine/lenserrors.h"
#include "qutils/clocaleguard.h"
#include "qutils/fileops.h"
#include "qutils/filereplace.h"

namespace {

const char kSaveName[] = "QUtils::saveDistortionProfile";
const char kLoadName[] = "QUtils::loadDistortionProfile";

constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 2;
constexpr int kLineSize = 1024;  // a longer line is read as several

// Length of an entry's photo name, never past its array.
size_t photoNameLength(const CalibrationEntry& entry) {
  return strnlen(entry.photoFile, sizeof entry.photoFile);
}

// The rest of the line when it starts with key and "=", else null.
const char* valueOf(const char* line, const char* key) {
  size_t n = std::strlen(key);
  return std::strncmp(line, key, n) == 0 && line[n] == '=' ? line + n + 1 : nullptr;
}

// Sets the field of the entry that the line names. False when its value does not parse; lines
// of no key are left alone.
bool readEntryLine(const char* line, CalibrationEntry& entry) {
  const char* value;
  double number;
  if ((value = valueOf(line, "calibrationPhotoFile"))) {
    size_t n = strnlen(value, sizeof entry.photoFile - 1);
    std::memcpy(entry.photoFile, value, n);
    entry.photoFile[n] = 0;
    return true;
  }
  if ((value = valueOf(line, "focalLength"))) {
    if (!parseProfileNumber(value, number) || std::fabs(number) > FLT_MAX) return false;
    entry.focalLength = float(number);
    return true;
  }
  if ((value = valueOf(line, "flags"))) {
    // Truncated toward zero; the truncated value must be an int.
    if (!parseProfileNumber(value, number) || !(number > double(INT_MIN) - 1.0 && number < double(INT_MAX) + 1.0))
      return false;
    entry.flags = int32_t(number);
    return true;
  }
  struct Param {
    const char* key;
    double DistortionParams::*field;
  };
  static const Param params[] = {
      {"k0", &DistortionParams::k0},           {"k1", &DistortionParams::k1},
      {"k2", &DistortionParams::k2},           {"squeeze", &DistortionParams::squeeze},
      {"lambda_x", &DistortionParams::lambda_x}, {"lambda_y", &DistortionParams::lambda_y},
  };
  for (const Param& p : params) {
    if ((value = valueOf(line, p.key))) {
      if (!parseProfileNumber(value, number)) return false;
      entry.params.*p.field = number;
      return true;
    }
  }
  return true;
}

// The next line, at most kLineSize - 1 characters of it, without its trailing CR and LF.
bool readLine(FILE* file, char* line) {
  if (!std::fgets(line, kLineSize, file)) return false;
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  return true;
}

// Whether the line is a marker "# Calibration photo #N word"; the word in word.
bool markerWord(const char* line, char* word) {
  int number;
  // Only a line that starts with '#' can be one.
  return line[0] == '#' && std::sscanf(line, "# Calibration photo #%d %1023s", &number, word) == 2;
}

// A new entry with the defaults at the end of the profile; room grows by doubling, not by the
// profile's step, so that a long file that could not be counted first costs no more than its size.
void appendEntry(DistortionProfile& profile) {
  const int count = profile.count;
  if (count == profile.capacity) {
    profile.reserve(std::max(2 * count, 1), true);
    profile.setCount(count);
  }
  profile.setCount(count + 1);
  profile[count] = CalibrationEntry();
}

}  // namespace

bool parseProfileNumber(const char* text, double& value) {
  if (!text || !*text) return false;
  const char* c = text;
  bool negative = false;
  if (*c == '+' || *c == '-') negative = *c++ == '-';
  double v = 0.0;
  for (; *c >= '0' && *c <= '9'; ++c) v = v * 10.0 + double(*c - '0');
  if (*c == '.') {
    double w = 0.1;
    for (++c; *c >= '0' && *c <= '9'; ++c) {
      v += double(*c - '0') * w;
      w *= 0.1;
    }
  }
  if (*c || !std::isfinite(v)) return false;
  value = negative ? -v : v;
  return true;
}

namespace QUtils {

bool printDistortionProfile(FILE* file, const DistortionProfile& profile) {
  CLocaleGuard cLocale;
  for (int i = 0; i < profile.count; ++i) {
    const CalibrationEntry& e = profile[i];
    const DistortionParams& p = e.params;
    if (std::fprintf(file, "# Calibration photo #%d begin\n", i) < 0 ||
        std::fprintf(file, "calibrationPhotoFile=%.*s\n", int(photoNameLength(e)), e.photoFile) < 0 ||
        std::fprintf(file, "focalLength=%.3f\n", double(e.focalLength)) < 0 ||
        std::fprintf(file, "k0=%.7lf\n", p.k0) < 0 || std::fprintf(file, "k1=%.7lf\n", p.k1) < 0 ||
        std::fprintf(file, "k2=%.7lf\n", p.k2) < 0 || std::fprintf(file, "squeeze=%.7lf\n", p.squeeze) < 0 ||
        std::fprintf(file, "lambda_x=%.7lf\n", p.lambda_x) < 0 ||
        std::fprintf(file, "lambda_y=%.7lf\n", p.lambda_y) < 0 || std::fprintf(file, "flags=%d\n", e.flags) < 0 ||
        std::fprintf(file, "# Calibration photo #%d end\n\n", i) < 0)
      return false;
  }
  return true;
}

ErrorChain saveDistortionProfile(const char* path, const DistortionProfile& profile) {
  if (profile.count <= 0) return makeError(kSaveName, PROFILE_EMPTY, "Empty profile");
  for (int i = 0; i < profile.count; ++i) {
    const CalibrationEntry& e = profile[i];
    size_t n = photoNameLength(e);
    if (std::memchr(e.photoFile, '\n', n) || std::memchr(e.photoFile, '\r', n))
      return makeError(kSaveName, PROFILE_NAME_LINE_BREAK, "Photo file name of entry %d contains a line break", i);
  }
  // The new file goes beside the target and replaces it only when complete; an existing target
  // this user may not write is refused here.
  FileReplacement out;
  FILE* file = out.begin(path) == 0 ? out.stream() : nullptr;
  if (!file) return makeError(kSaveName, PROFILE_CANNOT_WRITE_OPEN, "Cannot open file `%s' for writing", path);
  bool written = std::fprintf(file, "version %d.%d\n", kVersionMajor, kVersionMinor) >= 0 &&
                 printDistortionProfile(file, profile);
  if (!written) out.discard();
  if (!written || out.commit() != 0)
    return makeError(kSaveName, PROFILE_WRITE_FAILED, "Error writing file `%s'", path);
  return ErrorChain();
}

ErrorChain loadDistortionProfile(const char* path, DistortionProfile& profile) {
  profile.setCount(0);
  FILE* file = uniFopen(path, "rt");
  if (!file) return makeError(kLoadName, PROFILE_CANNOT_OPEN, "Cannot open lens file `%s'", path);
  CLocaleGuard cLocale;
  char line[kLineSize];
  char word[kLineSize];
  // A file that can be read twice is counted first, so that the profile is sized once; growing it
  // entry by entry would copy it over and over.
  if (std::fseek(file, 0, SEEK_SET) == 0) {
    int begins = 0;
    for (int index = 0; readLine(file, line); ++index)
      if (index > 0 && markerWord(line, word) && std::strcmp(word, "begin") == 0) ++begins;
    // A read error shows again, where it happens, in the reading below.
    const bool counted = std::ferror(file) == 0;
    std::clearerr(file);
    if (std::fseek(file, 0, SEEK_SET) != 0) {
      std::fclose(file);
      return makeError(kLoadName, PROFILE_CANNOT_OPEN, "Cannot open lens file `%s'", path);
    }
    if (counted) {
      profile.reserve(begins, false);
      profile.setCount(0);
    }
  }
  bool inEntry = false;
  for (int index = 0; readLine(file, line); ++index) {
    if (index == 0) {
      int major = 42, minor = 5;
      if (std::sscanf(line, "version %d.%d", &major, &minor) < 2 || major > kVersionMajor) {
        std::fclose(file);
        return makeError(kLoadName, PROFILE_BAD_VERSION,
                         "Unsupported .qllens file format - it is version %d.%d, expected %d.x", major, minor,
                         kVersionMajor);
      }
      continue;
    }
    if (markerWord(line, word)) {
      if (std::strcmp(word, "begin") == 0) {
        appendEntry(profile);
        inEntry = true;
      } else if (std::strcmp(word, "end") == 0) {
        inEntry = false;
      }
      continue;
    }
    if (inEntry && !readEntryLine(line, profile[profile.count - 1])) {
      std::fclose(file);
      return makeError(kLoadName, PROFILE_BAD_LINE, "Bad format on line %d", index);
    }
  }
  // A file that opens but cannot be read (a folder, an I/O error) is not a profile.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    profile.setCount(0);
    return makeError(kLoadName, PROFILE_CANNOT_OPEN, "Cannot open lens file `%s'", path);
  }
  return ErrorChain();
}

}  // namespace QUtils
