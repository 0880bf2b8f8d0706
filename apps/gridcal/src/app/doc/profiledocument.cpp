/*
 * Holds an editable lens profile as two tables that share one row index: the calibration entries
 * and the manual-analysis record of the same row. Adding, removing, sorting and merging rows
 * therefore change both tables together, and replacing the whole profile starts the records
 * afresh. Focal lengths come from Exif data through a cache, grid text and warnings are derived
 * from the entries on request, and menu states are recomputed from the rows and the selection. The
 * free functions at the end work out grid selection, file name shortening, column widths and
 * window texts without touching the document.
 */
#include "app/doc/profiledocument.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lensengine/exifreader.h"
#include "qutils/filequery.h"

namespace {

// Returns a pointer into path itself, so it lives no longer than that string; a path without a
// slash comes back whole.
const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// A null path stores an empty name, and a path longer than the field is cut to fit, still ending
// in a zero.
void setPhotoFile(CalibrationEntry& e, const char* path) {
  std::snprintf(e.photoFile, sizeof e.photoFile, "%s", path != nullptr ? path : "");
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// i must be 0 to 5. Grid columns 2 to 7 map to it as column - 2, so the order here is the order of
// the columns.
double param(const DistortionParams& p, int i) {
  const double values[6] = {p.k0, p.k1, p.k2, p.squeeze, p.lambda_x, p.lambda_y};
  return values[i];
}

}  // namespace

// Export follows the flag only until the next updateMenus call, which sets it again from whether
// the rows are all analysed.
void ProfileDocument::setModified(bool m) {
  modified = m;
  states.save = states.saveAs = states.exportProfile = m;
}

void ProfileDocument::updateMenus(const std::vector<int>& selectedRows) {
  const int n = count();
  states.analyze = states.analyzeManually = n > 0;
  bool single = false;
  // With nothing selected, a profile of exactly one row counts as selected, so the correction can
  // be tested without clicking it.
  if (selectedRows.empty()) {
    single = n == 1 && isAnalysed(profile[0]);
  } else if (selectedRows.size() == 1 && selectedRows[0] < n) {
    single = isAnalysed(profile[selectedRows[0]]);
  }
  states.testCorrection = single;
  states.correctImages = states.consolidate = n > 0;
  // Starting from n > 0 keeps export disabled for an empty profile, where the loop has no row to
  // say no.
  bool allAnalysed = n > 0;
  for (int i = 0; i < n; ++i) allAnalysed = allAnalysed && isAnalysed(profile[i]);
  states.exportProfile = allAnalysed;
}

void ProfileDocument::updateSelection(const std::vector<int>& selectedRows) {
  updateMenus(selectedRows);
  const size_t s = selectedRows.size();
  states.remove = s >= 1;
  states.replace = s == 1;
  states.editParams = s == 1 && selectedRows[0] < count() && isAnalysed(profile[selectedRows[0]]);
}

// The old records describe rows that no longer exist, so they are dropped and the table is sized
// to the new profile. The modified flag is not touched; consolidate sets it afterwards.
void ProfileDocument::setProfile(const DistortionProfile& source) {
  if (&source != &profile) profile = source;
  records.freeMem();
  records.setCount(profile.count);
}

void ProfileDocument::clear() {
  profile.freeMem();
  records.freeMem();
  fileName.clear();
  modified = false;
  // Runs after both tables are freed, so the states are worked out for an empty profile.
  updateSelection({});
  states.save = states.saveAs = states.exportProfile = false;
}

int ProfileDocument::addEntry(const char* path) {
  const int index = profile.count;
  profile.setCount(index + 1);
  profile[index] = CalibrationEntry();
  setPhotoFile(profile[index], path);
  records.setCount(index + 1);
  records[index] = ManualAnalysisRecord();
  return index;
}

// The whole entry is reset, not just its name: focal length, parameters and manual record belonged
// to the previous photo.
void ProfileDocument::replaceEntry(int index, const char* path) {
  if (index < 0 || index >= count()) return;
  profile[index] = CalibrationEntry();
  setPhotoFile(profile[index], path);
  records[index] = ManualAnalysisRecord();
}

void ProfileDocument::removeEntry(int index) {
  const int n = count();
  if (index < 0 || index >= n) return;
  // Closes the gap by moving later rows up one place in both tables: removing row 1 of 4 moves
  // rows 2 and 3 to 1 and 2, then drops row 3.
  for (int i = index; i + 1 < n; ++i) {
    profile[i] = profile[i + 1];
    records[i] = records[i + 1];
  }
  records[n - 1] = ManualAnalysisRecord();
  profile.setCount(n - 1);
  records.setCount(n - 1);
  // Removing the last remaining row leaves nothing to save, so the profile then counts as
  // unmodified.
  setModified(n - 1 > 0);
}

// Results are cached by path and reused while file size and modification time stay the same.
// Failed reads are cached too, so an unreadable photo is not parsed again on every fill.
bool ProfileDocument::exifFocal(const char* path, ExifFocal& out) {
  // Only regular files are read: a FIFO or device would block.
  if (!QUtils::isRegularFile(path)) return false;
  // Taken before the file is read: if it changes during the read, the stored values are the old
  // ones and the next call reads it again.
  const int64_t size = QUtils::getFileSize(path), modified = QUtils::getFileModifiedTime(path);
  auto known = exifCache.find(path);
  if (known == exifCache.end() || known->second.size != size || known->second.modified != modified) {
    ExifFocal fresh;
    fresh.size = size;
    fresh.modified = modified;
    ExifReader reader;
    fresh.readable = reader.readFile(path);
    if (fresh.readable) fresh.found = reader.getFocalLength(fresh.focal, fresh.focal35, fresh.equivalent);
    known = exifCache.insert_or_assign(path, fresh).first;
  }
  out = known->second;
  return out.readable;
}

// Returns true only when a focal length was stored; one already above 0 is kept. opticalOnly is
// set to true but never cleared, so a caller can pass one flag through many rows after
// initialising it.
bool ProfileDocument::fillFocalLength(int index, bool* opticalOnly) {
  if (index < 0 || index >= count()) return false;
  CalibrationEntry& e = profile[index];
  if (e.focalLength > 0) return false;
  ExifFocal exif;
  if (!exifFocal(e.photoFile, exif)) return false;
  const int found = exif.found;
  // The bits of found are tried in the order 2, 4, 1, so found = 5 takes the equivalent value and
  // leaves opticalOnly alone.
  if (found & 2) {
    e.focalLength = exif.focal35;
  } else if (found & 4) {
    e.focalLength = exif.equivalent;
  } else if (found & 1) {
    e.focalLength = exif.focal;
    if (opticalOnly != nullptr) *opticalOnly = true;
  } else {
    return false;
  }
  return true;
}

std::string ProfileDocument::cellText(int row, int column) const {
  if (row < 0 || row >= count() || column < 0 || column >= PROFILE_GRID_COLUMNS) return std::string();
  const CalibrationEntry& e = profile[row];
  char text[64];
  if (column == 0) return e.photoFile;
  if (column == 1) {
    if (e.focalLength <= 0) return "-";
    std::snprintf(text, sizeof text, "%.3f", e.focalLength);
    return text;
  }
  if (!isAnalysed(e)) return "-";
  std::snprintf(text, sizeof text, "%.4lf", param(e.params, column - 2));
  return text;
}

// Only row -1 sorts. The first sort of a column is ascending and further ones alternate; each
// column keeps its own state, even while others are sorted.
bool ProfileDocument::sortByColumn(int row, int column) {
  if (row != -1 || column < 0 || column >= PROFILE_GRID_COLUMNS) return false;
  sortState[column] = sortState[column] == 1 ? 2 : 1;
  struct Key {
    int row;
    const char* name;
    float value;
  };
  const int n = count();
  std::vector<Key> keys(n);
  for (int i = 0; i < n; ++i) {
    const CalibrationEntry& e = profile[i];
    keys[i].row = i;
    // Points into the profile's own entries, which must stay in place until the sort is done; the
    // reordered rows are therefore built in separate tables and swapped in last.
    keys[i].name = column == 0 ? e.photoFile : nullptr;
    keys[i].value = column == 1 ? e.focalLength : column >= 2 ? static_cast<float>(param(e.params, column - 2)) : 0.0f;
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.name != nullptr) {
      const int c = std::strcmp(a.name, b.name);  // compares as unsigned char
      if (c != 0) return c < 0;
    } else if (a.value != b.value) {
      return a.value < b.value;
    }
    // Equal keys fall back to the row number, which makes the order definite although std::sort is
    // not stable. A descending sort reverses the ties as well.
    return a.row < b.row;
  });
  if (sortState[column] == 2) std::reverse(keys.begin(), keys.end());
  DistortionProfile sorted;
  ManualRecordTable sortedRecords;
  sorted.setCount(n);
  sortedRecords.setCount(n);
  for (int i = 0; i < n; ++i) {
    sorted[i] = profile[keys[i].row];
    sortedRecords[i] = records[keys[i].row];
  }
  profile.swap(sorted);
  records.swap(sortedRecords);
  return true;
}

