/*
 * A new entry starts with parameters that map each point to itself and a zero-filled photo name.
 */
#include "lensengine/calibrationentry.h"

#include <cstring>

void DistortionParams::setDefaults() {
  k0 = 1.0;
  k1 = 0.0;
  k2 = 0.0;
  squeeze = 1.0;
  lambda_x = 0.0;
  lambda_y = 0.0;
}

CalibrationEntry::CalibrationEntry() : focalLength(0.0f), flags(0) {
  params.setDefaults();
  std::memset(photoFile, 0, sizeof photoFile);
}
