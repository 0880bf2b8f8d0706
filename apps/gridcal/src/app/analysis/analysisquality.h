// How the progress dialog grades a photo: the quality word of its status and the rating label of
// each of its four measurements against the error thresholds.
#pragma once

#include <string>

#include "lensengine/errorthresholds.h"

// The threshold measurement j is compared with (the perspective one in single precision).
float measurementThreshold(int j, const ErrorThresholds& t);

// "perfect", "very good", "good", "average" or "poor" for 0 to 4 measurements at or above half
// their threshold; -1 never counts.
const char* qualityWord(const float m[4], const ErrorThresholds& t);

// The status as shown: an empty (successful) one becomes "OK (quality: " + word + ")".
std::string displayedStatus(const std::string& stored, const float m[4], const ErrorThresholds& t);

// "-" for -1, else "Good", "Poor" or "Inacceptable" with the value cut to one decimal, as
// "%s (%.1f%s, acceptable: <%.1f%s)".
std::string ratingLabel(int j, float m, const ErrorThresholds& t);
