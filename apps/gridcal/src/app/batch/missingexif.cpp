/*
 * Finds out which focal length a photo can be corrected at, and handles the user's answer for
 * photos that report none. The answer may be a profile row, a typed number or a list file, and
 * each has its check here. Numbers are read and printed under a C locale guard, so the decimal
 * sign is a point whatever the user's language.
 */
#include "app/batch/missingexif.h"

#include <cstdio>
#include <cstring>

#include "lensengine/exifreader.h"
#include "qutils/clocaleguard.h"
#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/loaders.h"

bool exifFocalLength(const char* path, float& focalLength) {
  // A FIFO or device would block the reader.
  if (!QUtils::isRegularFile(path)) return false;
  ExifReader reader;
  if (!reader.readFile(path)) return false;
  float plain = 0, stored35 = 0, computed35 = 0;
  const int flags = reader.getFocalLength(plain, stored35, computed35);
  if (flags == 0) return false;
  // A value counts only with its flag bit set and above 0: with bits 2 and 4 set, a stored value
  // of 0 and a computed one of 52.5, the result is 52.5. On false the caller's variable is
  // untouched.
  if ((flags & 2) && stored35 > 0)
    focalLength = stored35;
  else if ((flags & 4) && computed35 > 0)
    focalLength = computed35;
  else if (plain > 0)
    focalLength = plain;
  else
    return false;
  return true;
}

bool readableImage(const char* path) {
  if (!QUtils::isRegularFile(path)) return false;
  IMGINFO info{};
  return LoadImageHeader(path, &info).getErrorCode(0) == 0;
}

std::vector<int> analysedRows(const DistortionProfile& profile) {
  std::vector<int> rows;
  for (int i = 0; i < profile.count; ++i)
    if (profile[i].flags & CalibrationEntry::FLAG_ANALYSED) rows.push_back(i);
  return rows;
}

std::string missingExifQuestion(int lacking, int listed) {
  std::string text;
  if (lacking < listed) {
    char head[64];
    std::snprintf(head, sizeof head, "Some (%d of %d) of the", lacking, listed);
    text = head;
  } else {
    text = "The";
  }
  return text + " input images lack Exif metadata and their focal lengths\n"
                "cannot be determined. They cannot be corrected using this zoom lens profile.\n\n"
                "How do you want to process them?";
}

const char* const kNoFocalRowItem = "Disabled (No focal lenght available)";

std::vector<std::string> profileRowItems(const DistortionProfile& profile, const std::vector<int>& rows) {
  std::vector<std::string> items;
  QUtils::CLocaleGuard cLocale;
  for (int row : rows) {
    char item[64];
    std::snprintf(item, sizeof item, "%d - %.1f mm", row + 1, double(profile[row].focalLength));
    items.emplace_back(item);
  }
  if (items.empty()) items.emplace_back(kNoFocalRowItem);
  return items;
}

bool readOneFloat(const char* text, float& value) {
  QUtils::CLocaleGuard cLocale;
  // Text after the number is accepted: "50mm" reads as 50.
  return std::sscanf(text, "%f", &value) == 1;
}

namespace {

// Both ends are excluded. NaN and infinity, which "%f" can read, fail the comparisons as well.
bool inFocalRange(float v) { return v > 0.0f && v < 1000000.0f; }

// Points into the given string, so it is valid only while that string lives unchanged.
const char* fileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

bool missingExifChoiceValid(int choice, const std::string& text) {
  switch (choice) {
    case 0:
    case 1:
      return true;
    case 2: {
      float v = 0;
      return readOneFloat(text.c_str(), v) && inFocalRange(v);
    }
    case 3:
      // Only the file's existence is tested; its content is judged by parseFocalLengthFile().
      return !text.empty() && QUtils::uniFileExists(text.c_str());
    default:
      return false;
  }
}

bool parseFocalLengthFile(const char* path, const std::vector<std::string>& names, std::vector<FocalPair>& pairs,
                          std::string* message) {
  pairs.clear();
  const int n = static_cast<int>(names.size());
  std::vector<bool> matched(names.size(), false);
  FILE* file = QUtils::uniFopen(path, "rt");
  if (!file) return false;
  QUtils::CLocaleGuard cLocale;
  bool ok = true;
  char line[1024];
  while (std::fgets(line, sizeof line, file)) {
    // The first bad line ends the reading, and an empty line counts as bad. Pairs gathered before
    // it stay in the vector, so callers must go by the return value.
    if (line[0] != '"') {
      ok = false;
      break;
    }
    char* close = std::strchr(line + 1, '"');
    if (!close) {
      ok = false;
      break;
    }
    const std::string name(line + 1, close);
    float v = 0;
    if (std::sscanf(close + 1, "%f", &v) != 1 || !inFocalRange(v)) {
      ok = false;
      break;
    }
    // Each line serves the first name still without a value, by full path or file name. With
    // "/a/x.jpg" and "/b/x.jpg", two lines for "x.jpg" giving 35 and 50 yield {0, 35} and {1, 50};
    // a third is ignored, like a line for an unlisted name.
    for (int j = 0; j < n; ++j) {
      if (matched[j]) continue;
      if (names[j] == name || name == fileNamePart(names[j])) {
        matched[j] = true;
        pairs.push_back({j, v});
        break;
      }
    }
  }
  std::fclose(file);
  // A matched name is never paired again, so equal counts mean that every name has its value.
  const bool complete = static_cast<int>(pairs.size()) == n;
  if (message) {
    if (!ok) {
      *message = "Bad syntax";
    } else if (complete) {
      message->clear();
    } else {
      char text[160];
      std::snprintf(text, sizeof text,
                    "Insufficient data in file. There are %d unknown images,\nbut only data for %d of them is present",
                    n, static_cast<int>(pairs.size()));
      *message = text;
    }
  }
  return ok && complete;
}
