// The lens profile being edited, display-free: the entries, one manual record per entry, the file
// name, the modified flag, the column sort states and the enabled state of every command.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/manual/analysisrecord.h"
#include "lensengine/calibrationentry.h"
#include "qutils/table.h"

using ManualRecordTable = QUtils::Table<ManualAnalysisRecord, 100>;

// Enabled state of the commands that change with the profile and the selection (Add always is).
struct CommandStates {
  bool save = false, saveAs = false, exportProfile = false;
  bool consolidate = false, testCorrection = false, correctImages = false;
  bool analyze = false, analyzeManually = false;
  bool remove = false, replace = false, editParams = false;
};

enum { PROFILE_GRID_COLUMNS = 8 };

class ProfileDocument {
public:
  DistortionProfile profile;
  ManualRecordTable records;
  std::string fileName;   // empty for a new profile
  bool modified = false;  // changes not saved
  int sortState[PROFILE_GRID_COLUMNS] = {};  // 0 never sorted, 1 ascending, 2 descending
  CommandStates states;

  int count() const { return profile.count; }
  static bool isAnalysed(const CalibrationEntry& e) { return (e.flags & CalibrationEntry::FLAG_ANALYSED) != 0; }

  // Sets the flag and enables Save, Save As and Export to match it.
  void setModified(bool m);
  // Analyze, consolidation, correction and Export from the rows and the selected rows.
  void updateMenus(const std::vector<int>& selectedRows);
  // Remove, Replace and Edit params follow the selection; also runs updateMenus.
  void updateSelection(const std::vector<int>& selectedRows);

  // Copies the entries and gives each an empty record; file name and flag stay.
  void setProfile(const DistortionProfile& source);
  // Empties everything for a new profile; clears the flag and disables the save commands.
  void clear();
  // Appends a default entry holding the path (cut to fit) and an empty record; returns its index.
  int addEntry(const char* path);
  // Resets an entry to defaults with a new path and an empty record.
  void replaceEntry(int index, const char* path);
  // Removes entry and record; modified while entries remain, enables the save commands likewise.
  void removeEntry(int index);

  // When the entry's focal length is 0 or less, takes it from the photo's Exif data (regular
  // files only): 35 mm value, else the sensor-size equivalent, else the optical value, which sets
  // *opticalOnly. False when nothing was written.
  bool fillFocalLength(int index, bool* opticalOnly);
  // Text of grid cell (row, column).
  std::string cellText(int row, int column) const;

  // Sort on a label click at (row, column): ignored (false) unless row is -1 and column is valid.
  bool sortByColumn(int row, int column);

  // Problems of the given rows (every entry when rows is null); empty when there are none.
  std::string checkProfile(const std::vector<int>* rows = nullptr) const;

  enum class Consolidation { Empty, NothingAnalysed, NothingToMerge, Consolidated };
  // Merges analysed entries of equal focal length into their means; unanalysed ones are dropped.
  Consolidation consolidate();

 private:
  // Focal lengths found in photos, by path; an entry serves while the file keeps its size and
  // modification time, so refills after a sort read no photo twice.
  struct ExifFocal {
    int64_t size = 0, modified = 0;
    bool readable = false;
    int found = 0;
    float focal = 0, focal35 = 0, equivalent = 0;
  };
  std::unordered_map<std::string, ExifFocal> exifCache;
  bool exifFocal(const char* path, ExifFocal& out);
};

// Ascending distinct rows of a grid selection: single cells' rows, whole rows, every row when a
// column is selected, and the rows of each block (top, bottom).
std::vector<int> selectedGridRows(int rowCount, const std::vector<int>& cellRows, const std::vector<int>& rows,
                                  bool anyColumn, const std::vector<std::pair<int, int>>& blocks);

// Removes k characters from the middle: first m/3, "...", last 2m/3 of m = n - k.
std::string shortenFileName(const std::string& text, int k);
std::wstring shortenFileName(const std::wstring& text, int k);
// The text as drawn in a cell whose text area is `limit` wide, measured with `width`.
std::string fitFileName(const std::string& text, int limit, const std::function<int(const std::string&)>& width);
// The same on characters rather than bytes, for the drawn cell.
std::wstring fitFileName(const std::wstring& text, int limit, const std::function<int(const std::wstring&)>& width);

// Widths of the row labels and the eight columns for the available width w (cut points of the
// percentages 4, 37, 13, 7 x 6).
void profileColumnWidths(int w, int widths[PROFILE_GRID_COLUMNS + 1]);

// The main window's title: the program's, and the file Save writes when there is one.
std::string frameTitle(const std::string& programTitle, const std::string& fileName);

// Message of the notice after adding photos ("" for none) given how many were added and how many
// got a focal length.
std::string addImagesNoticeText(int added, int withFocalLength);