// A null rows checks the whole profile. An empty result means nothing to report; row numbers out
// of range are skipped.
std::string ProfileDocument::checkProfile(const std::vector<int>* rows) const {
  std::vector<int> all;
  if (rows == nullptr) {
    for (int i = 0; i < count(); ++i) all.push_back(i);
    rows = &all;
  }
  if (rows->empty()) return "The profile is empty";
  struct Item {
    float focal;
    std::vector<std::string> names;
  };
  std::vector<Item> items;
  std::vector<std::string> notAnalysed, noFocal;
  bool conflict = false;
  for (int r : *rows) {
    if (r < 0 || r >= count()) continue;
    const CalibrationEntry& e = profile[r];
    const std::string name = baseName(e.photoFile);
    if (!isAnalysed(e)) {
      notAnalysed.push_back(name);
      continue;
    }
    Item* item = nullptr;
    for (size_t i = items.size(); i-- > 0;) {
      if (items[i].focal == e.focalLength) {
        item = &items[i];
        break;
      }
    }
    // The pointer is taken after push_back, since growing the vector may move its items.
    if (item == nullptr) {
      items.push_back(Item{e.focalLength, {}});
      item = &items.back();
    }
    item->names.push_back(name);
    // Rows sharing focal length 0 are no conflict, as their real focal lengths are unknown; they
    // are listed as lacking one instead.
    if (e.focalLength > 0 && item->names.size() > 1) conflict = true;
    if (e.focalLength == 0) noFocal.push_back(name);
  }
  std::string text;
  if (!notAnalysed.empty()) text += "The following files aren't analyzed:\n\n" + joined(notAnalysed) + "\n\n";
  // A missing focal length is reported only when more than one row is checked.
  if (!noFocal.empty() && rows->size() > 1)
    text += "The following files lack focal length information:\n\n" + joined(noFocal) + "\n\n";
  if (conflict) {
    text += "There is multiple calibration files for the same focal length.\n";
    text += "You should either remove them manually, or use Analysis->Consolidate profile.\n";
    text += "Conflicting files:\n\n";
    for (const Item& item : items) {
      if (item.focal <= 0 || item.names.size() <= 1) continue;
      char head[64];
      std::snprintf(head, sizeof head, "%.3f mm: ", item.focal);
      text += head + joined(item.names) + "\n";
    }
    text += "\n";
  }
  return text;
}

