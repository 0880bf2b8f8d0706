// Numbers typed into the dialogs: scanned as C's scanf does (leading blanks, a sign, an exponent,
// text after the number ignored) with "." as the decimal point, and only a finite number counts.
#pragma once

#include <wx/string.h>

#include "lensengine/distortionparams.h"

bool scanNumber(const wxString& text, double& out);  // "%lf"
bool scanNumber(const wxString& text, float& out);   // "%f"

// The threshold dialog's four items, in its order.
struct ThresholdItem {
  const char* label;
  const char* unit;
  double minimum, maximum;  // both allowed
  double defaultValue;
};
extern const ThresholdItem kThresholdItems[4];

// The current thresholds in item order.
void thresholdValues(double out[4]);
// Empty when all four texts are valid, else "Bad syntax on item %d" or
// "Item %d is out of the possible range" for the first failing item.
wxString validateThresholdTexts(const wxString texts[4]);
// Validates, then stores all four thresholds; false (nothing stored) when a text fails.
bool applyThresholdTexts(const wxString texts[4]);

// The six parameter texts in DistortionParams order: valid when each scans.
bool paramTextsValid(const wxString texts[6]);
// Stores each text in order, stopping with false at the first that does not scan.
bool applyParamTexts(const wxString texts[6], DistortionParams& params);
// The parameter with index 0..5 (k0, k1, k2, squeeze, lambda_x, lambda_y).
double& paramAt(DistortionParams& params, int index);

// A focal length strictly between 0 and 1000000; out gets it when valid.
bool scanFocalLength(const wxString& text, float& out);

// A number in a printf format ("%.3lf", "%.5lf" ...) with "." as the decimal point.
wxString formatNumber(const char* format, double value);
