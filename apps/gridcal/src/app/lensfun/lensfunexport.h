// A lens profile written as a lensfun lens database of one lens: the typed lens fields and one
// "poly5" distortion line per calibration entry.
#pragma once

#include <string>

#include "lensengine/calibrationentry.h"

struct LensfunLensFields {
  std::string maker, model, focalMin, focalMax, cropFactor;  // UTF-8, written XML-escaped
};

// The database text.
std::string lensfunDatabaseText(const LensfunLensFields& fields, const DistortionProfile& profile);
// One distortion line of an entry.
std::string lensfunDistortionLine(const CalibrationEntry& entry);
// Writes the text to a new file renamed over path once complete. 0 or an errno value; on failure
// path is left as it was.
int saveLensfunDatabase(const char* path, const LensfunLensFields& fields, const DistortionProfile& profile);