// Averages the analysed rows of equal focal length into the first of them, whose photo name is
// kept. Two rows with k1 of -0.04 and -0.06 become one with -0.05. Rows not analysed are dropped,
// and the manual records are reset by setProfile.
ProfileDocument::Consolidation ProfileDocument::consolidate() {
  const int n = count();
  if (n == 0) return Consolidation::Empty;
  bool anyAnalysed = false;
  for (int i = 0; i < n; ++i) anyAnalysed = anyAnalysed || isAnalysed(profile[i]);
  if (!anyAnalysed) return Consolidation::NothingAnalysed;
  DistortionProfile merged;
  // Entry g here belongs to merged[g], so the two must grow together.
  std::vector<std::pair<float, int>> groups;  // focal length, count
  for (int i = 0; i < n; ++i) {
    const CalibrationEntry& e = profile[i];
    if (!isAnalysed(e)) continue;
    int g = static_cast<int>(groups.size()) - 1;
    while (g >= 0 && groups[g].first != e.focalLength) --g;
    if (g < 0) {
      merged.setCount(merged.count + 1);
      merged[merged.count - 1] = e;
      groups.emplace_back(e.focalLength, 1);
      continue;
    }
    groups[g].second++;
    DistortionParams& p = merged[g].params;
    p.k0 += e.params.k0;
    p.k1 += e.params.k1;
    p.k2 += e.params.k2;
    p.squeeze += e.params.squeeze;
    p.lambda_x += e.params.lambda_x;
    p.lambda_y += e.params.lambda_y;
  }
  // Equal counts mean that every row was analysed and had a focal length of its own. A dropped
  // unanalysed row alone makes them differ and lets the consolidation go on.
  if (merged.count == n) return Consolidation::NothingToMerge;
  for (int g = 0; g < merged.count; ++g) {
    DistortionParams& p = merged[g].params;
    const double c = groups[g].second;
    p.k0 /= c;
    p.k1 /= c;
    p.k2 /= c;
    p.squeeze /= c;
    p.lambda_x /= c;
    p.lambda_y /= c;
  }
  setProfile(merged);
  setModified(true);
  return Consolidation::Consolidated;
}

