// Lenses of a lensfun XML database: their names, and their distortion calibrations converted into
// calibration entries by fitting the radial model to lensfun's mapping.
#pragma once

#include "app/lensfun/lensfunmodel.h"
#include "lensengine/calibrationentry.h"
#include "qutils/charstring.h"
#include "qutils/table.h"
#include "qutils/xml.h"

// What the import says of a file that it cannot take a calibration from.
extern const char kNoLensfunCalibration[];

struct LensfunLensEntry {
  QUtils::CharString name;              // maker " - " model
  QUtils::Table<int> distortions{100};  // node indices of the "distortion" elements, in file order
};

class LensfunDatabase {
 public:
  PXML document;
  QUtils::Table<LensfunLensEntry> lenses{100};  // one per distinct name, in order of first appearance

  // Parses the file and collects the lenses. False (no lenses) when the file is missing or is not
  // well-formed XML.
  bool load(const char* path);
  // Some lens has a "distortion" element.
  bool hasCalibrations() const;
  // The lens of that name, or null.
  const LensfunLensEntry* find(const char* lensName) const;

  // Replaces the profile with the converted calibrations of the lens with that name; false, and the
  // profile untouched, when there is no such lens or it has no calibration.
  bool import(const char* lensName, DistortionProfile& profile) const;

  // One "distortion" element converted by the first known value of its "model" attributes.
  CalibrationEntry convertEntry(int node) const;
  CalibrationEntry convertPoly5(int node) const;
  CalibrationEntry convertPtlens(int node) const;
  CalibrationEntry convertPoly3(int node) const;
  // The aspect ratio of the lens that holds the element: its "aspect-ratio", else lensfun's 3:2.
  double aspectRatio(int node) const;

 private:
  // The last attribute of that name read as a number; 0 when absent or not finite.
  double number(int node, const char* name) const;
  CalibrationEntry convert(int node, const LensfunDistortion& distortion) const;
};
