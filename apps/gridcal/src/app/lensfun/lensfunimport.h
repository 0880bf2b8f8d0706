// Lenses of a lensfun XML database: their names, and their distortion calibrations converted into
// calibration entries ("poly5" copied, "ptlens" and "poly3" fitted with the radial model).
#pragma once

#include "lensengine/calibrationentry.h"
#include "qutils/charstring.h"
#include "qutils/dvector2.h"
#include "qutils/table.h"
#include "qutils/xml.h"

struct LensfunLensEntry {
  QUtils::CharString name;             // maker " - " model
  QUtils::Table<int> distortions{100};  // node indices of the "distortion" elements, in file order
};

class LensfunDatabase {
 public:
  PXML document;
  QUtils::Table<LensfunLensEntry> lenses{100};  // one per distinct name, in order of first appearance

  // Parses the file and collects the lenses. False (no lenses) when the file is missing or malformed.
  bool load(const char* path);

  // Empties the profile, then appends the converted calibrations of the lens with that name
  // (nothing for an empty or unknown name).
  void import(const char* lensName, DistortionProfile& profile) const;

  // One "distortion" element converted by the first known value of its "model" attributes.
  CalibrationEntry convertEntry(int node) const;
  CalibrationEntry convertPoly5(int node) const;
  CalibrationEntry convertPtlens(int node) const;
  CalibrationEntry convertPoly3(int node) const;

  // The radial model fitted to 1000 points drawn with crtRand and mapped by the lensfun
  // polynomial; points without a root are left out. With no usable point the entry comes back
  // unchanged and unflagged.
  static CalibrationEntry fitSamples(const CalibrationEntry& entry, float a, float b, float c);
  // The undistorted position of a photo point under Rd = a Ru^4 + b Ru^3 + c Ru^2 + d Ru (radii
  // in the model's units). False when no non-negative root was found; out then holds -1e18 twice.
  static bool solveRadius(double a, double b, double c, double d, const QUtils::DVector2& point,
                          QUtils::DVector2& out);

 private:
  // The last attribute of that name read as a number; 0 when absent or not finite.
  double number(int node, const char* name) const;
  CalibrationEntry startEntry(int node) const;
};
