// The lens profile file (.qllens): a line-oriented text file with a version line and one block
// of key=value lines per calibration entry.
#pragma once

#include <cstdio>

#include "lensengine/calibrationentry.h"
#include "qutils/errorchain.h"

namespace QUtils {

// Writes the profile to a temporary file beside the target and renames it over the target, so
// that a failed save keeps the old file. 201 for an empty profile, 204 for a photo name holding
// a line break (nothing written), 202 when the file cannot be opened for writing, 203 when a
// write fails.
ErrorChain saveDistortionProfile(const char* path, const DistortionProfile& profile);

// Writes the entries in the file's block form (without the version line); false when a write fails.
bool printDistortionProfile(FILE* file, const DistortionProfile& profile);

// Empties the profile, then reads the file into it. 101 when the file cannot be read, 102 for a
// version other than 0.x, 103 with the 0-based line index for a value that does not parse (the
// entries read up to then stay).
ErrorChain loadDistortionProfile(const char* path, DistortionProfile& profile);

}  // namespace QUtils

// A profile number: optional sign, digits, optionally "." and digits, nothing else; "5.", "."
// and "-" are accepted. False for an empty text, any other character, or a value beyond the
// double range; the value is set only on success.
bool parseProfileNumber(const char* text, double& value);