// Marking rows first gives an ascending list without duplicates, however the selections overlap.
// With 5 rows, cells {3, 9}, rows {3} and block 1 to 2 give 1, 2, 3; both ends of a block are
// included.
std::vector<int> selectedGridRows(int rowCount, const std::vector<int>& cellRows, const std::vector<int>& rows,
                                  bool anyColumn, const std::vector<std::pair<int, int>>& blocks) {
  std::vector<int> out;
  if (rowCount <= 0) return out;
  std::vector<char> marked(rowCount, anyColumn ? 1 : 0);
  auto mark = [&](int r) {
    if (r >= 0 && r < rowCount) marked[r] = 1;
  };
  for (int r : cellRows) mark(r);
  for (int r : rows) mark(r);
  for (const auto& b : blocks)
    for (int r = std::max(b.first, 0); r <= b.second && r < rowCount; ++r) mark(r);
  for (int r = 0; r < rowCount; ++r)
    if (marked[r]) out.push_back(r);
  return out;
}

namespace {

// Takes about k characters out, a third of the rest staying in front of the dots and two thirds
// behind, where the file name ends. With 20 characters and k = 5, 15 remain: 5, three dots, 10.
// When k reaches the length, only the dots are left.
template <class S>
S shortenText(const S& text, int k) {
  const int n = static_cast<int>(text.size());
  const int m = std::max(0, n - k);
  return text.substr(0, m / 3) + S(3, '.') + text.substr(n - (2 * m) / 3);
}

// Binary search for the smallest cut whose width is below limit, which relies on the width not
// growing as more is cut. If even the largest cut is too wide, that one is returned anyway, so the
// result is not certain to fit.
template <class S>
S fitText(const S& text, int limit, const std::function<int(const S&)>& width) {
  if (width(text) < limit) return text;
  const int n = static_cast<int>(text.size());
  // Fewer than 3 characters cut would not make up for the dots. Up to 6 characters the loop does
  // not run and the midpoint is used unmeasured.
  int lo = 3, hi = n - 3;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (width(shortenText(text, mid)) < limit)
      hi = mid;
    else
      lo = mid + 1;
  }
  return shortenText(text, (lo + hi) / 2);
}

}  // namespace

std::string shortenFileName(const std::string& text, int k) { return shortenText(text, k); }
std::wstring shortenFileName(const std::wstring& text, int k) { return shortenText(text, k); }

std::string fitFileName(const std::string& text, int limit, const std::function<int(const std::string&)>& width) {
  return fitText(text, limit, width);
}

std::wstring fitFileName(const std::wstring& text, int limit, const std::function<int(const std::wstring&)>& width) {
  return fitText(text, limit, width);
}

// Widths are differences of rounded-down running totals, so rounding errors do not add up. For w =
// 150 the cuts 6, 61 and 81 give 6, 55 and 20. The shares total 96, leaving about 4 percent of w
// unused.
void profileColumnWidths(int w, int widths[PROFILE_GRID_COLUMNS + 1]) {
  static const int percent[PROFILE_GRID_COLUMNS + 1] = {4, 37, 13, 7, 7, 7, 7, 7, 7};
  int sum = 0;
  long long previous = 0;
  for (int k = 0; k <= PROFILE_GRID_COLUMNS; ++k) {
    sum += percent[k];
    const long long cut = static_cast<long long>(w) * sum / 100;
    widths[k] = static_cast<int>(cut - previous);
    previous = cut;
  }
}

std::string frameTitle(const std::string& programTitle, const std::string& fileName) {
  return fileName.empty() ? programTitle : programTitle + " - " + fileName;
}

// Empty when no added image lacks a focal length, including when none was added. For 3 added, 0
// with a focal length gives "The images" and 1 gives "Some of the images".
std::string addImagesNoticeText(int added, int withFocalLength) {
  if (withFocalLength >= added) return std::string();
  return std::string(withFocalLength == 0 ? "The " : "Some of the ") +
         "images you added have no focal length set.\nYou should set it manually, by double-clicking on the "
         "\"Focal length\" cells.";
}
