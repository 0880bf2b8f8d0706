// A lens profile written as a lensfun lens database of one lens: the typed lens fields and one
// distortion line per calibration entry, fitted so that lensfun's correction follows the entry's.
#pragma once

#include <string>
#include <vector>

#include "app/lensfun/lensfunmodel.h"
#include "lensengine/calibrationentry.h"

// The mount written for an empty mount field; lensfun's own database declares it.
extern const char kGenericLensfunMount[];

struct LensfunLensFields {
  // UTF-8, written XML-escaped; aspect is the photos' aspect ratio ("3:2" or a number)
  std::string maker, model, mount, focalMin, focalMax, cropFactor, aspect = "3:2";
};

// The shortest and longest focal length of the profile's entries (those above 0) as the fields
// start with them ("18", "55.5"); both empty when no entry has one.
void lensfunFocalRange(const DistortionProfile& profile, std::string& focalMin, std::string& focalMax);

// Empty when lensfun can take the fields, else the message that says which one is wrong.
std::string checkLensfunFields(const LensfunLensFields& fields);

// The profile's entries fitted with one lensfun model for the whole lens: poly5, or ptlens where
// poly5 does not follow an entry and ptlens follows the lens better.
struct LensfunConversion {
  LensfunModel model = LensfunModel::Poly5;
  double aspect = 1.5;
  std::vector<LensfunExportFit> fits;  // one per entry, in order
  // The entry's residual RMS and largest distance in pixels of the report frame.
  double rmsPixels(size_t i) const;
  double maxPixels(size_t i) const;
  bool follows(size_t i) const { return rmsPixels(i) <= kLensfunFollowLimit; }
};
LensfunConversion convertForLensfun(const DistortionProfile& profile, double aspect);

// One line per entry that lensfun does not follow ("18.000 mm: 1.23 px RMS"); empty when it
// follows them all.
std::string lensfunFollowReport(const DistortionProfile& profile, const LensfunConversion& conversion);

// The database text; the fields must have passed checkLensfunFields.
std::string lensfunDatabaseText(const LensfunLensFields& fields, const DistortionProfile& profile,
                                const LensfunConversion& conversion);
// One distortion line of an entry.
std::string lensfunDistortionLine(const CalibrationEntry& entry, const LensfunDistortion& distortion);
// Writes the text to a new file renamed over path once complete. 0 or an errno value; on failure
// path is left as it was.
int saveLensfunDatabase(const char* path, const std::string& text);
