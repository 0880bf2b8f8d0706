// Lenses of a lensfun XML database: their names, and their distortion calibrations converted into
// calibration entries by fitting the radial model to lensfun's mapping.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/lensfun/lensfunmodel.h"
#include "lensengine/calibrationentry.h"
#include "qutils/charstring.h"
#include "qutils/table.h"
#include "qutils/xml.h"

// What the import says of a file that it cannot take a calibration from.
extern const char kNoLensfunCalibration[];

// One lens of the file: the "lens" elements of one name calibrated on one sensor (crop factor).
// A sensor is a crop factor whose elements hold "distortion" elements; a name without any is one
// entry, with no calibration.
struct LensfunLensEntry {
  QUtils::CharString name;              // maker " - " model
  float crop = 0.0f;                    // the "cropfactor"; 0 when absent or not a positive number
  QUtils::CharString label;             // as listed: the name, with " (crop C)" when it has several sensors
  QUtils::CharString type;              // a "type" other than rectilinear of its elements; null: rectilinear
  QUtils::Table<int> distortions{100};  // node indices of the "distortion" elements, in file order
};

// How closely one imported entry follows lensfun's calibration, on a frame kLensfunReportWidth
// pixels wide.
struct LensfunImportFit {
  float focal = 0.0f;
  bool recognised = true;  // false: a model the import does not know (an entry of zeros)
  bool fitted = false;  // false: no finite fit (the entry has the default parameters)
  double rmsPixels = 0.0, maxPixels = 0.0;
  bool follows() const { return fitted && rmsPixels <= kLensfunFollowLimit; }
};

class LensfunDatabase {
 public:
  PXML document;
  QUtils::Table<LensfunLensEntry> lenses{100};  // one per sensor of a name (or the name), in order of first appearance

  // Parses the file and collects the lenses. False (no lenses) when the file cannot be read or is
  // not well-formed XML; readFailure then says why.
  bool load(const char* path);
  // Some lens has a "distortion" element.
  bool hasCalibrations() const;
  // What to tell when the loaded file gives nothing to import: why it could not be read, or that no
  // lens has a calibration; empty when some lens has one.
  std::string nothingToImport() const;
  // Why the last load could not read the file: the XML reader's reason and the line where it found
  // the fault (0 when the file itself could not be read); empty and 0 when it read it.
  std::string readFailure;
  int readFailureLine = 0;
  // Key comparisons made since the last load began while it put the "lens" elements to their
  // entries (lookups by name after it add theirs): about two per element, whatever their names
  // and crop factors.
  size_t listingComparisons = 0;
  // The lens listed under that label, or null.
  const LensfunLensEntry* find(const char* label) const;
  // The lenses of that name (maker " - " model), one per sensor, in file order.
  std::vector<const LensfunLensEntry*> sensors(const char* name) const;

  // Replaces the profile with the converted calibrations of the lens listed under that label. False,
  // and the profile untouched, when there is no such lens, it has no calibration or its projection is
  // not rectilinear; refusal (when given) then says why, naming the lens. fits (when given) tells how
  // closely each entry follows lensfun's calibration.
  bool import(const char* label, DistortionProfile& profile, std::string* refusal = nullptr,
              std::vector<LensfunImportFit>* fits = nullptr) const;
  bool import(const LensfunLensEntry& lens, DistortionProfile& profile, std::string* refusal = nullptr,
              std::vector<LensfunImportFit>* fits = nullptr) const;

  // One "distortion" element converted by the first known value of its "model" attributes.
  CalibrationEntry convertEntry(int node, LensfunImportFit* fit = nullptr) const;
  CalibrationEntry convertPoly5(int node, LensfunImportFit* fit = nullptr) const;
  CalibrationEntry convertPtlens(int node, LensfunImportFit* fit = nullptr) const;
  CalibrationEntry convertPoly3(int node, LensfunImportFit* fit = nullptr) const;
  // The aspect ratio of the lens that holds the element: its "aspect-ratio", else lensfun's 3:2.
  double aspectRatio(int node) const;

 private:
  // The first child of that name, or -1; from the child lists made by load.
  int child(int parent, const char* name) const;
  // The last attribute of that name read as a number; 0 when absent or not finite.
  double number(int node, const char* name) const;
  CalibrationEntry convert(int node, const LensfunDistortion& distortion, LensfunImportFit* fit) const;

  // The document's element tree as child lists: first child and next sibling of each node, -1 at
  // the end.
  std::vector<int> firstChild, nextSibling;
  // String equality that counts its calls in listingComparisons.
  struct CountedEqual {
    size_t* comparisons;
    bool operator()(const std::string& a, const std::string& b) const {
      ++*comparisons;
      return a == b;
    }
  };
  // Each name of the file: how many of its crop factors are sensors, its first entry (-1 when none
  // yet) and its last; the entries of one name are chained through nextOfName.
  struct NameEntries {
    int sensors = 0;
    int first = -1, last = -1;
  };
  std::unordered_map<std::string, NameEntries, std::hash<std::string>, CountedEqual> names{
      64, std::hash<std::string>(), CountedEqual{&listingComparisons}};
  std::vector<int> nextOfName;
  // Entries listed with their crop factor, by label (the first of a label).
  std::unordered_map<std::string, int> cropLabels;
};

// The crop factor as listed ("1.611").
std::string lensfunCropText(float crop);

// One line per entry that the program's model does not follow ("24.000 mm: 1.23 px RMS, 2.50 px
// at most"); empty when it follows them all.
std::string lensfunImportFollowReport(const std::vector<LensfunImportFit>& fits);
