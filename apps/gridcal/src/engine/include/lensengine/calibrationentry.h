// One calibration photo of a lens profile, and the profile: the entries of one lens in file order.
#pragma once

#include <cstdint>

#include "lensengine/distortionparams.h"
#include "qutils/table.h"

struct CalibrationEntry {
  enum {
    PHOTO_FILE_SIZE = 260,  // at most 259 characters and the terminating NUL
    FLAG_ANALYSED = 1,      // the parameters are valid
    FLAG_MANUAL = 2,        // the parameters come from the manual edge analysis
  };

  DistortionParams params;  // first field: the model copies its parameters in and out here
  char photoFile[PHOTO_FILE_SIZE];
  float focalLength;  // millimetres
  int32_t flags;

  // Default parameters, an empty name, focal length 0, no flags.
  CalibrationEntry();
};

// Grows in steps of 100 entries.
using DistortionProfile = QUtils::Table<CalibrationEntry, 100>;
